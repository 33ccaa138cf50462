// HashMap2: the expiring read-through cache in front of one kind of a pod's
// database rows.
//
// A look-up that misses reads the record through the owner's read function
// and keeps it. Each entry counts the references callers hold (Get adds one,
// Release gives it back) and remembers when it was last used. A sweeper
// thread, started when an expire function is given, offers idle entries that
// nobody holds to that function once the map holds nine tenths of its bound
// or more, longest idle first by tier (12 h, 1 h, then the map's timeout, or
// 1 s for a bound of 1). Removal is the owner's: the expire function decides,
// and the owner deletes through the remover protocol:
//
//   if (m.AtomicIncRefcount(key, kRemoverMark) <= kRemoverMark) m.Del(key);
//   else m.AtomicIncRefcount(key, -kRemoverMark);   // someone holds it
//
// While a remover's mark is on, Get waits in steps of one second until the
// entry is gone (and reads through) or the mark is taken back.
//
// The owner's context (the pod) travels in the callbacks' captures.
//
// Thread safety: every operation may be called from any thread. A key's
// value and its bookkeeping are one entry of a sharded concurrent map, so
// Set and Del change both at once; a hit takes the entry's shard for
// reading, counts with atomic additions and stores the time atomically. V
// is copied out on each look-up: a record shared by callers is held as a
// shared_ptr.
// Lifetime: the sweeper is joined when the map is destroyed; iteration
// producers keep what they read alive and stop when the map is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/errors/errors.h"
#include "common/logs/logs.h"
#include "common/sync/queue.h"
#include "hashmap/concurrent_map.h"
#include "hashmap/key_value.h"
#include "hashmap/meta.h"

namespace jorv::hashmap {

// Last access times are kept to this grain (idle tiers are seconds and up).
inline constexpr Clock::duration kTimeGrain = std::chrono::milliseconds(1);

// The sweeper's pause between two cycles.
inline constexpr Clock::duration Expiration_Interval = std::chrono::seconds(60);

// Settings that tests shorten; the defaults are the production values.
struct HashMap2Options {
  Clock::duration sweepInterval = Expiration_Interval;
  // Get's pause while a remover's mark is on an entry.
  Clock::duration removerWait = std::chrono::seconds(1);
  // How long a cache iteration waits for its consumer to take an item.
  Clock::duration iterIdle = std::chrono::hours(1);
  // The clock of last-access times; empty: Clock::now.
  std::function<Clock::time_point()> now;
};

namespace internal {
// The construction checks; each failing one ends the process.
void CheckNewHashMap2(bool hasRead, int64_t maxSize, const std::string& name, bool hasExpire,
                      Clock::duration timeout);
void LogExpireRound(const char* msg, const std::string& name, int64_t overflow,
                    const Clock::duration* minimal);
void LogBeingExpired(const std::string& name, const std::string& key);
void LogReturned(const void* addr, bool ok, const std::string& name, const std::string& key,
                 int32_t refcount);
void LogReadFailed(const std::string& name, const std::string& key, const Error& err);

template <class V>
const void* AddressOf(const V& v) {
  if constexpr (std::is_pointer_v<V>) {
    return v;
  } else if constexpr (requires { v.get(); }) {
    return v.get();
  } else {
    return &v;
  }
}
}  // namespace internal

template <class K, class V>
class HashMap2 {
 public:
  using Record = KeyValue<K, V>;
  using Queue = sync::BoundedQueue<Record>;
  // Reads one record: nothing (and no error) when it does not exist. The
  // record's Key equals the key asked for.
  using ReadFromDB = std::function<Result<std::optional<Record>>(const K& key)>;
  // Sends every record of the resource to out, then returns (the map closes
  // out afterwards).
  using IterateFromDB = std::function<void(Queue& out)>;
  // Asked to remove an idle entry; true counts it as expired.
  using ExpireActon = std::function<bool(HashMap2& map, const K& key)>;

  // maxSize 0: no bound. timeout in [5 min, 60 min). With maxSize above 0
  // an expire function is required. Bad arguments end the process.
  static std::unique_ptr<HashMap2> NewHashMap2(int64_t maxSize, std::string name,
                                               Clock::duration timeout, ReadFromDB read,
                                               IterateFromDB iterator, ExpireActon expire,
                                               HashMap2Options options = {}) {
    internal::CheckNewHashMap2(static_cast<bool>(read), maxSize, name, static_cast<bool>(expire),
                               timeout);
    return std::unique_ptr<HashMap2>(new HashMap2(maxSize, std::move(name), timeout, std::move(read),
                                                  std::move(iterator), std::move(expire),
                                                  std::move(options)));
  }

  ~HashMap2() {
    sweeper_.request_stop();
    if (sweeper_.joinable()) sweeper_.join();
    core_->endLife();
  }
  HashMap2(const HashMap2&) = delete;
  HashMap2& operator=(const HashMap2&) = delete;

  // The record under key, read through on a miss, with one reference kept
  // for the caller (give it back with Release). Nothing when the record does
  // not exist; the read function's error when it failed, so that a caller
  // never takes a failed read for a missing record. Neither is stored.
  Result<std::optional<V>> Get(const K& key) { return lookup(key, true); }

  // Get without keeping the reference: refreshes the last access time only.
  Result<std::optional<V>> TimeoutGet(const K& key) { return lookup(key, false); }

  // Gives back one reference taken by Get; nothing once the entry is gone.
  void Release(const K& key) {
    core_->data.Visit(key, [](const Entry& e) { e.meta.Refcount.fetch_sub(1); });
  }

  // The cached value only: no read-through, no reference, no time update.
  std::optional<V> UnsafeCacheGet(const K& key) const {
    std::optional<V> v;
    core_->data.Visit(key, [&](const Entry& e) { v = e.value; });
    return v;
  }

  // Stores the value with fresh bookkeeping (used now, no reference),
  // replacing both.
  bool Set(const K& key, V value) {
    core_->data.Emplace(key, std::move(value), now());
    return true;
  }
  bool Insert(const K& key, V value) { return Set(key, std::move(value)); }

  // Removes the value and its bookkeeping.
  void Del(const K& key) { core_->data.Delete(key); }

  // Adds count to the entry's reference count and gives the new count; 0
  // (and no change) when the key has no entry.
  int32_t AtomicIncRefcount(const K& key, int32_t count) {
    int32_t n = 0;
    core_->data.Visit(key, [&](const Entry& e) { n = e.meta.Refcount.fetch_add(count) + count; });
    return n;
  }

  // The entry's last access; the zero time when the key has no entry.
  Clock::time_point GetTime(const K& key) const {
    Clock::time_point t{};
    core_->data.Visit(key, [&](const Entry& e) { t = e.meta.LastAccessTime.Load(); });
    return t;
  }

  // The shortest expiry tier.
  Clock::duration MinimalExpDuring() const { return expireDurationG_.back(); }
  const std::string& Name() const { return name_; }
  // Sweeper cycles finished so far (an observer for tests).
  uint64_t SweepCycles() const { return cycles_.load(); }

  // The cached entries, streamed by a producer thread until every entry was
  // taken, an item's CloseIter was called, or the consumer left an item
  // untaken for the idle time; the queue is closed then. The queue holds one
  // item, so the producer runs one item ahead: after CloseIter a consumer
  // that keeps reading may still get up to two items.
  std::shared_ptr<Queue> IterCache() {
    auto out = std::make_shared<Queue>(1);
    std::thread([core = core_, out, idle = opts_.iterIdle] {
      auto exit = std::make_shared<IterExit>(core->life);
      core->data.template RangeSelect<Record>(
          [&](const K& k, const Entry& e) { return std::optional<Record>(Record{k, e.value, exit}); },
          [&](Record& r) {
            // A push that finds room never looks at the signal: look first.
            return !exit->Closed() &&
                   out->Push(std::move(r), &exit->context(), sync::Clock::now() + idle) == sync::QueueStatus::Ok;
          });
      out->Close();
    }).detach();
    return out;
  }

  // Every record in the database, streamed by a producer thread through the
  // iterator function; the queue is closed when it returns. Items carry the
  // exit signal the iterator gave them.
  std::shared_ptr<Queue> IterSlow() {
    auto out = std::make_shared<Queue>(1);
    std::thread([iterator = iterator_, out] {
      if (iterator) iterator(*out);
      out->Close();
    }).detach();
    return out;
  }

 private:
  // The value and its bookkeeping side by side, so a hit reads one node.
  struct Entry {
    Entry(V v, Clock::time_point t) : value(std::move(v)), meta(t) {}
    V value;
    mutable HMMeta meta;
  };

  // What iteration producers share with the map and may outlive it with.
  struct Core {
    Core() {
      auto [c, cancel] = Context::WithCancel(Context::Background());
      life = std::move(c);
      endLife = std::move(cancel);
    }
    ConcurrentMap<K, Entry> data;
    Context life = Context::Background();  // ends with the map
    sync::CancelFunc endLife;
  };

  HashMap2(int64_t maxSize, std::string name, Clock::duration timeout, ReadFromDB read,
           IterateFromDB iterator, ExpireActon expire, HashMap2Options options)
      : core_(std::make_shared<Core>()),
        read_(std::move(read)),
        iterator_(std::move(iterator)),
        expire_(std::move(expire)),
        name_(std::move(name)),
        maxSize_(maxSize),
        timeout_(timeout),
        opts_(std::move(options)),
        expireDurationG_{std::chrono::hours(12), std::chrono::hours(1), std::chrono::minutes(30)} {
    if (!expire_) return;
    expireDurationG_.back() = maxSize_ == 1 ? Clock::duration(std::chrono::seconds(1)) : timeout_;
    sweeper_ = std::jthread([this](std::stop_token st) { sweep(st); });
  }

  Clock::time_point now() const { return opts_.now ? opts_.now() : Clock::now(); }
  static std::string keyText(const K& key) { return fmt::format("{}", key); }
  void logReturned(const void* addr, bool ok, const K& key, int32_t n) const {
    if (logs::DebugEnabled(logs::TrDetail1)) internal::LogReturned(addr, ok, name_, keyText(key), n);
  }

  // One reference more on e (kept only with keep), unless a remover's mark
  // is on it: then false. A reference given back at once is never seen by
  // anyone, so without keep the count is only read. The access time is
  // written only when it moved, so that hits on one key from many threads
  // mostly read its line.
  bool take(const Entry& e, bool keep, Clock::time_point t, int32_t& n) const {
    if (keep) {
      n = e.meta.Refcount.fetch_add(1) + 1;
      if (n > kRemoverMark) {
        e.meta.Refcount.fetch_sub(1);
        return false;
      }
    } else {
      n = e.meta.Refcount.load();
      if (n + 1 > kRemoverMark) return false;
    }
    if (t - e.meta.LastAccessTime.Load() >= kTimeGrain) e.meta.LastAccessTime.Store(t);
    return true;
  }

  Result<std::optional<V>> lookup(const K& key, bool keep) {
    for (;;) {
      std::optional<V> v;
      int32_t n = 0;
      bool taken = false;
      const Clock::time_point t = now();
      bool hit = core_->data.Visit(key, [&](const Entry& e) {
        if ((taken = take(e, keep, t, n))) v = e.value;
      });
      if (!hit) {
        auto r = read_(key);
        if (!r.ok()) {
          internal::LogReadFailed(name_, keyText(key), r.error());
          logReturned(nullptr, false, key, 0);
          return r.error();
        }
        if (!r->has_value()) {
          logReturned(nullptr, false, key, 0);
          return std::optional<V>();
        }
        // A value stored meanwhile wins and is the one returned.
        Record& rec = **r;
        core_->data.TryEmplaceVisit(
            key, [&](const Entry& e) {
              if ((taken = take(e, keep, t, n))) v = e.value;
            },
            std::move(rec.Value), t);
      }
      if (!taken) {
        internal::LogBeingExpired(name_, keyText(key));
        std::this_thread::sleep_for(opts_.removerWait);
        continue;
      }
      logReturned(internal::AddressOf(*v), true, key, n);
      return v;
    }
  }

  void sweep(std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      sweepOnce();
      cycles_.fetch_add(1);
      std::unique_lock l(mu);
      cv.wait_for(l, st, opts_.sweepInterval, [] { return false; });
    }
  }

  void sweepOnce() {
    const Clock::time_point t = now();
    int64_t overflow = static_cast<int64_t>(core_->data.Size()) - maxSize_ * 9 / 10;
    internal::LogExpireRound("kicking off expiration for hashmap2", name_, overflow,
                             &expireDurationG_.back());
    for (Clock::duration g : expireDurationG_) {
      if (overflow < 0) break;
      const Clock::time_point before = t - g;
      // Candidates are picked under each shard's lock and offered after it;
      // the owner's remover checks the count again.
      core_->data.template RangeSelect<K>(
          [&](const K& key, const Entry& e) {
            bool idle = e.meta.LastAccessTime.Load() < before && e.meta.Refcount.load() == 0;
            return idle ? std::optional<K>(key) : std::nullopt;
          },
          [&](const K& key) { return !expire_(*this, key) || --overflow >= 0; });
    }
    internal::LogExpireRound("finished one round of expiration for hashmap2 ", name_, overflow,
                             nullptr);
  }

  std::shared_ptr<Core> core_;
  const ReadFromDB read_;
  const IterateFromDB iterator_;
  const ExpireActon expire_;
  const std::string name_;
  const int64_t maxSize_;
  const Clock::duration timeout_;
  const HashMap2Options opts_;
  // The expiry tiers, longest first; fixed before the sweeper starts.
  std::vector<Clock::duration> expireDurationG_;
  std::atomic<uint64_t> cycles_{0};
  std::jthread sweeper_;  // last: joined before the members it uses go
};

}  // namespace jorv::hashmap
