// The upload-cache queue, megablock queueing, megablock completion and the
// local read of queued megablocks, on the test MariaDB with chunks in local
// containers and the in-process kuvo-standin over TLS.
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "api/verbs.h"
#include "common/logs/logtest.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/dedup/fingerprinter.h"
#include "mount-agent/jorv/dedup/recon_order_download.h"
#include "mount-agent/jorv/journal/cache_chunk_writes.h"
#include "mount-agent/jorv/journal/write_path_test_util.h"
#include "mount-agent/jorv/ns_test_fixture.h"
#include "platform/storage-server/megablock_objects.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;
using testing::RandomBytes;
namespace ss = testing::ss;
using namespace std::chrono_literals;

// 128 MiB. megablockSize cuts a file into pieces of this length, so a 300 MiB file has megablocks
// of 128, 128 and 44 MiB.
constexpr uint64_t kMb = 134217728;
constexpr int64_t kPage = 1 << 20;


// Fixture for the journal's upload queue. Files are built in memory instead of opened through the
// file system. Written leaves the committed state of a finished fingerprint job, Queue runs the
// completion and inserts the upload-cache row, and ExpectComplete and ReadLocal check the result.
// The journal is replaced by one whose write hook a test can swap, so queueing can be tested apart
// from completion.
class UploadCacheTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (HasFatalFailure()) return;
    // A journal whose write hook the test may replace.
    auto h = db::NewDbHandle(db::testing::Opener(db_, dbName_), dbName_, false);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    JournalConfig jc;
    // The lambda looks at hook_ on every call, so a test may set or change it after SetUp. The
    // call is counted before either branch, which makes hookCalls_ the number of attempts that
    // reached the hook, failed ones included. With hook_ unset the real completion runs.
    jc.hooks.write = [this](Handle* hd, api::Object* o, journalTxnToken* t, int32_t seq, bool isMb) -> Error {
      ++hookCalls_;
      if (hook_) return hook_(hd, o, t, seq, isMb);
      return fs_->megablocks.WriteFileToJournal(hd, o, t, seq, isMb);
    };
    // The fixture's own journal is given up before the new one is made on the same database.
    fs_->Journal.reset();
    auto j = NewJournal(fs_, std::move(*h), jc);
    ASSERT_TRUE(j.ok()) << j.error().Message();
    fs_->Journal = std::move(*j);
    cntrDir_ = tmp_.path() + "/cntr";
    ContainerPoolTuning t;
    t.monitorPeriod = std::chrono::hours(1);  // nothing is uploaded or swept behind the test's back
    t.noSpacePause = 20ms;
    // Comes after the journal swap, so the chunk write path starts on the journal that the tests
    // use.
    testing::StartChunkWritePath(*fs_, cntrDir_, t);
    if (HasFatalFailure()) return;
    vol_ = MakeFS("/uvol");
  }
  void TearDown() override {
    // fs_ may be null when the base SetUp failed. The chunk write path is stopped first, while the
    // journal and the rest of the file system still exist.
    if (fs_) testing::StopChunkWritePath(*fs_);
    NamespaceTest::TearDown();
  }

  struct File {
    std::shared_ptr<inodeInfo> info;
    std::shared_ptr<Handle> h;
  };
  File MakeFile(uint64_t inode, uint64_t size) {
    File f;
    f.info = std::make_shared<inodeInfo>();
    f.info->ID = inode;
    f.info->PageSize = kPage;
    f.info->Filespace = vol_;
    f.info->ObjID = Put(vol_.ID, {.ll = fmt::format("f{}", inode), .size = size});
    f.info->Attributes.Size = size;
    f.info->MbList = std::make_shared<api::MbList>();
    f.info->MbListOld = std::make_shared<api::MbList>();  // no stored version
    f.h = std::make_shared<Handle>();
    // Distinct for each inode and leaves numbers free for further handles: inode 700 gets 7000,
    // and the test that needs a second handle takes 7001.
    f.h->HandleID = inode * 10;
    f.h->Inode = f.info;
    f.h->fs = fs_;
    f.h->ObjSize = size;
    return f;
  }
  // size is the length of the megablock, not of the file. GroupID ties the megablock to the file's
  // object, and the low-level name is the inode number as text.
  api::Object MbObject(const File& f, int32_t /*seq*/, uint64_t size) {
    api::Object o;
    o.ObjectName = {"/jorv", std::to_string(f.info->ID)};
    o.ObjectType = api::ObjectType{0};
    o.Filespace = vol_;
    o.Size = size;
    o.GroupID = f.info->ObjID;
    o.InodeID = f.info->ID;
    o.Mode = 0644;
    return o;
  }

  // What the fingerprint job leaves for bytes written at offset: chunks in
  // local containers and pending recon-order rows, committed.
  void Written(File& f, int32_t seq, uint64_t offset, const std::string& bytes) {
    // This transaction covers the look-ups in the chunk cache and the pending recon-order rows.
    // Chunks that are newly written get their chunk-cache rows in a prepared transaction of their
    // own, which commits earlier.
    auto [txn, err] = fs_->Journal->StartTxn(bg_, {});
    ASSERT_FALSE(err) << err.Message();
    // offset counts from the start of megablock seq, not from the start of the file: the first
    // byte of the second megablock is seq 1, offset 0.
    std::unique_ptr<Fingerprinter> fp = fs_->dedup.NewFingerprinter(kMb, f.h.get(), seq, offset, 0);
    fp->incrementalFingerprint(std::as_bytes(std::span(bytes)), nullptr);
    ExtentCollection exts = fp->GetIncrementalExtentList().value_or(ExtentCollection{});
    // Has to run before the recon-order rows are made, because it settles where each extent is
    // stored. With skipChunkQuery false, a chunk whose content is already known is linked and not
    // written a second time.
    Error w = fs_->storePath.processCacheChunkWrites(exts, s_.get(), *txn, false);
    ASSERT_FALSE(w) << w.Message();
    auto stmts = fs_->Journal->PrepareReconOrderInsert(txn->dbTxnToken);
    ASSERT_TRUE(stmts.ok());
    auto batch = fs_->Journal->AllocReconOrderInsertBatch();
    // The rows go in as pending, so they do not count as the megablock's order until a completion
    // reconciles them with the committed rows.
    ASSERT_FALSE(fs_->storePath.processReconOrderInsertions(stmts->Batch, *batch, vol_.ID, f.info->ID, seq, exts, true));
    // Sends what the batch still holds. Every fifth row sends the batch, so of 7 extents the first
    // 5 are already inserted and the last 2 would be lost without this call.
    ASSERT_FALSE(fs_->Journal->InsertReconOrderFlush(stmts->Flush, *batch));
    fs_->Journal->ReleaseReconOrderInsertBatch(std::move(batch));
    // The completion runs in a transaction of its own and sees these rows only once they are
    // committed.
    ASSERT_FALSE(fs_->Journal->CommitTxn(*txn));
  }
  Error Queue(File& f, int32_t seq) {
    // The size comes from the handle's ObjSize at this moment, so a test truncates or grows the
    // file by changing ObjSize before it queues again.
    const int64_t size = megablockSize(f.h->ObjSize, kMb, seq);
    api::Object o = MbObject(f, seq, static_cast<uint64_t>(size));
    Error e = fs_->Journal->CacheUploadInode(f.h.get(), vol_.ID, f.info->ID, &o, seq, true);
    // Reports the failure here and also returns it, so that a caller can stop its test with
    // ASSERT_FALSE.
    EXPECT_FALSE(e) << e.Message();
    return e;
  }
  // The megablock read back from its committed rows and local containers.
  std::string ReadLocal(File& f, int32_t seq, uint64_t length) {
    std::vector<std::byte> out;
    Error e = fs_->megablocks.readLocalMegablockRange(*s_, *f.info, seq, 0, length, out);
    EXPECT_FALSE(e) << e.Message();
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
  }
  // Committed rows cover [0, length) end to end, and no pending row is left.
  void ExpectComplete(File& f, int32_t seq, uint64_t length) {
    // The range reaches far past the end of a megablock on purpose: a row left beyond length is
    // then returned too and makes the final comparison fail.
    auto rows = fs_->Journal->GetReconChunksForRange(vol_.ID, f.info->ID, seq, 0, uint64_t{1} << 40);
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    uint64_t at = 0;
    for (const auto& r : *rows) {
      // at is the end of the row before. With rows 0+100 and 150+50 the second one starts at 150
      // while at is 100, a gap; a start below at would be an overlap.
      EXPECT_EQ(r.Offset, at) << "gap or overlap";
      at = r.Offset + r.Size;
    }
    EXPECT_EQ(at, length);
    EXPECT_EQ(Count("reconorder", fmt::format("inodeid = {} and pending = 1", f.info->ID)), 0);
  }

  logs::testing::TempDir tmp_;
  std::string cntrDir_;
  api::Filespace vol_;
  // Atomic because the hook runs on several threads when files are queued side by side.
  std::atomic<int> hookCalls_{0};
  // The megablock whose queueing the hook refuses. -100 matches none; -1 would not do as the idle
  // value, since it is the number of the attribute megablock.
  int32_t failSeq_ = -100;
  writeFunc hook_;
};

// ---- queueing

TEST_F(UploadCacheTest, QueueingRows) {
  File f = MakeFile(200, 300);
  // Succeeds without storing anything, so only the handling of the row, the lock and the
  // high-water mark is exercised.
  hook_ = [](Handle*, api::Object*, journalTxnToken*, int32_t, bool) { return Error(); };
  // Size 0: no hook, still a row.
  api::Object empty = MbObject(f, 0, 0);
  ASSERT_FALSE(fs_->Journal->CacheUploadInode(f.h.get(), vol_.ID, 200, &empty, 0, true));
  EXPECT_EQ(hookCalls_, 0);
  EXPECT_EQ(Count("uploadcache", "inodeid = 200 and mbseq = 0 and filesize = 0"), 1);
  EXPECT_EQ(fs_->Journal->GetInodeHwm(), 256u) << "200 raises 128 to the next multiple above";
  EXPECT_EQ(Sql("SELECT hwm FROM inodehwm WHERE wmtype = 0"), "256");

  // A second queueing keeps the first's retry count and time.
  Sql("UPDATE uploadcache SET retries = 2, retrytime = '2020-01-02 03:04:05' WHERE inodeid = 200");
  // Same megablock, now with 300 bytes. The row is updated in place: filesize changes from 0 to
  // 300, while the retries and retrytime set just above must survive.
  api::Object again = MbObject(f, 0, 300);
  ASSERT_FALSE(fs_->Journal->CacheUploadInode(f.h.get(), vol_.ID, 200, &again, 0, true));
  EXPECT_EQ(hookCalls_, 1);
  EXPECT_EQ(Count("uploadcache", "inodeid = 200"), 1);
  EXPECT_EQ(Sql("SELECT CONCAT(filesize, ' ', retries, ' ', retrytime) FROM uploadcache WHERE inodeid = 200"),
            "300 2 2020-01-02 03:04:05");
  auto md = fs_->Journal->QueryUploadCacheMb(vol_.ID, 200, 0);
  ASSERT_TRUE(md.ok()) << md.error().Message();
  EXPECT_EQ((*md)->StrivelObjectInfo.Size, 300u);
  EXPECT_EQ((*md)->ObjectName.LL, "200");

  File g = MakeFile(256, 10);
  api::Object o256 = MbObject(g, 0, 0);
  ASSERT_FALSE(fs_->Journal->CacheUploadInode(g.h.get(), vol_.ID, 256, &o256, 0, true));
  EXPECT_EQ(fs_->Journal->GetInodeHwm(), 256u) << "a number equal to the mark leaves it";

  // A failing hook leaves no row and none of its own rows.
  File k = MakeFile(100, 10);
  // Inserts a row for megablock 7 through the attempt's own transaction and then fails. This shows
  // that whatever a hook wrote is rolled back together with the queueing.
  hook_ = [&](Handle*, api::Object*, journalTxnToken* t, int32_t, bool) {
    db::DbUploadInode side;
    side.FsID = vol_.ID, side.InodeID = 100, side.MbSeq = 7, side.HL = "/", side.LL = "x", side.ObjInfo = "{}";
    EXPECT_FALSE(fs_->Journal->dbHandle->UploadCacheInsertInode(t->dbTxnToken, side));
    return errors::New("hook failed");
  };
  api::Object ko = MbObject(k, 0, 10);
  Error e = fs_->Journal->CacheUploadInode(k.h.get(), vol_.ID, 100, &ko, 0, true);
  EXPECT_EQ(e.Message(), "hook failed");
  // Counts by inode alone, so it covers both the row for megablock 0 and the hook's side row for
  // megablock 7.
  EXPECT_EQ(Count("uploadcache", "inodeid = 100"), 0);
  EXPECT_TRUE(fs_->tryLockUploadCacheMb(100, 0, "test")) << "the megablock lock is given back";
  fs_->unlockUploadCacheMb(100, 0);

  // Look-ups.
  EXPECT_TRUE(db::IsNotFound(fs_->Journal->QueryUploadCacheMb(vol_.ID, 200, 5).error()));
  Sql("UPDATE uploadcache SET objinfo = 'not json' WHERE inodeid = 256");
  auto bad = fs_->Journal->QueryUploadCacheMb(vol_.ID, 256, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("unable to parse object info in database for inodeID 256: "))
      << bad.error().Message();
}

// Deadlocks made by a second connection that holds rows crosswise with the
// attempt's transaction: the attempt is the lighter one, so the server
// rolls it back with 1213.
// Whoever waits for a megablock's lock while it is queued (an upload batch,
// a read of the queued megablock) gets it only once the queueing committed:
// before that it would still find the version before.
TEST_F(UploadCacheTest, TheMegablockLockIsHeldUntilTheQueueingCommits) {
  // The order of unlock and commit is a race that one round could win by chance, hence the
  // repetition, each round with an inode of its own.
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    const uint64_t inode = 2000 + static_cast<uint64_t>(i);
    File f = MakeFile(inode, 10);
    std::atomic<bool> sawRow{false};
    std::jthread waiter;
    // The hook runs while the queueing holds the megablock lock and its transaction is still open.
    // A waiter started here blocks on the lock and wakes at the moment the queueing gives it back.
    hook_ = [&](Handle*, api::Object*, journalTxnToken*, int32_t, bool) {
      waiter = std::jthread([&, inode] {
        ASSERT_TRUE(fs_->lockUploadCacheMb(inode, 0, "waiter"));
        // Read outside the queueing's transaction, so the row is found only if it has been
        // committed by the time the lock is granted.
        sawRow = fs_->Journal->dbHandle->UploadCacheQueryByID(vol_.ID, inode, 0).ok();
        fs_->unlockUploadCacheMb(inode, 0);
      });
      std::this_thread::sleep_for(20ms);  // the waiter is queued on the lock
      return Error();
    };
    api::Object o = MbObject(f, 0, 10);
    ASSERT_FALSE(fs_->Journal->CacheUploadInode(f.h.get(), vol_.ID, inode, &o, 0, true));
    // The waiter writes sawRow and refers to locals of this round, so it must have ended before
    // the value is checked and the round goes out of scope.
    waiter.join();
    EXPECT_TRUE(sawRow) << "round " << i << ": the lock was given before the row was committed";
  }
}

TEST_F(UploadCacheTest, DeadlockedAttemptsAreRetried) {
  struct Case {
    int deadlocks;
    bool queued;
  };
  // Five attempts are made in all. With 4 deadlocks the fifth attempt succeeds and the row is
  // queued; with 5 the last attempt fails as well and its error reaches the caller.
  for (Case c : {Case{4, true}, Case{5, false}}) {
    SCOPED_TRACE(c.deadlocks);
    const uint64_t inode = 300 + static_cast<uint64_t>(c.deadlocks);
    File f = MakeFile(inode, 10);
    auto peer = db::testing::Connect(db_, dbName_);
    ASSERT_TRUE(peer.ok());
    MYSQL* other = *peer;
    // Returns the error text, or an empty string on success. A result set is fetched and freed,
    // since the connection takes no further statement while one is outstanding.
    auto run = [&](MYSQL* m, const std::string& q) {
      if (mysql_query(m, q.c_str()) != 0) return std::string(mysql_error(m));
      if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
      return std::string();
    };
    auto rowSql = [&](uint64_t id) {
      return fmt::format("INSERT INTO uploadcache (fsid, inodeid, mbseq, hl, ll, filesize, objinfo, retries, "
                         "retrytime) VALUES ({}, {}, 0, '/', 'x', 0, '{{}}', 0, NOW())",
                         vol_.ID, id);
    };
    int made = 0;
    hook_ = [&](Handle*, api::Object*, journalTxnToken* t, int32_t, bool) -> Error {
      if (made == c.deadlocks) return {};
      ++made;
      // The peer holds B and many rows, the attempt takes A; each then asks
      // for the other's row.
      EXPECT_EQ(run(other, "BEGIN"), "");
      // InnoDB normally rolls back the deadlocked transaction that has changed the fewest rows.
      // These 30 rows and row 8002 make the peer the heavier side, so the attempt is chosen.
      for (uint64_t i = 0; i < 30; ++i) EXPECT_EQ(run(other, rowSql(9000 + i)), "");
      EXPECT_EQ(run(other, rowSql(8002)), "");
      db::DbUploadInode a;
      a.FsID = vol_.ID, a.InodeID = 8001, a.HL = "/", a.LL = "x", a.ObjInfo = "{}";
      EXPECT_FALSE(fs_->Journal->dbHandle->UploadCacheInsertInode(t->dbTxnToken, a));
      // The peer, holding 8002, asks for 8001 on another thread, while the attempt, holding 8001,
      // asks for 8002 below. Whichever request comes second closes the cycle, so no timing between
      // the two is needed.
      std::jthread peerWants([&] { run(other, rowSql(8001)); });
      db::DbUploadInode b = a;
      b.InodeID = 8002;
      Error e = fs_->Journal->dbHandle->UploadCacheInsertInode(t->dbTxnToken, b);
      // A MySQL connection serves one thread at a time, so the peer's insert must have returned
      // before ROLLBACK is sent on it. It can return because the attempt's rollback frees row
      // 8001.
      peerWants.join();
      // Frees 8001, 8002 and the 9000s. The next attempt inserts the same rows again and would
      // otherwise meet them still held.
      run(other, "ROLLBACK");
      EXPECT_TRUE(fs_->Journal->dbHandle->ErrIsDeadlockOrTimeout(e)) << e.Message();
      // Passed on unchanged: the queueing has to recognise the deadlock in order to start a new
      // attempt.
      return e;
    };
    api::Object o = MbObject(f, 0, 10);
    Error e = fs_->Journal->CacheUploadInode(f.h.get(), vol_.ID, inode, &o, 0, true);
    EXPECT_EQ(made, c.deadlocks);
    // Expected calls are min(4 + 1, 5) = 5 and min(5 + 1, 5) = 5. The exchange also resets the
    // counter, which would otherwise carry over into the next case.
    EXPECT_EQ(hookCalls_.exchange(0), std::min(c.deadlocks + 1, 5));
    if (c.queued) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      EXPECT_TRUE(fs_->Journal->dbHandle->ErrIsDeadlockOrTimeout(e)) << e.Message();
    }
    EXPECT_EQ(Count("uploadcache", fmt::format("inodeid = {}", inode)), c.queued ? 1 : 0);
    EXPECT_EQ(Count("uploadcache", "inodeid >= 8000"), 0) << "every attempt's and the peer's rows rolled back";
    mysql_close(other);
  }
}

TEST_F(UploadCacheTest, SendObjectMegaBlocks) {
  hook_ = [&](Handle*, api::Object*, journalTxnToken*, int32_t seq, bool) -> Error {
    return seq == failSeq_ ? errors::New("queueing refused") : Error();
  };
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    uint64_t objSize;
    std::map<int32_t, std::chrono::system_clock::time_point> dirty;
    int32_t toSeq;
    std::map<int32_t, uint64_t> queued;  // megablock -> size
    std::set<int32_t> left;
    bool fails;
  };
  // Older than the 5 s delay set on each handle below, so in a partial flush a megablock stamped
  // old is due and one stamped now is not.
  const auto old = now - 10s;
  // With toSeq -1 every dirty megablock is queued, however recent. With toSeq 5 only those up to 5
  // whose last write is old enough go: 0 and 5 are queued, 3 is too recent and 6 lies beyond the
  // limit. At exactly 256 MiB megablock 2 starts at the end of the file, so it is queued with size
  // 0. After a failure the refused megablock and those behind it stay dirty.
  std::vector<Case> cases = {
      {"300 MiB", 300ull << 20, {{2, now}, {0, now}, {1, now}}, -1, {{0, kMb}, {1, kMb}, {2, 44ull << 20}}, {}, false},
      {"exactly 256 MiB", 256ull << 20, {{2, now}}, -1, {{2, 0}}, {}, false},
      {"partial flush", 1ull << 40, {{0, old}, {3, now}, {5, old}, {6, old}}, 5, {{0, kMb}, {5, kMb}}, {3, 6}, false},
      {"second of three fails", 300ull << 20, {{0, now}, {1, now}, {2, now}}, -1, {{0, kMb}}, {1, 2}, true},
      {"empty map", 10, {}, -1, {}, {}, false},
  };
  uint64_t inode = 400;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    failSeq_ = c.fails ? 1 : -100;
    File f = MakeFile(++inode, c.objSize);
    // Gives megablock 0 a server id to start with, so the check below sees it actually replaced by
    // 0.
    f.info->MbList->Set(0, 77);
    f.h->MbFlushSkipAccessDelay.store(5s);
    f.h->uploadMbMap = c.dirty;
    Error e = fs_->mbUploads.sendObjectMegaBlocks(bg_, f.info, c.objSize, f.h, {}, c.toSeq);
    EXPECT_EQ(static_cast<bool>(e), c.fails) << e.Message();
    std::map<int32_t, uint64_t> got;
    for (const auto& row : fs_->Journal->dbHandle->UploadCacheQueryMbListForInode(vol_.ID, inode).value) {
      auto md = fs_->Journal->QueryUploadCacheMb(vol_.ID, inode, row.MbSeq);
      ASSERT_TRUE(md.ok());
      got[row.MbSeq] = (*md)->StrivelObjectInfo.Size;
      EXPECT_EQ(f.info->MbList->Get(row.MbSeq), std::optional<uint64_t>(0)) << "held locally now";
    }
    EXPECT_EQ(got, c.queued);
    std::set<int32_t> left;
    for (const auto& [seq, t] : f.h->uploadMbMap) {
      left.insert(seq);
      // The write time decides when a later partial flush may take the megablock, so one that
      // stays behind must not get a new time.
      EXPECT_EQ(t, c.dirty.at(seq)) << "kept with its write time";
    }
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(fs_->tryLockUploadCacheMb(0, 0, "test"));
    fs_->unlockUploadCacheMb(0, 0);
  }
  // A megablock with a server id carries it as its ObjectID.
  File g = MakeFile(++inode, 10);
  // Queueing sets the list entry to 0, so the id has to travel in the row's object info.
  g.info->MbList->Set(0, 4242);
  g.h->uploadMbMap[0] = now;
  ASSERT_FALSE(fs_->mbUploads.sendObjectMegaBlocks(bg_, g.info, 10, g.h, {}, -1));
  auto row = fs_->Journal->dbHandle->UploadCacheQueryByID(vol_.ID, inode, 0);
  ASSERT_TRUE(row.ok());
  auto obj = ObjectFromJSON(row->ObjInfo);
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj->ObjectID, 4242u);
  EXPECT_EQ(obj->ObjectName.HL, "/jorv");
  EXPECT_EQ(obj->GroupID, g.info->ObjID);
}

// A read through another handle of the file while the writer's handle is
// being written back waits until its megablock is queued, and queues it no
// second time: before that the read would find the version before.
TEST_F(UploadCacheTest, AReadWaitsForTheWriteBackThatQueuesItsMegablock) {
  File f = MakeFile(700, 10);
  // These three fields make the writer's handle count as dirty: bytes written, a new object on the
  // server and megablock 0 waiting to be queued.
  f.h->BytesWritten = 10;
  f.h->NewObjIDGenerated = true;
  f.h->uploadMbMap[0] = std::chrono::system_clock::now();
  auto reader = std::make_shared<Handle>();
  reader->HandleID = 7001;
  reader->Inode = f.info;
  reader->fs = fs_;
  {
    // writeBackOtherHandles starts from the reader and has to find the writer through the open
    // handles of the same inode, so both are entered by hand.
    std::unique_lock<std::shared_mutex> l(fs_->handleTable.handleLock);
    fs_->handleTable.openInodeHandles[700] = {{f.h->HandleID, f.h}, {reader->HandleID, reader}};
  }
  // Two gates: the hook pushes to entered once the queueing is under way, then stays in
  // release.Pop until the test lets it finish.
  sync::BoundedQueue<int> entered{1}, release{1};
  hook_ = [&](Handle*, api::Object*, journalTxnToken*, int32_t, bool) {
    entered.Push(1);
    release.Pop();
    return Error();
  };
  std::jthread writeBack([&] { (void)fs_->writeBack.uploadFileHandle(bg_, f.h, true, 0, -1, false); });
  // Without this wait the reader could come first and do the write-back itself.
  entered.Pop();
  std::atomic<bool> readerGoesOn{false};
  std::jthread read([&] {
    EXPECT_FALSE(fs_->writeRoad.writeBackOtherHandles(bg_, *reader, 0, 10, false));
    readerGoesOn = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(readerGoesOn) << "the read went on while its megablock was being queued";
  release.Push(1);
  read.join();
  writeBack.join();
  EXPECT_EQ(hookCalls_.load(), 1);
  EXPECT_EQ(Count("uploadcache", "inodeid = 700"), 1);
  std::unique_lock<std::shared_mutex> l(fs_->handleTable.handleLock);
  // The table holds shared pointers to both handles, which were entered by hand and so are taken
  // out by hand.
  fs_->handleTable.openInodeHandles.erase(700);
}

TEST_F(UploadCacheTest, ForcedDeleteOfADirectoryTakesOnlyTheInodeLock) {
  inodeInfo dir;
  dir.ID = 950;
  dir.IsDir = true;
  dir.MbList = std::make_shared<api::MbList>();
  dir.MbList->Set(0, 0);
  QueueUpload(vol_.ID, 950, 0);
  sync::BoundedQueue<int> held{1}, release{1};
  std::jthread holder([&] {
    EXPECT_TRUE(fs_->lockUploadCacheMb(950, 0, "holder"));
    held.Push(1);
    release.Pop();
    fs_->unlockUploadCacheMb(950, 0);
  });
  held.Pop();
  // The holder gives up megablock 0 only after this call has returned, so a delete that waited for
  // that lock would hang the test.
  EXPECT_FALSE(fs_->Journal->DeleteUploadCacheInodeForce(vol_.ID, 950, &dir, true)) << "not waiting for megablock 0";
  release.Push(1);
  EXPECT_EQ(Count("uploadcache", "inodeid = 950"), 0);
}

// ---- megablock lists

TEST_F(UploadCacheTest, MegablockListMarksQueuedMegablocks) {
  File f = MakeFile(500, 2 * kMb);
  uint64_t mb0 = 0, mb1 = 0;
  server_->state().Write([&](ss::State& s) {
    mb0 = *ss::PutMegablockObject(s, f.info->ObjID, 0, "zero");
    mb1 = *ss::PutMegablockObject(s, f.info->ObjID, 1, "one");
  });
  QueueUpload(vol_.ID, 500, 1);
  QueueUpload(vol_.ID, 500, 3);  // not on the server
  for (bool lock : {true, false}) {
    auto [list, err] = fs_->queryMbForObjWithLock(bg_, nullptr, vol_.ID, 0, 500, f.info->ObjID, lock);
    ASSERT_FALSE(err) << err.Message();
    // A queued megablock counts as held locally and is listed as 0. That hides the server id of
    // megablock 1 and adds megablock 3, which the server does not know; megablock 0 is not queued
    // and keeps its id.
    EXPECT_EQ(list->Snapshot(), (std::map<int32_t, uint64_t>{{0, mb0}, {1, 0}, {3, 0}}));
  }
  // A held megablock lock with needLock false is not waited for.
  ASSERT_TRUE(fs_->lockUploadCacheMb(500, 1, "test"));
  auto [list, err] = fs_->queryMbForObjWithLock(bg_, nullptr, vol_.ID, 0, 500, f.info->ObjID, false);
  EXPECT_FALSE(err);
  fs_->unlockUploadCacheMb(500, 1);
  (void)mb1;
  // Upload-cache checks that fail give no list at all: a list without its
  // zeros would send readers to stale server copies.
  Sql("RENAME TABLE uploadcache TO uploadcache_away");
  auto [none, lerr] = fs_->queryMbForObjWithLock(bg_, nullptr, vol_.ID, 0, 500, f.info->ObjID, true);
  // Put back before the checks, so that a failed expectation does not leave the table away.
  Sql("RENAME TABLE uploadcache_away TO uploadcache");
  EXPECT_TRUE(lerr);
  EXPECT_EQ(none, nullptr);
}

// ---- completion

// Each completion's committed order, read back from local containers,
// equals the model of the megablock.
TEST_F(UploadCacheTest, CompletionsReadBackEqualTheModel) {
  const uint64_t len = 3 << 20;
  File f = MakeFile(600, len);
  std::string model(len, '\0');
  // Applies each write to the stored file and to the model alike. Bytes never written stay zero in
  // the model, as holes must read.
  auto write = [&](uint64_t at, const std::string& b) {
    Written(f, 0, at, b);
    model.replace(at, b.size(), b);
  };
  struct Step {
    const char* name;
    std::function<void()> act;
  };
  // Each step works on the state left by the one before, so their order matters. The small writes
  // at 1100000 and 1100100 leave 90 bytes of old data between them. Truncating to 1150000 cuts
  // through the write that ended at 1348576, and after growing again the 198576 bytes cut from it
  // must read as zeros.
  std::vector<Step> steps = {
      {"new file with holes", [&] {
         write(100000, RandomBytes(200000, 1));
         write(1 << 20, RandomBytes(300000, 2));
       }},
      {"write inside stored chunks", [&] { write(150000, RandomBytes(1000, 3)); }},
      {"gap inside one chunk", [&] {
         write(1100000, RandomBytes(10, 4));
         write(1100100, RandomBytes(10, 5));
       }},
      {"nothing written: a re-queue", [] {}},
      {"truncated", [&] {
         f.h->ObjSize = 1150000;
         model.resize(1150000);
       }},
      {"grown without writing", [&] {
         f.h->ObjSize = len;
         model.resize(len, '\0');
       }},
      {"written completely", [&] { write(0, RandomBytes(len, 6)); }},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    ASSERT_FALSE(Queue(f, 0));
    const uint64_t L = f.h->ObjSize;
    ExpectComplete(f, 0, L);
    EXPECT_TRUE(ReadLocal(f, 0, L) == model) << "read back differs from the model";
  }
  // Seven queueings of the same megablock, still one row.
  EXPECT_EQ(Count("uploadcache", "inodeid = 600"), 1);
}

// A stored version on the server: the completion downloads its recon
// order, reads back the pieces of the overwritten chunk from the server,
// and keeps the rows of the chunks left alone.
TEST_F(UploadCacheTest, CompletionOverAStoredVersion) {
  constexpr uint32_t kChunk = 100000;
  File f = MakeFile(650, 4 * kChunk);
  std::string model = RandomBytes(4 * kChunk, 21);
  std::vector<ss::StoredReconEntry> order;
  uint64_t stored = 0;  // the megablock's id on the server
  server_->state().Write([&](ss::State& s) {
    for (uint32_t i = 0; i < 4; ++i) {
      const std::string piece = model.substr(i * kChunk, kChunk);
      std::string sha(20, '\0');
      SHA1(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(),
           reinterpret_cast<unsigned char*>(sha.data()));
      s.chunks.Put(sha, piece, 0);
      ss::StoredReconEntry e;
      e.offset = i * kChunk;
      e.size = kChunk;
      e.chunkId = 500 + i;
      e.sha1 = sha;
      order.push_back(e);
    }
    stored = PutMegablock0(s, vol_.ID, f.info->ObjID, "650", order);
  });
  f.info->ObjIDOld = f.info->ObjID;
  // Null, unlike the empty list from MakeFile, which would say that no stored version exists.
  f.info->MbListOld = nullptr;
  struct Case {
    const char* what;
    Error requestErr;
    bool listed;  // the file's list names the stored megablock
  } cases[] = {
      // The write path's background download failed: the completion
      // fetches the order itself.
      {"the background download failed", errors::New("download dropped"), false},
      // It was served from the rows of a version queued then, which its
      // upload has deleted since.
      {"its rows went with an upload", {}, true},
  };
  uint64_t inode = 650;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (inode != 650) {
      f = MakeFile(inode, 4 * kChunk);
      server_->state().Write(
          [&](ss::State& s) { stored = PutMegablock0(s, vol_.ID, f.info->ObjID, std::to_string(inode), order); });
      f.info->ObjIDOld = f.info->ObjID;
      f.info->MbListOld = nullptr;
    }
    if (c.listed) f.info->MbList->Set(0, stored);
    // A request that has already finished. done is closed before the handle gets it, so the
    // completion goes straight on to read Err instead of waiting for a downloader.
    auto served = std::make_shared<ReconOrderDownloadRequest>();
    served->Err = c.requestErr;
    served->done.Close();
    f.h->RoDownloadMap[0] = served;
    std::string want = model;
    const std::string w = RandomBytes(10000, 22);
    // Lies inside the second chunk, id 501, which covers 100000 to 199999. The 50000 bytes before
    // the write and the 40000 from 160000 on still belong to the stored version and have to be
    // fetched.
    Written(f, 0, 150000, w);
    want.replace(150000, w.size(), w);
    // Forgets the verbs that Written may have caused through its look-ups, so the count below
    // belongs to the queueing alone.
    server_->verbLog().Clear();
    ASSERT_FALSE(Queue(f, 0));
    ExpectComplete(f, 0, 4 * kChunk);
    for (int64_t id : {500, 502, 503})
      EXPECT_EQ(Count("reconorder", fmt::format("inodeid = {} and chunkid = {}", inode, id)), 1) << "kept: " << id;
    EXPECT_EQ(Count("reconorder", fmt::format("inodeid = {} and chunkid = 501", inode)), 0)
        << "overwritten in part: replaced";
    EXPECT_GT(VerbCount(), 0u);
    EXPECT_TRUE(ReadLocal(f, 0, 4 * kChunk) == want);
    ++inode;
  }
}

// Queueings of many files at once share the recon lock; their completions
// run side by side and each still reads back equal to its model.
TEST_F(UploadCacheTest, ConcurrentQueueings) {
  constexpr int kFiles = 8;
  const uint64_t len = 2 << 20;
  std::vector<File> files;
  std::vector<std::string> models;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(MakeFile(1000 + i, len));
    std::string m(len, '\0');
    // Every file gets four writes of 200000 bytes with holes of 300000 between them. The start is
    // shifted by 1000 bytes per file and the seed differs too, so the files do not share their
    // contents.
    for (uint64_t at = static_cast<uint64_t>(i) * 1000; at + 200000 <= len; at += 500000) {
      const std::string b = RandomBytes(200000, 100 * i + at);
      Written(files.back(), 0, at, b);
      m.replace(at, b.size(), b);
    }
    models.push_back(std::move(m));
  }
  // Sized before the threads start, so each one writes only its own element and the vector never
  // moves.
  std::vector<Error> errs(kFiles);
  {
    // The inner scope ends by joining the threads, which makes errs safe to read after it.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kFiles; ++i)
      ts.emplace_back([&, i] {
        api::Object o = MbObject(files[i], 0, len);
        errs[i] = fs_->Journal->CacheUploadInode(files[i].h.get(), vol_.ID, files[i].info->ID, &o, 0, true);
      });
  }
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(errs[i]) << errs[i].Message();
    ExpectComplete(files[i], 0, len);
    EXPECT_TRUE(ReadLocal(files[i], 0, len) == models[i]);
  }
  EXPECT_EQ(Count("uploadcache", "inodeid >= 1000 and inodeid < 1008"), kFiles);
}

TEST_F(UploadCacheTest, RetrieveRangeFromChunk) {
  File f = MakeFile(700, 1 << 20);
  const std::string data = RandomBytes(1 << 20, 9);
  Written(f, 0, 0, data);
  ASSERT_FALSE(Queue(f, 0));
  auto rows = fs_->Journal->GetReconChunksForRange(vol_.ID, 700, 0, 0, 1 << 20);
  ASSERT_TRUE(rows.ok());
  const db::ReconChunk c = rows->front();
  poolBuffer buf = fs_->dedup.chunkBufferPool->getBuffer();
  // From the container: the piece asked for.
  ASSERT_FALSE(fs_->megablocks.RetrieveRangeFromChunk(*s_, c, 5, 100, buf));
  // c.Offset counts from the start of megablock 0, which is also the start of the file, so byte 5
  // of the chunk is data[c.Offset + 5].
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data.get()), buf.len), data.substr(c.Offset + 5, 100));
  auto range = fs_->Journal->GetContainerRangeForChunk(c.DigestValue, c.Size);
  ASSERT_TRUE(range.ok());
  // A container being swept (held exclusively) is not waited for: the chunk
  // is asked of the server, which does not have it.
  {
    sync::BoundedQueue<int> held{1}, release{1};
    std::jthread sweeper([&] {
      // Taken on a thread of its own, as a sweep would hold it, and kept until the read below has
      // returned. A read that waited for the container would never come back.
      LockRequest l(*fs_->LockMgr, LockCategoryCacheContainer, std::to_string(range->CntrID), "sweeper");
      EXPECT_TRUE(l.TryLock());
      held.Push(1);
      release.Pop();
      l.Unlock();
    });
    held.Pop();
    server_->verbLog().Clear();
    EXPECT_TRUE(fs_->megablocks.RetrieveRangeFromChunk(*s_, c, 5, 100, buf));
    EXPECT_GT(VerbCount(), 0u) << "asked the server";
    release.Push(1);
  }
  // Image flagged LZ4 whose data is no LZ4 block of the chunk's size.
  Sql(fmt::format("UPDATE chunkcache SET flags = flags | 16 WHERE cntrid = {}", range->CntrID));
  // The stored bytes are plain random data, so decoding them as LZ4 cannot give the chunk's size.
  // The error is returned, not answered by a read from the server.
  Error lz = fs_->megablocks.RetrieveRangeFromChunk(*s_, c, 5, 100, buf);
  EXPECT_TRUE(lz.Message().starts_with("Decompression failed: ")) << lz.Message();
  Sql(fmt::format("UPDATE chunkcache SET flags = flags & ~16 WHERE cntrid = {}", range->CntrID));
  // A container path outside the pool directory is never opened, even
  // through a link to the real file.
  const std::string outside = tmp_.path() + "/elsewhere.dcf";
  Sql(fmt::format("UPDATE containers SET path = '{}' WHERE cntrid = {}", outside, range->CntrID));
  // The link leads to the real container, so opening it would succeed and give the right bytes.
  // The error and the verbs sent below therefore show that the path was refused before any open.
  ASSERT_EQ(::symlink((cntrDir_ + "/" + std::to_string(range->CntrID) + ".dcf").c_str(), outside.c_str()), 0);
  server_->verbLog().Clear();
  Error e = fs_->megablocks.RetrieveRangeFromChunk(*s_, c, 5, 100, buf);
  EXPECT_TRUE(e) << "the stand-in holds no such chunk";
  EXPECT_GT(VerbCount(), 0u) << "asked the server";
  fs_->dedup.chunkBufferPool->returnBufferToPool(std::move(buf));
}


TEST_F(UploadCacheTest, DirectUploadOfTheAttributeMegablock) {
  File f = MakeFile(900, 10);
  const std::string attrs = R"({"user.a":"YWJj"})";
  api::Object mb = MbObject(f, -1, attrs.size());
  mb.InodeID = 0;
  server_->verbLog().Clear();
  Result<uint64_t> id = fs_->mbUploads.uploadMegaBlock(bg_, f.info, &mb, nullptr, std::as_bytes(std::span(attrs)), -1, {});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_NE(*id, 0u);
  // The new id is entered in the file's list under -1, next to the ordinary megablocks.
  EXPECT_EQ(f.info->MbList->Get(-1), std::optional<uint64_t>(*id));
  // On the data session, after the megablock insert: one marker, one
  // reference, the 8-byte digest of type 7, the record naming the new id.
  std::vector<uint32_t> seen;
  std::string endStream, update;
  // Goes through the log in the order the server received the verbs and keeps the five kinds of
  // interest. The comparison below thus checks both their order and that each came once, while
  // other verbs may lie in between.
  for (const auto& e : server_->verbLog().Since(0)) {
    if (e.verb == api::VB_StreamMarker || e.verb == api::VB_DistDedupChunk || e.verb == api::VB_EndDataStream ||
        e.verb == api::VB_MBUpdateIdent || e.verb == api::VB_PaMbIns)
      seen.push_back(e.verb);
    if (e.verb == api::VB_EndDataStream) endStream = e.fieldsJson;
    if (e.verb == api::VB_MBUpdateIdent) update = e.fieldsJson;
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{api::VB_PaMbIns, api::VB_StreamMarker, api::VB_DistDedupChunk,
                                         api::VB_EndDataStream, api::VB_MBUpdateIdent}));
  auto es = nlohmann::json::parse(endStream);
  EXPECT_EQ(es["MD5Type"], 7);
  EXPECT_EQ(es["MD5Value"]["Length"], 8);
  auto up = nlohmann::json::parse(update);
  EXPECT_EQ(up["Seq"], -1);
  EXPECT_EQ(up["MbId"], *id) << "names the megablock made first";
  EXPECT_EQ(up["ObjId"], f.info->ObjID);
}

// ---- the read road

TEST_F(UploadCacheTest, TheFillReadsAQueuedMegablockFromLocalContainers) {
  auto pool = newPagePool(&fs_->pages, 200 * 256, 32768, 4096, kPage, 1 << 16, false);
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  fs_->pages.pagePool = std::move(*pool);
  const uint64_t size = kMb + (5 << 20) + 123;
  File f = MakeFile(800, size);
  const std::string data = RandomBytes(size, 11);
  // The data is split at the megablock border, and each part is written at offset 0 of its own
  // megablock.
  Written(f, 0, 0, data.substr(0, kMb));
  Written(f, 1, 0, data.substr(kMb));
  ASSERT_FALSE(Queue(f, 0));
  ASSERT_FALSE(Queue(f, 1));
  // Zero marks a megablock as held locally. sendObjectMegaBlocks sets this when it queues, but
  // Queue calls the journal directly, so the test does it here.
  f.info->MbList->Set(0, 0);
  f.info->MbList->Set(1, 0);
  server_->verbLog().Clear();
  struct Case {
    uint64_t offset, length;
  };
  // The start of the file; an unaligned range that begins 1 MiB and 5 bytes before the megablock
  // border and ends in megablock 1; the last 1000 bytes; and length 0, which asks for the whole
  // file.
  for (Case c : {Case{0, 3 << 20}, Case{kMb - (1 << 20) - 5, 3 << 20}, Case{size - 1000, 1000}, Case{0, 0}}) {
    SCOPED_TRACE(c.offset);
    Result<pageMap> r = fs_->pages.retrieveAndCacheObjectPages(bg_, *f.h, c.offset, c.length, false, size);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const uint64_t len = c.length ? c.length : size;
    std::string got;
    for (int64_t n = static_cast<int64_t>(c.offset / kPage); static_cast<uint64_t>(n * kPage) < c.offset + len; ++n) {
      ioPage* p = r->at(n);
      const int64_t from = std::max<int64_t>(0, static_cast<int64_t>(c.offset) - n * kPage);
      // The end is cut by what the page holds and by the range. For the last 1000 bytes, page 132
      // gives its final 877 bytes and page 133, which holds only 123, gives the rest.
      const int64_t to = std::min<int64_t>(p->MaxOffsetWritten, static_cast<int64_t>(c.offset + len) - n * kPage);
      std::string part(static_cast<size_t>(to - from), '\0');
      p->ReadToBuffer(from, to - from, std::as_writable_bytes(std::span(part)));
      got += part;
    }
    // Gives back the reference held on each returned page once its bytes have been copied out.
    for (auto& [n, p] : *r) p->RefCountDec();
    EXPECT_TRUE(got == data.substr(c.offset, len)) << "differs from what was written";
  }
  EXPECT_EQ(Received(api::VB_ObjRtrvPartial) + Received(api::VB_ObjRtrv), 0u) << "nothing asked of the server";
  // The fill must not keep the lock of a queued megablock after it has read it.
  EXPECT_TRUE(fs_->tryLockUploadCacheMb(800, 1, "test"));
  fs_->unlockUploadCacheMb(800, 1);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
