// proxy-peer: the scripted proxy stand-in as a program (README.md).
//
// Once it listens it prints one line on stdout, a JSON object:
//   {"event":"ready","port":N,"controlPort":N}
// and serves until SIGINT or SIGTERM. Logs go to stderr.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "platform/proxy-peer/control.h"
#include "platform/proxy-peer/peer.h"

using namespace jorv::platform::proxypeer;

namespace {

// Reads in binary mode, so that PEM bytes and key text arrive unchanged. False means the file
// could not be opened, and out is then untouched; an empty file succeeds with out empty.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Scripted stand-in for a proxy agent's REST API"};
  std::string certFile, keyFile, keyPwdFile;
  std::vector<std::string> caFiles;
  PeerOptions opts;
  std::string listen = "127.0.0.1";
  uint16_t controlPort = 0;
  int64_t timeoutMs = 480000;
  app.add_option("--cert", certFile, "the proxy's certificate (PEM)")->required();
  app.add_option("--key", keyFile, "its private key (PKCS#8 PEM, plain or sealed)")->required();
  // A file, so that the key text never shows in the process list.
  app.add_option("--key-password-file", keyPwdFile, "file holding the key text of a sealed key");
  app.add_option("--client-ca", caFiles, "PEM file of certificates client certificates must chain to")->required();
  app.add_option("--listen", listen, "address of the proxy API")->capture_default_str();
  app.add_option("--port", opts.port, "proxy API port (0: any)")->capture_default_str();
  app.add_option("--control-port", controlPort, "control interface port on 127.0.0.1 (0: any)")
      ->capture_default_str();
  app.add_option("--handler-timeout-ms", timeoutMs, "bound of every handler")->capture_default_str();
  app.add_option("--version-text", opts.version, "the version the proxy reports")->capture_default_str();
  app.add_option("--log-path", opts.logPath, "the log path the proxy reports")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  // The key text file is optional: an empty path skips the read and leaves keyPassword empty, as
  // for a plain key.
  if (!ReadFile(certFile, opts.certPem) || !ReadFile(keyFile, opts.keyPem) ||
      (!keyPwdFile.empty() && !ReadFile(keyPwdFile, opts.keyPassword))) {
    std::fprintf(stderr, "proxy-peer: cannot read the certificate, key or key text\n");
    return 1;
  }
  // Editors and echo end a file with a line break that is not part of the key text: "abc\r\n"
  // becomes "abc". Spaces are kept.
  while (!opts.keyPassword.empty() && (opts.keyPassword.back() == '\n' || opts.keyPassword.back() == '\r'))
    opts.keyPassword.pop_back();
  for (const auto& f : caFiles) {
    std::string pem;
    if (!ReadFile(f, pem)) {
      std::fprintf(stderr, "proxy-peer: cannot read %s\n", f.c_str());
      return 1;
    }
    opts.clientCAPems.push_back(std::move(pem));
  }
  opts.addresses = {listen};
  opts.handlerTimeout = std::chrono::milliseconds(timeoutMs);

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before the peer and its control start, since new threads inherit the mask. Otherwise a
  // signal could end the process by its default action instead of reaching sigwait below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Without this, writing to a connection the client has closed could kill the process; now the
  // write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);
  jorv::logs::SetupConsoleLogger();

  ProxyPeer peer(opts);
  if (auto e = peer.Start()) {
    std::fprintf(stderr, "proxy-peer: %s\n", e.Message().c_str());
    return 1;
  }
  // Declared after peer, so it is destroyed first on every return path; it refers to peer.
  PeerControl control(peer);
  if (auto e = control.Start(controlPort)) {
    std::fprintf(stderr, "proxy-peer: %s\n", e.Message().c_str());
    return 1;
  }
  // Built after both Start calls, so that a requested port 0 is reported as the port really bound.
  nlohmann::json ready = {{"event", "ready"}, {"port", peer.port()}, {"controlPort", control.port()}};
  std::printf("%s\n", ready.dump().c_str());
  // On a pipe stdout is fully buffered, and the process blocks next; without the flush a waiting
  // parent would not see the line.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  // The control interface goes first, since its requests act on the peer.
  control.Stop();
  peer.Stop();
  return 0;
}
