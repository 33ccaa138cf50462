// The whole file system built by NewJorvFS over a kuvo-standin process
// (TLS), the test MariaDB and a container directory; its tasks counted in
// /proc/self/task after failed constructions and after Destroy.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/session_pool.h"
#include "api/testing_pool.h"
#include "api/testing_tls.h"
#include "common/logs/logtest.h"
#include "mount-agent/db/testdb.h"
#include "mount-agent/jorv/newfs.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/standin_process.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace ss = ::jorv::platform::storageserver;
using json = nlohmann::json;

constexpr int32_t kPoolID = 7;

int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Session pools open and close sessions on passing threads of their own:
// a count is compared once those have ended.
bool ThreadsSettleAt(int want) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (Threads() > want) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class NewJorvFSTest : public db::testing::StoreTest {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    log_ = logs::testing::SetupFileLogger(tmp_.path());
    const char* bin = std::getenv("KUVO_STANDIN");
    ASSERT_NE(bin, nullptr) << "KUVO_STANDIN is not set (the test is run by ctest)";
    const std::string trust = tmp_.path() + "/trust.pem";
    standin_ = std::make_unique<ss::StandinProcess>(bin, std::vector<std::string>{"--trust-out", trust});
    ASSERT_TRUE(standin_->ok()) << standin_->error().Message();
    ASSERT_EQ(Control(http::verb::put, "/accounts/node/NODE1", {{"password", "node-pw-1"}}).status, 201u);
    auto tls = api::testing::TrustingTLS(logs::testing::ReadFile(trust));
    ASSERT_TRUE(tls.ok()) << tls.error().Message();
    tls_ = *tls;
    pool_ = Pool("node-pw-1");
    cntrDir_ = tmp_.path() + "/cntrpool";
    ASSERT_EQ(::mkdir(cntrDir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    if (pool_) pool_->Shutdown();
    pool_.reset();
    if (standin_) standin_->Stop();
    StoreTest::TearDown();
  }

  std::unique_ptr<api::SessionPool> Pool(const std::string& password) {
    api::PoolConfiguration c = api::testing::AgentPoolConfiguration(tls_, kPoolID, 8);
    c.MaxRequests = 1000;
    c.MaxWait = 5s;  // a refused sign-on is reported within it
    const std::string node = "127.0.0.1:" + std::to_string(standin_->nodePort());
    const std::string admin = "127.0.0.1:" + std::to_string(standin_->adminPort());
    return std::make_unique<api::SessionPool>(
        api::NewStrivelClient("NODE1", "PARTNER", password, node, false, admin), c);
  }
  ss::testing::ControlReply Control(http::verb m, const std::string& target, const json& body = nullptr) {
    return ss::testing::ControlRequest(standin_->controlPort(), m, target, body);
  }

  // Small pools and caches; the rest as the agent has them.
  JorvFSConfig Config(api::SessionPool* pool) {
    JorvFSConfig cfg;
    cfg.SessPool = pool;
    auto h = Reopen(false);
    EXPECT_TRUE(h.ok()) << h.error().Message();
    if (h.ok()) cfg.dbHandle = std::move(*h);
    cfg.cacheSize = 64 << 20;
    cfg.readAheadCacheSize = 8 << 20;
    cfg.poolID = kPoolID;
    cfg.cntrPoolPath = cntrDir_;
    cfg.mountDir = tmp_.path() + "/mnt";
    cfg.settings.InodeCacheNumCounters = 10000;
    cfg.settings.InodeCacheMaxCost = 504 * 5000;
    cfg.settings.InodeMapCacheNumCounters = 10000;
    cfg.settings.InodeMapCacheMaxCost = 80 * 100000;
    cfg.settings.JournalInodeCacheNumCounters = 10000;
    cfg.settings.JournalInodeCacheMaxCost = 8 * 100000;
    return cfg;
  }

  logs::testing::TempDir tmp_;
  std::string log_;
  std::string cntrDir_;
  std::unique_ptr<ss::StandinProcess> standin_;
  sec::SSLCtxPtr tls_;
  std::unique_ptr<api::SessionPool> pool_;
  std::unique_ptr<api::SessionPool> refused_;  // a pool whose sign-on fails
};

TEST_F(NewJorvFSTest, BuildsTheWholeFileSystem) {
  ASSERT_EQ(Control(http::verb::put, "/stgpools/" + std::to_string(kPoolID),
                    {{"capacity", 1000}, {"occupancy", 100}, {"free", 900}, {"access", 0}, {"compress", 1}})
                .status,
            200u);
  // readAheadBytes against a read-ahead cache of 8 MiB of 4096-byte pages.
  struct Case {
    uint64_t asked, kept;
  } cases[] = {{4194304, 4194304}, {5000, 4096}, {20 << 20, 8 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    JorvFSConfig cfg = Config(pool_.get());
    cfg.readAheadBytes = c.asked;
    Result<JorvFS> r = NewJorvFS(std::move(cfg));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    Filesystem& f = *r->fs;
    ASSERT_TRUE(r->server);
    EXPECT_EQ(f.readAheadBytes, c.kept);
    if (&c != &cases[0]) continue;

    EXPECT_EQ(f.pagesPerMegablock, 32768);
    EXPECT_EQ(f.mbSize, 134217728u);
    EXPECT_EQ(f.maxReadAheadPages, 2048u);
    EXPECT_EQ(f.pagePool->poolSize, (64 << 20) / 4096 + 1);
    EXPECT_EQ(f.readAheadPagePool->poolSize, 2048 + 1);
    ASSERT_TRUE(f.raCache && f.pagesRespPool && f.CntrPool && f.Downloads && f.Journal && f.LockMgr);
    EXPECT_EQ(f.getNewInodeID(), InitialInodeIDHWM);
    EXPECT_EQ(f.fakeInodeRangeLWM, InodeIDMax) << "no mark stored";
    EXPECT_FALSE(f.enableXattr);
    EXPECT_EQ(f.CacheWrappers.size(), 2u);
    // The policy, limit, target pool and its figures, all from the server.
    ASSERT_TRUE(f.mgmtClass);
    EXPECT_EQ(f.mgmtClass->Name, "STANDARD");
    EXPECT_EQ(f.targetPoolName, "DEDUPPOOL");
    EXPECT_NE(f.txnGroupLimit, 0);
    EXPECT_EQ(f.Journal->batchGroupLimit, std::min<int64_t>(f.txnGroupLimit, 1024));
    EXPECT_EQ(f.targetPoolCapacity, 1000u);
    EXPECT_EQ(f.targetPoolCompression, 1);
    // Services with their sizes.
    const int64_t ncpu = std::max<int64_t>(1, std::thread::hardware_concurrency());
    EXPECT_EQ(f.AsyncChunkHasherStats.size(), 50u);
    EXPECT_EQ(f.compressors->size(), static_cast<size_t>(ncpu));
    EXPECT_EQ(f.snapPageWriters.Running(), 30);
    EXPECT_EQ(f.snapPageWriteCh->capacity(), static_cast<size_t>(((64 << 20) / 4096 + 1) * 4096 / 4096 + 1));
    for (auto [pool, n] : {std::pair{f.inodeWorkerPool.get(), int64_t{20}}, std::pair{f.pagesWorkerPool.get(), int64_t{20}},
                           std::pair{f.fpWorkerPool.get(), int64_t{20}}, std::pair{f.mbFlushWorkerPool.get(), int64_t{40}},
                           std::pair{f.chunkWriteWorkerPool.get(), ncpu},
                           std::pair{f.chunkCompressWaitPool.get(), std::max<int64_t>(1, ncpu / 4)}}) {
      ASSERT_TRUE(pool);
      EXPECT_EQ(pool->NumRoutines(), n);
    }
    EXPECT_TRUE(f.clonePages.dockedPage && f.clonePages.storedPage && f.readAheadMaxAmount);
    EXPECT_NE(logs::testing::ReadFile(log_).find("extended attributes support is disabled"), std::string::npos);
  }
}

TEST_F(NewJorvFSTest, AFailedStepLeavesNoThreadBehind) {
  struct Case {
    const char* name;
    std::function<void(JorvFSConfig&)> arrange;
    const char* error;
  } cases[] = {
      {"no query session",
       [&](JorvFSConfig& cfg) {
         refused_ = Pool("wrong-password");
         cfg.SessPool = refused_.get();
       },
       "Error getting a query session"},
      {"no container directory", [&](JorvFSConfig& cfg) { cfg.cntrPoolPath = cntrDir_ + "/missing"; }, "missing"},
      {"target pool figures refused",
       [&](JorvFSConfig&) {
         ASSERT_EQ(Control(http::verb::post, "/faults", {{"verb", "VB_PaQryStgpoolStats"}, {"drop", true}, {"count", 1}})
                       .status,
                   201u);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JorvFSConfig cfg = Config(pool_.get());
    c.arrange(cfg);
    const int before = Threads();
    Result<JorvFS> r = NewJorvFS(std::move(cfg));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    EXPECT_TRUE(ThreadsSettleAt(before)) << Threads() << " threads, " << before << " before";
    if (refused_) {
      refused_->Shutdown();
      refused_.reset();
    }
  }
}

TEST_F(NewJorvFSTest, DestroyJoinsEveryTask) {
  // What outlives Destroy: the caches' and the lock manager's own threads,
  // the same for the namespace part alone.
  const int before = Threads();
  int kept = 0;
  {
    JorvFSConfig cfg = Config(pool_.get());
    Result<JorvFS> ns = NewNamespaceFS(std::move(cfg));
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns->fs->Destroy();
    kept = Threads() - before;
  }
  ASSERT_TRUE(ThreadsSettleAt(before));

  bool shutDown = false;
  JorvFSConfig cfg = Config(pool_.get());
  cfg.apiShutdownFunc = [&] { shutDown = true; };
  Result<JorvFS> r = NewJorvFS(std::move(cfg));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_GT(Threads(), before + kept + 200) << "hashers, writers, pools and monitors run";
  r->fs->Destroy();
  EXPECT_TRUE(shutDown);
  EXPECT_EQ(r->fs->snapPageWriters.Running(), 0);
  EXPECT_TRUE(ThreadsSettleAt(before + kept)) << Threads() << " threads, " << before + kept << " expected";
  r->fs->Destroy();  // a second call finds nothing to stop
  *r = {};
  EXPECT_TRUE(ThreadsSettleAt(before));
}

}  // namespace
}  // namespace jorv::mountagent::jorv
