// Lock manager round trips (one Lock plus one Unlock) per second at 1 and 8
// threads, each thread on its own key and all on one hot key, beside a
// std::shared_mutex taken the same way and a bare BoundedQueue round trip
// to a serving thread (a lock round trip costs two of those).
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "common/sync/queue.h"
#include "mount-agent/jorv/namespace/lock_mgr.h"

namespace {

using namespace jorv;
using mountagent::jorv::LockCategoryInodeChildren;
using mountagent::jorv::LockManager;
using mountagent::jorv::LockRequest;

LockManager& Manager() {
  static std::unique_ptr<LockManager> mgr = mountagent::jorv::NewLockMgr();
  return *mgr;
}

// items_per_second, summed over the threads, is round trips per second.
void Rate(benchmark::State& state) { state.SetItemsProcessed(state.iterations()); }

void LockUnlock(benchmark::State& state, const std::string& key) {
  LockRequest req(Manager(), LockCategoryInodeChildren, key, "bench");
  for (auto _ : state) {
    if (!req.Lock()) state.SkipWithError("lock refused");
    req.Unlock();
  }
  Rate(state);
}

void BM_LockMgrDistinctKeys(benchmark::State& state) {
  LockUnlock(state, std::to_string(state.thread_index()));
}
BENCHMARK(BM_LockMgrDistinctKeys)->Threads(1)->Threads(8)->UseRealTime();

void BM_LockMgrHotKey(benchmark::State& state) { LockUnlock(state, "hot"); }
BENCHMARK(BM_LockMgrHotKey)->Threads(1)->Threads(8)->UseRealTime();

// Anchors: a shared_mutex per thread, and one for all.
std::shared_mutex perThread[8];
std::shared_mutex hot;

void BM_SharedMutexDistinct(benchmark::State& state) {
  std::shared_mutex& m = perThread[state.thread_index() % 8];
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
  Rate(state);
}
BENCHMARK(BM_SharedMutexDistinct)->Threads(1)->Threads(8)->UseRealTime();

void BM_SharedMutexHot(benchmark::State& state) {
  for (auto _ : state) {
    hot.lock();
    hot.unlock();
  }
  Rate(state);
}
BENCHMARK(BM_SharedMutexHot)->Threads(1)->Threads(8)->UseRealTime();

// One request through a queue of 100 to a serving thread and its reply back
// through the requester's queue of 1: the lock manager's transport alone.
struct Echo {
  struct Req {
    std::shared_ptr<sync::BoundedQueue<int>> reply = std::make_shared<sync::BoundedQueue<int>>(1);
  };
  sync::BoundedQueue<Req*> in{100};
  std::jthread server{[this] {
    Req* r = nullptr;
    while (in.Pop(r) == sync::QueueStatus::Ok) {
      auto reply = r->reply;
      reply->Push(0);
    }
  }};
  ~Echo() { in.Close(); }
};

void BM_BoundedQueueRoundTrip(benchmark::State& state) {
  static Echo echo;
  Echo::Req req;
  int v = 0;
  for (auto _ : state) {
    echo.in.Push(&req);
    req.reply->Pop(v);
  }
  Rate(state);
}
BENCHMARK(BM_BoundedQueueRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
