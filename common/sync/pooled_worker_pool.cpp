#include "common/sync/pooled_worker_pool.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "common/sync/pcg64.h"
#include "common/sync/queue.h"

namespace jorv::sync {

namespace {

const int64_t defaultNumShards = [] {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int64_t>(n ? n : 1);
}();

std::chrono::system_clock::time_point defaultNowFn() { return std::chrono::system_clock::now(); }

// killWorkerProbability × 2^64 as an unsigned threshold; out-of-range values
// saturate instead of overflowing the conversion.
uint64_t killThreshold(double p) {
  double t = p * 18446744073709551616.0;
  if (!(t > 0)) return 0;
  if (t >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(t);
}

using Shard = BoundedQueue<Work>;

// State shared by the pool and its workers. A detached temporary worker keeps
// it alive until its last touch, so the pool can wait for it and go away.
struct PoolState {
  std::atomic<int64_t> numRoutinesAtomic{0};
  // Worker threads not yet finished, counted before they are made, so
  // destruction cannot miss one that is still starting.
  std::atomic<int64_t> live{0};
  bool growOnDemand = false;
  int64_t maxWorkers = 0;
  std::vector<std::unique_ptr<Shard>> workChs;
  int64_t numShards = 0;
  double killWorkerProbability = 0;
  NowFn nowFn;

  void incNumRoutines() { numRoutinesAtomic.fetch_add(1); }
  // Counts one more worker unless maxWorkers are counted already: the check
  // and the count are one step, so concurrent growths never pass the bound.
  bool tryReserveRoutine() {
    int64_t n = numRoutinesAtomic.load();
    while (n < maxWorkers)
      if (numRoutinesAtomic.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  void decNumRoutines() { numRoutinesAtomic.fetch_sub(1); }
  int64_t getNumRoutines() const { return numRoutinesAtomic.load(); }

  void finished() {
    live.fetch_sub(1);
    live.notify_all();
  }
};

void runWorker(const std::shared_ptr<PoolState>& st, uint64_t seed, Work initialWork, Shard& queue,
               bool permanent) {
  if (initialWork) initialWork();
  PCG64 rng;
  rng.Seed(seed, 2 * seed, 3 * seed, 4 * seed);
  const uint64_t threshold = killThreshold(st->killWorkerProbability);
  Work w;
  // Pop reports Closed only once the pool is going away and the shard is
  // drained.
  while (queue.Pop(w) == QueueStatus::Ok) {
    w();
    w = nullptr;
    if (!permanent && rng.Random() < threshold) break;
  }
  st->decNumRoutines();
}

class pooledWorkerPool final : public PooledWorkerPool {
 public:
  explicit pooledWorkerPool(std::shared_ptr<PoolState> st) : st_(std::move(st)) {}
  pooledWorkerPool(const pooledWorkerPool&) = delete;
  pooledWorkerPool& operator=(const pooledWorkerPool&) = delete;

  ~pooledWorkerPool() override {
    for (auto& q : st_->workChs) q->Close();
    permanent_.clear();  // joins
    for (int64_t n; (n = st_->live.load()) != 0;) st_->live.wait(n);
  }

  void Init() override {
    std::call_once(initOnce_, [this] {
      PCG64 rng;
      for (auto& q : st_->workChs) {
        for (size_t i = 0; i < q->capacity(); ++i) spawnWorker(rng.Random(), nullptr, *q, true);
      }
    });
  }

  void Go(Work work) override {
    if (!work) return;  // nothing to run; an empty job would end its worker
    const int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          st_->nowFn().time_since_epoch())
                          .count();
    // A clock before 1970 must still pick a valid shard.
    int64_t idx = t % st_->numShards;
    if (idx < 0) idx += st_->numShards;
    Shard& q = *st_->workChs[static_cast<size_t>(idx)];

    if (!st_->growOnDemand) {
      q.Push(std::move(work));
      return;
    }
    // TryPush consumes its argument only on success, so keep ours.
    if (q.TryPush(work)) return;
    if (st_->tryReserveRoutine()) {
      spawnWorker(static_cast<uint64_t>(t), std::move(work), q, false);
      return;
    }
    q.Push(std::move(work));
  }

  int64_t NumRoutines() const override { return st_->getNumRoutines(); }

 private:
  void spawnWorker(uint64_t seed, Work initialWork, Shard& queue, bool permanent) {
    st_->live.fetch_add(1);
    // Counted before the thread runs (a growth by tryReserveRoutine): the
    // pool reports every worker it made once NewPooledWorkerPool returns.
    if (permanent) st_->incNumRoutines();
    auto body = [st = st_, seed, w = std::move(initialWork), &queue, permanent]() mutable {
      runWorker(st, seed, std::move(w), queue, permanent);
      // Last touch of the shared state; `st` may be the final owner.
      st->finished();
    };
    if (permanent) {
      std::lock_guard<std::mutex> g(permanentMu_);
      permanent_.emplace_back(std::move(body));
    } else {
      std::thread(std::move(body)).detach();
    }
  }

  std::shared_ptr<PoolState> st_;
  std::once_flag initOnce_;
  std::mutex permanentMu_;  // guards permanent_ while Init runs
  std::vector<std::jthread> permanent_;
};

}  // namespace

PooledWorkerPoolOptions PooledWorkerPoolOptions::SetGrowOnDemand(bool v) const {
  auto o = *this;
  o.growOnDemand_ = v;
  return o;
}
PooledWorkerPoolOptions PooledWorkerPoolOptions::SetKillWorkerProbability(double v) const {
  auto o = *this;
  o.killWorkerProbability_ = v;
  return o;
}
PooledWorkerPoolOptions PooledWorkerPoolOptions::SetMaxGrowthFactor(double v) const {
  auto o = *this;
  o.maxGrowthFactor_ = v;
  return o;
}
PooledWorkerPoolOptions PooledWorkerPoolOptions::SetNowFn(sync::NowFn v) const {
  auto o = *this;
  o.nowFn_ = std::move(v);
  return o;
}
PooledWorkerPoolOptions PooledWorkerPoolOptions::SetNumShards(int64_t v) const {
  auto o = *this;
  o.numShards_ = v;
  return o;
}

PooledWorkerPoolOptions NewPooledWorkerPoolOptions() {
  PooledWorkerPoolOptions o;
  o.numShards_ = defaultNumShards;
  o.nowFn_ = defaultNowFn;
  return o;
}

errors::Result<std::unique_ptr<PooledWorkerPool>> NewPooledWorkerPool(
    int64_t size, const PooledWorkerPoolOptions& opts) {
  if (size <= 0) return errors::Errorf("pooled worker pool size too small: {}", size);
  if (opts.NumShards() < 1) return errors::Errorf("pooled worker pool shards too few: {}", opts.NumShards());

  auto st = std::make_shared<PoolState>();
  const int64_t shards = std::min(size, opts.NumShards());
  const int64_t slots = size / shards;
  st->workChs.reserve(static_cast<size_t>(shards));
  for (int64_t i = 0; i < shards; ++i) st->workChs.push_back(std::make_unique<Shard>(slots));
  st->numShards = shards;
  st->maxWorkers = shards + static_cast<int64_t>(static_cast<double>(shards) * opts.MaxGrowthFactor());
  st->growOnDemand = opts.GrowOnDemand();
  st->killWorkerProbability = opts.KillWorkerProbability();
  st->nowFn = opts.NowFn() ? opts.NowFn() : NowFn(defaultNowFn);

  auto pool = std::make_unique<pooledWorkerPool>(std::move(st));
  pool->Init();
  return std::unique_ptr<PooledWorkerPool>(std::move(pool));
}

}  // namespace jorv::sync
