// kuvo-standin: the stand-in storage server as a program.
//
// Once it listens it prints one line on stdout, a JSON object:
//   {"event":"ready","nodePort":N,"adminPort":N,"controlPort":N,"trustFile":"..."}
// and serves until SIGINT or SIGTERM. Logs go to stderr.
#include <signal.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "platform/storage-server/control.h"
#include "platform/storage-server/file_util.h"
#include "platform/storage-server/json_text.h"
#include "platform/storage-server/server.h"

using namespace jorv::platform::storageserver;

// Startup runs in a fixed order: the signal mask, then the servers, then the trust file, then the
// ready line. A failure in any of them ends the program with status 1 before the ready line is
// printed, so a parent that sees the line can rely on the earlier steps.
int main(int argc, char** argv) {
  CLI::App app{"Stand-in for the storage server's verb protocol"};
  ServerOptions opts;
  uint16_t controlPort = 0;
  std::string mode = "ca", trustFile;
  app.add_option("--listen", opts.listenAddress, "address of the node and administrator endpoints")
      ->capture_default_str();
  app.add_option("--node-port", opts.nodePort, "node endpoint port (0: any)")->capture_default_str();
  app.add_option("--admin-port", opts.adminPort, "administrator endpoint port (0: any)")->capture_default_str();
  app.add_flag("--one-port", opts.onePort, "serve every session type on the node port");
  app.add_option("--control-port", controlPort, "control interface port on 127.0.0.1 (0: any)")
      ->capture_default_str();
  app.add_option("--cert-mode", mode, "ca: a CA-signed chain; self-signed: one self-signed certificate")
      ->check(CLI::IsMember({"ca", "self-signed"}))
      ->capture_default_str();
  app.add_option("--trust-out", trustFile, "write the certificate clients must trust (PEM) to this file");
  app.add_option("--state-dir", opts.stateDir, "keep state and certificates in this directory");
  app.add_option("--first-object-id", opts.firstObjectId,
                 "the first object id handed out (0: the default); stand-ins that replicate to each other need ranges apart")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  opts.certMode = mode == "self-signed" ? CertMode::SelfSigned : CertMode::CaSigned;

  // Block the stop signals before any thread starts, so that only sigwait
  // below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A thread inherits the mask of the thread that creates it, so threads started from here on have
  // both signals blocked too.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Without this, a write to a connection the peer has closed would end the process; now the write
  // fails with an error instead.
  signal(SIGPIPE, SIG_IGN);

  jorv::logs::SetupConsoleLogger();

  StandinServer server(opts);
  if (auto e = server.Start()) {
    std::fprintf(stderr, "kuvo-standin: %s\n", e.Message().c_str());
    return 1;
  }
  ControlServer control(server);
  if (auto e = control.Start(controlPort)) {
    std::fprintf(stderr, "kuvo-standin: %s\n", e.Message().c_str());
    return 1;
  }
  // The file is written before the ready line, so a client may open it as soon as it reads that
  // line.
  if (!trustFile.empty()) {
    if (auto e = WriteFileAtomic(trustFile, server.identity().trustPem, false)) {
      std::fprintf(stderr, "kuvo-standin: %s\n", e.Message().c_str());
      return 1;
    }
  }
  // The ports are asked of the running servers, not taken from the options, because an option of 0
  // leaves the choice open.
  nlohmann::json ready = {{"event", "ready"},
                          {"nodePort", server.nodePort()},
                          {"adminPort", server.adminPort()},
                          {"controlPort", control.port()},
                          {"trustFile", trustFile}};
  std::printf("%s\n", ReplyText(ready, -1).c_str());
  // When stdout is a pipe it is buffered in full, and a waiting parent would not see the line
  // without the flush.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  // The control server was given a reference to the storage server, so it stops first.
  control.Stop();
  server.Stop();
  return 0;
}
