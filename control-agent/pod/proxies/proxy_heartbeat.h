// One proxy's heartbeat (the ping and what follows it), its sync-up, its
// clean-up and the collection of its traces.
//
// Heartbeat pings the proxy (GET system), acts on the state the proxy
// reports ("init": initialise; "failedma": restart its mount agents once the
// storage server has been up 120 s; "running"), moves the record between
// registered, alive and unresponsive, replays the primary's view onto the
// proxy (syncup: sync time, pool and credential, volumes and shares, prune)
// and removes a proxy being shut down or never alive for 30 days (cleanup).
//
// Locks: actionOnPing holds the agent's read lock across its calls; syncup
// takes the pool's and the node credential's read locks before the agent's
// write lock (then checks that Pool and Node did not change meanwhile), so
// it never waits on a credential writer while blocking the readers that
// writer waits for; cleanup holds the write lock.
//
// Volumes and shares belong to their own subsystem: the sync-up and the
// clean-up reach them through ProxyVolumeOps (installed with it).
//
// Thread safety: one heartbeat per proxy at a time (the round and
// hbRunning see to it); any thread otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "control-agent/util/records.h"

namespace jorv::controlagent::pod {
class Pod;
struct ProxyAgent;
}  // namespace jorv::controlagent::pod

namespace jorv::controlagent::pod::proxies {

// What the proxy's system record says of it.
struct ProxySystem {
  std::string PodStatus;  // "pod_status"
  std::string LogPath;    // "log_path"
  std::string Version;    // "version"
};

struct PingResult {
  std::optional<ProxySystem> sys;
  int status = 0;  // 200 also when no reply came (then err is set)
  Error err;
  bool good() const { return status == 200 && !err && sys; }
};

// The volumes' side of a sync-up, a clean-up, a removal and a load.
struct ProxyVolumeCalls {
  // Sends the volume and its share to the proxy (MakeVolumeRest with
  // skipSync, MakeShareRest). Unset: code 2 "can not find volume %d".
  std::function<Error(ProxyAgent&, int64_t volId)> Replay;
  // After a clean-up's commit: the volume's share is deleted (self
  // clean-up) and the volume forgets the proxy. Unset: nothing to do.
  std::function<Error(ProxyAgent&, int64_t volId)> Release;
  // The volume's name when it is a clone (removal's check); none otherwise.
  std::function<std::optional<std::string>(Pod&, int64_t volId)> CloneName;
  // At load: true when the volume exists (it then records the proxy).
  // Unset: no volume exists.
  std::function<bool(ProxyAgent&, int64_t volId)> Adopt;
};
ProxyVolumeCalls& ProxyVolumeOps();

struct FailedMATimes {
  std::chrono::seconds uptime{120};            // of the storage server before restarts
  std::chrono::milliseconds step{std::chrono::seconds(10)};  // between checks
};
FailedMATimes& FailedMAWaits();

void Heartbeat(ProxyAgent& pa);
PingResult ping(ProxyAgent& pa);
Error actionOnPing(ProxyAgent& pa, const ProxySystem& sys, bool lockRequired);
Error dealWithFailedMA(ProxyAgent& pa);
Error syncup(ProxyAgent& pa, bool lockRequired);
Error cleanup(ProxyAgent& pa, bool lockRequired);
std::vector<util::TraceRecord> CollectTraces(ProxyAgent& pa);

// Installs Heartbeat, CollectTraces, the loader and the flush into
// ProxyAgentOps().
void InstallProxyAgentOps();

}  // namespace jorv::controlagent::pod::proxies
