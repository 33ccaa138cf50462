#include "common/sync/atomic_bounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace jorv::sync {
namespace {

// Threads racing on one bound, each with values of its own: the bound ends
// at the extreme of them all and never moves back past a value once given.
TEST(AtomicBounds, RacingThreadsLeaveTheExtremeOfAllTheirValues) {
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::vector<uint64_t>> values(kThreads);
  uint64_t x = 0x9e3779b97f4a7c15ull, wantLow = UINT64_MAX, wantHigh = 0;
  for (std::vector<uint64_t>& vs : values)
    for (int i = 0; i < kEach; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      vs.push_back(x % 1000000 + 1);
      wantLow = std::min(wantLow, vs.back());
      wantHigh = std::max(wantHigh, vs.back());
    }
  std::atomic<uint64_t> low{UINT64_MAX}, high{0};
  std::atomic<bool> wentBack{false};
  std::vector<std::thread> ts;
  for (const std::vector<uint64_t>& vs : values)
    ts.emplace_back([&] {
      for (uint64_t v : vs) {
        LowerTo(low, v);
        RaiseTo(high, v);
        if (low.load() > v || high.load() < v) wentBack = true;
      }
    });
  for (std::thread& t : ts) t.join();
  EXPECT_EQ(low.load(), wantLow);
  EXPECT_EQ(high.load(), wantHigh);
  EXPECT_FALSE(wentBack.load());
}

TEST(AtomicBounds, AValueOnTheBoundsOwnSideLeavesItAsItIs) {
  std::atomic<int64_t> v{5};
  LowerTo<int64_t>(v, 9);
  EXPECT_EQ(v.load(), 5);
  RaiseTo<int64_t>(v, 2);
  EXPECT_EQ(v.load(), 5);
  LowerTo<int64_t>(v, -3);
  EXPECT_EQ(v.load(), -3);
  RaiseTo<int64_t>(v, 7);
  EXPECT_EQ(v.load(), 7);
}

}  // namespace
}  // namespace jorv::sync
