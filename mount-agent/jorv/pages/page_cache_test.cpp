#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mount-agent/jorv/pages/page_cache.h"
#include "mount-agent/jorv/pages/pages_test_util.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
using testing::kDataPage;
using testing::PagesTest;

constexpr int kBaseDataPages = 4;  // a base page takes 4 ring slots here

class CacheTest : public PagesTest {
 protected:
  void SetUp() override {
    fs_.pages.pagePool = Pool({400, kBaseDataPages * kDataPage});
    fs_.pages.readAheadPagePool = Pool({400, kBaseDataPages * kDataPage});
    ASSERT_TRUE(fs_.pages.pagePool && fs_.pages.readAheadPagePool);
  }
  ioPagePool& ra() { return *fs_.pages.readAheadPagePool; }
  ioPage* RaPage(int64_t pageNum, bool base, uint64_t inode = 1) {
    return ra().GetPage(nullptr, inode, pageNum, base);
  }
  static std::string Key(int64_t pageNum, uint64_t inode = 1) { return getInodePageKey(inode, pageNum, 0); }
};

TEST(PageKey, InodePageAndSnapshotMount) {
  EXPECT_EQ(getInodePageKey(1234, 7, 0), "1234:7:0");
  EXPECT_EQ(getInodePageKey(1, 0, 17), "1:0:17");
  EXPECT_EQ(getInodePageKey(UINT64_MAX, INT64_MAX, UINT64_MAX),
            "18446744073709551615:9223372036854775807:18446744073709551615");
}

// Every operation waits for its evictor; pages of shard 0 (multiples of 10).
TEST_F(CacheTest, RingSlotsAndWhatTheyPushOut) {
  struct Op {
    char kind;  // 'b' base page, 'c' clone page, 'd' deletion
    int64_t pageNum;
  };
  struct Case {
    const char* name;
    int64_t numPages, pagesPerCQ;
    std::vector<Op> ops;
    std::vector<int64_t> cached;
  } cases[] = {
      {"the eleventh clone page pushes out the first",
       100, 10,
       {{'c', 0}, {'c', 10}, {'c', 20}, {'c', 30}, {'c', 40}, {'c', 50}, {'c', 60}, {'c', 70}, {'c', 80},
        {'c', 90}, {'c', 100}},
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {"a base page claims four slots", 100, 10, {{'b', 0}, {'b', 10}, {'b', 20}}, {10, 20}},
      {"a ring smaller than a base page keeps none", 20, 2, {{'b', 0}, {'c', 10}}, {10}},
      {"fewer pages than shards: rings of one slot", 5, 1, {{'c', 0}, {'c', 10}}, {10}},
      {"deleting an uncached key takes a slot",
       100, 10,
       {{'c', 0}, {'c', 10}, {'c', 20}, {'c', 30}, {'c', 40}, {'c', 50}, {'c', 60}, {'c', 70}, {'c', 80},
        {'c', 90}, {'d', 100}},
       {10, 20, 30, 40, 50, 60, 70, 80, 90}},
      {"a cached key inserted again keeps its slot",
       100, 10,
       {{'c', 0}, {'c', 10}, {'c', 20}, {'c', 30}, {'c', 40}, {'c', 50}, {'c', 60}, {'c', 70}, {'c', 80},
        {'c', 90}, {'c', 50}, {'c', 100}},
       {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {"a deleted key is not found", 100, 10, {{'c', 0}, {'b', 10}, {'d', 0}, {'d', 10}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = NewShardedPageCache(c.numPages);
    EXPECT_EQ(cache->pagesPerCQ(), c.pagesPerCQ);
    std::map<int64_t, ioPage*> last;  // the page last inserted per number; null once deleted
    for (const auto& op : c.ops) {
      if (op.kind == 'd') {
        cache->DeletePage(op.pageNum, Key(op.pageNum), true);
        last[op.pageNum] = nullptr;
        continue;
      }
      ioPage* p = RaPage(op.pageNum, op.kind == 'b');
      cache->CachePage(op.pageNum, Key(op.pageNum), p, true, true);
      last[op.pageNum] = p;
    }
    int64_t dataPages = 0;
    for (auto& [num, page] : last) {
      const bool want = std::find(c.cached.begin(), c.cached.end(), num) != c.cached.end();
      ASSERT_TRUE(page != nullptr || !want);
      ioPage* got = cache->GetPage(num, Key(num));
      EXPECT_EQ(got, want ? page : nullptr) << "page " << num;
      if (want) dataPages += page->isBasePage ? kBaseDataPages : 1;
    }
    // Every page that left the cache was given back to its pool.
    EXPECT_EQ(ra().GetPagePoolStats().InusePageCount, dataPages);
    cache.reset();
    EXPECT_EQ(ra().GetPagePoolStats().InusePageCount, 0);
  }
}

// With its evictor held up, a shard's queue fills: an unforced item is then
// dropped and its page given back at once, and a caller that would wait
// returns.
TEST_F(CacheTest, AnUnforcedItemFindingItsQueueFullIsDropped) {
  auto cache = NewShardedPageCache(100);
  ioPage* first = RaPage(0, false);
  cache->CachePage(0, Key(0), first, true, true);
  // The evictor replacing `first` gives its reference back under the page's
  // lock, which the test holds.
  std::unique_lock<std::mutex> hold(first->refCountMutex);
  cache->CachePage(0, Key(0), RaPage(0, false), false, false);
  ASSERT_TRUE(Eventually([&] { return cache->queued(0) == 0; }));
  std::vector<ioPage*> queued;
  for (int i = 0; i < cache->pagesPerCQ(); ++i) {
    queued.push_back(RaPage(10 * (i + 1), false));
    cache->CachePage(10 * (i + 1), Key(10 * (i + 1)), queued.back(), false, false);
  }
  ASSERT_EQ(cache->queued(0), static_cast<size_t>(cache->pagesPerCQ()));
  ioPage* dropped = RaPage(500, false);
  cache->CachePage(500, Key(500), dropped, false, true);  // returns: dropped
  EXPECT_EQ(dropped->IsFreed.Load(), 1u);
  hold.unlock();
  ASSERT_TRUE(Eventually([&] { return cache->queued(0) == 0; }));
  cache->DeletePage(0, Key(0), true);  // after the queued ones
  EXPECT_EQ(cache->GetPage(500, Key(500)), nullptr);
  EXPECT_EQ(cache->GetPage(100, Key(100)), queued.back());
}

// A write drops its pages' keys and waits for the evictor. With the evictor
// of shard 0 held up (giving back a replaced page under the page's lock,
// which the test holds), a deletion of a key whose entry already is a
// deletion, with nothing of the shard still to apply, returns at once; every
// other deletion still waits for its turn, in queue order.
TEST_F(CacheTest, ADeletionTheEvictorWouldNotChangeReturnsWithoutIt) {
  struct Case {
    const char* name;
    char key;        // 'd' a deletion entry, 'u' never cached, 'c' a cached page
    bool queuedToo;  // another item of the shard waits behind the held one
    bool returnsHeld;
  } cases[] = {
      {"a deletion entry", 'd', false, true},
      {"a key never cached: it takes a slot", 'u', false, false},
      {"a cached page", 'c', false, false},
      {"a deletion entry behind a queued item", 'd', true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = NewShardedPageCache(100);
    ioPage* first = RaPage(0, false);
    cache->CachePage(0, Key(0), first, true, true);
    ioPage* cached = RaPage(10, false);
    if (c.key == 'd') cache->DeletePage(10, Key(10), true);
    if (c.key == 'c') cache->CachePage(10, Key(10), cached, true, true);
    std::unique_lock<std::mutex> hold(first->refCountMutex);
    ioPage* second = RaPage(0, false);
    cache->CachePage(0, Key(0), second, false, false);
    // In place, and its evictor held giving `first` back.
    ASSERT_TRUE(Eventually([&] { return cache->GetPage(0, Key(0)) == second; }));
    ioPage* behind = RaPage(20, false);
    if (c.queuedToo) cache->CachePage(20, Key(20), behind, false, false);
    std::atomic<bool> returned{false};
    std::thread del([&] {
      cache->DeletePage(10, Key(10), true);
      returned = true;
    });
    if (c.returnsHeld) {
      EXPECT_TRUE(Eventually([&] { return returned.load(); }));
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(returned.load()) << "returned before its evictor reached it";
    }
    hold.unlock();
    del.join();
    EXPECT_EQ(cache->GetPage(10, Key(10)), nullptr);
    if (c.queuedToo) EXPECT_EQ(cache->GetPage(20, Key(20)), behind);
    if (c.key != 'c') cached->RefCountDec();
    if (!c.queuedToo) behind->RefCountDec();
    cache.reset();
    EXPECT_EQ(ra().GetPagePoolStats().InusePageCount, 0);
  }
}

// The count of items to apply follows the queue alone: the timed evictor's
// removals, items dropped on a full queue and waits leave it at 0 once
// everything is applied.
TEST_F(CacheTest, WhatIsLeftToApplyComesBackToNothing) {
  auto cache = NewShardedPageCache(20, 50ms);  // rings of two slots
  for (int64_t n = 0; n < 40; ++n) cache->CachePage(n, Key(n), RaPage(n, false), false, n % 2 == 0);
  for (int64_t n = 0; n < 40; n += 3) cache->DeletePage(n, Key(n), n % 2 == 0);
  std::this_thread::sleep_for(300ms);  // several timed evictions
  // A count taken down by anything but an applied item stays below 0.
  EXPECT_TRUE(Eventually([&] {
    for (int s = 0; s < kCacheShards; ++s)
      if (cache->unapplied(s) != 0) return false;
    return true;
  }));
  EXPECT_TRUE(Eventually([&] { return ra().GetPagePoolStats().InusePageCount == 0; }));
}

// A read-ahead page's release gives the read-ahead allowance back under its
// lock, which read-ahead fills hold while they look shards up: the
// evictors give pages back outside the shard's lock (ThreadSanitizer
// reports the other order), and a caller waiting for a deletion returns
// once the page and its allowance are back.
TEST_F(CacheTest, EvictedReadAheadPagesGoBackOutsideTheShardLock) {
  auto cache = NewShardedPageCache(100);
  ioPage* p = RaPage(0, true);
  p->IsReadAheadCachePage = true;
  {
    std::lock_guard<std::mutex> g(fs_.pages.readAheadMutex);
    fs_.pages.allocatedReadAheadPages = 3 * kBaseDataPages;
    EXPECT_EQ(cache->GetPage(0, Key(0)), nullptr);
  }
  cache->CachePage(0, Key(0), p, true, true);
  EXPECT_EQ(cache->GetPage(0, Key(0)), p);
  cache->DeletePage(0, Key(0), true);
  EXPECT_EQ(p->IsFreed.Load(), 1u);
  std::lock_guard<std::mutex> g(fs_.pages.readAheadMutex);
  EXPECT_EQ(fs_.pages.allocatedReadAheadPages, 2u * kBaseDataPages) << "its allowance is back";
}

// The timed evictor reads the ring from its position, which holds the oldest
// entry once the ring is full: a base page there goes with its four slots.
TEST_F(CacheTest, TimedEvictionRemovesExpiredEntriesWithTheirSlots) {
  auto cache = NewShardedPageCache(100, 200ms);
  cache->CachePage(0, Key(0), RaPage(0, true), true, true);  // slots 0-3
  for (int64_t n = 10; n <= 50; n += 10) cache->CachePage(n, Key(n), RaPage(n, false), true, true);
  cache->DeletePage(60, Key(60), true);  // the tenth slot: the ring is full
  auto gone = [&] {
    for (int64_t n = 0; n <= 50; n += 10)
      if (cache->GetPage(n, Key(n)) != nullptr) return false;
    return true;
  };
  EXPECT_TRUE(Eventually(gone));
  EXPECT_TRUE(Eventually([&] { return ra().GetPagePoolStats().InusePageCount == 0; }));
  // The ring goes on from where the expired entries were.
  ioPage* p = RaPage(70, false);
  cache->CachePage(70, Key(70), p, true, true);
  EXPECT_EQ(cache->GetPage(70, Key(70)), p);
}

TEST_F(CacheTest, PrefilledPages) {
  fs_.pages.raCache = NewShardedPageCache(100);
  const Context ctx = Context::Background();
  std::vector<std::byte> a(kBaseDataPages * kDataPage), b(kBaseDataPages * kDataPage);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<std::byte>(i * 7);
    b[i] = static_cast<std::byte>(~(i * 7));
  }

  // From a buffer, main pool: the caller's page.
  prefillTarget volume{nullptr, 5, 0};
  ioPage* p = fs_.pages.createPrefilledPage(ctx, volume, std::span(a).first(100), 100, 3, false);
  EXPECT_TRUE(p->isBasePage);
  EXPECT_EQ(p->pool, fs_.pages.pagePool.get());
  EXPECT_EQ(p->InodeID, 5u);
  EXPECT_EQ(p->PageNum, 3);
  EXPECT_EQ(p->MaxOffsetWritten, 100);
  EXPECT_EQ(p->RefCount.load(), 1);
  EXPECT_FALSE(p->IsReadAheadCachePage);
  std::vector<std::byte> got(100);
  p->ReadToBuffer(0, 100, got);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), a.begin()));
  p->RefCountDec();

  // A snapshot-mount file gets a clone page.
  prefillTarget clone{nullptr, 6, 9};
  p = fs_.pages.createPrefilledPage(ctx, clone, std::span(a).first(kDataPage), kDataPage, 0, false);
  EXPECT_FALSE(p->isBasePage);
  p->RefCountDec();

  // A copy with the handle's own first 100 bytes over the source.
  ioPage* src = fs_.pages.pagePool->GetPage(nullptr, 5, 3, true);
  src->WriteAt(0, a);
  src->MaxOffsetWritten = static_cast<int64_t>(a.size());  // a whole page of the file
  ioPage* own = fs_.pages.pagePool->GetPage(nullptr, 5, 3, true);
  own->WriteAt(0, b);
  own->MaxOffsetWritten = 100;
  std::shared_mutex pageMapMutex;
  std::unordered_map<int64_t, ioPage*> pageMap{{3, own}, {4, nullptr}};
  prefillTarget handle{nullptr, 5, 0, &pageMapMutex, &pageMap};
  p = fs_.pages.createPrefilledPageCopy(ctx, handle, *src, 777, 3, false);
  EXPECT_EQ(p->MaxOffsetWritten, 777);
  std::vector<std::byte> whole(a.size()), want(a);
  std::copy_n(b.begin(), 100, want.begin());
  p->ReadToBuffer(0, p->size, whole);
  EXPECT_EQ(whole, want);
  EXPECT_EQ(src->RefCount.load(), 1) << "the copy takes no reference of its source";
  p->RefCountDec();

  // A read-ahead copy goes to the cache, which holds its only reference; its
  // free gives back a base page's share of the read-ahead allotment, and
  // never more than is allotted.
  struct Case {
    uint64_t allotted, left;
  } cases[] = {{300, 300 - kBaseDataPages}, {2, 0}};
  for (const auto& c : cases) {
    ioPage* ra = fs_.pages.createPrefilledPageCopy(ctx, handle, *src, 100, 13, true);
    EXPECT_TRUE(ra->IsReadAheadCachePage);
    EXPECT_EQ(ra->pool, fs_.pages.readAheadPagePool.get());
    const std::string key = getInodePageKey(5, 13, 0);
    ASSERT_TRUE(Eventually([&] { return fs_.pages.raCache->GetPage(13, key) == ra; }));
    {
      std::lock_guard<std::mutex> g(fs_.pages.readAheadMutex);
      fs_.pages.allocatedReadAheadPages = c.allotted;
    }
    fs_.pages.raCache->DeletePage(13, key, true);
    EXPECT_EQ(fs_.pages.raCache->GetPage(13, key), nullptr);
    std::lock_guard<std::mutex> g(fs_.pages.readAheadMutex);
    EXPECT_EQ(fs_.pages.allocatedReadAheadPages, c.left);
  }
  src->RefCountDec();
  own->RefCountDec();
}

// Inserters, deleters and readers on a small cache: readers use a page only
// after a checked reference, and every page is back in its pool at the end.
TEST_F(CacheTest, ConcurrentUsers) {
  auto cache = NewShardedPageCache(200, 50ms);
  {
    std::lock_guard<std::mutex> g(fs_.pages.readAheadMutex);
    fs_.pages.allocatedReadAheadPages = 1u << 30;
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::byte buf[256];
      while (!stop.load()) {
        const uint64_t inode = 1 + rng() % 3;
        const int64_t num = rng() % 60;
        const std::string key = getInodePageKey(inode, num, 0);
        switch (rng() % 4) {
          case 0: {
            ioPage* p = ra().GetPage(nullptr, inode, num, true);
            p->IsReadAheadCachePage = true;
            p->WriteAt(0, std::vector<std::byte>(kDataPage, static_cast<std::byte>(inode)));
            cache->CachePage(num, key, p, false, rng() % 2 == 0);
            break;
          }
          case 1:
            cache->DeletePage(num, key, rng() % 2 == 0);
            break;
          default: {
            ioPage* p = cache->GetPage(num, key);
            if (p == nullptr || !p->RefCountIncrWithCheck(inode, num)) break;
            p->ReadToBuffer(0, sizeof buf, buf);
            if (buf[0] != static_cast<std::byte>(inode)) wrong.fetch_add(1);
            reads.fetch_add(1);
            p->RefCountDec();
          }
        }
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return reads.load() > 2000; }));
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  cache.reset();
  EXPECT_EQ(ra().GetPagePoolStats().InusePageCount, 0);
  EXPECT_EQ(ra().GetPagePoolStats().FreePages, 400);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
