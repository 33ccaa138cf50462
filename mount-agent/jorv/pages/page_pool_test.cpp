#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/logs/logtest.h"
#include "mount-agent/jorv/pages/page_pool.h"
#include "mount-agent/jorv/pages/pages_test_util.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
using testing::kDataPage;
using testing::PagesTest;

std::vector<std::byte> Pattern(size_t n, unsigned seed) {
  std::vector<std::byte> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<std::byte>((i * 131 + seed * 7 + i / 4096) & 0xff);
  return b;
}

int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST_F(PagesTest, RefusesPoolsWithoutAWholePageOfEachKind) {
  struct Case {
    const char* name;
    int64_t poolSize;
    int data, base, clone;
    bool ok;
  } cases[] = {
      {"defaults", 300, 4096, 1048576, 4096, true},
      {"data page above the base page", 300, 8192, 4096, 8192, false},
      {"data page above the clone page", 300, 8192, 16384, 4096, false},
      {"clone page not whole data pages", 300, 4096, 16384, 6144, false},
      {"no data page size", 300, 0, 4096, 4096, false},
      {"empty pool", 0, 4096, 4096, 4096, false},
      {"smaller than one base page", 255, 4096, 1048576, 4096, false},
      {"exactly one base page", 256, 4096, 1048576, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = newPagePool(&fs_.pages, c.poolSize, 32768, c.data, c.base, c.clone, false);
    EXPECT_EQ(p.ok(), c.ok) << (p.ok() ? "" : p.error().Message());
  }
}

// 2 GiB + 4096 bytes with the default data page: 16 superblocks of 32768
// data pages and one of a single page, numbered without a gap, and mapped
// without being committed.
TEST_F(PagesTest, SuperblocksAreNumberedWithoutGapAndCommittedByFirstUse) {
  const int64_t poolSize = (2LL << 30) / kDataPage + 1;
  const int64_t before = ResidentBytes();
  // 1 MiB clone pages keep the record arrays small beside the data.
  auto pool = Pool({poolSize, 1048576, 1048576});
  ASSERT_TRUE(pool);
  EXPECT_LT(ResidentBytes() - before, 256LL << 20) << "the pool's memory was touched when it was built";

  PagePoolStats s = pool->GetPagePoolStats();
  EXPECT_EQ(s.PoolSize, poolSize);
  EXPECT_EQ(s.SuperBlockSize, 32768);
  EXPECT_EQ(s.AllocPageCount, poolSize);
  EXPECT_EQ(s.FreePages + s.InusePageCount, s.AllocPageCount);

  std::vector<int64_t> idx;
  std::set<std::byte*> superblockStarts;
  for (int64_t i = 0; i < poolSize; ++i) {
    ioDataPage* d = pool->GetDataPage();
    idx.push_back(d->pageIdx);
    ASSERT_EQ(d->data.size(), static_cast<size_t>(kDataPage));
    if (d->pageIdx % 32768 == 0) superblockStarts.insert(d->data.data());
  }
  std::sort(idx.begin(), idx.end());
  for (int64_t i = 0; i < poolSize; ++i) ASSERT_EQ(idx[static_cast<size_t>(i)], i);
  EXPECT_EQ(superblockStarts.size(), 17u);
  s = pool->GetPagePoolStats();
  EXPECT_EQ(s.FreePages, 0);
  EXPECT_EQ(s.InusePageCount, poolSize);

  // Field names as keys, in order; the figures nothing counts stay 0.
  nlohmann::ordered_json j = s;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"PoolSize", "SuperBlockSize", "PageSize", "AllocPageCount",
                                            "InusePageCount", "FreePages", "ActualInuse", "InReadCache",
                                            "NotInReadCache", "TotalRefCount", "ReadCacheAdd", "ReadCacheAccept",
                                            "ReadCacheDeref", "ReadCacheDrop", "ReadCacheEvict",
                                            "ReadCacheEvictDirect"}));
  for (const char* k : {"ActualInuse", "InReadCache", "NotInReadCache", "TotalRefCount", "ReadCacheAdd",
                        "ReadCacheAccept", "ReadCacheDeref", "ReadCacheDrop", "ReadCacheEvict",
                        "ReadCacheEvictDirect"})
    EXPECT_EQ(j[k], 0) << k;
  EXPECT_EQ(j["InusePageCount"], poolSize);
}

// One base and one clone record over one data page: a freed record is the
// one reissued next.
TEST_F(PagesTest, ReferenceChecksAgainstFreedAndReissuedPages) {
  auto pool = Pool({1, kDataPage});
  ASSERT_TRUE(pool);
  struct Case {
    const char* name;
    std::function<void(ioPage*)> after;  // what happens to the page (inode 10, page 3) first
    uint64_t inode;
    int64_t pageNum;
    bool incr, incrWithCheck;
  } cases[] = {
      {"in use, same inode and page", [](ioPage*) {}, 10, 3, true, true},
      {"in use, another page", [](ioPage*) {}, 10, 4, true, false},
      {"in use, another inode", [](ioPage*) {}, 11, 3, true, false},
      {"freed", [](ioPage* p) { p->RefCountDec(); }, 10, 3, false, false},
      {"freed and reissued for another inode, asked for the old one",
       [&](ioPage* p) {
         p->RefCountDec();
         ASSERT_EQ(pool->GetPage(nullptr, 20, 3, true), p);
       },
       10, 3, true, false},
      {"freed and reissued for another inode, asked for the new one",
       [&](ioPage* p) {
         p->RefCountDec();
         ASSERT_EQ(pool->GetPage(nullptr, 20, 3, true), p);
       },
       20, 3, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ioPage* p = pool->GetPage(nullptr, 10, 3, true);
    ASSERT_EQ(p->RefCount.load(), 1);
    c.after(p);
    const int32_t refs = p->RefCount.load();
    EXPECT_EQ(p->RefCountIncr(), c.incr);
    EXPECT_EQ(p->RefCountIncrWithCheck(c.inode, c.pageNum), c.incrWithCheck);
    EXPECT_EQ(p->RefCount.load(), refs + (c.incr ? 1 : 0) + (c.incrWithCheck ? 1 : 0));
    while (p->IsFreed.Load() != 1) p->RefCountDec();
    EXPECT_EQ(pool->GetPagePoolStats().FreePages, 1);
  }
}

TEST_F(PagesTest, GivingBackMoreThanTakenFreesOnce) {
  logs::testing::TempDir dir;
  std::string log = logs::testing::SetupFileLogger(dir.path());
  auto pool = Pool({4, 2 * kDataPage});
  ASSERT_TRUE(pool);
  ioPage* a = pool->GetPage(nullptr, 1, 0, true);
  a->RefCountDec();
  a->RefCountDec();  // once too often
  EXPECT_EQ(pool->GetPagePoolStats().FreePages, 4);
  EXPECT_EQ(pool->GetPagePoolStats().InusePageCount, 0);
  // Both base records are still issued once each, with distinct data.
  ioPage* b = pool->GetPage(nullptr, 1, 0, true);
  ioPage* c = pool->GetPage(nullptr, 1, 1, true);
  EXPECT_NE(b, c);
  EXPECT_NE(b->dataPages[0], c->dataPages[0]);
  EXPECT_NE(logs::testing::ReadFile(log).find("page reference given back more often than taken"),
            std::string::npos);
  b->RefCountDec();
  c->RefCountDec();
}

TEST_F(PagesTest, ConcurrentReferenceUsers) {
  struct Case {
    const char* name;
    bool reissue;  // the owner frees the page and takes it again meanwhile
  } cases[] = {{"readers beside a holder", false}, {"readers while the page is freed and reissued", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One base record: the page is always the same record.
    auto pool = Pool({4, 4 * kDataPage});
    ASSERT_TRUE(pool);
    ioPage* page = pool->GetPage(nullptr, 7, 1, true);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> hits{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
      readers.emplace_back([&] {
        std::byte buf[64];
        while (!stop.load()) {
          if (!page->RefCountIncrWithCheck(7, 1)) continue;
          // Held: the record stays this inode's page.
          if (page->InodeID != 7 || page->PageNum != 1) wrong.fetch_add(1);
          if (page->ReadToBuffer(0, sizeof buf, buf) != static_cast<int64_t>(sizeof buf)) wrong.fetch_add(1);
          hits.fetch_add(1);
          page->RefCountDec();
        }
      });
    }
    if (c.reissue) {
      // Ends on inode 7 again, for the readers to go on hitting.
      for (int i = 0; i <= 2000; ++i) {
        page->RefCountDec();
        // Readers must match only their own inode.
        ioPage* again = pool->GetPage(nullptr, i % 2 ? 8 : 7, 1, true);
        EXPECT_EQ(again, page);
      }
    }
    ASSERT_TRUE(Eventually([&] { return hits.load() > 1000; }));
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(page->RefCount.load(), 1);
    page->RefCountDec();
    EXPECT_EQ(page->IsFreed.Load(), 1u);
    EXPECT_EQ(pool->GetPagePoolStats().FreePages, 4);
  }
}

TEST_F(PagesTest, MonitorThresholds) {
  // Clone pages of one data page each: usage is exactly the pages held.
  auto pool = Pool({10000, 4 * kDataPage});
  ASSERT_TRUE(pool);
  struct Case {
    int64_t inUse;
    int32_t blockedBefore, blockedAfter;
    std::vector<int64_t> flushes;
  } cases[] = {
      {0, 1, 0, {}},        {8499, 1, 0, {}},     {8500, 1, 0, {0}},    {8999, 0, 0, {0}},
      {8999, 1, 0, {0}},    {9000, 1, 1, {5}},    {9000, 0, 0, {5}},    {9499, 0, 0, {5}},
      {9500, 0, 1, {5}},
      // Still as full a check later: the hard flush freed nothing, every
      // range is closed.
      {9500, 1, 1, {-1}},   {10000, 0, 1, {-1}},
      // Emptying again: hard flushes while it lasts.
      {9900, 1, 1, {5}},    {9900, 1, 1, {-1}},   {9400, 1, 1, {5}},
      // Fuller again while writes are blocked: nothing was freed.
      {9500, 1, 1, {-1}},
      // Blocked writes wait for less than 90 %: a check from 90 % that finds
      // no fall closes every range as well.
      {9200, 1, 1, {5}},    {9200, 1, 1, {-1}},   {9200, 1, 1, {-1}},
      // Writes flowing: hard flushes only.
      {9200, 0, 0, {5}},    {9200, 0, 0, {5}},
  };
  std::vector<ioPage*> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.inUse << " in use, blocked " << c.blockedBefore);
    while (static_cast<int64_t>(held.size()) < c.inUse)
      held.push_back(pool->GetPage(nullptr, 1, static_cast<int64_t>(held.size()), false));
    while (static_cast<int64_t>(held.size()) > c.inUse) {
      held.back()->RefCountDec();
      held.pop_back();
    }
    fs_.pages.NewWriteBlocked = c.blockedBefore;
    ClearFlushes();
    pool->checkPoolFullness();
    EXPECT_EQ(fs_.pages.NewWriteBlocked.load(), c.blockedAfter);
    EXPECT_EQ(Flushes(), c.flushes);
  }
  for (ioPage* p : held) p->RefCountDec();
}

TEST_F(PagesTest, MonitorLiftsABlockBelowNinetyPercent) {
  auto pool = Pool({100, 4 * kDataPage}, true);
  ASSERT_TRUE(pool);
  fs_.pages.NewWriteBlocked = 1;  // as the REST block request sets it
  EXPECT_TRUE(Eventually([&] { return fs_.pages.NewWriteBlocked.load() == 0; }));
}

// 100 of 300 data pages held: a base page of 256 cannot be made. Its taker
// blocks writes, asks for a hard flush and waits holding no data page.
TEST_F(PagesTest, ExhaustedPoolBlocksFlushesAndWaitsHoldingNothing) {
  auto pool = Pool({300, 256 * kDataPage});
  ASSERT_TRUE(pool);
  std::vector<ioPage*> held;
  for (int i = 0; i < 100; ++i) held.push_back(pool->GetPage(nullptr, 1, i, false));
  std::atomic<ioPage*> got{nullptr};
  std::thread taker([&] { got = pool->GetPage(nullptr, 2, 0, true); });
  ASSERT_TRUE(Eventually([&] { return !Flushes().empty(); }));
  EXPECT_EQ(Flushes().front(), 5);
  EXPECT_EQ(fs_.pages.NewWriteBlocked.load(), 1);
  PagePoolStats s = pool->GetPagePoolStats();
  EXPECT_EQ(s.FreePages, 200);
  EXPECT_EQ(s.InusePageCount, 100);
  EXPECT_EQ(got.load(), nullptr);
  // The hard flush freed nothing: the taker asks again, closing every range.
  ASSERT_TRUE(Eventually([&] { return Flushes().size() >= 3; }));
  for (size_t i = 1; i < Flushes().size(); ++i) EXPECT_EQ(Flushes()[i], -1) << "flush " << i;
  EXPECT_EQ(got.load(), nullptr);
  for (int i = 0; i < 60; ++i) {
    held.back()->RefCountDec();
    held.pop_back();
  }
  taker.join();
  ASSERT_NE(got.load(), nullptr);
  EXPECT_EQ(pool->GetPagePoolStats().InusePageCount, 40 + 256);
  got.load()->RefCountDec();
  for (ioPage* p : held) p->RefCountDec();
}

// Every base record is handed out while data pages are free. A base taker
// asks for relief as a data-page taker does: a hard flush, then, while it
// waits, flushes that close every range; a record given back ends the wait.
TEST_F(PagesTest, TakerWaitingForARecordAsksForReliefUntilOneComesBack) {
  auto pool = Pool({1100, 256 * kDataPage});  // four base records
  ASSERT_TRUE(pool);
  std::vector<ioPage*> held;
  for (int i = 0; i < 4; ++i) held.push_back(pool->GetPage(nullptr, 1, i, true));
  std::atomic<ioPage*> got{nullptr};
  std::thread taker([&] { got = pool->GetPage(nullptr, 2, 0, true); });
  const bool asked = Eventually([&] { return Flushes().size() >= 3; }, 30s);
  EXPECT_TRUE(asked) << Flushes().size() << " flushes asked for";
  EXPECT_EQ(got.load(), nullptr);
  EXPECT_EQ(fs_.pages.NewWriteBlocked.load(), 1);
  EXPECT_EQ(pool->GetPagePoolStats().FreePages, 1100 - 4 * 256);
  std::vector<int64_t> f = Flushes();
  if (!f.empty()) {
    EXPECT_EQ(f.front(), 5);
  }
  for (size_t i = 1; i < f.size(); ++i) EXPECT_EQ(f[i], -1) << "flush " << i;
  held.back()->RefCountDec();
  held.pop_back();
  taker.join();
  ASSERT_NE(got.load(), nullptr);
  EXPECT_EQ(got.load()->InodeID, 2u);
  got.load()->RefCountDec();
  for (ioPage* p : held) p->RefCountDec();
  EXPECT_EQ(pool->GetPagePoolStats().FreePages, 1100);
}

// Three base records over 768 data pages, 300 of them held by clone pages:
// one base page at a time fits. Takers that kept part of a page while
// waiting for the rest would hold each other up for ever.
TEST_F(PagesTest, BasePageTakersOfATooSmallPoolAllFinish) {
  auto pool = Pool({768, 256 * kDataPage});
  ASSERT_TRUE(pool);
  std::vector<ioPage*> held;
  for (int i = 0; i < 300; ++i) held.push_back(pool->GetPage(nullptr, 1, i, false));
  constexpr int kTakers = 6, kRounds = 15;
  std::atomic<int> finished{0}, corrupt{0};
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t) {
    takers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        ioPage* p = pool->GetPage(nullptr, 100 + t, r, true);
        auto data = Pattern(static_cast<size_t>(p->size), static_cast<unsigned>(t * 100 + r));
        p->WriteAt(0, data);
        std::vector<std::byte> back(data.size());
        p->ReadToBuffer(0, p->size, back);
        if (back != data) corrupt.fetch_add(1);
        p->RefCountDec();
      }
      finished.fetch_add(1);
    });
  }
  // Clone takers churn beside them.
  std::thread churn([&] {
    for (int r = 0; r < 500; ++r) pool->GetPage(nullptr, 2, r, false)->RefCountDec();
    finished.fetch_add(1);
  });
  const bool all = Eventually([&] { return finished.load() == kTakers + 1; }, 120s);
  EXPECT_TRUE(all) << finished.load() << " of " << kTakers + 1 << " takers finished";
  // Unstick whatever still waits, so that the threads can be joined.
  for (ioPage* p : held) p->RefCountDec();
  for (auto& t : takers) t.join();
  churn.join();
  EXPECT_EQ(corrupt.load(), 0);
  EXPECT_EQ(pool->GetPagePoolStats().FreePages, 768);
}

TEST_F(PagesTest, CopiesWalkTheDataPages) {
  auto pool = Pool({64, 4 * kDataPage});
  ASSERT_TRUE(pool);
  const int64_t size = 4 * kDataPage;
  struct Case {
    const char* name;
    int64_t offset, length, copied;
  } cases[] = {
      {"whole page", 0, size, size},
      {"across a data page boundary", 4000, 200, 200},
      {"one whole data page", 4096, 4096, 4096},
      {"within one data page", 5000, 10, 10},
      {"past the end", size - 100, 1000, 100},
      {"beyond the page", size, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ioPage* p = pool->GetPage(nullptr, 1, 0, true);
    std::vector<std::byte> model(static_cast<size_t>(size), std::byte{0});
    p->WriteAt(0, model);
    auto data = Pattern(static_cast<size_t>(c.length), 3);
    EXPECT_EQ(p->WriteAt(c.offset, data), c.copied);
    std::copy_n(data.begin(), c.copied, model.begin() + c.offset);

    std::vector<std::byte> whole(static_cast<size_t>(size));
    EXPECT_EQ(p->ReadToBuffer(0, size, whole), size);
    EXPECT_EQ(whole, model);
    std::vector<std::byte> part(static_cast<size_t>(c.length));
    EXPECT_EQ(p->ReadToBuffer(c.offset, c.length, part), c.copied);
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + c.copied, model.begin() + c.offset));
    // A buffer shorter than asked for bounds the copy.
    std::vector<std::byte> small(8);
    EXPECT_EQ(p->ReadToBuffer(0, size, small), 8);

    ioPage* q = pool->GetPage(nullptr, 1, 1, true);
    q->WriteAt(0, std::vector<std::byte>(static_cast<size_t>(size), std::byte{0xee}));
    p->ReadToPage(*q, c.offset + c.copied);
    std::vector<std::byte> qb(static_cast<size_t>(size));
    q->ReadToBuffer(0, size, qb);
    std::vector<std::byte> want(static_cast<size_t>(size), std::byte{0xee});
    std::copy_n(model.begin(), c.offset + c.copied, want.begin());
    EXPECT_EQ(qb, want);
    p->RefCountDec();
    q->RefCountDec();
  }
}

TEST_F(PagesTest, ReadToCntrWritesEveryDataPageWhole) {
  auto pool = Pool({64, 4 * kDataPage});
  ASSERT_TRUE(pool);
  logs::testing::TempDir dir;
  const std::string path = dir.path() + "/cntr";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  for (bool base : {true, false}) {
    SCOPED_TRACE(base ? "base page" : "clone page");
    ioPage* p = pool->GetPage(nullptr, 1, 0, base);
    auto data = Pattern(static_cast<size_t>(p->size), base ? 1 : 2);
    p->WriteAt(0, data);
    p->MaxOffsetWritten = 10;  // does not shorten the write
    const int64_t at = base ? 4096 : 65536;
    ASSERT_FALSE(p->ReadToCntr(fd, at));
    std::vector<std::byte> back(data.size());
    ASSERT_EQ(::pread(fd, back.data(), back.size(), at), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, data);
    EXPECT_TRUE(p->ReadToCntr(-1, 0)) << "a failed write is reported";
    p->RefCountDec();
  }
  ::close(fd);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
