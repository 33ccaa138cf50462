// The file system's background services against the test MariaDB and an
// in-process stand-in; the cache statistics as the instrumentation writes
// them.
#include "mount-agent/jorv/fs_services.h"

#include <gtest/gtest.h>

#include <set>

#include "common/logs/logtest.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/ns_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
using testing::NamespaceTest;

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class FsServicesTest : public NamespaceTest {};

// Takes every ready record, notes its transaction number, and puts it back.
std::set<int64_t> readyTxnIds(FsServices& s) {
  std::vector<ChunkCacheInsertTxnPtr> taken;
  std::set<int64_t> ids;
  for (size_t i = 0; i < kChunkCacheInsertTxnChanCap; ++i) {
    auto rec = s.ChunkCacheInsertTxnChan.PopFor(30s);
    if (!rec) break;
    EXPECT_TRUE(*rec && (*rec)->dbChunkCacheTxnToken);
    if (*rec && (*rec)->dbChunkCacheTxnToken) ids.insert((*rec)->dbChunkCacheTxnToken->txnId);
    taken.push_back(std::move(*rec));
  }
  for (auto& r : taken) s.ChunkCacheInsertTxnChan.TryPush(std::move(r));
  return ids;
}

TEST_F(FsServicesTest, GeneratorsKeepFiveTransactionsReadyAndTheRefresherRenewsThem) {
  fs_->Options->ChunkTxnRefreshDelay = 1;
  StartFsServices(*fs_, 0s);
  StartFsServices(*fs_, 0s);  // a second start changes nothing
  FsServices& s = *fs_->services;
  EXPECT_TRUE(s.gcchan.closed()) << "no helper without an interval";
  ASSERT_TRUE(eventually([&] { return s.ChunkCacheInsertTxnChan.size() == kChunkCacheInsertTxnChanCap; }));

  // A used record goes back aborted and a new one takes its place.
  auto used = s.ChunkCacheInsertTxnChan.PopFor(30s);
  ASSERT_TRUE(used && *used);
  ASSERT_TRUE((*used)->dbChunkCacheTxnToken);
  EXPECT_FALSE((*used)->dbChunkCacheTxnToken->dbTxnToken.empty());
  EXPECT_FALSE((*used)->ccInsertBatchStmt.empty());
  EXPECT_FALSE((*used)->ccInsertFlushStmt.empty());
  s.ReturnChunkCacheInsertTxn(std::move(*used));
  EXPECT_TRUE(eventually([&] { return s.ChunkCacheInsertTxnChan.size() == kChunkCacheInsertTxnChanCap; }));

  // With a refresh delay of 1 s, every ready transaction is renewed.
  std::set<int64_t> first = readyTxnIds(s);
  ASSERT_EQ(first.size(), kChunkCacheInsertTxnChanCap);
  EXPECT_TRUE(eventually([&] {
    std::set<int64_t> now = readyTxnIds(s);
    return now.size() == kChunkCacheInsertTxnChanCap && *now.begin() > *first.rbegin();
  }));

  StopFsServices(*fs_);
  EXPECT_TRUE(s.ChunkCacheInsertTxnChan.closed());
  EXPECT_EQ(s.ChunkCacheInsertTxnChan.size(), 0u) << "stop aborts the ready transactions";
  StopFsServices(*fs_);
}

TEST_F(FsServicesTest, HeartbeatPutsTheAgentIntoRecoveryWhenTheServerIsGoneForGood) {
  EXPECT_EQ(fs_->HBStatusGet(), HBStatusOK);
  EXPECT_FALSE(fs_->IsHBStatusRecoveryPending());
  // The pooled session goes first: the beat must open a new one.
  pool_->RecycleWithErr(bg_, s_, errors::New("dropped by the test"));
  s_.reset();
  server_->Stop();
  StartFsServices(*fs_, 1s);
  EXPECT_TRUE(eventually([&] { return fs_->HBStatusGet() == HBStatusRecoveryRequired; }, 120s));
  EXPECT_TRUE(fs_->IsHBStatusRecoveryPending());
  StopFsServices(*fs_);
  EXPECT_EQ(fs_->HBStatusGet(), HBStatusRecoveryRequired) << "nothing sets it back";
}

TEST(CacheStats, TextOfACacheWithAndWithoutMetrics) {
  CacheWrapper none{nullptr, nullptr, "InodeCache"};
  std::ostringstream a;
  EmitCacheStats(none, a);
  EXPECT_EQ(a.str(),
            "\nMetrics for cache InodeCache\nCost Added:\t0\nCost Evicted:\t0\nGets Dropped:\t0\nGets Kept:\t0\n"
            "Hits:\t0\nKeys Added:\t0\nKeys Evicted:\t0\nKeys Updated:\t0\nMisses:\t0\nRatio:\t0\n"
            "Sets Dropped:\t0\nSets Rejected:\t0\n");

  costcache::Metrics m(true);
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
  ASSERT_FALSE(cacheCallback(c, path));
  ASSERT_FALSE(cacheCallback(c, path));
  const std::string text = logs::testing::ReadFile(path);
  EXPECT_NE(text.find("\nMetrics for cache InodeCache\n"), std::string::npos);
  EXPECT_NE(text.find("  Cost Added: 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Sets Rejected: 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\t'), std::string::npos);
  size_t count = 0;
  for (size_t p = 0; (p = text.find("Metrics for cache", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 2u) << "the file is appended to";

  EXPECT_TRUE(cacheCallback(c, dir.path() + "/missing/instr.txt"));
}

}  // namespace
}  // namespace jorv::mountagent::jorv
