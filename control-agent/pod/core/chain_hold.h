// ChainHolds: what the chain locks of one volume or snapshot hold, so that a
// release frees exactly the locks its lock took, also when an ancestor (a
// pool, a snapshot, a parent volume) has left its map or cache meanwhile.
//
// A hold is the list of links its lock took, ancestors first: a chain
// mutex (kept alive by the hold) or a proxy agent's lock. Holds are kept per
// thread and agent; a release on another thread than its lock takes the
// oldest hold of that agent and kind.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "control-agent/pod/core/pool_lock.h"

namespace jorv::controlagent::pod {

struct ProxyAgent;

struct ChainLink {
  explicit ChainLink(std::shared_ptr<ChainRWMutex> mutex, bool exclusive = false)
      : m(std::move(mutex)), write(exclusive) {}
  explicit ChainLink(std::shared_mutex* agentLock) : agent(agentLock) {}

  std::shared_ptr<ChainRWMutex> m;    // or
  std::shared_mutex* agent = nullptr;  // the proxy agent's lock, read mode
  bool write = false;                  // m in write mode (the last link only)
  // Traced right after the link is taken (true) and after it is released.
  std::function<void(bool locked)> trace;
};

class ChainHolds {
 public:
  // Takes the links in order (each waits as long as it takes) and records
  // them as one hold of this thread for agent.
  void Take(const ProxyAgent* agent, std::vector<ChainLink> links);
  // Releases the hold Take recorded for this thread, agent and mode (the
  // mode of the last link), in reverse order. False when there is none.
  bool Release(const ProxyAgent* agent, bool write);

 private:
  struct Hold {
    std::thread::id tid;
    const ProxyAgent* agent;
    bool write;
    std::vector<ChainLink> links;
  };
  std::mutex mu_;
  std::vector<Hold> holds_;  // guarded by mu_
};

// The public chain-lock calls of a record T (a volume or a snapshot) that
// has chainLock(agent, write), chainUnlock(agent, write) and IsDeleted().
// The verifying locks release again and fail when the record is gone.
template <class T>
struct ChainLockCalls {
  bool RChainLock(ProxyAgent* agent) { return self().chainLock(agent, false); }
  bool ChainLock(ProxyAgent* agent) { return self().chainLock(agent, true); }
  void RUnChainLock(ProxyAgent* agent) { self().chainUnlock(agent, false); }
  void UnChainLock(ProxyAgent* agent) { self().chainUnlock(agent, true); }
  bool RChainLockAndVerify(ProxyAgent* agent) { return lockAndVerify(agent, false); }
  bool ChainLockAndVerify(ProxyAgent* agent) { return lockAndVerify(agent, true); }

 private:
  T& self() { return static_cast<T&>(*this); }
  bool lockAndVerify(ProxyAgent* agent, bool write) {
    if (!self().chainLock(agent, write)) return false;
    if (!self().IsDeleted()) return true;
    self().chainUnlock(agent, write);
    return false;
  }
};

}  // namespace jorv::controlagent::pod
