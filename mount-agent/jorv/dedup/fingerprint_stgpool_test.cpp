// The compression flag of completed extents follows the target pool's as
// kuvo-standin reports it over TLS.
#include <gtest/gtest.h>

#include "mount-agent/jorv/containers/stgpool_test_util.h"
#include "mount-agent/jorv/dedup/dedup_test_util.h"
#include "mount-agent/rabin/rabin_testing.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace testing;

class FingerprintStgpoolTest : public StandinPoolTest {
 protected:
  void SetUp() override {
    StandinPoolTest::SetUp();
    if (!HasFatalFailure()) StartDedup(fs_, 4);
  }
  // The flags of every extent made from 3 MiB of fresh data.
  void ExpectFlags(uint16_t want, uint64_t seed) {
    PagedStream s(*fs_.pages.pagePool, rabin::testing::RandomBytes(3 << 20, seed));
    auto fp = fs_.dedup.NewFingerprinter(kMbSize, nullptr, 0, 0, 0);
    s.Feed(*fp, 0, [] { return size_t{kBasePage}; });
    ExtentCollection exts = *fp->GetIncrementalExtentList();
    AwaitHashes(exts);
    ASSERT_GT(exts.size(), 3u);
    CheckExtents(s, exts, 0, want);
  }
};

TEST_F(FingerprintStgpoolTest, CompressionFlagFollowsTheTargetPool) {
  const json compressing = {{"capacity", 1000}, {"occupancy", 100}, {"free", 900}, {"access", 0}, {"compress", 1}};
  SetPool(compressing);
  ASSERT_FALSE(fs_.targetPool.refreshStgpoolStats(fs_.SessPool, ctx_));
  ExpectFlags(0x410, 41);

  // A faulted query keeps the figures: still compressing.
  SetPool({{"capacity", 1000}, {"occupancy", 100}, {"free", 900}, {"access", 0}, {"compress", 0}});
  ASSERT_EQ(Control(http::verb::post, "/faults", {{"verb", "VB_PaQryStgpoolStats"}, {"drop", true}, {"count", 1}})
                    .status / 100,
            2u);
  EXPECT_TRUE(fs_.targetPool.refreshStgpoolStats(fs_.SessPool, ctx_));
  ExpectFlags(0x410, 42);

  ASSERT_FALSE(fs_.targetPool.refreshStgpoolStats(fs_.SessPool, ctx_));
  ExpectFlags(0x400, 43);
  SetPool(compressing);
  ASSERT_FALSE(fs_.targetPool.refreshStgpoolStats(fs_.SessPool, ctx_));
  ExpectFlags(0x410, 44);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
