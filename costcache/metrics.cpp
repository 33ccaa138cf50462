/*
 * Allocates the counter cells and sums them up for the readers.
 */
#include "costcache/metrics.h"

namespace jorv::costcache {

Metrics::Metrics(bool keep) : keep_(keep) {
  if (!keep_) return;
  for (auto& counter : all_)
    for (auto& c : counter) c = std::make_unique<cell>();
}

uint64_t Metrics::get(metricType t) const {
  if (!keep_) return 0;
  uint64_t total = 0;
  // Cells are read one after another, so a total taken during concurrent adds is no snapshot.
  for (const auto& c : all_[static_cast<size_t>(t)]) total += c->v.load(std::memory_order_relaxed);
  return total;
}

double Metrics::Ratio() const {
  uint64_t hits = Hits(), misses = Misses();
  if (hits == 0 && misses == 0) return 0;
  return static_cast<double>(hits) / static_cast<double>(hits + misses);
}

}  // namespace jorv::costcache
