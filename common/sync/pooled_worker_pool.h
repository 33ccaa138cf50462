// PooledWorkerPool: jobs run on long-lived workers spread over shards, each
// shard a bounded FIFO of its own, so submitters and workers share no single
// lock. A job has no result; whoever needs one waits for it by its own means.
//
//   auto pool = NewPooledWorkerPool(100, NewPooledWorkerPoolOptions()
//                                            .SetNumShards(100));
//   if (!pool.ok()) ...;
//   (*pool)->Go([] { ... });
//
// With grow-on-demand a submission to a full shard starts a temporary worker
// (up to about shards × (1 + maxGrowthFactor) workers); a temporary worker
// ends after a queued job with the kill probability.
//
// Thread safety: Go may be called from any number of threads at once.
// Ownership: destroying the pool closes the shards, lets the workers run
// every job already handed to it and waits for all of them to end; no Go may
// run during or after the destruction, and no job may destroy its own pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/errors/errors.h"

namespace jorv::sync {

// A job.
using Work = std::function<void()>;
// A clock; the pool uses it only to pick a shard.
using NowFn = std::function<std::chrono::system_clock::time_point()>;

// Immutable options: each setter returns a new value differing in one field,
// so settings chain.
class PooledWorkerPoolOptions {
 public:
  bool GrowOnDemand() const { return growOnDemand_; }
  double KillWorkerProbability() const { return killWorkerProbability_; }
  double MaxGrowthFactor() const { return maxGrowthFactor_; }
  const sync::NowFn& NowFn() const { return nowFn_; }
  int64_t NumShards() const { return numShards_; }

  [[nodiscard]] PooledWorkerPoolOptions SetGrowOnDemand(bool v) const;
  [[nodiscard]] PooledWorkerPoolOptions SetKillWorkerProbability(double v) const;
  [[nodiscard]] PooledWorkerPoolOptions SetMaxGrowthFactor(double v) const;
  [[nodiscard]] PooledWorkerPoolOptions SetNowFn(sync::NowFn v) const;
  // Must be at least 1.
  [[nodiscard]] PooledWorkerPoolOptions SetNumShards(int64_t v) const;

 private:
  friend PooledWorkerPoolOptions NewPooledWorkerPoolOptions();
  PooledWorkerPoolOptions() = default;

  bool growOnDemand_ = false;
  double maxGrowthFactor_ = 0;
  int64_t numShards_ = 1;
  double killWorkerProbability_ = 0.001;
  sync::NowFn nowFn_;
};

// Defaults: no growth, growth factor 0, one shard per logical processor
// (read once at start), kill probability 0.001, the system clock.
PooledWorkerPoolOptions NewPooledWorkerPoolOptions();

class PooledWorkerPool {
 public:
  virtual ~PooledWorkerPool() = default;

  // Hands a job to the pool; never fails, may block while the chosen shard is
  // full. An empty job is ignored.
  virtual void Go(Work work) = 0;
  // Starts the permanent workers; only the first call (made by
  // NewPooledWorkerPool) starts any.
  virtual void Init() = 0;
  // Workers made and not yet ended, permanent and temporary; a worker counts
  // from when it is made, before its thread first runs.
  virtual int64_t NumRoutines() const = 0;
};

// Fails with "pooled worker pool size too small: <size>" when size < 1.
// The pool has min(size, NumShards) shards of floor(size / shards) slots and
// one permanent worker per slot, all started before it returns.
errors::Result<std::unique_ptr<PooledWorkerPool>> NewPooledWorkerPool(
    int64_t size, const PooledWorkerPoolOptions& opts);

}  // namespace jorv::sync
