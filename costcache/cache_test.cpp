#include "costcache/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace jorv::costcache {

namespace internal {
struct CacheInspector {
  template <class V>
  static defaultPolicy& policy(Cache<V>& c) {
    return c.policy_;
  }
  template <class V>
  static store<V>& entries(Cache<V>& c) {
    return c.store_;
  }
};
}  // namespace internal

namespace {

using namespace std::chrono_literals;
using internal::CacheInspector;
using Value = int64_t;

// Waits for cond with a generous bound; false when it never held.
template <class F>
bool eventually(F cond, std::chrono::seconds bound = 60s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Event {
  char kind;  // 'E' evicted, 'R' rejected
  uint64_t key;
  int64_t cost;
  std::optional<Value> value;
  std::thread::id thread;
  bool operator==(const Event& o) const {
    return kind == o.kind && key == o.key && cost == o.cost && value == o.value;
  }
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.kind << ":" << e.key << " cost " << e.cost << " value " << (e.value ? *e.value : -1);
}

// A cache whose callbacks record what they see, and which can hold its
// maintenance thread inside a callback so that the queue stays unapplied.
class Harness {
 public:
  static constexpr uint64_t kBlocker = ~uint64_t{0};

  explicit Harness(Config<Value> cfg) : maxCost_(cfg.MaxCost) {
    cfg.OnEvict = [this](const Item<Value>& it) { record('E', it); };
    cfg.OnReject = [this](const Item<Value>& it) {
      if (it.Key == kBlocker) {
        entered_.set_value();
        open_.wait();
        return;
      }
      record('R', it);
    };
    auto r = NewCache(std::move(cfg));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    cache = std::move(r).value();
  }
  ~Harness() {
    if (blocked_ && !released_) Release();
    cache.reset();
  }

  // Returns once the maintenance thread waits inside a callback with an
  // empty queue behind it.
  void Block() {
    blocked_ = true;
    ASSERT_TRUE(cache->Set(kBlocker, 0, maxCost_ + 1).accepted);
    enteredF_.wait();
  }
  void Release() {
    released_ = true;
    release_.set_value();
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }

  internal::defaultPolicy& policy() { return CacheInspector::policy(*cache); }

  // Reads key one access at a time, each applied before the next, until its
  // estimate is `target`.
  void Plant(uint64_t key, int64_t target) {
    for (int64_t e = policy().Estimate(key); e < target; e = policy().Estimate(key)) {
      cache->Get(key);
      ASSERT_TRUE(eventually([&] { return policy().Estimate(key) > e; })) << "read of " << key << " never counted";
    }
    ASSERT_EQ(policy().Estimate(key), target);
  }

  std::unique_ptr<Cache<Value>> cache;

 private:
  void record(char kind, const Item<Value>& it) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back({kind, it.Key, it.Cost, it.Value, std::this_thread::get_id()});
  }

  const int64_t maxCost_;
  std::promise<void> entered_;
  std::future<void> enteredF_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> open_ = release_.get_future().share();
  bool blocked_ = false, released_ = false;
  std::mutex mu_;
  std::vector<Event> events_;
};

Config<Value> small(int64_t maxCost, int64_t bufferItems = 64) {
  return Config<Value>{.NumCounters = 1000, .MaxCost = maxCost, .BufferItems = bufferItems, .Metrics = true};
}

TEST(NewCache, ChecksSettingsInOrder) {
  struct Case {
    int64_t numCounters, maxCost, bufferItems;
    const char* message;  // nullptr: made
  } cases[] = {
      {0, 0, 0, "NumCounters can't be zero"},
      {0, 10, 1, "NumCounters can't be zero"},
      {1, 0, 0, "MaxCost can't be zero"},
      {1, 10, 0, "BufferItems can't be zero"},
      {-1, 10, 1, "NumCounters can't be negative"},
      {1, 10, 1, nullptr},
      {100, -5, -1, nullptr},
  };
  for (const Case& c : cases) {
    auto r = NewCache<Value>({.NumCounters = c.numCounters, .MaxCost = c.maxCost, .BufferItems = c.bufferItems});
    SCOPED_TRACE(testing::Message() << c.numCounters << "/" << c.maxCost << "/" << c.bufferItems);
    if (c.message) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.message);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
  }
}

// Sizes of the sketch and the doorkeeper for the mount agent's three caches.
TEST(NewCache, SketchAndDoorkeeperSizesOfTheInodeCaches) {
  struct Case {
    const char* name;
    int64_t numCounters, maxCost;
    uint64_t sketchBytes, doorBytes;
  } cases[] = {
      {"inode cache", 100000, 4640000, 256 << 10, 128 << 10},
      {"journal inode cache", 10000000, 8000000, 32 << 20, 16 << 20},
      {"inode map cache", 43690660, 104857600, 128 << 20, 64 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewCache<Value>({.NumCounters = c.numCounters, .MaxCost = c.maxCost, .BufferItems = 64});
    ASSERT_TRUE(r.ok());
    auto& p = CacheInspector::policy(**r);
    EXPECT_EQ(p.SketchBytes(), c.sketchBytes);
    EXPECT_EQ(p.DoorkeeperBytes(), c.doorBytes);
  }
}

// An offer's cost plus 56 decides whether it can fit at all.
TEST(Cache, OfferAboveTheBudgetIsAcceptedThenRejected) {
  struct Case {
    int64_t cost;
    bool admitted;
  } cases[] = {{1000 - itemSize, true}, {1000 - itemSize + 1, false}, {5000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cost);
    Harness h(small(1000));
    ASSERT_TRUE(h.cache->Set(1, 11, c.cost).accepted);
    h.cache->Wait();
    EXPECT_EQ(h.cache->Get(1).has_value(), c.admitted);
    std::vector<Event> want;
    if (!c.admitted) want.push_back({'R', 1, c.cost + itemSize, 11, {}});
    EXPECT_EQ(h.Events(), want);
    EXPECT_EQ(h.cache->Metrics().SetsRejected(), 0u);
  }
}

TEST(Cache, FullQueueDropsNewKeysButUpdatesStoredOnesAtOnce) {
  Harness h(small(4 << 20));
  ASSERT_TRUE(h.cache->Set(1, 10, 100).accepted);
  h.cache->Wait();
  h.Block();
  for (int64_t i = 0; i < setBufSize; ++i) ASSERT_TRUE(h.cache->Set(1000 + i, i, 0).accepted) << i;

  SetResult dropped = h.cache->Set(999999999, 1, 0);
  EXPECT_FALSE(dropped.accepted);
  EXPECT_EQ(dropped.keyHash, 999999999u);
  EXPECT_EQ(h.cache->Metrics().SetsDropped(), 1u);

  // The store takes the value now; the policy's cost change is lost.
  EXPECT_TRUE(h.cache->Set(1, 11, 200).accepted);
  EXPECT_EQ(h.cache->Get(1), 11);

  h.Release();
  h.cache->Wait();
  EXPECT_EQ(h.cache->Get(1), 11);
  EXPECT_EQ(h.policy().Cost(1), 100 + itemSize);
  EXPECT_FALSE(h.cache->Get(999999999).has_value());

  // Far above the budget: recorded, and nothing is evicted for it.
  EXPECT_TRUE(h.cache->Set(1, 12, 10 << 20).accepted);
  h.cache->Wait();
  EXPECT_EQ(h.policy().Cost(1), (10 << 20) + itemSize);
  EXPECT_EQ(h.cache->Get(1), 12);
  EXPECT_EQ(h.cache->Get(1000), 0);
  EXPECT_TRUE(h.Events().empty());
  EXPECT_EQ(h.cache->Metrics().KeysEvicted(), 0u);
}

TEST(Cache, SecondOfferOfAnAbsentKeyOnlyReplacesItsCost) {
  Harness h(small(10000));
  h.Block();
  ASSERT_TRUE(h.cache->Set(5, 50, 100).accepted);
  ASSERT_TRUE(h.cache->Set(5, 51, 300).accepted);
  h.Release();
  h.cache->Wait();
  EXPECT_EQ(h.cache->Get(5), 50);
  EXPECT_EQ(h.policy().Cost(5), 300 + itemSize);
  const Metrics& m = h.cache->Metrics();
  EXPECT_EQ(m.KeysAdded(), 1u);
  EXPECT_EQ(m.KeysUpdated(), 1u);
  EXPECT_EQ(m.CostAdded(), 300u + itemSize);
  EXPECT_TRUE(h.Events().empty());
}

TEST(Cache, KeyDeletedWhileItsOfferWaitsStaysAbsent) {
  Harness h(small(10000));
  h.Block();
  ASSERT_TRUE(h.cache->Set(7, 70, 10).accepted);
  h.cache->Del(7);
  h.Release();
  h.cache->Wait();
  EXPECT_FALSE(h.cache->Get(7).has_value());
  EXPECT_EQ(h.policy().Cost(7), -1);
  EXPECT_TRUE(h.Events().empty());
}

TEST(Cache, DeletionOfAStoredKeyActsAtOnceWithoutCallbacks) {
  Harness h(small(10000));
  ASSERT_TRUE(h.cache->Set(3, 30, 10).accepted);
  h.cache->Wait();
  h.Block();
  h.cache->Del(3);
  EXPECT_FALSE(h.cache->Get(3).has_value());
  h.Release();
  h.cache->Wait();
  EXPECT_EQ(h.policy().Cost(3), -1);
  EXPECT_EQ(h.cache->Metrics().KeysEvicted(), 1u);
  EXPECT_TRUE(h.Events().empty());
}

TEST(Cache, OfferIsAMissUntilApplied) {
  Harness h(small(10000));
  h.Block();
  ASSERT_TRUE(h.cache->Set(8, 80, 10).accepted);
  EXPECT_FALSE(h.cache->Get(8).has_value());
  EXPECT_EQ(h.cache->Metrics().Misses(), 1u);
  h.Release();
  h.cache->Wait();
  EXPECT_EQ(h.cache->Get(8), 80);
  EXPECT_EQ(h.cache->Metrics().Hits(), 1u);
  EXPECT_DOUBLE_EQ(h.cache->Metrics().Ratio(), 0.5);
}

TEST(Cache, WithoutMetricsEveryReaderIsZero) {
  auto r = NewCache<Value>({.NumCounters = 100, .MaxCost = 200, .BufferItems = 1});
  ASSERT_TRUE(r.ok());
  auto& c = **r;
  for (uint64_t k = 0; k < 20; ++k) {
    c.Set(k, 1, 50);
    c.Get(k);
    c.Get(k + 100);
  }
  c.Del(3);
  c.Wait();
  const Metrics& m = c.Metrics();
  struct Reader {
    const char* name;
    uint64_t (Metrics::*get)() const;
  } readers[] = {
      {"Hits", &Metrics::Hits},           {"Misses", &Metrics::Misses},
      {"KeysAdded", &Metrics::KeysAdded}, {"KeysUpdated", &Metrics::KeysUpdated},
      {"KeysEvicted", &Metrics::KeysEvicted}, {"CostAdded", &Metrics::CostAdded},
      {"CostEvicted", &Metrics::CostEvicted}, {"SetsDropped", &Metrics::SetsDropped},
      {"SetsRejected", &Metrics::SetsRejected}, {"GetsDropped", &Metrics::GetsDropped},
      {"GetsKept", &Metrics::GetsKept},
  };
  for (const Reader& rd : readers) EXPECT_EQ((m.*rd.get)(), 0u) << rd.name;
  EXPECT_EQ(m.Ratio(), 0.0);
}

TEST(Cache, EveryFullStripeIsKeptOrDropped) {
  Harness h(small(10000, 1));
  constexpr int kReads = 5000;
  for (int i = 0; i < kReads; ++i) h.cache->Get(i % 50);
  const Metrics& m = h.cache->Metrics();
  EXPECT_EQ(m.GetsKept() + m.GetsDropped(), uint64_t{kReads});
  EXPECT_EQ(m.Misses(), uint64_t{kReads});
}

// Five residents of cost 100 (44 + 56) fill the budget; frequencies are
// planted by reads, then a newcomer is offered.
TEST(Cache, AdmissionComparesTheNewcomerWithTheColdestSampledResident) {
  struct Case {
    const char* name;
    int64_t residentEstimate, newcomerEstimate;
    bool admitted;
  } cases[] = {
      {"never read, equal estimates admit", 0, 0, true},
      {"colder newcomer refused", 2, 0, false},
      {"colder by one refused", 3, 2, false},
      {"equal planted estimates admit", 2, 2, true},
      {"hotter newcomer admitted", 1, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(small(5 * 100, 1));
    for (uint64_t k = 1; k <= 5; ++k) ASSERT_TRUE(h.cache->Set(k, Value(k * 10), 44).accepted);
    h.cache->Wait();
    for (uint64_t k = 1; k <= 5; ++k) h.Plant(k, c.residentEstimate);
    h.Plant(6, c.newcomerEstimate);
    ASSERT_TRUE(h.cache->Set(6, 60, 44).accepted);
    h.cache->Wait();

    std::vector<Event> ev = h.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(h.cache->Get(6).has_value(), c.admitted);
    if (c.admitted) {
      EXPECT_EQ(ev[0].kind, 'E');
      EXPECT_GE(ev[0].key, 1u);
      EXPECT_LE(ev[0].key, 5u);
      EXPECT_EQ(ev[0].value, Value(ev[0].key * 10));
      EXPECT_EQ(ev[0].cost, 100);
      EXPECT_EQ(h.cache->Metrics().SetsRejected(), 0u);
    } else {
      EXPECT_EQ(ev[0], (Event{'R', 6, 44 + itemSize, 60, {}}));
      EXPECT_EQ(h.cache->Metrics().SetsRejected(), 1u);
      for (uint64_t k = 1; k <= 5; ++k) EXPECT_EQ(h.cache->Get(k), Value(k * 10));
    }
  }
}

TEST(Cache, ResidentsEvictedBeforeARefusalStayEvicted) {
  Harness h(small(300, 1));
  for (uint64_t k = 1; k <= 3; ++k) ASSERT_TRUE(h.cache->Set(k, Value(k * 10), 44).accepted);
  h.cache->Wait();
  h.Plant(2, 2);
  h.Plant(3, 2);
  // Needs two places: the cold resident 1 goes first, then the hot ones win.
  ASSERT_TRUE(h.cache->Set(9, 90, 144).accepted);
  h.cache->Wait();
  EXPECT_EQ(h.Events(), (std::vector<Event>{{'R', 9, 200, 90, {}}, {'E', 1, 100, 10, {}}}));
  EXPECT_FALSE(h.cache->Get(1).has_value());
  EXPECT_FALSE(h.cache->Get(9).has_value());
  EXPECT_EQ(h.cache->Get(2), 20);
  EXPECT_EQ(h.cache->Get(3), 30);
  EXPECT_EQ(h.cache->Metrics().SetsRejected(), 1u);
  EXPECT_EQ(h.cache->Metrics().KeysEvicted(), 1u);
}

TEST(Cache, CallbacksRunInQueueOrderOnTheMaintenanceThread) {
  Harness h(small(2 * 100));
  std::vector<char> want;
  ASSERT_TRUE(h.cache->Set(1, 1, 44).accepted);
  ASSERT_TRUE(h.cache->Set(2, 2, 44).accepted);
  for (uint64_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(h.cache->Set(1000 + i, 0, 1000).accepted);  // too big: refused
    want.push_back('R');
    ASSERT_TRUE(h.cache->Set(3 + i, Value(3 + i), 44).accepted);  // evicts one
    want.push_back('E');
  }
  h.cache->Wait();
  std::vector<Event> ev = h.Events();
  ASSERT_EQ(ev.size(), want.size());
  std::set<uint64_t> resident{1, 2};
  for (size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].kind, want[i]);
    EXPECT_EQ(ev[i].thread, ev[0].thread);
    if (ev[i].kind == 'R') {
      EXPECT_EQ(ev[i].key, 1000 + i / 2);
    } else {
      // A victim is one of the two residents of that moment.
      EXPECT_EQ(resident.erase(ev[i].key), 1u) << ev[i].key;
      resident.insert(3 + i / 2);
    }
  }
  EXPECT_NE(ev[0].thread, std::this_thread::get_id());
}

TEST(Cache, ConflictHashMismatchIsAMiss) {
  Config<Value> cfg = small(10000);
  cfg.KeyToHash = [](uint64_t k) { return std::pair<uint64_t, uint64_t>{k & 0xff, k}; };
  auto r = NewCache(std::move(cfg));
  ASSERT_TRUE(r.ok());
  auto& c = **r;
  ASSERT_TRUE(c.Set(0x101, 1, 10).accepted);
  c.Wait();
  EXPECT_EQ(c.Get(0x101), 1);
  EXPECT_FALSE(c.Get(0x201).has_value());
  c.Del(0x201);  // another conflict hash: leaves the store entry
  EXPECT_EQ(c.Get(0x101), 1);
}

TEST(Cache, ExpiredEntryMissesAndIsEvictedByTheCleanup) {
  Harness h(small(10000));
  EXPECT_FALSE(h.cache->SetWithTTL(1, 1, 10, -1s).accepted);
  ASSERT_TRUE(h.cache->SetWithTTL(2, 20, 10, 1ms).accepted);
  ASSERT_TRUE(h.cache->SetWithTTL(3, 30, 10, 0s).accepted);
  h.cache->Wait();
  EXPECT_TRUE(eventually([&] { return !h.cache->Get(2).has_value(); }));
  // The cleanup runs every 2.5 s and takes buckets 5 s wide.
  ASSERT_TRUE(eventually([&] { return !h.Events().empty(); }));
  EXPECT_EQ(h.Events(), (std::vector<Event>{{'E', 2, 10 + itemSize, 20, {}}}));
  EXPECT_EQ(h.policy().Cost(2), -1);
  EXPECT_EQ(h.cache->Get(3), 30);
}

// Calls Del or Wait from OnReject of the same cache.
void callFromOwnCallback(const std::string& op) {
  std::unique_ptr<Cache<Value>> c;
  Config<Value> cfg = small(100);
  cfg.OnReject = [&c, op](const Item<Value>&) {
    if (op == "Del") c->Del(1);
    else c->Wait();
  };
  c = std::move(NewCache(std::move(cfg))).value();
  c->Set(1, 1, 1000);
  c->Wait();
}

TEST(CacheDeathTest, DelOrWaitFromOwnCallbackAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::string op : {"Del", "Wait"}) {
    SCOPED_TRACE(op);
    EXPECT_DEATH(callFromOwnCallback(op), op + " called from a callback of the same cache");
  }
}

// 16 threads mix reads, offers and deletions on shared keys; once applied,
// the store and the policy hold the same keys within the budget.
TEST(Cache, ConcurrentMixKeepsStoreAndPolicyInAgreement) {
  constexpr int64_t kMaxCost = 20000;
  constexpr uint64_t kKeys = 600;
  auto costOf = [](uint64_t k) { return int64_t(k % 7) * 20; };
  std::atomic<int64_t> evicted{0}, rejected{0};
  Config<Value> cfg{.NumCounters = 2000, .MaxCost = kMaxCost, .BufferItems = 8, .Metrics = true};
  cfg.OnEvict = [&](const Item<Value>& it) {
    if (it.Value && *it.Value / 1000 != int64_t(it.Key)) ADD_FAILURE() << "evicted value of another key";
    ++evicted;
  };
  cfg.OnReject = [&](const Item<Value>&) { ++rejected; };
  auto r = NewCache(std::move(cfg));
  ASSERT_TRUE(r.ok());
  auto& c = **r;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; ++t)
      threads.emplace_back([&, t] {
        std::mt19937_64 rng(t);
        for (int i = 0; i < 20000; ++i) {
          uint64_t k = rng() % kKeys;
          unsigned op = rng() % 100;
          if (op < 50) {
            if (auto v = c.Get(k); v && *v / 1000 != int64_t(k)) ADD_FAILURE() << "value of another key";
          } else if (op < 85) {
            c.Set(k, Value(k * 1000 + t), costOf(k));
          } else if (op < 99) {
            c.Del(k);
          } else {
            c.Wait();
          }
        }
      });
  }
  c.Wait();
  int64_t used = 0;
  std::vector<internal::policyPair> residents = CacheInspector::policy(c).Residents(&used);
  std::vector<uint64_t> stored = CacheInspector::entries(c).Keys();
  std::vector<uint64_t> inPolicy;
  int64_t sum = 0;
  for (const auto& p : residents) {
    inPolicy.push_back(p.key);
    sum += p.cost;
    EXPECT_EQ(p.cost, costOf(p.key) + itemSize) << p.key;
  }
  std::sort(stored.begin(), stored.end());
  std::sort(inPolicy.begin(), inPolicy.end());
  EXPECT_EQ(stored, inPolicy);
  EXPECT_EQ(sum, used);
  EXPECT_LE(used, kMaxCost);
  EXPECT_GT(residents.size(), 0u);
  const Metrics& m = c.Metrics();
  EXPECT_EQ(m.CostAdded() - m.CostEvicted(), uint64_t(used));
  EXPECT_EQ(m.KeysAdded() - m.KeysEvicted(), residents.size());
  EXPECT_GT(evicted.load() + rejected.load(), 0);
}

}  // namespace
}  // namespace jorv::costcache
