// ProxyAgent: the primary's record of one proxy agent, as far as the pod's
// own threads read it (the heartbeat, the trace collection), and the calls
// toward a proxy that the proxy client provides (ProxyAgentOps).
//
// Thread safety: Status under statusMutex; the other fields under rwMutex
// (shared to read). The hooks are installed once at program start, before
// any pod starts, and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "control-agent/util/records.h"

namespace jorv::controlagent::pod {

inline constexpr int64_t kProxyAlive = 1;

struct ProxyAgent {
  int64_t ID = 0;
  std::string Name;
  std::string Addr;  // the proxy's host
  int64_t Port = 0;
  std::string LogPath;

  int64_t Status = 0;  // under statusMutex; kProxyAlive while it answers
  mutable std::mutex statusMutex;
  mutable std::shared_mutex rwMutex;

  int64_t GetStatus() const {
    std::lock_guard<std::mutex> l(statusMutex);
    return Status;
  }
};

// The REST side of a proxy. Unset calls do nothing: Heartbeat returns at
// once and CollectTraces gives no record.
struct ProxyAgentCalls {
  // One heartbeat cycle for one proxy; returns when the cycle is over.
  std::function<void(ProxyAgent&)> Heartbeat;
  // The proxy's trace descriptions; a failed call gives none.
  std::function<std::vector<util::TraceRecord>(ProxyAgent&)> CollectTraces;
};

// The process's proxy calls.
ProxyAgentCalls& ProxyAgentOps();

}  // namespace jorv::controlagent::pod
