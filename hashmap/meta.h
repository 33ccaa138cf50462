// HMMeta: the bookkeeping of one cached entry, its reference count and the
// time it was last used, both changed without a lock.
//
// Thread safety: every member may be read and changed from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace jorv::hashmap {

// The clock of the caches: idle times are measured on it.
using Clock = std::chrono::steady_clock;

// An atomically replaced instant; the zero time (Clock::time_point{}) until
// one is stored.
class Time {
 public:
  Time() = default;
  explicit Time(Clock::time_point t) { Store(t); }  // NewTime
  Time(const Time&) = delete;
  Time& operator=(const Time&) = delete;

  Clock::time_point Load() const {
    return Clock::time_point(Clock::duration(ticks_.load(std::memory_order_relaxed)));
  }
  void Store(Clock::time_point t) {
    ticks_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }

 private:
  std::atomic<Clock::rep> ticks_{0};
};

struct HMMeta {
  explicit HMMeta(Clock::time_point now) : LastAccessTime(now) {}

  Time LastAccessTime;
  // Held references; above kRemoverMark a remover owns the entry.
  std::atomic<int32_t> Refcount{0};
};

// What a remover adds to an entry's count before it deletes the entry.
inline constexpr int32_t kRemoverMark = 10000;

}  // namespace jorv::hashmap
