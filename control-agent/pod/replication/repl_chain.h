// ReplChain: what one chain lock of the replication chain (partner, volume
// group, relationship) holds. The lock hands it back; it releases exactly
// the links it took, innermost first, when released or dropped. It keeps
// the records it locked alive, so a release never looks a partner or group
// up again: one that left its registry meanwhile (a forced partner
// deletion, a pool's hard reset) is still unlocked.
//
// Thread safety: one holder at a time, released on the thread that took it
// (a write link is a pthread lock owned by its thread).
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "control-agent/pod/core/pool_lock.h"

namespace jorv::controlagent::pod {

class ReplChain {
 public:
  ReplChain() = default;
  ReplChain(ReplChain&& o) noexcept : unlocks_(std::exchange(o.unlocks_, {})) {}
  ReplChain& operator=(ReplChain&& o) noexcept {
    if (this != &o) {
      Release();
      unlocks_ = std::exchange(o.unlocks_, {});
    }
    return *this;
  }
  ReplChain(const ReplChain&) = delete;
  ReplChain& operator=(const ReplChain&) = delete;
  ~ReplChain() { Release(); }

  // Whether the lock succeeded (it holds its links).
  explicit operator bool() const { return !unlocks_.empty(); }

  // Records one link just taken, with what unlocks it.
  void Add(std::function<void()> unlock) { unlocks_.push_back(std::move(unlock)); }
  // Unlocks every link, innermost first; a second call does nothing.
  void Release() {
    auto links = std::exchange(unlocks_, {});
    for (auto it = links.rbegin(); it != links.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> unlocks_;
};

// Locks m for writing or reading and records the unlock in held; trace
// (called with true after the lock, false after the unlock) logs each step.
template <class Trace>
void AddLink(ReplChain& held, std::shared_ptr<ChainRWMutex> m, bool write, Trace trace) {
  if (write)
    m->lock();
  else
    m->lock_shared();
  trace(true);
  held.Add([m = std::move(m), write, trace] {
    if (write)
      m->unlock();
    else
      m->unlock_shared();
    trace(false);
  });
}

}  // namespace jorv::controlagent::pod
