// ConcurrentMap: a map safe for concurrent reads and writes from any thread,
// built for read-mostly use (caches, sets of keys).
//
// Keys are spread over 64 shards, each a hash map under its own reader-writer
// lock, so readers of different shards never meet and readers of one shard
// only share its lock. No operation holds a lock while it runs caller code
// except Visit, whose callback must be short and must not touch this map.
//
// Range visits the map shard by shard from a copy of each shard taken under
// its lock: the callback runs without any lock held and may use the map (or
// block); an entry present for the whole visit is seen exactly once, one
// added or removed meanwhile may or may not be seen.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace jorv::hashmap {

// The value of a map that serves as a set of keys.
struct HMValue {};

template <class K, class V, class Hash = std::hash<K>>
class ConcurrentMap {
 public:
  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // A copy of the value under key, or nothing.
  std::optional<V> Load(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock l(s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end()) return std::nullopt;
    return it->second;
  }

  // Calls fn(const V&) with the value under key while the shard is locked
  // for reading; false when there is no value.
  template <class F>
  bool Visit(const K& key, F&& fn) const {
    const Shard& s = shard(key);
    std::shared_lock l(s.mu);
    auto it = s.m.find(key);
    if (it == s.m.end()) return false;
    fn(it->second);
    return true;
  }

  bool Contains(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock l(s.mu);
    return s.m.count(key) != 0;
  }

  // Stores value under key, replacing any.
  void Store(const K& key, V value) {
    Shard& s = shard(key);
    std::unique_lock l(s.mu);
    s.m.insert_or_assign(key, std::move(value));
  }

  // The value already under key (and true), or value, now stored (and false).
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    Shard& s = shard(key);
    std::unique_lock l(s.mu);
    auto [it, inserted] = s.m.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  // Makes V(args...) under key unless one is there, then calls fn(V&) with
  // the value under key while the shard is locked for writing. fn must be
  // short and must not touch this map.
  template <class F, class... A>
  void TryEmplaceVisit(const K& key, F&& fn, A&&... args) {
    Shard& s = shard(key);
    std::unique_lock l(s.mu);
    auto it = s.m.try_emplace(key, std::forward<A>(args)...).first;
    fn(it->second);
  }

  // Replaces any value under key by V(args...) (V need not be assignable).
  template <class... A>
  void Emplace(const K& key, A&&... args) {
    Shard& s = shard(key);
    std::unique_lock l(s.mu);
    s.m.erase(key);
    s.m.try_emplace(key, std::forward<A>(args)...);
  }

  void Delete(const K& key) {
    Shard& s = shard(key);
    std::unique_lock l(s.mu);
    s.m.erase(key);
  }

  // Calls fn(const K&, const V&) for each entry until it returns false.
  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    std::vector<std::pair<K, V>> copy;
    for (const Shard& s : shards_) {
      copy.clear();
      {
        std::shared_lock l(s.mu);
        copy.assign(s.m.begin(), s.m.end());
      }
      for (const auto& [k, v] : copy) {
        if (!fn(k, v)) return;
      }
    }
  }

  // Like Range for values that are not copied: select(const K&, const V&)
  // runs under the shard's lock and gives an optional item; fn(item) runs
  // afterwards without a lock, until it returns false.
  template <class T, class Select, class F>
  void RangeSelect(Select&& select, F&& fn) const {
    std::vector<T> items;
    for (const Shard& s : shards_) {
      items.clear();
      {
        std::shared_lock l(s.mu);
        for (const auto& [k, v] : s.m) {
          if (std::optional<T> item = select(k, v)) items.push_back(std::move(*item));
        }
      }
      for (auto& item : items) {
        if (!fn(item)) return;
      }
    }
  }

  // The number of entries (a sum over the shards, each read under its lock).
  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock l(s.mu);
      n += s.m.size();
    }
    return n;
  }

  bool Empty() const {
    for (const Shard& s : shards_) {
      std::shared_lock l(s.mu);
      if (!s.m.empty()) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> m;
  };

  // Hashes such as std::hash of an integer are the identity: mix before
  // picking a shard so that neighbouring keys spread.
  static size_t index(const K& key) {
    uint64_t h = static_cast<uint64_t>(Hash{}(key));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h % kShards);
  }
  Shard& shard(const K& key) { return shards_[index(key)]; }
  const Shard& shard(const K& key) const { return shards_[index(key)]; }

  std::array<Shard, kShards> shards_;
};

// The number of entries of m.
template <class K, class V, class H>
size_t LenSyncMap(const ConcurrentMap<K, V, H>& m) {
  return m.Size();
}

// True when m has no entry.
template <class K, class V, class H>
bool IsSyncMapEmpty(const ConcurrentMap<K, V, H>& m) {
  return m.Empty();
}

}  // namespace jorv::hashmap
