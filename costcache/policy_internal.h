// The admission policy: TinyLFU admission (frequency sketch behind a
// doorkeeper) and sampled-LFU eviction under one cost budget.
//
// One policy thread applies batches of recorded reads to the sketch; Push
// hands it a batch without waiting and drops the batch when 3 are pending.
// Thread safety: every public operation of defaultPolicy may be called from
// any thread; they serialise on one mutex (Push only on the batch queue).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/sync/pcg64.h"
#include "common/sync/queue.h"
#include "costcache/metrics.h"
#include "costcache/sketch_internal.h"

namespace jorv::costcache::internal {

inline constexpr int lfuSample = 5;
inline constexpr size_t policyBatchQueue = 3;
inline constexpr double doorkeeperFalsePositiveRate = 0.01;

// Takes full stripes of the access buffer.
class ringConsumer {
 public:
  virtual ~ringConsumer() = default;
  // True when the batch was taken; a refused batch is lost.
  virtual bool Push(std::vector<uint64_t> keys) = 0;
};

// Frequency estimates with periodic ageing. Not thread-safe.
class tinyLFU {
 public:
  explicit tinyLFU(int64_t numCounters);

  void Increment(uint64_t h);
  int64_t Estimate(uint64_t h) const;

  const cmSketch& freq() const { return freq_; }
  const Bloom& door() const { return door_; }

 private:
  void reset();

  cmSketch freq_;
  Bloom door_;
  int64_t incrs_ = 0;
  const int64_t resetAt_;
};

struct policyPair {
  uint64_t key;
  int64_t cost;
};

// The resident keys and their costs. Not thread-safe.
class sampledLFU {
 public:
  sampledLFU(int64_t maxCost, Metrics* metrics);

  int64_t maxCost() const { return maxCost_; }
  int64_t used() const { return used_; }
  int64_t roomLeft(int64_t cost) const { return maxCost_ - (used_ + cost); }
  // Appends resident pairs, starting at a random one, until `sample` holds
  // lfuSample pairs or every resident was appended once.
  void fillSample(std::vector<policyPair>& sample);
  void add(uint64_t key, int64_t cost);
  void del(uint64_t key);
  // Replaces the cost of a resident key (no eviction); false when absent.
  bool updateIfHas(uint64_t key, int64_t cost);
  // The recorded cost, or -1.
  int64_t cost(uint64_t key) const;
  const std::vector<policyPair>& residents() const { return pairs_; }

 private:
  const int64_t maxCost_;
  int64_t used_ = 0;
  Metrics* metrics_;
  // keyCosts as a dense array plus an index, so that a sample can start at
  // a random resident in constant time; deletion moves the last pair into
  // the hole.
  std::vector<policyPair> pairs_;
  std::unordered_map<uint64_t, size_t> index_;
  sync::PCG64 rng_;
};

struct addResult {
  std::vector<policyPair> victims;
  bool added = false;
  bool present = false;
};

class defaultPolicy final : public ringConsumer {
 public:
  // Starts the policy thread. metrics must outlive the policy.
  defaultPolicy(int64_t numCounters, int64_t maxCost, Metrics* metrics);
  ~defaultPolicy() override;  // stops and joins the policy thread
  defaultPolicy(const defaultPolicy&) = delete;
  defaultPolicy& operator=(const defaultPolicy&) = delete;

  // Admission of a new key with its cost (itemSize already added).
  addResult Add(uint64_t key, int64_t cost);
  void Del(uint64_t key);
  // The recorded cost, or -1.
  int64_t Cost(uint64_t key) const;
  void Update(uint64_t key, int64_t cost);
  bool Push(std::vector<uint64_t> keys) override;

  // For tests: the estimate of a key, and a copy of the residents and the
  // cost in use, all taken under the mutex.
  int64_t Estimate(uint64_t key) const;
  std::vector<policyPair> Residents(int64_t* used) const;
  uint64_t SketchBytes() const { return admit_.freq().SizeBytes(); }
  uint64_t DoorkeeperBytes() const { return admit_.door().SizeBytes(); }

 private:
  void processItems();

  mutable std::mutex mu_;
  tinyLFU admit_;
  sampledLFU evict_;
  Metrics* metrics_;
  sync::BoundedQueue<std::vector<uint64_t>> itemsCh_{policyBatchQueue};
  std::jthread thread_;  // last: starts once everything above exists
};

}  // namespace jorv::costcache::internal
