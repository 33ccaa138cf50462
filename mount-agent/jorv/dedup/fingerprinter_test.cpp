// Fingerprinters fed from real pages, hashed by the real hashers.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mount-agent/jorv/dedup/dedup_test_util.h"
#include "mount-agent/jorv/dedup/fingerprinter.h"
#include "mount-agent/jorv/pages/pages_test_util.h"
#include "mount-agent/rabin/rabin_testing.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace testing;
namespace rt = rabin::testing;

constexpr size_t kMiB = 1 << 20;

// Fixture that feeds paged test streams to fingerprinters backed by running hashers. FeedAll
// gathers each list handed over on the way plus the closing one, so a test can compare the whole
// set of extents with cuts computed independently.
class FingerprinterTest : public PagesTest {
 protected:
  // Needed before New: completed extents go to the engine's hasher queue, and with no hasher
  // draining it a full queue would block the feeding thread.
  void SetUp() override { StartDedup(fs_, 32); }

  // No handle is needed for feeding. Megablock number 3 does not shift the extents' offsets, which
  // count from the start of the megablock.
  std::unique_ptr<Fingerprinter> New(uint64_t start = 0) { return fs_.dedup.NewFingerprinter(kMbSize, nullptr, 3, start, 0); }

  // The whole hand-over of a fingerprinter fed s from `from`: the lists it
  // handed over on the way (when handOverEvery) and at the close.
  ExtentCollection FeedAll(const PagedStream& s, size_t from, const std::function<size_t()>& nextSize,
                           size_t handOverEvery = 0) {
    auto fp = New(from);
    ExtentCollection all;
    // A hand-over with nothing new gives none, which adds nothing here.
    auto take = [&](std::optional<ExtentCollection> l) {
      if (l) all.insert(all.end(), l->begin(), l->end());
    };
    // Only a position that is an exact multiple of handOverEvery triggers a hand-over. With
    // 4096-byte pieces from 0, 3 MiB is reached after 768 pieces.
    s.Feed(*fp, from, nextSize, [&](size_t pos) {
      if (handOverEvery != 0 && pos % handOverEvery == 0) take(fp->GetCompletedExtents());
    });
    // Closing completes the tail chunk; without it the bytes after the last cut would be missing
    // from the result.
    take(fp->GetIncrementalExtentList());
    EXPECT_EQ(fp->TotalBytes, s.data().size() - from);
    // Hashing runs behind the feed and the extents only view the pages, so the wait comes before
    // the caller inspects them or drops the stream.
    AwaitHashes(all);
    return all;
  }
};

TEST_F(FingerprinterTest, ExtentsFedFromPagesAreTheChunkerCutsOfTheStream) {
  PagedStream s(*fs_.pages.pagePool, rt::RandomBytes(24 * kMiB, 11));
  std::mt19937_64 rng(12);
  // Neither k nor rng is reset between starts, so the second round uses other piece sizes; the
  // cuts must match all the same.
  size_t k = 0;
  struct Feed {
    const char* name;
    std::function<size_t()> nextSize;
    size_t handOverEvery = 0;
  } feeds[] = {
      {"whole pages", [] { return size_t{kBasePage}; }},
      {"data pages", [] { return size_t{4096}; }},
      {"data pages, handed over every 3 MiB", [] { return size_t{4096}; }, 3 * kMiB},
      {"1 to 200000 bytes", [&] { return size_t{1} + rng() % 200000; }},
      {"63, 64, 65 and 1 byte", [&] { return std::array<size_t, 4>{63, 64, 65, 1}[k++ % 4]; }},
  };
  // The second start lies 100 bytes into a data page, so feeding also begins off a page boundary.
  for (size_t from : {size_t{0}, 5 * kMiB + 100}) {
    const std::vector<size_t> want =
        rt::PlainCuts(std::span(s.data()).subspan(from), 50000, 4096000, rabin::rabinMaskT1);
    // Cutting at the maximum alone would give about 7 extents for 24 MiB, so more than 40 shows
    // that the content decides the cuts.
    ASSERT_GT(want.size(), 40u);
    for (const Feed& f : feeds) {
      SCOPED_TRACE(::testing::Message() << f.name << " from " << from);
      ExtentCollection exts = FeedAll(s, from, f.nextSize, f.handOverEvery);
      EXPECT_EQ(CheckExtents(s, exts, from), want);
    }
  }
}

TEST_F(FingerprinterTest, DataWithoutMarkersIsCutAtTheMaximum) {
  PagedStream s(*fs_.pages.pagePool, rt::WithoutMarkers(rt::RandomBytes(5 * kMiB, 13)));
  ExtentCollection exts = FeedAll(s, 0, [] { return size_t{4096}; });
  // 5 MiB is 5242880 bytes: one full chunk of 4096000 and a tail of 1146880.
  ASSERT_EQ(exts.size(), 2u);
  // One entry per 4096-byte piece fed: 1000 * 4096 = 4096000.
  EXPECT_EQ(exts[0]->dataList.size(), 1000u);
  EXPECT_EQ(exts[0]->ChunkSize, 4096000);
  EXPECT_EQ(exts[0]->MediaSize, 4096000 + 128);
  EXPECT_EQ(exts[1]->Offset, 4096000u);
  CheckExtents(s, exts, 0);
}

TEST_F(FingerprinterTest, HandOvers) {
  PagedStream s(*fs_.pages.pagePool, rt::WithoutMarkers(rt::RandomBytes(5 * kMiB, 14)));
  auto fp = New();
  // The piece must end within its page, since ReadToFp refuses a range that crosses the page's
  // end.
  auto piece = [&](size_t pos, size_t n) { ASSERT_FALSE(ReadToFp(*s.pages()[pos / kBasePage], *fp, pos % kBasePage, n)); };

  // The first hand-over gives a list, even an empty one; the next none.
  auto first = fp->GetCompletedExtents();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(first->capacity(), 2685u);  // 134217728 / 50000, rounded up
  EXPECT_FALSE(fp->GetCompletedExtents().has_value());

  // 999 data pages leave the chunk in progress; the 1000th ends it.
  for (size_t pos = 0; pos < 999 * 4096; pos += 4096) piece(pos, 4096);
  // 999 * 4096 = 4091904, still 4096 bytes short of the maximum.
  EXPECT_FALSE(fp->GetCompletedExtents().has_value());
  piece(999 * 4096, 4096);
  auto done = fp->GetCompletedExtents();
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ((*done)[0]->dataList.size(), 1000u);
  EXPECT_EQ(fp->CurrentExtent->Offset, 4096000u);

  // Closing out: a 10-byte extent in progress is completed whatever its size;
  // then there is nothing left to complete.
  piece(4096000, 10);
  auto closed = fp->GetIncrementalExtentList();
  ASSERT_TRUE(closed.has_value());
  ASSERT_EQ(closed->size(), 1u);
  EXPECT_EQ((*closed)[0]->ChunkSize, 10);
  EXPECT_EQ((*closed)[0]->MediaSize, 138);
  EXPECT_EQ((*closed)[0]->Offset, 4096000u);
  EXPECT_FALSE(fp->GetIncrementalExtentList().has_value());
  AwaitHashes(*done);
  AwaitHashes(*closed);
  // Joined, the lists run without a gap from 0 to 4096010.
  ExtentCollection both{(*done)[0], (*closed)[0]};
  CheckExtents(s, both, 0);

  // A new fingerprinter's close-out with nothing fed gives its empty list.
  auto fresh = New()->GetIncrementalExtentList();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->empty());
}

TEST_F(FingerprinterTest, ARangeOutsideThePageIsRefused) {
  PagedStream s(*fs_.pages.pagePool, rt::RandomBytes(kMiB, 15));
  auto fp = New();
  // In turn: one byte past the end, a negative offset, one byte too long, a negative length.
  for (auto [off, len] : {std::pair<int64_t, int64_t>{kBasePage - 10, 11}, {-1, 5}, {0, kBasePage + 1}, {5, -1}}) {
    EXPECT_TRUE(ReadToFp(*s.pages()[0], *fp, off, len)) << off << " " << len;
  }
  EXPECT_EQ(fp->TotalBytes, 0u);
  EXPECT_FALSE(ReadToFp(*s.pages()[0], *fp, 0, kBasePage));
  EXPECT_EQ(fp->TotalBytes, static_cast<uint64_t>(kBasePage));
  AwaitHashes(*fp->GetIncrementalExtentList());
}

TEST_F(FingerprinterTest, TierFollowsTheOptionAsItIsNow) {
  // Tiers outside 1 to 3 act as the nearest one: -1 and 0 as 1, 7 as 3. The maximum stays the
  // same.
  for (auto [tier, min] : {std::pair{-1, 50000}, {0, 50000}, {1, 50000}, {2, 250000}, {3, 750000}, {7, 750000}}) {
    fs_.Options->OptMinDedupTier = tier;
    auto fp = New();
    EXPECT_EQ(fp->minChunkSize, min) << tier;
    EXPECT_EQ(fp->maxChunkSize, 4096000) << tier;
    EXPECT_EQ(fp->BytesLeftInExtent, 4096000) << tier;
  }
}

TEST(ExtentOrders, SizeAndOffset) {
  ExtentCollection c;
  // Size order and offset order differ for these values, so a mixed-up comparator shows.
  for (auto [size, off] : {std::pair{50002, 5u}, {4096000, 9u}, {70000, 1u}}) {
    c.push_back(std::make_shared<Extent>());
    c.back()->ChunkSize = size;
    c.back()->Offset = off;
  }
  auto sizes = [&] {
    std::vector<int> v;
    for (const auto& e : c) v.push_back(e->ChunkSize);
    return v;
  };
  // Sorting through reverse iterators with the ascending comparator puts the largest first.
  std::sort(c.rbegin(), c.rend(), ExtentCollectionLess{});
  EXPECT_EQ(sizes(), (std::vector<int>{4096000, 70000, 50002}));
  // By offset: 1, 5, 9.
  std::sort(c.begin(), c.end(), ObjectExtentSorter{});
  EXPECT_EQ(sizes(), (std::vector<int>{70000, 50002, 4096000}));
  std::sort(c.begin(), c.end(), ExtentCollectionLess{});
  EXPECT_EQ(sizes(), (std::vector<int>{50002, 70000, 4096000}));
}

}  // namespace
}  // namespace jorv::mountagent::jorv
