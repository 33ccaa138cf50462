/*
 * Keeps values with their insertion time in a locked map and, given a positive interval, runs a
 * thread that sweeps out old ones. Only Sweep looks at age; Get serves whatever is still in the
 * map.
 */
#include "api/cache/ttl_cache.h"

namespace jorv::api::cache {

TTLCache::TTLCache(Clock::duration ttl, Clock::duration interval) : ttlValue_(ttl) {
  if (interval <= Clock::duration::zero()) return;  // never swept
  sweeper_ = std::jthread([this, interval](std::stop_token st) {
    for (;;) {
      {
        std::unique_lock l(wakeMu_);
        // The predicate is constantly false, so a stray wakeup does not cause an early sweep; only
        // the interval or a stop request ends the wait.
        wake_.wait_for(l, st, interval, [] { return false; });
      }
      if (st.stop_requested()) return;
      Sweep(Clock::now());
    }
  });
}

TTLCache::~TTLCache() {
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    // The sweeper uses the map and its lock, so it must finish before they are destroyed.
    sweeper_.join();
  }
}

void TTLCache::Put(const std::string& key, std::any value) {
  std::unique_lock l(lock_);
  cache_[key] = entry{std::move(value), Clock::now()};
}

std::any TTLCache::Get(const std::string& key) const {
  std::shared_lock l(lock_);
  auto it = cache_.find(key);
  return it == cache_.end() ? std::any() : it->second.data;
}

void TTLCache::Delete(const std::string& key) {
  std::unique_lock l(lock_);
  cache_.erase(key);
}

void TTLCache::Sweep(Clock::time_point now) {
  std::unique_lock l(lock_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (now - it->second.insertedTime > ttlValue_) {
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t TTLCache::Size() const {
  std::shared_lock l(lock_);
  return cache_.size();
}

std::string Key(std::initializer_list<std::string_view> fields) {
  std::string k;
  for (auto f : fields) {
    // The length tells where a field ends whatever it contains: {"a|b", "c"} becomes "3:a|b1:c".
    k += std::to_string(f.size());
    k += ':';
    k += f;
  }
  return k;
}

}  // namespace jorv::api::cache
