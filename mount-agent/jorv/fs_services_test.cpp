// The file system's background services against the test MariaDB and an
// in-process stand-in; the cache statistics as the instrumentation writes
// them.
#include <gtest/gtest.h>

#include "common/logs/logtest.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/fs_services.h"
#include "mount-agent/jorv/journal/cache_chunk_writes.h"
#include "mount-agent/jorv/ns_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
using testing::NamespaceTest;

// Polls every 20 ms and asks once more after the limit, so a condition that turns true during the
// last sleep still counts. cond is called many times and has to bear that.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class FsServicesTest : public NamespaceTest {};

TEST_F(FsServicesTest, StartsOnceAndTheChunkCacheTransactionsStayReady) {
  StartFsServices(*fs_, 0s);
  StartFsServices(*fs_, 0s);  // a second start changes nothing
  FsServices& s = *fs_->services;
  // The interval of 0 makes Start close the queue instead of starting the helper.
  EXPECT_TRUE(s.gcchan.closed()) << "no helper without an interval";

  // The chunk store's generators keep five prepared transactions ready; a
  // used record goes back aborted and a new one takes its place.
  auto txns = StartChunkCacheTxnService(fs_);
  ASSERT_TRUE(txns.ok()) << txns.error().Message();
  ChunkCacheTxnService& t = **txns;
  ASSERT_TRUE(eventually([&] { return t.ready() == kChunkCacheInsertTxnChanCap; }));
  std::unique_ptr<ChunkCacheInsertTxn> used = t.Take();
  ASSERT_TRUE(used);
  EXPECT_FALSE(used->dbChunkCacheTxnToken.empty());
  EXPECT_FALSE(used->ccInsertBatchStmt.empty());
  EXPECT_FALSE(used->ccInsertFlushStmt.empty());
  t.GiveBack(std::move(used));
  // The replacement is not ready the moment GiveBack returns, hence the polling.
  EXPECT_TRUE(eventually([&] { return t.ready() == kChunkCacheInsertTxnChanCap; }));
  txns->reset();

  StopFsServices(*fs_);
  // The second call checks that Stop may be repeated.
  StopFsServices(*fs_);
}

TEST_F(FsServicesTest, HeartbeatPutsTheAgentIntoRecoveryWhenTheServerIsGoneForGood) {
  EXPECT_EQ(fs_->HBStatusGet(), HBStatusOK);
  EXPECT_FALSE(fs_->IsHBStatusRecoveryPending());
  // The pooled session goes first: the beat must open a new one.
  pool_->RecycleWithErr(bg_, s_, errors::New("dropped by the test"));
  // With the session gone and the server stopped, no beat can succeed on a connection left from
  // the set-up.
  s_.reset();
  server_->Stop();
  StartFsServices(*fs_, 1s);
  // The first beat comes at once, but its attempt to reach the server may take long to fail, so
  // the limit is twice the usual.
  EXPECT_TRUE(eventually([&] { return fs_->HBStatusGet() == HBStatusRecoveryRequired; }, 120s));
  EXPECT_TRUE(fs_->IsHBStatusRecoveryPending());
  StopFsServices(*fs_);
  EXPECT_EQ(fs_->HBStatusGet(), HBStatusRecoveryRequired) << "nothing sets it back";
}

TEST(CacheStats, TextOfACacheWithAndWithoutMetrics) {
  // The null metrics pointer is the case of a cache without metrics: every line is still printed,
  // with 0.
  CacheWrapper none{nullptr, nullptr, "InodeCache"};
  std::ostringstream a;
  EmitCacheStats(none, a);
  EXPECT_EQ(a.str(),
            "\nMetrics for cache InodeCache\nCost Added:\t0\nCost Evicted:\t0\nGets Dropped:\t0\nGets Kept:\t0\n"
            "Hits:\t0\nKeys Added:\t0\nKeys Evicted:\t0\nKeys Updated:\t0\nMisses:\t0\nRatio:\t0\n"
            "Sets Dropped:\t0\nSets Rejected:\t0\n");

  costcache::Metrics m(true);
  // Adds 3 hits and 1 miss, so the ratio is 3 / (3 + 1) = 0.75.
  m.add(costcache::metricType::hit, 7, 3);
  m.add(costcache::metricType::miss, 9, 1);
  CacheWrapper some{&m, nullptr, "JournalInodeCache"};
  std::ostringstream b;
  EmitCacheStats(some, b);
  EXPECT_NE(b.str().find("Hits:\t3\n"), std::string::npos) << b.str();
  EXPECT_NE(b.str().find("Misses:\t1\n"), std::string::npos) << b.str();
  EXPECT_NE(b.str().find("Ratio:\t0.75\n"), std::string::npos) << b.str();
}

TEST(CacheStats, CallbackAppendsAlignedColumns) {
  logs::testing::TempDir dir;
  const std::string path = dir.path() + "/instr.txt";
  CacheWrapper c{nullptr, nullptr, "InodeCache"};
  // An Error that tests false means success; the second call is there to show that the first
  // report survives.
  ASSERT_FALSE(cacheCallback(c, path));
  ASSERT_FALSE(cacheCallback(c, path));
  const std::string text = logs::testing::ReadFile(path);
  EXPECT_NE(text.find("\nMetrics for cache InodeCache\n"), std::string::npos);
  // The label is padded on the left to the title's width, and the value column is one character
  // wide as all values are 0, hence a single blank before the 0.
  EXPECT_NE(text.find("  Cost Added: 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Sets Rejected: 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\t'), std::string::npos);
  size_t count = 0;
  // Stepping p by one past each match keeps find from returning the same one again.
  for (size_t p = 0; (p = text.find("Metrics for cache", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 2u) << "the file is appended to";

  // The directory does not exist and is not created, so the open fails and the error is returned.
  EXPECT_TRUE(cacheCallback(c, dir.path() + "/missing/instr.txt"));
}

}  // namespace
}  // namespace jorv::mountagent::jorv
