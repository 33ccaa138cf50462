// expirationMap: the expiry index of the store. An entry with an expiry is
// listed (key -> conflict hash) in the bucket of its expiry; the bucket of
// time t is floor(Unix seconds of t / 5) + 1. Entries without expiry are
// never listed.
//
// Thread safety: every operation may be called from any thread (one mutex).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace jorv::costcache::internal {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr int64_t bucketDurationSecs = 5;
// The cleanup runs twice per bucket width.
inline constexpr std::chrono::milliseconds cleanupPeriod{bucketDurationSecs * 1000 / 2};

int64_t storageBucket(TimePoint t);

class expirationMap {
 public:
  // Nothing for the zero time.
  void add(uint64_t key, uint64_t conflict, TimePoint expiration);
  // Moves a key from the bucket of oldExp (when set) to that of newExp
  // (when set).
  void update(uint64_t key, uint64_t conflict, TimePoint oldExp, TimePoint newExp);
  void del(uint64_t key, TimePoint expiration);
  // Takes out every bucket that has ended by `now`: the one that ended most
  // recently and any older one whose cleanup was missed. Returns the listed
  // (key, conflict hash) pairs.
  std::vector<std::pair<uint64_t, uint64_t>> takeEnded(TimePoint now);

 private:
  std::mutex mu_;
  std::map<int64_t, std::unordered_map<uint64_t, uint64_t>> buckets_;
};

}  // namespace jorv::costcache::internal
