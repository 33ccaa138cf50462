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
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/session_pool.h"
#include "api/testing_pool.h"
#include "api/testing_tls.h"
#include "common/logs/logtest.h"
#include "mount-agent/db/testdb.h"
#include "mount-agent/jorv/containers/standin_node_test_util.h"
#include "mount-agent/jorv/newfs.h"
#include "mount-agent/jorv/ns_test_fixture.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/megablock_objects.h"
#include "platform/storage-server/standin_process.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace ss = ::jorv::platform::storageserver;
using json = nlohmann::json;

// The same number goes into the session pool's configuration, the file system's poolID and the
// control path /stgpools/7, so figures put there are the ones the file system reads back.
constexpr int32_t kPoolID = 7;

// The calling thread is counted too. The result is a snapshot, and 0 when the directory cannot be
// opened.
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
  // Fewer threads than wanted also counts as settled, because passing session threads may have
  // been part of the earlier count and have ended since.
  while (Threads() > want) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class NewJorvFSTest : public db::testing::StoreTest {
 protected:
  void SetUp() override {
    // A write to a connection the server process has closed would otherwise kill the whole test
    // program; with the signal ignored the write returns an error instead.
    signal(SIGPIPE, SIG_IGN);
    StoreTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so the failure has to be
    // asked for here before its results are used.
    if (HasFatalFailure()) return;
    log_ = logs::testing::SetupFileLogger(tmp_.path());
    // Fills standin_ and tls_, which Pool and Control need; it must come before both.
    ASSERT_NO_FATAL_FAILURE(testing::StartNodeStandin(tmp_.path(), standin_, tls_));
    pool_ = Pool("node-pw-1");
    cntrDir_ = tmp_.path() + "/cntrpool";
    ASSERT_EQ(::mkdir(cntrDir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    // The pool closes while the server process still runs, so its sessions have a peer to sign off
    // from. The null checks cover a SetUp that stopped halfway.
    if (pool_) pool_->Shutdown();
    pool_.reset();
    if (standin_) standin_->Stop();
    StoreTest::TearDown();
  }

  // The password is a parameter so that a test can also build a pool the server refuses.
  std::unique_ptr<api::SessionPool> Pool(const std::string& password) {
    api::PoolConfiguration c = testing::NodePoolConfiguration(tls_, kPoolID, 8);
    c.MaxWait = 5s;  // a refused sign-on is reported within it
    return std::make_unique<api::SessionPool>(testing::NodeClient(*standin_, password), c);
  }
  ss::testing::ControlReply Control(http::verb m, const std::string& target, const json& body = nullptr) {
    return ss::testing::ControlRequest(standin_->controlPort(), m, target, body);
  }

  // Small pools and caches; the rest as the agent has them.
  JorvFSConfig Config(api::SessionPool* pool) {
    JorvFSConfig cfg;
    cfg.SessPool = pool;
    // Each configuration opens a store handle of its own, as the file system takes it over; a
    // Config result therefore serves one construction. The false keeps the tables as they are.
    auto h = Reopen(false);
    // An ASSERT cannot be used in a function that returns a value, so a failed open is recorded
    // and dbHandle stays null.
    EXPECT_TRUE(h.ok()) << h.error().Message();
    if (h.ok()) cfg.dbHandle = std::move(*h);
    // 64 MiB is 16384 pages of 4096 bytes, and the 8 MiB below are 2048; the pool sizes expected
    // in the first test follow from these two.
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
  // The configuration holds a bare pointer to the pool, so the fixture keeps it alive until the
  // construction has failed and the threads are counted.
  std::unique_ptr<api::SessionPool> refused_;  // a pool whose sign-on fails
};

TEST_F(NewJorvFSTest, BuildsTheWholeFileSystem) {
  // The figures must be on the server before the first construction, which reads them; capacity
  // 1000 and compression 1 are looked for again below.
  ASSERT_EQ(Control(http::verb::put, "/stgpools/" + std::to_string(kPoolID),
                    {{"capacity", 1000}, {"occupancy", 100}, {"free", 900}, {"access", 0}, {"compress", 1}})
                .status,
            200u);
  // readAheadBytes against a read-ahead cache of 8 MiB of 4096-byte pages.
  struct Case {
    // 4194304 bytes are 1024 whole pages and stay as asked; 5000 drops to 4096, the one whole page
    // in it; 20 MiB is cut to the 8 MiB the cache holds.
    uint64_t asked, kept;
  } cases[] = {{4194304, 4194304}, {5000, 4096}, {20 << 20, 8 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    // Each round builds a new file system, and the one before is gone by then, as r ends with the
    // loop body.
    JorvFSConfig cfg = Config(pool_.get());
    cfg.readAheadBytes = c.asked;
    Result<JorvFS> r = NewJorvFS(std::move(cfg));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    Filesystem& f = *r->fs;
    ASSERT_TRUE(r->server);
    EXPECT_EQ(f.pages.readAheadBytes, c.kept);
    // The later rounds differ in the read-ahead amount alone, so the remaining checks run for the
    // first case.
    if (&c != &cases[0]) continue;

    // 32768 pages of 4096 bytes make the 134217728 bytes, or 128 MiB, of a megablock.
    EXPECT_EQ(f.pagesPerMegablock, 32768);
    EXPECT_EQ(f.mbSize, 134217728u);
    EXPECT_EQ(f.pages.maxReadAheadPages, 2048u);
    // One page more than the configured bytes give: 16384 + 1 here, and 2048 + 1 for the
    // read-ahead pool.
    EXPECT_EQ(f.pages.pagePool->poolSize, (64 << 20) / 4096 + 1);
    EXPECT_EQ(f.pages.readAheadPagePool->poolSize, 2048 + 1);
    ASSERT_TRUE(f.pages.raCache && f.pages.pagesRespPool && f.CntrPool && f.dedup.Downloads && f.Journal && f.LockMgr);
    // This takes a number from the assigner, so it has to be the first request made of this file
    // system.
    EXPECT_EQ(f.ns.getNewInodeID(), InitialInodeIDHWM);
    EXPECT_EQ(f.ns.fakeInodeRangeLWM, InodeIDMax) << "no mark stored";
    EXPECT_FALSE(f.enableXattr);
    EXPECT_EQ(f.ns.CacheWrappers.size(), 2u);
    // The policy, limit, target pool and its figures, all from the server.
    ASSERT_TRUE(f.mgmtClass);
    EXPECT_EQ(f.mgmtClass->Name, "STANDARD");
    EXPECT_EQ(f.targetPool.targetPoolName, "DEDUPPOOL");
    EXPECT_NE(f.txnGroupLimit, 0);
    EXPECT_EQ(f.Journal->batchGroupLimit, std::min<int64_t>(f.txnGroupLimit, 1024));
    EXPECT_EQ(f.targetPool.targetPoolCapacity, 1000u);
    EXPECT_EQ(f.targetPool.targetPoolCompression, 1);
    // Services with their sizes.
    const int64_t ncpu = std::max<int64_t>(1, std::thread::hardware_concurrency());
    EXPECT_EQ(f.dedup.AsyncChunkHasherStats.size(), 50u);
    EXPECT_EQ(f.dedup.compressors->size(), static_cast<size_t>(ncpu));
    EXPECT_EQ(f.pages.clones.snapPageWriters.Running(), 30);
    // The main pool's bytes counted in clone pages, plus one: 16385 * 4096 / 4096 + 1 = 16386.
    // Data and clone pages have the same size here, so the product and the division cancel out.
    EXPECT_EQ(f.pages.clones.snapPageWriteCh->capacity(),
              static_cast<size_t>(((64 << 20) / 4096 + 1) * 4096 / 4096 + 1));
    // The last pool takes a quarter of the processors but at least one worker: 16 give 4, while 2
    // / 4 is 0 and becomes 1.
    for (auto [pool, n] : {std::pair{f.ns.inodeWorkerPool.get(), int64_t{20}},
                           std::pair{f.pages.pagesWorkerPool.get(), int64_t{20}},
                           std::pair{f.storePath.fpWorkerPool.get(), int64_t{20}},
                           std::pair{f.writeBack.mbFlushWorkerPool.get(), int64_t{40}},
                           std::pair{f.dedup.chunkWriteWorkerPool.get(), ncpu},
                           std::pair{f.dedup.chunkCompressWaitPool.get(), std::max<int64_t>(1, ncpu / 4)}}) {
      ASSERT_TRUE(pool);
      EXPECT_EQ(pool->NumRoutines(), n);
    }
    EXPECT_TRUE(f.pages.clonePages.dockedPage && f.pages.clonePages.storedPage && f.pages.readAheadMaxAmount);
    EXPECT_NE(logs::testing::ReadFile(log_).find("extended attributes support is disabled"), std::string::npos);
  }
}

TEST_F(NewJorvFSTest, AFailedStepLeavesNoThreadBehind) {
  struct Case {
    const char* name;
    // Runs after Config and before the threads are counted; it changes either the configuration or
    // the server.
    std::function<void(JorvFSConfig&)> arrange;
    // A part of the expected message. The empty one matches any text, so that case asks just for a
    // failure.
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
         // Armed for a single request, so the fault is used up by this construction. The ASSERT
         // leaves the lambda, not the test.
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
    // Counted after the store handle and a refused pool exist, so threads of theirs belong to the
    // starting count and are not taken for leftovers.
    const int before = Threads();
    Result<JorvFS> r = NewJorvFS(std::move(cfg));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    EXPECT_TRUE(ThreadsSettleAt(before)) << Threads() << " threads, " << before << " before";
    // The refused pool was in the starting count and so may close only after the comparison. The
    // reset keeps the next round from shutting it down again.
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
    // Measured while the destroyed file system object still exists, so the difference is what its
    // members keep running after Destroy. Leaving the block deletes the object and brings the
    // count back to the start.
    kept = Threads() - before;
  }
  ASSERT_TRUE(ThreadsSettleAt(before));

  // The lambda below holds a reference to this flag and is kept by the file system, so the flag is
  // declared before r and outlives it.
  bool shutDown = false;
  JorvFSConfig cfg = Config(pool_.get());
  cfg.apiShutdownFunc = [&] { shutDown = true; };
  Result<JorvFS> r = NewJorvFS(std::move(cfg));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // A lower bound, not an exact number, since some pools grow with the processor count. The fixed
  // sizes checked in the first test already give 180: 50 hashers, 30 clone page writers, and 20 +
  // 20 + 20 + 40 workers.
  EXPECT_GT(Threads(), before + kept + 200) << "hashers, writers, pools and monitors run";
  r->fs->Destroy();
  EXPECT_TRUE(shutDown);
  EXPECT_EQ(r->fs->pages.clones.snapPageWriters.Running(), 0);
  // The object is still there, so the threads of its caches and lock manager remain in the
  // expected count; they end when it is deleted below.
  EXPECT_TRUE(ThreadsSettleAt(before + kept)) << Threads() << " threads, " << before + kept << " expected";
  r->fs->Destroy();  // a second call finds nothing to stop
  *r = {};
  EXPECT_TRUE(ThreadsSettleAt(before));
}

// The page stack as NewJorvFS wires it: the handles' read-ahead amount and
// the clone page index, over the in-process stand-in.
class WiredPageStackTest : public testing::NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (HasFatalFailure()) return;
    // The base class has built a namespace-only file system over this database. It has to go
    // before a second one opens the same tables; fs_ points nowhere valid until the end of this
    // function.
    jfs_ = {};
    cntrDir_ = tmp_.path() + "/cntrpool";
    ASSERT_EQ(::mkdir(cntrDir_.c_str(), 0700), 0);
    // The false keeps the tables the base class has just made.
    Result<std::unique_ptr<db::DbHandle>> h = db::NewDbHandle(db::testing::Opener(db_, dbName_), dbName_, false);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    // Options stays empty, so the defaults apply: clone pages are 4096 bytes here, not the 65536
    // that Build sets.
    JorvFSConfig cfg;
    cfg.SessPool = pool_.get();
    cfg.client = client_;
    cfg.dbHandle = std::move(*h);
    cfg.settings = Settings();
    cfg.cacheSize = 128 << 20;
    cfg.readAheadCacheSize = 64 << 20;
    cfg.poolID = 1;
    cfg.cntrPoolPath = cntrDir_;
    Result<JorvFS> r = NewJorvFS(std::move(cfg));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    jfs_ = std::move(*r);
    fs_ = jfs_.fs.get();
  }

  std::shared_ptr<Handle> HandleOn(std::shared_ptr<inodeInfo> info, uint64_t size) {
    auto h = std::make_shared<Handle>();
    // The inode number is read before the next line moves info away.
    h->HandleID = info->ID * 10;
    h->Inode = std::move(info);
    h->fs = fs_;
    h->ObjSize = size;
    // The signal holds one token while no read-ahead runs for the handle. Without this first token
    // none could start, and the tests wait for its return to know that one has ended.
    h->currentReadAheadSignal.TryPush(std::monostate{});
    return h;
  }
  // Joins whole pages from the one holding offset, each up to its MaxOffsetWritten, and stops at
  // the first gap. The text therefore starts at a page boundary: offset 10 MiB with 1 MiB pages
  // gives page 10 alone.
  std::string Read(const std::shared_ptr<Handle>& h, uint64_t offset, uint64_t length) {
    Result<pageMap> r = fs_->pages.retrieveAndCacheObjectPagesFromPool(bg_, h, offset, length);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return "";
    std::string out;
    const int64_t P = h->Inode->PageSize;
    for (int64_t n = static_cast<int64_t>(offset) / P; static_cast<uint64_t>(n * P) < offset + length; ++n) {
      auto it = r->find(n);
      if (it == r->end()) break;
      std::string part(static_cast<size_t>(it->second->MaxOffsetWritten), '\0');
      it->second->ReadToBuffer(0, it->second->MaxOffsetWritten, std::as_writable_bytes(std::span(part)));
      out += part;
    }
    // The pages come with a reference held for the caller, given back once their bytes are copied.
    for (auto& [n, p] : *r) p->RefCountDec();
    return out;
  }

  logs::testing::TempDir tmp_;
  std::string cntrDir_;
};

// Ten sequential reads make the next one read 4 MiB ahead into the cache;
// after ten scattered ones it reads at most the one page after it.
TEST_F(WiredPageStackTest, SequentialReadsOfAHandleReadAhead) {
  constexpr uint64_t P = 1 << 20;
  api::Filespace vol = MakeFS("/wvol");
  const std::string data = testing::RandomBytes(24 * P, 5);
  const uint64_t obj = Put(vol.ID, {.ll = "f", .size = data.size()});
  server_->state().Write([&](ss::State& s) { ASSERT_TRUE(ss::PutMegablockObject(s, obj, 0, data).ok()); });
  struct Case {
    const char* name;
    // The inode number is part of the cache key, so pages cached in the first case cannot show up
    // in the second.
    uint64_t inode;
    bool sequential;
  } cases[] = {{"sequential", 300, true}, {"scattered", 301, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = std::make_shared<inodeInfo>();
    info->ID = c.inode;
    info->PageSize = P;
    info->Filespace = vol;
    info->ObjID = obj;
    info->Attributes.Size = data.size();
    auto h = HandleOn(info, data.size());
    // The sequential history covers pages 0 to 9, right up to the read of page 10; the scattered
    // one covers pages 0, 2, 4 and so on to 18, with a gap after each.
    for (uint64_t i = 0; i < kReadHistoryLen; ++i)
      h->recordRead({.offset = (c.sequential ? i : 2 * i) * P, .length = P});
    ASSERT_TRUE(Read(h, 10 * P, P) == data.substr(10 * P, P));
    auto cached = [&](int64_t n) { return fs_->pages.raCache->GetPage(n, getInodePageKey(c.inode, n, 0)) != nullptr; };
    if (c.sequential) {
      // 4 MiB in pages of 1 MiB are the four pages after page 10.
      EXPECT_TRUE(Eventually([&] { return cached(11) && cached(12) && cached(13) && cached(14); }));
      // Page 15 may be checked for absence only after the read-ahead has ended; before that it
      // might merely not have arrived yet.
      EXPECT_TRUE(Eventually([&] { return h->currentReadAheadSignal.size() == 1; })) << "the read-ahead ended";
      EXPECT_FALSE(cached(15)) << "4 MiB ahead";
    } else {
      // Only the read itself continues nothing: a tenth of the 4 MiB, less
      // than the page after the read.
      EXPECT_EQ(h->getReadAheadMaxAmount(), fs_->pages.readAheadBytes / 10);
      ASSERT_TRUE(Eventually([&] { return h->currentReadAheadSignal.size() == 1; }));
      // Starts at page 12, because page 11 may or may not have been read ahead.
      for (int64_t n = 12; n < 16; ++n) EXPECT_FALSE(cached(n)) << n;
    }
  }
}

// A page docked for a clone file reads back through the page fill, and
// again once a clone page writer has stored it in a clone container.
TEST_F(WiredPageStackTest, ClonePagesReadThroughTheIndex) {
  const int64_t P = fs_->Options->ClonePageSize.load();
  auto mount = std::make_shared<SnapMount>();
  mount->InodeID = 4000;
  mount->SnapID = 9;
  auto info = std::make_shared<inodeInfo>();
  info->ID = 4001;
  info->PageSize = P;
  info->Filespace = mount->FilespaceRecord();
  info->Attributes.Size = static_cast<uint64_t>(3 * P);
  auto h = HandleOn(info, info->Attributes.Size);
  const std::string page = testing::RandomBytes(static_cast<size_t>(P), 8);
  auto ip = fs_->pages.clones.snapInodePagesGet(mount->InodeID, 1, mount->SnapID, info->ID);
  ioPage* p = fs_->pages.pagePool->GetPage(nullptr, info->ID, 1, false);
  p->WriteAt(0, std::as_bytes(std::span(page.data(), page.size())));
  // Set by hand, as Read copies just this many bytes of a page.
  p->MaxOffsetWritten = P;
  ASSERT_FALSE(fs_->pages.clones.dockSnapPage(mount->InodeID, h, ip, p));
  // The writers already run, so this read may meet the page docked or stored; the bytes must be
  // the same either way.
  EXPECT_TRUE(Read(h, static_cast<uint64_t>(P), static_cast<uint64_t>(P)) == page);
  // The index entry stays when a writer stores the page and loses its docked pointer, which is the
  // sign to wait for.
  ASSERT_TRUE(Eventually([&] {
    auto found = fs_->pages.clones.findNewestClonePage(mount->InodeID, info->ID, 1);
    return found.ok() && found->docked == nullptr;
  }));
  // Counted after the page is stored; an unchanged count after the read shows that the server was
  // not asked for it.
  const size_t verbs = VerbCount();
  EXPECT_TRUE(Read(h, static_cast<uint64_t>(P), static_cast<uint64_t>(P)) == page);
  EXPECT_EQ(VerbCount(), verbs) << "read from the clone container";
  fs_->pages.clones.removeSnapMountPages(mount->InodeID);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
