/*
 * Groups keys by the time slot in which they expire, so that takeEnded can collect whole slots at
 * once. Under mu_, add and update list keys and takeEnded drains them. A key is found again only
 * through its old expiry, so update and del need one from the bucket it was listed in.
 */
#include "costcache/expiry_internal.h"

namespace jorv::costcache::internal {

namespace {

int64_t unixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Division in C++ truncates toward zero, so an inexact negative quotient needs one less: -6 / 5
// gives -1, corrected to -2.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

int64_t storageBucket(TimePoint t) { return floorDiv(unixSeconds(t), bucketDurationSecs) + 1; }

void expirationMap::add(uint64_t key, uint64_t conflict, TimePoint expiration) {
  if (expiration == TimePoint{}) return;
  std::lock_guard<std::mutex> g(mu_);
  buckets_[storageBucket(expiration)][key] = conflict;
}

void expirationMap::update(uint64_t key, uint64_t conflict, TimePoint oldExp, TimePoint newExp) {
  if (oldExp == TimePoint{} && newExp == TimePoint{}) return;
  std::lock_guard<std::mutex> g(mu_);
  if (oldExp != TimePoint{}) {
    auto it = buckets_.find(storageBucket(oldExp));
    if (it != buckets_.end()) {
      it->second.erase(key);
      if (it->second.empty()) buckets_.erase(it);
    }
  }
  // Listing comes after the erase, so a key whose two expiries share a bucket stays listed.
  if (newExp != TimePoint{}) buckets_[storageBucket(newExp)][key] = conflict;
}

void expirationMap::del(uint64_t key, TimePoint expiration) { update(key, 0, expiration, TimePoint{}); }

std::vector<std::pair<uint64_t, uint64_t>> expirationMap::takeEnded(TimePoint now) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::lock_guard<std::mutex> g(mu_);
  // Bucket storageBucket(now) - 1 ended most recently; a tick that came late
  // or not at all leaves older ones behind, and they are taken too.
  auto end = buckets_.upper_bound(storageBucket(now) - 1);
  for (auto it = buckets_.begin(); it != end; ++it)
    for (const auto& kc : it->second) out.push_back(kc);
  buckets_.erase(buckets_.begin(), end);
  return out;
}

}  // namespace jorv::costcache::internal
