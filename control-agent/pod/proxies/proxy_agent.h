// ProxyAgent: the primary's record of one proxy agent of an account pod (a
// host running the control agent in proxy mode), its status, its two locks,
// copies for replies, and the calls toward a proxy that the proxy client
// provides (ProxyAgentOps).
//
// Locks: rwMutex is the record's chain lock. Operations through the proxy
// take it shared; those that change what the proxy serves (sync-up,
// clean-up, node hand-over, shutdown) take it exclusive; it may be held
// across REST calls. statusMutex guards Status, FailedMA, OutOfSync,
// hbRunning, LogPath and Version for short sections (UpdateStatus holds it
// across its one statement). A task needing both takes rwMutex first. Pool,
// Node and LastSyncTime change under rwMutex held exclusive; Vols is a
// concurrent set. ID, Name, Addr, Port, CreatedTime and pod are fixed once
// the record is in the registry.
//
// The hooks are installed once at program start, before any pod starts, and
// only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "common/util/time.h"
#include "control-agent/util/records.h"
#include "hashmap/concurrent_map.h"

namespace jorv::controlagent::pod {

class Pod;
struct Poolv1;
struct PoolCredential;

// The status of a proxy agent as the heartbeat sees it (a number in JSON
// and in the table).
using Proxy_agent_status = int64_t;
inline constexpr Proxy_agent_status kProxyRegistered = 0;
inline constexpr Proxy_agent_status kProxyAlive = 1;
inline constexpr Proxy_agent_status kProxyUnresponsive = 2;
inline constexpr Proxy_agent_status kProxyShutdown = 3;

// "registered", "alive", "unresponsive", "shutdown", else "unknown".
std::string StatusString(Proxy_agent_status s);

// Midnight of 30 November 1999 in the host's local zone: the last sync time
// of an agent never synced up.
jorv::util::Time NeverSyncedTime();

// A time as the REST replies write it: RFC 3339 in the host's local zone,
// with the fraction (trailing zeros dropped) and the zone offset.
std::string FormatReplyTime(const jorv::util::Time& t);

struct ProxyAgent {
  ProxyAgent() = default;
  ProxyAgent(const ProxyAgent&) = delete;
  ProxyAgent& operator=(const ProxyAgent&) = delete;

  int64_t ID = 0;      // "id", resource kind 6
  std::string Name;    // "name"
  std::string Addr;    // "addr": the proxy's host
  int64_t Port = 0;    // "port"
  Proxy_agent_status Status = kProxyRegistered;  // "status", under statusMutex
  jorv::util::Time CreatedTime;                  // "created_time"
  jorv::util::Time LastSyncTime;                 // "last_sync_time"
  std::string LogPath;  // "log_path", under statusMutex
  std::string Version;  // "version", under statusMutex
  // The volumes assigned to the proxy (value unused).
  hashmap::ConcurrentMap<int64_t, bool> Vols;
  std::shared_ptr<Poolv1> Pool;          // set together with Node, or both null
  std::shared_ptr<PoolCredential> Node;  // "node": {"kuvo_pool_node"} or null
  mutable std::shared_mutex rwMutex;
  bool FailedMA = false;   // "offline_ma"
  bool OutOfSync = false;  // "out_of_sync"
  bool hbRunning = false;
  mutable std::mutex statusMutex;
  Pod* pod = nullptr;  // the owner; outlives the record
  jorv::util::Time unresponsiveTime;  // logs only
  jorv::util::Time lastHeartBeat;     // set by the heartbeat alone

  Proxy_agent_status GetStatus() const {
    std::lock_guard<std::mutex> l(statusMutex);
    return Status;
  }
  Pod* GetPod() const { return pod; }

  // Pool read lock (when a pool is given), then the agent's lock; released
  // in the reverse order. Always true.
  bool ChainLock(Poolv1* pool);
  bool RChainLock(Poolv1* pool);
  void UnChainLock(Poolv1* pool);
  void RUnChainLock(Poolv1* pool);

  // A copy for replies, taken under the read lock and statusMutex; only its
  // serialised fields are meaningful.
  std::shared_ptr<ProxyAgent> DeepCopy();

  void FlagOnHBRunning();
  void FlagOffHBRunning();
  bool IsHBRunning() const;

  // Alive, no failed mount agent, not out of sync (logged when not).
  bool IsHealthy() const;
  // The row's status first, then the record's (any status other than alive
  // also sets OutOfSync); a database failure (code 3) changes nothing.
  Error UpdateStatus(Proxy_agent_status status);
};

// The registration request (decoded and validated by the REST layer).
struct ProxyAgentReq {
  std::string Name;  // "name": alphanumplus, 1 to 256 characters
  std::string Addr;  // "addr": an IP address or a DNS name
  std::string Port;  // "port": decimal text of 1 to 65535
};

// The twelve keys in order: "id", "name", "addr", "port", "status",
// "created_time", "last_sync_time", "log_path", "version", "node",
// "offline_ma", "out_of_sync". Reads the fields unlocked: for copies.
void to_json(nlohmann::ordered_json& j, const ProxyAgent& a);

// The REST side of a proxy. Unset calls do nothing: Heartbeat returns at
// once and CollectTraces gives no record.
struct ProxyAgentCalls {
  // One heartbeat cycle for one proxy; returns when the cycle is over.
  std::function<void(ProxyAgent&)> Heartbeat;
  // The proxy's trace descriptions; a failed call gives none.
  std::function<std::vector<util::TraceRecord>(ProxyAgent&)> CollectTraces;
  // Loads the pod's proxy agents at its start (after its pools).
  std::function<Error(Pod&)> LoadProxyAgents;
  // POST volume/{volId}/flush with the snapshot's id and name; passes on
  // 200 only. Unset: code 2, nothing sent.
  std::function<Error(ProxyAgent&, int64_t volId, const util::SnapReq&)> FlushVolume;
};

// The process's proxy calls.
ProxyAgentCalls& ProxyAgentOps();

}  // namespace jorv::controlagent::pod
