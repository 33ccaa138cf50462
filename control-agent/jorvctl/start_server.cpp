#include "control-agent/jorvctl/start_server.h"

#include <openssl/ssl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/http/server.h"
#include "common/logs/logs.h"
#include "control-agent/pod/common_pod.h"
#include "control-agent/pod/pod.h"
#include "control-agent/util/banner.h"
#include "security/sec/agent_security.h"

namespace jorv::controlagent::jorvctl {

namespace {

// Set once the common pod runs: from then on a signal halts it; before, a
// signal ends the process at once (nothing is running that a halt would
// drain, and a start step may be waiting for ever on the storage server).
std::atomic<bool> commonPodRunning{false};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

// Takes the first stop signal; the signals stay blocked afterwards, so a
// further one during the halt has no effect.
void signalTask() {
  sigset_t set = stopSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  logs::LogInfo("Terminate signal received", {logs::String("signal", signalName(sig))});
  if (!commonPodRunning.load()) {
    logs::PackageLogger().Sync();
    logs::DefaultLogger().Sync();
    std::_Exit(pod::kHaltExitStatus);
  }
  pod::HaltPod(*pod::CommonPod, false, false);
}

std::string trimUpper(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every route of the primary's table is answered by the REST layer once it
// is in this build; until then every path is unknown.
void notFound(http::Request&, http::Response& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::chrono::milliseconds LivenessInterval() {
  if (const char* v = std::getenv("JORVCTL_TEST_LIVENESS_INTERVAL_MS")) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return pod::kLivenessInterval;
}

void StartServer() {
  pod::Pod& common = *pod::CommonPod;
  std::thread(signalTask).detach();

  std::fputs((util::GetBannerText() + "\n").c_str(), stdout);
  std::fflush(stdout);

  // Before anything is made on disk: a start as root or in its group leaves
  // no directory, store or certificate behind.
  if (Error e = pod::VerifyPermission(common)) logs::LogFatal("", {logs::Err(e)});

  if (Error e = common.ReadConfigSetlore()) logs::LogFatal("Encountered error while reading JSON config.", {logs::Err(e)});
  if (common.KuvoAdmin) common.KuvoAdmin->Name = trimUpper(common.KuvoAdmin->Name);
  if (Error e = common.PrepareSecretStore()) logs::LogFatal("Error preparing secret store.", {logs::Err(e)});
  if (Error e = common.PrepareAdminPassword()) logs::LogFatal("Error preparing the admin password.", {logs::Err(e)});
  pod::WaitForServerInitialization(common.KuvoS.ServerAddr, common.KuvoS.ServerPort, LivenessInterval());
  if (Error e = pod::PrepareCertificates(common))
    logs::LogFatal("Failed to prepare certificates with Storage Strivel server", {logs::Err(e)});

  if (Error e = pod::InitializeCommonPod(common)) logs::LogFatal("", {logs::Err(e)});
  commonPodRunning.store(true);

  auto tls = sec::GlobalAgentSecurityConfig()->ServerTLSConfig();
  if (!tls.ok()) logs::LogFatal("", {logs::Err(tls.error())});
  // Clients may come without a certificate; one that is presented must
  // still chain to the agent's CAs.
  SSL_CTX_set_verify(tls->get(), SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(tls->get()));

  // The account pods of the stored API keys start here once the account
  // registry is part of this build.

  logs::LogInfo("Starting REST server over HTTPS in primary mode",
                {logs::Int("port", common.S.ApiPort),
                 logs::Int("Maximum connections for each Storage Strivel Plus", common.S.MaxConnections),
                 logs::Bool("cross replication", common.AllowCrossRepl)});
  http::ServerOptions o;
  o.addresses = {"0.0.0.0", "::"};
  o.port = static_cast<uint16_t>(common.S.ApiPort);
  o.tls = *tls;
  o.readTimeout = std::chrono::seconds(60);
  o.writeTimeout = std::chrono::seconds(600);
  auto srv = http::Server::Start(std::move(o), notFound);
  if (!srv.ok()) logs::LogFatal("", {logs::Err(srv.error())});
  common.S.HttpSrv = std::shared_ptr<http::Server>(std::move(*srv));
  // Serving runs on the server's threads; a halt ends the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace jorv::controlagent::jorvctl
