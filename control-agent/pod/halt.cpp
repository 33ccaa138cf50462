// HaltPod: the one way the primary ends once its common pod runs.
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/logs/logs.h"
#include "control-agent/pod/common_pod.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/hux_pods.h"
#include "control-agent/pod/replication/repl_session.h"

namespace jorv::controlagent::pod {

namespace {

// Holds every pod against new requests at once, then waits until each
// one's running requests have ended, all within one bound: the halt takes
// at most kHaltRequestWait however many accounts there are.
void holdAccountPods(const std::vector<std::shared_ptr<Pod>>& pods) {
  for (const auto& p : pods) {
    std::lock_guard<std::mutex> l(p->mutex);
    p->RWing = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + kHaltRequestWait;
  for (const auto& p : pods) {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(p->mutex);
        if (p->OngoingRequests == 0) break;
      }
      // A request that ends signals TimeoutCh; a signal may also be stale,
      // so the count is read again either way.
      Signal s;
      if (p->TimeoutCh.Pop(s, nullptr, deadline) == sync::QueueStatus::Timeout) {
        logs::LogWarning(p->PodLog("Requests still running when the halt goes on"));
        break;
      }
    }
  }
}

}  // namespace

void HaltPod(Pod& pod, bool isDeleteLogs, bool isPurgeDB) {
  pod.S.Quiesce();
  logs::LogInfo("Service quiesced");

  const std::vector<std::shared_ptr<Pod>> pods = HuxPods.List();
  holdAccountPods(pods);
  // Their rows stay as stored: the next start follows them again.
  for (const auto& p : pods) StopReplSessionTasks(*p);

  if (isPurgeDB) {
    HuxPods.PurgeDBHuxPods();
    if (pod.DbHandle)
      if (Error e = pod.DbHandle->DeleteCATables(nullptr)) logs::LogError(e);
  }

  if (isDeleteLogs) {
    std::error_code ec;
    std::filesystem::path log = std::filesystem::absolute(pod.LogPath, ec);
    if (ec) logs::LogError(errors::New(ec.message()));
    logs::LogInfo("Cleaning up log files", {logs::String("log", log.string())});
    std::filesystem::remove_all(log, ec);
    if (ec) logs::LogErrorWithMsg("Halting logs error", {logs::Err(errors::New(ec.message()))});
  }

  if (pod.S.HttpSrv) {
    logs::LogInfo("Halting HTTP server");
    // Requests in progress get the server's grace period, then their
    // connections are closed: a request that never ends (the one that
    // ordered this halt among them) cannot keep the process alive.
    pod.S.HttpSrv->Shutdown(kHaltServerGrace);
  }
  logs::PackageLogger().Sync();
  logs::DefaultLogger().Sync();
  std::_Exit(kHaltExitStatus);
}

}  // namespace jorv::controlagent::pod
