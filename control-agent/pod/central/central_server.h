// The central writer of an account pod: the one thread that runs the pod's
// structural jobs (pool hard reset, removal of an expired cache entry,
// database restart) while none of the pod's REST requests runs.
//
// Entry points (members of Pod, defined in central_server.cpp):
// - CentralServer(): the writer thread's body; the account pod's start runs
//   it on a thread of its own. It takes jobs from RWCh in arrival order, one
//   at a time: wait(), run the job, wakeup(). It returns once RWCh is closed
//   and drained (the agent never closes it; tests do).
// - wait(): closes the admission gate (RWing) and returns once no request of
//   the pod runs, or after RWWaitBound (600 s) from its start. The halt runs
//   it on every account pod and never opens the gate again.
// - wakeup(): opens the gate and wakes the requests waiting on RWCond.
// - restartQuarn(): the database restart of a kind-9 job; writer thread only.
//
// Queuing a job is fire-and-forget: QueueResourceWrite pushes onto RWCh
// (blocking while 100 jobs wait) and returns; the outcome shows only in the
// log and in the resource's state. The job's result queue is never answered.
//
// The request side of the gate belongs to the REST layer: a finishing
// request that brings OngoingRequests to 0 while a job is queued or RWing is
// set calls WakeCentralWriter while it holds the pod's mutex.
//
// Thread safety: QueueResourceWrite and WakeCentralWriter may be called from
// any thread; the gate fields are read and written under Pod::mutex.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/errors/errors.h"
#include "common/sync/queue.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {

class Pod;

// Job families and their one supported action each.
inline constexpr int kRWKindAgent = 1;  // pool: hard reset
inline constexpr int kRWKindHM2 = 8;    // cache: removal of an expired entry
inline constexpr int kRWKindQuarn = 9;  // database: restart of the connection
inline constexpr int kRWActionHardReset = 1;
inline constexpr int kRWActionHM2Remove = 1;
inline constexpr int kRWActionQuarnRestart = 2;

// What removing an expired entry adds to its reference count, so that a
// reader that took the entry meanwhile shows as a count above it.
inline constexpr int32_t kHM2RemoverMark = 10000;

struct resourceResult {
  errors::Error err;
  std::any value;
  // The text of err.
  std::string Error() const { return err ? err.Message() : std::string(); }
};

// What the writer needs of one cache to remove an expired entry; adapters
// over HashMap2 come from HM2Of.
class hm2Cache {
 public:
  virtual ~hm2Cache() = default;
  virtual int32_t AtomicIncRefcount(int64_t key, int32_t count) = 0;
  virtual hashmap::Clock::time_point GetTime(int64_t key) const = 0;
  virtual hashmap::Clock::duration MinimalExpDuring() const = 0;
  virtual void Del(int64_t key) = 0;
  virtual const std::string& Name() const = 0;
};

// The object of a cache job (kind 8): the cache and the id of the entry.
struct hm2resource {
  std::shared_ptr<hm2Cache> m;
  int64_t key = 0;
};

// The object of a pool job (kind 1): the pool's hard reset, run on the
// writer thread. The pool record implements it.
class agentResource {
 public:
  virtual ~agentResource() = default;
  // The "pool name" of the failure line.
  virtual std::string ResourceName() const = 0;
  virtual Error hardreset() = 0;
};

struct resourceWrite {
  int kind = 0;
  int action = 0;
  // std::shared_ptr<agentResource> (kind 1), hm2resource (kind 8), nothing
  // (kind 9).
  std::any resource;
  std::shared_ptr<sync::BoundedQueue<resourceResult>> result;
};

// A job with a new result queue of its own.
std::shared_ptr<resourceWrite> NewResourceWrite(int kind, int action, std::any resource = {});

// Pushes the job onto the pod's RWCh, waiting while it is full.
void QueueResourceWrite(Pod& pod, std::shared_ptr<resourceWrite> job);

// Puts one wake-up on TimeoutCh without waiting. The caller holds
// pod.mutex, so a full queue drops the signal: the writer takes the ones
// queued and re-checks OngoingRequests under mutex on each.
void WakeCentralWriter(Pod& pod);

// An adapter over a cache of 64-bit ids; the cache must outlive every job
// that names it (a pod's caches live as long as the pod). Entry times are
// compared with the steady clock.
template <class V>
std::shared_ptr<hm2Cache> HM2Of(hashmap::HashMap2<int64_t, V>& cache);

namespace internal {
template <class V>
class hm2CacheOf final : public hm2Cache {
 public:
  explicit hm2CacheOf(hashmap::HashMap2<int64_t, V>& m) : m_(m) {}
  int32_t AtomicIncRefcount(int64_t key, int32_t count) override { return m_.AtomicIncRefcount(key, count); }
  hashmap::Clock::time_point GetTime(int64_t key) const override { return m_.GetTime(key); }
  hashmap::Clock::duration MinimalExpDuring() const override { return m_.MinimalExpDuring(); }
  void Del(int64_t key) override { m_.Del(key); }
  const std::string& Name() const override { return m_.Name(); }

 private:
  hashmap::HashMap2<int64_t, V>& m_;  // not owned: the pod's cache
};
}  // namespace internal

template <class V>
std::shared_ptr<hm2Cache> HM2Of(hashmap::HashMap2<int64_t, V>& cache) {
  return std::make_shared<internal::hm2CacheOf<V>>(cache);
}

}  // namespace jorv::controlagent::pod
