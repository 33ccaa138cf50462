// The refresh of recon-order chunks against kuvo-standin over TLS and the
// test MariaDB: batches of 500, the recon lock tried, last-refresh times.
#include <future>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "api/verbs.h"
#include "mount-agent/jorv/base/consts.h"
#include "mount-agent/jorv/namespace/lock_mgr.h"
#include "mount-agent/jorv/ns_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;
namespace ss = testing::ss;

class RefreshTest : public NamespaceTest {
 protected:
  // n recon-order rows of distinct chunks the server holds, last refreshed
  // an hour ago; every second one also in the chunk cache when cachedToo.
  void Rows(int n, int from = 0, bool cachedToo = false) {
    std::string values, cache;
    for (int i = from; i < from + n; ++i) {
      const std::string data = "chunk-" + std::to_string(i);
      unsigned char d[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
      const std::string sha(reinterpret_cast<char*>(d), sizeof d);
      server_->state().Write([&](ss::State& s) { s.chunks.Put(sha, data, 0); });
      std::string hex;
      for (unsigned char c : sha) hex += fmt::format("{:02x}", c);
      values += fmt::format("{}(3, 40, 0, 0, {}, {}, 0, UNHEX('{}'), 0, UTC_TIMESTAMP() - INTERVAL 1 HOUR, NULL)",
                            values.empty() ? "" : ",", i * 100, data.size(), hex);
      if (cachedToo && i % 2)
        cache += fmt::format("{}({}, 0, 7, UNHEX('{}'), 4, {}, 1, 4096, {}, 0, UTC_TIMESTAMP())",
                             cache.empty() ? "" : ",", 10000 + i, hex, data.size(), data.size());
    }
    Sql("INSERT INTO reconorder VALUES " + values);
    if (!cache.empty()) Sql("INSERT INTO chunkcache VALUES " + cache);
  }
  std::vector<int> Refreshes() {
    std::vector<int> out;
    for (const auto& v : server_->verbLog().Since(0))
      if (v.verb == api::VB_PaChunkRefresh) out.push_back(nlohmann::json::parse(v.fieldsJson)["ChunkCount"]);
    return out;
  }
  int64_t Stale() { return Count("reconorder", "lastrefresh < UTC_TIMESTAMP() - INTERVAL 30 MINUTE"); }
};

TEST_F(RefreshTest, TwelveHundredChunksInBatchesOfFiveHundred) {
  fs_->Options->ChunkRefreshDelay = 600;
  Rows(1200);
  ASSERT_FALSE(fs_->Journal->RefreshReconChunks());
  EXPECT_EQ(Refreshes(), (std::vector<int>{500, 500, 200}));
  EXPECT_EQ(Stale(), 0);
  server_->state().Read([&](const ss::State& s) {
    const std::string data = "chunk-1199";
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    const auto* c = s.chunks.Find(std::string(reinterpret_cast<char*>(d), sizeof d), data.size());
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->refreshed, 0) << "the last chunk reached the server";
  });
  // Refreshed within the delay: nothing to send.
  ASSERT_FALSE(fs_->Journal->RefreshReconChunks());
  EXPECT_EQ(Refreshes().size(), 3u);
}

TEST_F(RefreshTest, ChunksHeldLocallyAreNotSent) {
  fs_->Options->ChunkRefreshDelay = 600;
  Rows(10, 0, true);
  ASSERT_FALSE(fs_->Journal->RefreshReconChunks());
  EXPECT_EQ(Refreshes(), (std::vector<int>{5}));
  EXPECT_EQ(Stale(), 5) << "the rows of chunks in the chunk cache keep their time";
}

TEST_F(RefreshTest, NothingWhileAQueueingHoldsTheReconLock) {
  fs_->Options->ChunkRefreshDelay = 600;
  Rows(20);
  // The lock is held shared on a thread of its own, as a queueing holds it.
  std::promise<void> locked, release;
  std::thread holder([&] {
    LockRequest r(*fs_->LockMgr, LockCategoryRecon, kReconLockKey, "queueing");
    const bool got = r.RLock();
    EXPECT_TRUE(got);
    locked.set_value();
    release.get_future().wait();
    if (got) r.Unlock();
  });
  locked.get_future().wait();
  EXPECT_FALSE(fs_->Journal->RefreshReconChunks());
  EXPECT_TRUE(Refreshes().empty());
  EXPECT_EQ(Stale(), 20);
  release.set_value();
  holder.join();
  ASSERT_FALSE(fs_->Journal->RefreshReconChunks());
  EXPECT_EQ(Refreshes(), (std::vector<int>{20}));
}

TEST_F(RefreshTest, AServerRefusalRollsTheBatchBack) {
  fs_->Options->ChunkRefreshDelay = 600;
  Rows(3);
  Sql("UPDATE reconorder SET size = size + 1000 WHERE `offset` = 100");  // not a chunk of the server
  EXPECT_TRUE(fs_->Journal->RefreshReconChunks());
  EXPECT_EQ(Stale(), 3) << "nothing of the failed batch is kept";
  // The lock is free again: a later run gets as far as the server again.
  EXPECT_TRUE(fs_->Journal->RefreshReconChunks());
  EXPECT_EQ(Refreshes().size(), 2u);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
