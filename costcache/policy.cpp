/*
 * Decides which keys may stay within a cost budget and which must go. Batches of reads pass from
 * Push through a queue to processItems, which feeds them to the frequency estimates; Add weighs a
 * newcomer's estimate against those of sampled residents. admit_ and evict_ do no locking
 * themselves, so the methods here take mu_ before touching either.
 */
#include "costcache/policy_internal.h"

#include <chrono>
#include <limits>
#include <random>

namespace jorv::costcache::internal {

tinyLFU::tinyLFU(int64_t numCounters)
    : freq_(numCounters),
      door_(static_cast<double>(numCounters), doorkeeperFalsePositiveRate),
      resetAt_(numCounters) {}

void tinyLFU::Increment(uint64_t h) {
  // A key's first access since the last reset only marks the doorkeeper.
  if (!door_.AddIfNotHas(h)) freq_.Increment(h);
  // Accesses that only mark the doorkeeper count too. With resetAt_ 64 the 64th call ages
  // everything, its own access included.
  if (++incrs_ >= resetAt_) reset();
}

int64_t tinyLFU::Estimate(uint64_t h) const { return freq_.Estimate(h) + (door_.Has(h) ? 1 : 0); }

void tinyLFU::reset() {
  incrs_ = 0;
  door_.Clear();
  freq_.Reset();
}

sampledLFU::sampledLFU(int64_t maxCost, Metrics* metrics) : maxCost_(maxCost), metrics_(metrics) {
  std::random_device rd;
  rng_.Seed(rd(), rd(), rd(), rd());
}

void sampledLFU::fillSample(std::vector<policyPair>& sample) {
  if (sample.size() >= lfuSample || pairs_.empty()) return;
  size_t n = pairs_.size();
  size_t start = rng_.Random() % n;
  // The bound on i limits a call to one pass over the table: with 3 residents, start 2 and an
  // empty sample it appends positions 2, 0, 1 and stops short of five.
  for (size_t i = 0; i < n && sample.size() < lfuSample; ++i) sample.push_back(pairs_[(start + i) % n]);
}

// The key must be absent: emplace would keep an old index entry while a second pair is appended.
// defaultPolicy::Add makes sure of it with updateIfHas.
void sampledLFU::add(uint64_t key, int64_t cost) {
  index_.emplace(key, pairs_.size());
  pairs_.push_back({key, cost});
  used_ += cost;
}

void sampledLFU::del(uint64_t key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  size_t pos = it->second;
  int64_t cost = pairs_[pos].cost;
  index_.erase(it);
  // Skipped for the last pair, where writing index_ would bring the erased key back.
  if (pos + 1 != pairs_.size()) {
    pairs_[pos] = pairs_.back();
    index_[pairs_[pos].key] = pos;
  }
  pairs_.pop_back();
  used_ -= cost;
  metrics_->add(metricType::costEvict, key, static_cast<uint64_t>(cost));
  metrics_->add(metricType::keyEvict, key, 1);
}

bool sampledLFU::updateIfHas(uint64_t key, int64_t cost) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  int64_t& prev = pairs_[it->second].cost;
  metrics_->add(metricType::keyUpdate, key, 1);
  // prev refers into the table, so both differences are taken before it is overwritten. Going from
  // 10 to 7 adds 2^64 - 3, which lowers the wrapped sum by 3.
  metrics_->add(metricType::costAdd, key, static_cast<uint64_t>(cost - prev));
  used_ += cost - prev;
  prev = cost;
  return true;
}

int64_t sampledLFU::cost(uint64_t key) const {
  auto it = index_.find(key);
  return it == index_.end() ? -1 : pairs_[it->second].cost;
}

defaultPolicy::defaultPolicy(int64_t numCounters, int64_t maxCost, Metrics* metrics)
    : admit_(numCounters), evict_(maxCost, metrics), metrics_(metrics), thread_([this] { processItems(); }) {}

defaultPolicy::~defaultPolicy() {
  itemsCh_.Close();
  thread_.join();
}

void defaultPolicy::processItems() {
  while (auto batch = itemsCh_.Pop()) {
    std::lock_guard<std::mutex> g(mu_);
    for (uint64_t k : *batch) admit_.Increment(k);
  }
}

bool defaultPolicy::Push(std::vector<uint64_t> keys) {
  if (keys.empty()) return true;
  // Read before the move, which leaves the contents of keys unspecified; first picks the metrics
  // cell for the whole batch.
  uint64_t first = keys[0], n = keys.size();
  if (itemsCh_.TryPush(std::move(keys))) {
    metrics_->add(metricType::keepGets, first, n);
    return true;
  }
  metrics_->add(metricType::dropGets, first, n);
  return false;
}

addResult defaultPolicy::Add(uint64_t key, int64_t cost) {
  std::lock_guard<std::mutex> g(mu_);
  addResult r;
  if (cost > evict_.maxCost()) return r;
  if (evict_.updateIfHas(key, cost)) {
    r.present = true;
    return r;
  }
  int64_t room = evict_.roomLeft(cost);
  if (room < 0) {
    int64_t incHits = admit_.Estimate(key);
    std::vector<policyPair> sample;
    sample.reserve(lfuSample * 2);
    // With maxCost 100, 95 used and cost 10, room is -5; evicting a resident of cost 3 makes it
    // -2, so another round follows.
    for (; room < 0; room = evict_.roomLeft(cost)) {
      evict_.fillSample(sample);
      size_t minAt = 0;
      int64_t minHits = std::numeric_limits<int64_t>::max();
      for (size_t i = 0; i < sample.size(); ++i) {
        int64_t hits = admit_.Estimate(sample[i].key);
        if (hits < minHits) {
          minAt = i;
          minHits = hits;
        }
      }
      // Ties favour the newcomer. An empty sample leaves minHits at its maximum, so this return
      // also keeps sample[minAt] from being read then.
      if (incHits < minHits) {
        metrics_->add(metricType::rejectSets, key, 1);
        return r;  // victims chosen so far stay evicted
      }
      policyPair victim = sample[minAt];
      evict_.del(victim.key);
      sample[minAt] = sample.back();
      sample.pop_back();
      r.victims.push_back(victim);
    }
  }
  evict_.add(key, cost);
  metrics_->add(metricType::costAdd, key, static_cast<uint64_t>(cost));
  r.added = true;
  return r;
}

void defaultPolicy::Del(uint64_t key) {
  std::lock_guard<std::mutex> g(mu_);
  evict_.del(key);
}

int64_t defaultPolicy::Cost(uint64_t key) const {
  std::lock_guard<std::mutex> g(mu_);
  return evict_.cost(key);
}

void defaultPolicy::Update(uint64_t key, int64_t cost) {
  std::lock_guard<std::mutex> g(mu_);
  evict_.updateIfHas(key, cost);
}

int64_t defaultPolicy::Estimate(uint64_t key) const {
  std::lock_guard<std::mutex> g(mu_);
  return admit_.Estimate(key);
}

// Cost and list are read under one lock, so they match each other.
std::vector<policyPair> defaultPolicy::Residents(int64_t* used) const {
  std::lock_guard<std::mutex> g(mu_);
  *used = evict_.used();
  return evict_.residents();
}

}  // namespace jorv::costcache::internal
