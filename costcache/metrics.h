// Metrics: the counters of one cache, kept only when the cache was made with
// Config::Metrics on; otherwise every reader returns 0.
//
// Each counter is spread over 256 separately allocated cells; a count for key
// hash h lands in cell (h mod 25) x 10, so concurrent counts for different
// keys rarely share memory. Readers sum all cells.
// Thread safety: add and the readers may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace jorv::costcache {

enum class metricType : uint8_t {
  hit,
  miss,
  keyAdd,
  keyUpdate,
  keyEvict,
  costAdd,
  costEvict,
  dropSets,
  rejectSets,
  dropGets,
  keepGets,
};
inline constexpr int kNumMetricTypes = 11;

class Metrics {
 public:
  // keep false: an empty set of counters (no cells are allocated).
  explicit Metrics(bool keep);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Adds delta (modulo 2^64, so a negative change is its two's complement)
  // to the cell of hash; nothing when no counters are kept.
  void add(metricType t, uint64_t hash, uint64_t delta) {
    if (!keep_) return;
    all_[static_cast<size_t>(t)][(hash % 25) * 10]->v.fetch_add(delta, std::memory_order_relaxed);
  }

  uint64_t Hits() const { return get(metricType::hit); }
  uint64_t Misses() const { return get(metricType::miss); }
  uint64_t KeysAdded() const { return get(metricType::keyAdd); }
  uint64_t KeysUpdated() const { return get(metricType::keyUpdate); }
  uint64_t KeysEvicted() const { return get(metricType::keyEvict); }
  uint64_t CostAdded() const { return get(metricType::costAdd); }
  uint64_t CostEvicted() const { return get(metricType::costEvict); }
  uint64_t SetsDropped() const { return get(metricType::dropSets); }
  uint64_t SetsRejected() const { return get(metricType::rejectSets); }
  uint64_t GetsDropped() const { return get(metricType::dropGets); }
  uint64_t GetsKept() const { return get(metricType::keepGets); }
  // hits / (hits + misses); 0 when both are 0 or no counters are kept.
  double Ratio() const;

 private:
  // One cell on a cache line of its own.
  struct alignas(64) cell {
    std::atomic<uint64_t> v{0};
  };
  uint64_t get(metricType t) const;

  const bool keep_;
  std::array<std::array<std::unique_ptr<cell>, 256>, kNumMetricTypes> all_;
};

}  // namespace jorv::costcache
