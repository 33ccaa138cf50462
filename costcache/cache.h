// Cache: a concurrent in-memory map from 64-bit keys to values of type V,
// bounded by a total cost that the caller gives with every value.
//
// An insertion is an offer: it is queued, and one maintenance thread per
// cache applies the queued offers, updates and deletions in their order and
// decides admission (TinyLFU: a newcomer displaces the least frequently read
// of five sampled residents only when its own estimate is at least as high).
// Reads go straight to a store of 256 locked shards and are recorded for
// the frequency estimates in batches; recording reads and queueing offers
// drop work under load instead of blocking.
//
//   auto r = NewCache<std::shared_ptr<Rec>>({.NumCounters = 100000,
//                                            .MaxCost = 4640000, .BufferItems = 64});
//   if (!r.ok()) ...;
//   auto cache = std::move(r).value();
//   cache->Set(id, rec, 504);
//   if (auto v = cache->Get(id)) ...;
//
// A value offered becomes visible to Get only once the maintenance thread
// has admitted it; updates of stored keys and deletions act on the store at
// once. Every queued item costs its cost plus itemSize (56) in the budget,
// unless IgnoreInternalCost; callbacks see that cost.
//
// V is any copyable value; Get returns a copy, so large records are best
// held by shared_ptr.
//
// Thread safety: Get, Set, SetWithTTL, Del, Wait and the Metrics readers may
// be called from any thread. OnEvict and OnReject run on the maintenance
// thread, in queue order, and must not call Del or Wait on their own cache
// (that would wait for the thread running them; the cache aborts instead).
// Ownership: destroying the cache stops its threads; queued items are then
// dropped without callbacks, and no other call may run during or after it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "common/errors/errors.h"
#include "common/sync/queue.h"
#include "costcache/metrics.h"
#include "costcache/policy_internal.h"
#include "costcache/ring_internal.h"
#include "costcache/store_internal.h"

namespace jorv::costcache {

// Capacity of the queue of offers, updates and deletions.
inline constexpr int64_t setBufSize = 32768;
// Internal cost added to every item unless IgnoreInternalCost.
inline constexpr int64_t itemSize = 56;

enum class itemFlag : uint8_t { itemNew = 0, itemDelete = 1, itemUpdate = 2 };

// One queued operation, or one entry handed to a callback.
template <class V>
struct Item {
  itemFlag flag = itemFlag::itemNew;
  uint64_t Key = 0;       // key hash
  uint64_t Conflict = 0;  // conflict hash
  std::optional<V> Value;
  int64_t Cost = 0;
  std::chrono::system_clock::time_point Expiration{};  // zero: none
  std::shared_ptr<std::promise<void>> wait;            // only on Wait's marker
};

// The default key hashing: a key is its own hash, with conflict hash 0.
inline std::pair<uint64_t, uint64_t> KeyToHash(uint64_t key) { return {key, 0}; }

template <class V>
struct Config {
  // Number of frequency counters: sizes the sketch and the doorkeeper and is
  // the period, in recorded reads, of their ageing.
  int64_t NumCounters = 0;
  int64_t MaxCost = 0;  // total cost budget
  // Reads collected per access stripe before they go to the policy.
  int64_t BufferItems = 0;
  bool Metrics = false;  // keep the counters of Cache::Metrics()
  // An entry was evicted, for the budget or because it expired.
  std::function<void(const Item<V>&)> OnEvict = nullptr;
  // A new entry was refused.
  std::function<void(const Item<V>&)> OnReject = nullptr;
  // Key hashing (key hash, conflict hash); empty: KeyToHash.
  std::function<std::pair<uint64_t, uint64_t>(uint64_t)> KeyToHash = nullptr;
  bool IgnoreInternalCost = false;
};

struct SetResult {
  // Queued for admission, or applied at once as an update of a stored key;
  // says nothing about the admission decision (see OnReject).
  bool accepted = false;
  uint64_t keyHash = 0;
  uint64_t conflictHash = 0;
};

template <class V>
class Cache;

// Checks, in order: "NumCounters can't be zero", "MaxCost can't be zero",
// "BufferItems can't be zero", and "NumCounters can't be negative"; then
// builds the cache and starts its maintenance and policy threads.
template <class V>
Result<std::unique_ptr<Cache<V>>> NewCache(Config<V> config);

namespace internal {
Error checkConfig(int64_t numCounters, int64_t maxCost, int64_t bufferItems);
// Marks the calling thread as the maintenance thread of `cache`.
void setMaintaining(const void* cache);
// Aborts with a message naming `op` when the calling thread is the
// maintenance thread of `cache`.
void failIfMaintaining(const void* cache, const char* op);
struct CacheInspector;
}  // namespace internal

template <class V>
class Cache {
 public:
  ~Cache() {
    stop_.store(true);
    setBuf_.Close();
    thread_.join();
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The stored value of key; never waits for the queue or the policy.
  std::optional<V> Get(uint64_t key) {
    auto [h, c] = hash(key);
    getBuf_.Push(h);
    std::optional<V> v = store_.Get(h, c);
    metrics_.add(v ? metricType::hit : metricType::miss, h, 1);
    return v;
  }

  SetResult Set(uint64_t key, V value, int64_t cost) {
    return SetWithTTL(key, std::move(value), cost, std::chrono::nanoseconds(0));
  }

  // Offers a value with its cost and time to live (0: no expiry; negative:
  // refused at once). Never waits: with the queue full an offer of a new key
  // is dropped (not accepted, SetsDropped counted, no callback). An expired
  // entry is a miss at once and goes to OnEvict at the next cleanup (every
  // 2.5 s) after its 5-second expiry bucket has ended.
  SetResult SetWithTTL(uint64_t key, V value, int64_t cost, std::chrono::nanoseconds ttl) {
    if (ttl < ttl.zero()) return {};
    std::chrono::system_clock::time_point expiration{};
    if (ttl > ttl.zero())
      expiration = std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl);
    auto [h, c] = hash(key);
    Item<V> it{itemFlag::itemNew, h, c, std::nullopt, cost, expiration, nullptr};
    if (store_.Update(h, c, value, expiration)) {
      it.flag = itemFlag::itemUpdate;
    } else {
      it.Value = std::move(value);
    }
    bool update = it.flag == itemFlag::itemUpdate;
    // An update is in the store already; only the policy's cost of the key
    // waits for it, so it wakes the maintenance thread only with the next
    // offer, deletion or tick instead of once per Set.
    if (update) {
      setBuf_.TryPushQuiet(std::move(it));
      return {true, h, c};
    }
    if (setBuf_.TryPush(std::move(it))) return {true, h, c};
    metrics_.add(metricType::dropSets, h, 1);
    return {false, h, c};
  }

  // Removes key from the store at once and from the policy in queue order,
  // so an offer queued before the deletion does not survive it. Waits while
  // the queue is full. OnEvict is not called.
  void Del(uint64_t key) {
    internal::failIfMaintaining(this, "Del");
    auto [h, c] = hash(key);
    store_.Del(h, c);
    Item<V> it;
    it.flag = itemFlag::itemDelete;
    it.Key = h;
    it.Conflict = c;
    setBuf_.Push(std::move(it));
  }

  // Returns once every item queued before the call has been applied.
  void Wait() {
    internal::failIfMaintaining(this, "Wait");
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    Item<V> it;
    it.wait = std::move(done);
    if (setBuf_.Push(std::move(it)) != sync::QueueStatus::Ok) return;
    f.wait();
  }

  const costcache::Metrics& Metrics() const { return metrics_; }

 private:
  template <class W>
  friend Result<std::unique_ptr<Cache<W>>> NewCache(Config<W> config);
  friend struct internal::CacheInspector;

  explicit Cache(Config<V> config)
      : config_(std::move(config)),
        metrics_(config_.Metrics),
        policy_(config_.NumCounters, config_.MaxCost, &metrics_),
        getBuf_(&policy_, config_.BufferItems),
        thread_([this] { processItems(); }) {}

  std::pair<uint64_t, uint64_t> hash(uint64_t key) const {
    return config_.KeyToHash ? config_.KeyToHash(key) : KeyToHash(key);
  }

  void processItems() {
    internal::setMaintaining(this);
    auto nextTick = sync::Clock::now() + internal::cleanupPeriod;
    for (;;) {
      Item<V> it;
      sync::QueueStatus st = setBuf_.Pop(it, nullptr, nextTick);
      if (st == sync::QueueStatus::Closed) return;
      if (st == sync::QueueStatus::Ok) {
        if (it.wait) {
          it.wait->set_value();
          continue;
        }
        if (!stop_.load(std::memory_order_relaxed)) handle(it);
      }
      // Checked after every item too, so a busy queue does not starve expiry.
      if (sync::Clock::now() >= nextTick) {
        if (!stop_.load(std::memory_order_relaxed)) cleanup();
        nextTick = sync::Clock::now() + internal::cleanupPeriod;
      }
    }
  }

  void handle(Item<V>& it) {
    if (!config_.IgnoreInternalCost) it.Cost += itemSize;
    switch (it.flag) {
      case itemFlag::itemNew: {
        internal::addResult r = policy_.Add(it.Key, it.Cost);
        if (r.added) {
          store_.Set(it.Key, it.Conflict, std::move(*it.Value), it.Expiration);
          metrics_.add(metricType::keyAdd, it.Key, 1);
        } else if (!r.present) {
          onReject(it);
        }
        for (const internal::policyPair& p : r.victims) {
          auto [conflict, value] = store_.Del(p.key, 0);
          Item<V> victim;
          victim.Key = p.key;
          victim.Conflict = conflict;
          victim.Value = std::move(value);
          victim.Cost = p.cost;
          onEvict(victim);
        }
        break;
      }
      case itemFlag::itemUpdate:
        policy_.Update(it.Key, it.Cost);
        break;
      case itemFlag::itemDelete:
        policy_.Del(it.Key);
        store_.Del(it.Key, it.Conflict);
        break;
    }
  }

  // Evicts the entries listed in every expiry bucket that has ended.
  void cleanup() {
    auto now = std::chrono::system_clock::now();
    for (auto [key, conflict] : store_.expiry().takeEnded(now)) {
      std::optional<V> value = store_.DelIfExpired(key, conflict, now);
      if (!value) continue;  // gone, or stored again since it was listed
      Item<V> it;
      it.Key = key;
      it.Conflict = conflict;
      it.Value = std::move(value);
      it.Cost = policy_.Cost(key);
      policy_.Del(key);
      onEvict(it);
    }
  }

  void onEvict(const Item<V>& it) {
    if (config_.OnEvict) config_.OnEvict(it);
  }
  void onReject(const Item<V>& it) {
    if (config_.OnReject) config_.OnReject(it);
  }

  const Config<V> config_;
  costcache::Metrics metrics_;
  internal::defaultPolicy policy_;  // owns the policy thread
  internal::store<V> store_;
  internal::ringBuffer getBuf_;
  sync::BoundedQueue<Item<V>> setBuf_{setBufSize};
  std::atomic<bool> stop_{false};
  std::jthread thread_;  // last: starts once everything above exists
};

template <class V>
Result<std::unique_ptr<Cache<V>>> NewCache(Config<V> config) {
  if (Error e = internal::checkConfig(config.NumCounters, config.MaxCost, config.BufferItems)) return e;
  return std::unique_ptr<Cache<V>>(new Cache<V>(std::move(config)));
}

}  // namespace jorv::costcache
