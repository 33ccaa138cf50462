/*
 * Tests ConcurrentMap through its public operations and the two free functions for size and
 * emptiness. The first two tests run on one thread and check return values and how Range treats
 * its callback. The last one has sixteen threads compete for the same keys.
 */
#include "hashmap/concurrent_map.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace jorv::hashmap {
namespace {

TEST(ConcurrentMap, StoreLoadOrStoreDelete) {
  ConcurrentMap<std::string, int> m;
  EXPECT_TRUE(IsSyncMapEmpty(m));
  EXPECT_FALSE(m.Load("a"));
  m.Store("a", 1);
  m.Store("a", 2);
  EXPECT_EQ(*m.Load("a"), 2);
  auto [v, loaded] = m.LoadOrStore("a", 3);
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(loaded);
  auto [w, loaded2] = m.LoadOrStore("b", 4);
  EXPECT_EQ(w, 4);
  EXPECT_FALSE(loaded2);
  int seen = 0;
  EXPECT_TRUE(m.Visit("b", [&](const int& x) { seen = x; }));
  EXPECT_EQ(seen, 4);
  // On a missing key the callback must not run.
  EXPECT_FALSE(m.Visit("c", [&](const int&) { seen = -1; }));
  EXPECT_EQ(LenSyncMap(m), 2u);
  m.Delete("a");
  m.Delete("missing");
  EXPECT_FALSE(m.Contains("a"));
  EXPECT_EQ(LenSyncMap(m), 1u);
  EXPECT_FALSE(IsSyncMapEmpty(m));
}

// Range runs its callback without a lock: the callback may change the map,
// and it stops when the callback says so.
TEST(ConcurrentMap, RangeMayChangeTheMapAndStopsEarly) {
  ConcurrentMap<int, HMValue> m;
  for (int i = 0; i < 1000; ++i) m.Store(i, {});
  std::set<int> seen;
  m.Range([&](const int& k, const HMValue&) {
    seen.insert(k);
    // Deleting takes the shard's write lock, which would deadlock if Range still held its read
    // lock.
    m.Delete(k);
    return true;
  });
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_TRUE(IsSyncMapEmpty(m));

  for (int i = 0; i < 1000; ++i) m.Store(i, {});
  int visits = 0;
  // The tenth call returns false, which must end the walk over all shards, not just the current
  // one.
  m.Range([&](const int&, const HMValue&) { return ++visits < 10; });
  EXPECT_EQ(visits, 10);
}

TEST(ConcurrentMap, SixteenThreads) {
  ConcurrentMap<int, int> m;
  std::vector<std::thread> ts;
  std::atomic<int> firstStores{0};
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (!m.LoadOrStore(i, t).second) firstStores.fetch_add(1);
        // Nothing deletes here, so a key must be present right after LoadOrStore.
        auto v = m.Load(i);
        ASSERT_TRUE(v);
        ASSERT_GE(*v, 0);
        if (i % 7 == t % 7) m.Store(i + 100000, i);
        if (t == 0 && i % 100 == 0) (void)LenSyncMap(m);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(firstStores, 2000);
  // 2000 shared keys plus 2000 offset ones: sixteen threads cover all seven remainders, so each i
  // is also stored at i + 100000.
  EXPECT_EQ(LenSyncMap(m), 4000u);
}

}  // namespace
}  // namespace jorv::hashmap
