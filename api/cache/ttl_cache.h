// TTLCache: a text-keyed map whose entries carry their insertion time and
// are swept by a background thread of the cache.
//
// Get does not look at an entry's age: an entry is served until a sweep
// removes it, so it lives at least the lifetime and at most about the
// lifetime plus the sweep interval. A sweep removes entries strictly older
// than the lifetime. With an interval of zero the cache is never swept.
//
// Values are held by shared_ptr and handed out by reference, not copied.
// Thread safety: every operation may be called from any thread; Get takes
// the read lock, Put, Delete and each sweep the write lock.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace jorv::api::cache {

class TTLCache {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty cache with lifetime ttl, swept every interval (never when zero).
  TTLCache(Clock::duration ttl, Clock::duration interval);
  ~TTLCache();  // stops and joins the sweeper
  TTLCache(const TTLCache&) = delete;
  TTLCache& operator=(const TTLCache&) = delete;

  // Stores value under key; an earlier entry is replaced and its age starts
  // again.
  void Put(const std::string& key, std::any value);
  // The value under key, whatever its age; empty when there is none.
  std::any Get(const std::string& key) const;
  void Delete(const std::string& key);

  // One sweep as of `now` (the sweeper's step; tests call it directly).
  void Sweep(Clock::time_point now);
  size_t Size() const;

  // Typed forms over values stored as shared_ptr<T>.
  template <class T>
  void PutShared(const std::string& key, std::shared_ptr<T> v) {
    Put(key, std::move(v));
  }
  template <class T>
  std::shared_ptr<T> GetShared(const std::string& key) const {
    std::any v = Get(key);
    if (auto* p = std::any_cast<std::shared_ptr<T>>(&v)) return *p;
    return nullptr;
  }

 private:
  struct entry {
    std::any data;
    Clock::time_point insertedTime;
  };

  mutable std::shared_mutex lock_;
  std::map<std::string, entry> cache_;
  const Clock::duration ttlValue_;
  std::mutex wakeMu_;
  std::condition_variable_any wake_;
  std::jthread sweeper_;
};

// A key made of fields that no other list of fields can give: each field
// is written with its length in front, so no content of one field can be
// mistaken for a separator.
std::string Key(std::initializer_list<std::string_view> fields);

}  // namespace jorv::api::cache
