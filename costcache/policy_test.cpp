// The frequency sketch, the doorkeeper, the resident table, the access
// buffer and the expiry index, each on its own.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "costcache/expiry_internal.h"
#include "costcache/policy_internal.h"
#include "costcache/ring_internal.h"
#include "costcache/sketch_internal.h"

namespace jorv::costcache::internal {
namespace {

using namespace std::chrono_literals;

TEST(Bloom, SizeAndPositionsPerKey) {
  struct Case {
    double entries;
    uint64_t bits;
  } cases[] = {
      {1, 512},           {53, 512},           {54, 1024},
      {100000, 1u << 20}, {10000000, 1u << 27}, {43690660, 1u << 29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    Bloom b(c.entries, 0.01);
    EXPECT_EQ(b.SizeBits(), c.bits);
    EXPECT_EQ(b.SizeBytes(), c.bits / 8);
    EXPECT_EQ(b.setLocs(), 7u);
  }
  // With rate >= 1 the numbers are bits and positions.
  EXPECT_EQ(Bloom(3000, 3).SizeBits(), 4096u);
  EXPECT_EQ(Bloom(3000, 3).setLocs(), 3u);
}

TEST(Bloom, PositionsAreTopBitsPlusMultiplesOfLowBits) {
  // 512 bits: hi = h >> 55, lo = h & 511; positions 3, 8, 13, ..., 33.
  Bloom b(1, 0.01);
  uint64_t h = (uint64_t{3} << 55) | 5;
  EXPECT_TRUE(b.AddIfNotHas(h));
  EXPECT_FALSE(b.AddIfNotHas(h));
  const uint8_t want[] = {0x08, 0x21, 0x84, 0x10, 0x02};
  const uint8_t* d = b.bitset().data();
  for (uint64_t i = 0; i < b.SizeBytes(); ++i) EXPECT_EQ(d[i], i < 5 ? want[i] : 0) << "byte " << i;
  EXPECT_TRUE(b.Has(h));
  EXPECT_FALSE(b.Has(h + 1));
  b.Clear();
  EXPECT_FALSE(b.Has(h));
}

TEST(CmSketch, SizeIsFourRowsOfHalfBytesPerCounter) {
  struct Case {
    int64_t counters;
    uint64_t bytes;
  } cases[] = {{1, 4}, {2, 4}, {3, 8}, {100000, 256 << 10}, {10000000, 32 << 20}, {43690660, 128 << 20}};
  for (const Case& c : cases) EXPECT_EQ(cmSketch(c.counters).SizeBytes(), c.bytes) << c.counters;
}

// With the seeds at 0 key p uses counter p in every row: the low nibble of
// byte p / 2 for even p, the high nibble for odd p.
TEST(CmSketch, PackedCountersSaturateAndHalve) {
  struct Case {
    int incrEven, incrOdd;  // increments of keys 4 and 5
    uint8_t byte, afterReset;
  } cases[] = {
      {1, 0, 0x01, 0x00}, {0, 3, 0x30, 0x10}, {2, 3, 0x32, 0x11},
      {20, 0, 0x0f, 0x07}, {0, 20, 0xf0, 0x70}, {15, 16, 0xff, 0x77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.incrEven << "/" << c.incrOdd);
    cmSketch s(64);
    s.seed = {0, 0, 0, 0};
    for (int i = 0; i < c.incrEven; ++i) s.Increment(4);
    for (int i = 0; i < c.incrOdd; ++i) s.Increment(5);
    for (int r = 0; r < cmDepth; ++r) EXPECT_EQ(s.row(r).data()[2], c.byte) << "row " << r;
    EXPECT_EQ(s.Estimate(4), std::min(c.incrEven, 15));
    EXPECT_EQ(s.Estimate(5), std::min(c.incrOdd, 15));
    s.Reset();
    for (int r = 0; r < cmDepth; ++r) EXPECT_EQ(s.row(r).data()[2], c.afterReset) << "row " << r;
    s.Clear();
    EXPECT_EQ(s.Estimate(5), 0);
  }
}

TEST(TinyLFU, FirstAccessMarksTheDoorkeeperAndNumCountersAccessesAge) {
  tinyLFU t(64);
  EXPECT_EQ(t.Estimate(1), 0);
  t.Increment(1);
  EXPECT_EQ(t.Estimate(1), 1);  // doorkeeper only
  EXPECT_EQ(t.freq().Estimate(1), 0);
  for (int i = 1; i < 10; ++i) t.Increment(1);
  EXPECT_EQ(t.Estimate(1), 10);
  for (int i = 0; i < 53; ++i) t.Increment(2);  // 63 accesses so far
  EXPECT_EQ(t.freq().Estimate(2), 15);
  EXPECT_EQ(t.Estimate(2), 16);
  t.Increment(2);  // the 64th: doorkeeper emptied, counters halved
  EXPECT_FALSE(t.door().Has(1));
  EXPECT_FALSE(t.door().Has(2));
  EXPECT_EQ(t.Estimate(1), 4);  // 9 -> 4
  EXPECT_EQ(t.Estimate(2), 7);  // 15 -> 7
}

TEST(SampledLFU, DeletionKeepsTheTableConsistent) {
  Metrics m(true);
  sampledLFU s(1000, &m);
  for (uint64_t k = 0; k < 10; ++k) s.add(k, int64_t(k) + 1);
  for (uint64_t k : {0, 9, 4, 4, 42}) s.del(k);
  int64_t used = 0;
  for (uint64_t k = 0; k < 10; ++k) {
    bool gone = k == 0 || k == 9 || k == 4;
    EXPECT_EQ(s.cost(k), gone ? -1 : int64_t(k) + 1) << k;
    if (!gone) used += int64_t(k) + 1;
  }
  EXPECT_EQ(s.used(), used);
  EXPECT_EQ(m.KeysEvicted(), 3u);
  EXPECT_EQ(m.CostEvicted(), 1u + 10 + 5);
  EXPECT_TRUE(s.updateIfHas(3, 40));
  EXPECT_FALSE(s.updateIfHas(4, 40));
  EXPECT_EQ(s.used(), used - 4 + 40);
  EXPECT_EQ(s.roomLeft(100), 1000 - (used - 4 + 40 + 100));
}

TEST(SampledLFU, SampleTakesAtMostFiveAndEveryResidentOnce) {
  Metrics m(false);
  sampledLFU s(1000, &m);
  std::vector<policyPair> sample;
  s.fillSample(sample);
  EXPECT_TRUE(sample.empty());
  for (uint64_t k = 0; k < 3; ++k) s.add(k, 1);
  s.fillSample(sample);
  ASSERT_EQ(sample.size(), 3u);  // the table is exhausted first
  s.fillSample(sample);
  EXPECT_EQ(sample.size(), 5u);  // a second pass repeats residents
  for (uint64_t k = 3; k < 100; ++k) s.add(k, 1);
  std::vector<policyPair> big;
  s.fillSample(big);
  EXPECT_EQ(big.size(), 5u);
}

class recordingConsumer : public ringConsumer {
 public:
  bool Push(std::vector<uint64_t> keys) override {
    std::lock_guard<std::mutex> g(mu);
    batches.push_back(std::move(keys));
    return take;
  }
  std::mutex mu;
  std::vector<std::vector<uint64_t>> batches;
  bool take = true;
};

TEST(RingBuffer, FullStripesGoToTheConsumerAndRefusedOnesAreLost) {
  recordingConsumer c;
  ringBuffer rb(&c, 3);
  for (uint64_t k = 1; k <= 7; ++k) rb.Push(k);
  EXPECT_EQ(c.batches, (std::vector<std::vector<uint64_t>>{{1, 2, 3}, {4, 5, 6}}));
  c.take = false;
  rb.Push(8);
  rb.Push(9);  // 7, 8, 9 refused
  c.take = true;
  for (uint64_t k = 10; k <= 12; ++k) rb.Push(k);
  ASSERT_EQ(c.batches.size(), 4u);
  EXPECT_EQ(c.batches[3], (std::vector<uint64_t>{10, 11, 12}));
}

// A bucket is taken once it has ended, also when the ticks that should have
// taken it were missed.
TEST(ExpirationMap, MissedTicksDoNotStrandBuckets) {
  // A bucket boundary: Unix seconds divisible by 5.
  TimePoint t0{std::chrono::seconds(1700000000)};
  expirationMap em;
  em.add(1, 11, t0 + 1s);
  em.add(2, 12, t0 + 6s);
  em.add(3, 13, t0 + 11s);
  em.add(4, 14, t0 + 30s);
  em.add(5, 15, TimePoint{});  // no expiry: never listed
  em.add(6, 16, t0 + 2s);
  em.del(6, t0 + 2s);
  em.add(7, 17, t0 + 3s);
  em.update(7, 17, t0 + 3s, t0 + 31s);

  using Keys = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Step {
    std::chrono::seconds at;
    Keys want;
  } steps[] = {
      {4s, {}},                            // the first bucket has not ended
      {5s, {{1, 11}}},                     // it ended at t0 + 5 s
      {20s, {{2, 12}, {3, 13}}},           // ticks at 10 s and 15 s were missed
      {20s, {}},                           // taken once only
      {40s, {{4, 14}, {7, 17}}},
      {1000s, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    Keys got = em.takeEnded(t0 + s.at);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, s.want);
  }
}

TEST(ExpirationMap, BucketIsFiveSecondsWideAndNumberedFromOne) {
  struct Case {
    int64_t unixSeconds, bucket;
  } cases[] = {{0, 1}, {4, 1}, {5, 2}, {1700000004, 340000001}, {-1, 0}, {-5, 0}, {-6, -1}};
  for (const Case& c : cases)
    EXPECT_EQ(storageBucket(TimePoint{std::chrono::seconds(c.unixSeconds)}), c.bucket) << c.unixSeconds;
}

}  // namespace
}  // namespace jorv::costcache::internal
