// store: the entries of a cache in 256 independently locked shards, chosen
// by the low 8 bits of the key hash, plus one expiry index.
//
// A conflict hash of 0 in a request matches any stored entry. Entries whose
// expiry has passed are not found even before the cleanup removes them.
// Thread safety: every operation may be called from any thread; each takes
// only its shard's lock (and the index's own lock inside it).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "costcache/expiry_internal.h"

namespace jorv::costcache::internal {

inline constexpr uint64_t numShards = 256;

template <class V>
class store {
 public:
  struct storeItem {
    uint64_t key;
    uint64_t conflict;
    V value;
    TimePoint expiration;  // zero: none
  };

  std::optional<V> Get(uint64_t h, uint64_t c) const {
    const shard& s = shardOf(h);
    std::shared_lock<std::shared_mutex> l(s.mu);
    auto it = s.data.find(h);
    if (it == s.data.end()) return std::nullopt;
    const storeItem& e = it->second;
    if (c != 0 && c != e.conflict) return std::nullopt;
    if (e.expiration != TimePoint{} && std::chrono::system_clock::now() > e.expiration) return std::nullopt;
    return e.value;
  }

  // Stores an admitted entry; an entry of h stored with another conflict
  // hash stays when c is not 0.
  void Set(uint64_t h, uint64_t c, V value, TimePoint expiration) {
    shard& s = shardOf(h);
    std::unique_lock<std::shared_mutex> l(s.mu);
    auto it = s.data.find(h);
    if (it != s.data.end()) {
      if (c == 0 || c == it->second.conflict) replace(it->second, c, value, expiration);
      return;
    }
    em_.add(h, c, expiration);
    s.data.emplace(h, storeItem{h, c, std::move(value), expiration});
  }

  // Replaces the value, conflict hash and expiry of a stored key in place;
  // false (value untouched) when h is absent or its conflict hash differs.
  bool Update(uint64_t h, uint64_t c, V& value, TimePoint expiration) {
    shard& s = shardOf(h);
    std::unique_lock<std::shared_mutex> l(s.mu);
    auto it = s.data.find(h);
    if (it == s.data.end() || (c != 0 && c != it->second.conflict)) return false;
    replace(it->second, c, value, expiration);
    return true;
  }

  // Removes h; (stored conflict hash, value), or (0, nothing).
  std::pair<uint64_t, std::optional<V>> Del(uint64_t h, uint64_t c) {
    shard& s = shardOf(h);
    std::unique_lock<std::shared_mutex> l(s.mu);
    auto it = s.data.find(h);
    if (it == s.data.end() || (c != 0 && c != it->second.conflict)) return {0, std::nullopt};
    return take(s, it);
  }

  // Removes h only when it has an expiry that is not after now, so that an
  // entry stored again since its index entry was listed stays.
  std::optional<V> DelIfExpired(uint64_t h, uint64_t c, TimePoint now) {
    shard& s = shardOf(h);
    std::unique_lock<std::shared_mutex> l(s.mu);
    auto it = s.data.find(h);
    if (it == s.data.end() || (c != 0 && c != it->second.conflict)) return std::nullopt;
    TimePoint e = it->second.expiration;
    if (e == TimePoint{} || e > now) return std::nullopt;
    return take(s, it).second;
  }

  expirationMap& expiry() { return em_; }

  // For tests: every stored key hash.
  std::vector<uint64_t> Keys() const {
    std::vector<uint64_t> out;
    for (const shard& s : shards_) {
      std::shared_lock<std::shared_mutex> l(s.mu);
      for (const auto& kv : s.data) out.push_back(kv.first);
    }
    return out;
  }

 private:
  struct alignas(64) shard {
    mutable std::shared_mutex mu;
    std::unordered_map<uint64_t, storeItem> data;
  };

  shard& shardOf(uint64_t h) { return shards_[h & (numShards - 1)]; }
  const shard& shardOf(uint64_t h) const { return shards_[h & (numShards - 1)]; }

  using entryIt = typename std::unordered_map<uint64_t, storeItem>::iterator;

  // Under the shard's write lock.
  void replace(storeItem& e, uint64_t c, V& value, TimePoint expiration) {
    em_.update(e.key, c, e.expiration, expiration);
    e.conflict = c;
    e.value = std::move(value);
    e.expiration = expiration;
  }
  std::pair<uint64_t, std::optional<V>> take(shard& s, entryIt it) {
    if (it->second.expiration != TimePoint{}) em_.del(it->first, it->second.expiration);
    std::pair<uint64_t, std::optional<V>> out{it->second.conflict, std::move(it->second.value)};
    s.data.erase(it);
    return out;
  }

  std::array<shard, numShards> shards_;
  expirationMap em_;
};

}  // namespace jorv::costcache::internal
