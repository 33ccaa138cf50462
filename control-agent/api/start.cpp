#include "control-agent/api/start.h"
#include "control-agent/pod/proxies/proxy_heartbeat.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/logs/logs.h"
#include "control-agent/api/live_log.h"
#include "control-agent/api/partner_certs.h"
#include "control-agent/api/server.h"
#include "control-agent/pod/common_pod.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/store_lock.h"
#include "control-agent/pod/hux_pods.h"
#include "control-agent/pod/pool_hardreset.h"
#include "control-agent/pod/pools/node_credential.h"
#include "control-agent/pod/proxies/node_rotation.h"
#include "control-agent/pod/shares/proxy_volume_ops.h"
#include "control-agent/util/banner.h"
#include "security/sec/agent_security.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::api {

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

// The halt's view of the primary's server.
class haltableServer final : public pod::HTTPServer {
 public:
  explicit haltableServer(std::shared_ptr<PrimaryServer> s) : s_(std::move(s)) {}
  void Shutdown(std::chrono::milliseconds grace) override { s_->Shutdown(grace); }

 private:
  std::shared_ptr<PrimaryServer> s_;
};

// One account pod per account of the secret store's API keys; a further
// key of an account joins its pod. A revoked key is not taken up: it must
// not authenticate anyone. A pod whose start fails is left out (logged).
void startAccountPods() {
  auto store = sec::GlobalAgentCommonConfig();
  if (!store) return;
  for (const auto& [key, rec] : store->GetAllAPIKeys()) {
    if (!rec || rec->IsRevoked()) continue;
    if (pod::HuxPods.Len() >= pod::kMaxHuxPods)
      logs::LogFatal("Amount of registered Storage Strivel Plus pods is over the theshold",
                     {logs::Int("max", pod::kMaxHuxPods)});
    if (auto [existing, found] = pod::HuxPods.GetHuxPodByIdentifier(rec->Identifier); found)
      (void)pod::HuxPods.AddNewAPIKey(*existing, key);
    else
      (void)pod::HuxPods.AddToGlobalHuxPods(rec->Identifier, key);
  }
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

namespace {

// Steps shared by the primary and the repair start: configuration, secret
// store, administrator, storage server, certificates, the common pod, the
// primary's server (built, not started) and the account pods.
std::shared_ptr<PrimaryServer> prepareCommonAndAccountPods() {
  pod::Pod& common = *pod::CommonPod;
  // Before anything is made on disk: a start as root or in its group leaves
  // no directory, store or certificate behind.
  if (Error e = pod::VerifyPermission(common)) logs::LogFatal("", {logs::Err(e)});

  if (Error e = common.ReadConfigSetlore()) logs::LogFatal("Encountered error while reading JSON config.", {logs::Err(e)});
  if (common.KuvoAdmin) common.KuvoAdmin->Name = trimUpper(common.KuvoAdmin->Name);
  // Held for the agent's whole life: offline key and password commands then
  // leave the store file to this process, which writes it from memory.
  static Result<pod::StoreLock> storeLock = pod::TryLockSecretStore(common.Secret);
  if (!storeLock.ok()) logs::LogFatal("Error preparing secret store.", {logs::Err(storeLock.error())});
  if (Error e = common.PrepareSecretStore()) logs::LogFatal("Error preparing secret store.", {logs::Err(e)});
  if (Error e = common.PrepareAdminPassword()) logs::LogFatal("Error preparing the admin password.", {logs::Err(e)});
  pod::WaitForServerInitialization(common.KuvoS.ServerAddr, common.KuvoS.ServerPort, LivenessInterval());
  if (Error e = pod::PrepareCertificates(common))
    logs::LogFatal("Failed to prepare certificates with Storage Strivel server", {logs::Err(e)});
  // The partners' certificates that earlier exchanges filed, with their accounts.
  if (auto identity = sec::GlobalAgentSecurityConfig()) {
    auto partners = PartnerCertificates::Load(identity->Directory());
    if (!partners.ok())
      logs::LogFatal("Failed to prepare certificates with Storage Strivel server", {logs::Err(partners.error())});
    SetGlobalPartnerCertificates(*partners);
  }

  // The live-log relay and the signal task run from here (the signal task
  // has taken signals since the first step).
  static LiveLogRelay relay(common.LogCh, connects());

  if (Error e = pod::InitializeCommonPod(common)) logs::LogFatal("", {logs::Err(e)});
  commonPodRunning.store(true);

  PrimaryServerOptions options;
  options.pod = pod::CommonPod;
  auto srv = PrepareTLS(std::move(options));
  if (!srv.ok()) logs::LogFatal("", {logs::Err(srv.error())});
  std::shared_ptr<PrimaryServer> server(std::move(*srv));
  common.S.HttpSrv = std::make_shared<haltableServer>(server);

  pod::proxies::InstallProxyAgentOps();
  pod::InstallProxyVolumeOps();
  pod::InstallNodeRotation();
  pod::InstallPoolHardReset();
  startAccountPods();
  return server;
}

}  // namespace

void StartServer() {
  pod::Pod& common = *pod::CommonPod;
  std::thread(signalTask).detach();

  std::fputs((util::GetBannerText() + "\n").c_str(), stdout);
  std::fflush(stdout);

  std::shared_ptr<PrimaryServer> server = prepareCommonAndAccountPods();

  logs::LogInfo("Starting REST server over HTTPS in primary mode",
                {logs::Int("port", common.S.ApiPort),
                 logs::Int("Maximum connections for each Storage Strivel Plus", common.S.MaxConnections),
                 logs::Bool("cross replication", common.AllowCrossRepl)});
  Error e = ListenAndStartTLSWithThrottler(*server, "", "");
  if (!IsServerClosed(e)) logs::LogFatal("", {logs::Err(e)});
  // A halt closed the server and ends the process itself.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void StartServerForRepair(const std::string& configPath) {
  std::thread(signalTask).detach();
  pod::CommonPod->ConfigPath = configPath;
  // Built like the primary's, never served.
  [[maybe_unused]] std::shared_ptr<PrimaryServer> server = prepareCommonAndAccountPods();
  Error e = pod::RepairCredentials(pod::HuxPods.List());
  // The pods' and the signal task's threads end with the process.
  logs::PackageLogger().Sync();
  logs::DefaultLogger().Sync();
  std::fflush(stdout);
  std::_Exit(e ? 1 : 0);
}

}  // namespace jorv::controlagent::api
