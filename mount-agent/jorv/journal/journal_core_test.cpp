// The journal's construction, numbered transactions, ready file spaces,
// event records and statistics, and the order of inode-cache requests,
// against the test MariaDB.
#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/util/time.h"
#include "fuse/fuseops/ops_json.h"
#include "mount-agent/jorv/ns_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;
using namespace std::chrono_literals;

// Waits up to a minute for cond.
template <class F>
bool WaitFor(F cond, std::chrono::seconds bound = 60s) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms))
    if (cond()) return true;
  return cond();
}

class JournalCoreTest : public NamespaceTest {
 protected:
  Journal& J() { return *fs_->Journal; }
  Result<std::unique_ptr<db::DbHandle>> Store() {
    return db::NewDbHandle(db::testing::Opener(db_, dbName_), dbName_, false);
  }
};

TEST_F(JournalCoreTest, NewJournalFailsWhenReadyFileSpacesCannotBeListed) {
  Result<std::unique_ptr<db::DbHandle>> h = Store();
  ASSERT_TRUE(h.ok()) << h.error().Message();
  Sql("ALTER TABLE uploadcache RENAME TO uploadcache_away");
  Result<std::unique_ptr<Journal>> j = NewJournal(fs_, std::move(*h));
  Sql("ALTER TABLE uploadcache_away RENAME TO uploadcache");
  ASSERT_FALSE(j.ok());
  const std::string prefix =
      "failed to initialize journal: failed to query journal for candidate filespaces for cached counts: ";
  EXPECT_EQ(j.error().Message().substr(0, prefix.size()), prefix) << j.error().Message();
  EXPECT_GT(j.error().Message().size(), prefix.size()) << "the cause follows";
}

TEST_F(JournalCoreTest, ReadyFileSpacesByRetriesAgeAndDamage) {
  struct Case {
    uint32_t fsID;
    int retries;
    int ageSeconds;
    int damaged;
    bool ready;
  };
  const Case cases[] = {
      {1, 0, 3600, 0, true},  {2, 2, 31, 0, true},   {3, 3, 3600, 0, false},
      {4, 0, 10, 0, false},   {5, 0, 3600, 1, false}, {6, 2, 3600, 0, true},
  };
  for (const Case& c : cases)
    Sql(fmt::format("INSERT INTO uploadcache VALUES ({}, 7, 0, '/', 'f', 1, '{{}}', {}, "
                    "UTC_TIMESTAMP() - INTERVAL {} SECOND, {})",
                    c.fsID, c.retries, c.ageSeconds, c.damaged));
  Result<cachedFsMapType> m = J().buildCachedFsMap();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  for (const Case& c : cases) EXPECT_EQ(m->contains(c.fsID), c.ready) << "fs " << c.fsID;
  Sql("DELETE FROM uploadcache");
  m = J().buildCachedFsMap();
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->empty()) << "an empty upload cache is no error";
}

TEST_F(JournalCoreTest, TransactionsAreNumberedAcrossThreads) {
  constexpr int kThreads = 64;
  std::vector<int64_t> ids(kThreads);
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      auto [tok, err] = J().StartTxn(bg_, {db::IsolationLevel::ReadCommitted, false});
      if (err || (i % 2 ? J().CommitTxn(*tok) : J().AbortTxn(*tok))) failures++;
      ids[i] = tok->txnId;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int64_t> distinct(ids.begin(), ids.end());
  ASSERT_EQ(distinct.size(), size_t{kThreads});
  EXPECT_EQ(*distinct.rbegin() - *distinct.begin(), kThreads - 1) << "consecutive numbers";
  EXPECT_TRUE(J().GetDBTxn().empty());

  // A begin that fails still gives a numbered token, with the store's error;
  // the token then holds no transaction.
  auto [ctx, cancel] = Context::WithCancel(bg_);
  cancel();
  auto [tok, err] = J().StartTxn(ctx, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(tok->txnId, *distinct.rbegin() + 1);
  EXPECT_TRUE(J().CommitTxn(*tok)) << "no transaction to commit";
  EXPECT_FALSE(J().CheckDBConnection(bg_));
}

TEST_F(JournalCoreTest, EventRowsOfAnUnlink) {
  fuse::fuseops::UnlinkOp op;
  op.Parent = 40;
  op.Name = "gone.txt";
  op.OpContext.Pid = 4242;
  fuse::fuseops::Json j;
  to_json(j, op);
  J().InsertEventRecord("UnlinkEntry", 4242, 3, 30, 40, 41, 0, j.dump(), {});
  J().InsertEventRecord("UnlinkExit", 4242, 3, 30, 40, 41, 0, j.dump(), errors::New("no such file"));
  J().InsertEventRecord("MountCloneEntry", 0, 3, 0, 0, 0, 0, "", {});
  ASSERT_TRUE(WaitFor([&] { return Count("eventrecords") == 3; }));
  const std::string row =
      "CONCAT_WS('|', eventtype, pid, fsid, fsinodeid, parentinodeid, inodeid, handleid, opstring, "
      "CONCAT('[', errstring, ']'))";
  EXPECT_EQ(Sql("SELECT " + row + " FROM eventrecords WHERE eventtype = 'UnlinkEntry'"),
            R"(UnlinkEntry|4242|3|30|40|41|0|{"parentID":40,"name":"gone.txt","opContext":{"pid":4242}}|[])");
  EXPECT_EQ(Sql("SELECT " + row + " FROM eventrecords WHERE eventtype = 'UnlinkExit'"),
            R"(UnlinkExit|4242|3|30|40|41|0|{"parentID":40,"name":"gone.txt","opContext":{"pid":4242}}|[no such file])");
  EXPECT_EQ(Sql("SELECT opstring FROM eventrecords WHERE eventtype = 'MountCloneEntry'"), "null");
}

TEST_F(JournalCoreTest, SameMicrosecondEventsAndOverLongTexts) {
  // Many events of one process, inode and handle at once: the random numbers
  // keep rows of one microsecond apart, so none is lost.
  constexpr int kEvents = 400;
  for (int i = 0; i < kEvents; ++i) J().InsertEventRecord("SyncFileEntry", 9, 1, 1, 1, 5, 6, "{}", {});
  ASSERT_TRUE(WaitFor([&] { return Count("eventrecords", "eventtype = 'SyncFileEntry'") == kEvents; }));

  std::string longType(200, 't');
  std::string longOp;
  for (int i = 0; i < 5000; ++i) longOp += "\xC3\xA9";  // é: two bytes
  std::string longErr = "x" + std::string(700, 'e');
  J().InsertEventRecord(longType, 1, 0, 0, 0, 0, 0, longOp, errors::New(longErr));
  ASSERT_TRUE(WaitFor([&] { return Count("eventrecords", "eventtype LIKE 'ttt%'") == 1; }));
  EXPECT_EQ(Sql("SELECT CONCAT_WS(',', CHAR_LENGTH(eventtype), CHAR_LENGTH(opstring), LENGTH(opstring), "
                "CHAR_LENGTH(errstring)) FROM eventrecords WHERE eventtype LIKE 'ttt%'"),
            "128,4096,8192,512");
  EXPECT_EQ(cutUTF8("a\xC3\xA9" "b", 2), "a\xC3\xA9");
  EXPECT_EQ(cutUTF8("\xE2\x82\xAC\xE2\x82\xAC", 1), "\xE2\x82\xAC");
}

TEST_F(JournalCoreTest, WriterGenerations) {
  auto drainOld = [&](int64_t want) {
    // Each writer of an ended generation stores one more event and ends.
    return WaitFor([&] {
      J().InsertEventRecord("VolumeFlushEntry", 0, 0, 0, 0, 0, 0, "", {});
      return J().liveEventRecordWriters() == want;
    });
  };
  EXPECT_EQ(J().liveEventRecordWriters(), kDefaultEventRecordWriters);
  EXPECT_EQ(fs_->Options->EventRecordWriterCount.load(), kDefaultEventRecordWriters) << "an unset count means 10";
  fs_->Options->EventRecordWriterCount = 20;
  EXPECT_EQ(J().ReconcileEventRecordWriters(), 20);
  EXPECT_GE(J().liveEventRecordWriters(), 20);
  EXPECT_TRUE(drainOld(20)) << J().liveEventRecordWriters();
  fs_->Options->EventRecordWriterCount = 5;
  EXPECT_EQ(J().ReconcileEventRecordWriters(), 5);
  EXPECT_TRUE(drainOld(5)) << J().liveEventRecordWriters();
  for (int64_t refused : {0, -3}) {
    fs_->Options->EventRecordWriterCount = refused;
    EXPECT_EQ(J().ReconcileEventRecordWriters(), 5);
    EXPECT_EQ(fs_->Options->EventRecordWriterCount.load(), 5);
    EXPECT_EQ(J().liveEventRecordWriters(), 5);
  }
  // Far more events than the queue holds still all go in.
  // (Counted by their own type: the draining events may still be going in.)
  for (int i = 0; i < 300; ++i) J().InsertEventRecord("FlushFileEntry", 1, 0, 0, 0, 0, i, "{}", {});
  EXPECT_TRUE(WaitFor([&] { return Count("eventrecords", "eventtype = 'FlushFileEntry'") == 300; }))
      << Count("eventrecords", "eventtype = 'FlushFileEntry'");
}

TEST_F(JournalCoreTest, PrunerKeepsFourteenDays) {
  struct Case {
    const char* type;
    const char* age;
    bool kept;
  };
  const Case cases[] = {{"Old", "INTERVAL 14 DAY - INTERVAL 1 SECOND", false},
                        {"Recent", "INTERVAL 13 DAY", true},
                        {"Older", "INTERVAL 30 DAY", false}};
  // A new file system over rows written just before it: its pruner runs at
  // once.
  Build(false, true, [&](db::DbHandle&) {
    for (const Case& c : cases)
      Sql(fmt::format(
          "INSERT INTO eventrecords VALUES ('{}', 1, UTC_TIMESTAMP(6) - {}, 1, 0, 0, 0, 0, 0, 'null', '')", c.type,
          c.age));
  });
  ASSERT_TRUE(WaitFor([&] { return Count("eventrecords") == 1; })) << Count("eventrecords");
  for (const Case& c : cases)
    EXPECT_EQ(Count("eventrecords", fmt::format("eventtype = '{}'", c.type)), c.kept ? 1 : 0) << c.type;
}

TEST_F(JournalCoreTest, OverallStatsJSON) {
  EXPECT_EQ(J().OverallStats().ToJSON(),
            "{\n  \"BatchGroupLimit\": 1024,\n  \"BatchBytesLimit\": 33554432,\n  \"CurrentlyUploading\": false,\n"
            "  \"FsMap\": {},\n  \"Uploads\": {},\n  \"Containers\": {\n    \"Waiting\": 0,\n    \"Failing\": 0\n  }\n}");
  const auto t = util::Time::Date(2026, 3, 4, 5, 6, 7, 250000000).ToSys();
  cachedFsMapType m;
  m[7] = std::make_shared<fsItem>(fsItem{t});
  m[12] = std::make_shared<fsItem>(fsItem{t});
  J().setCachedFsMap(std::move(m));
  J().currentlyUploading.Store(1);
  EXPECT_EQ(J().OverallStats().ToJSON(),
            "{\n  \"BatchGroupLimit\": 1024,\n  \"BatchBytesLimit\": 33554432,\n  \"CurrentlyUploading\": true,\n"
            "  \"FsMap\": {\n    \"7\": {\n      \"LastRefresh\": \"2026-03-04T05:06:07.25Z\"\n    },\n"
            "    \"12\": {\n      \"LastRefresh\": \"2026-03-04T05:06:07.25Z\"\n    }\n  },\n  \"Uploads\": {},\n"
            "  \"Containers\": {\n    \"Waiting\": 0,\n    \"Failing\": 0\n  }\n}");
}

TEST_F(JournalCoreTest, InodeCacheRequestsKeepTheirOrderPerInode) {
  auto row = [](uint64_t id, std::string ll = "f") {
    auto r = std::make_shared<db::DbCacheInode>();
    r->InodeID = id;
    r->FsInodeID = 3;
    r->ParentInodeID = 3;
    r->ObjSize = 1;
    r->Hl = "/";
    r->Ll = std::move(ll);
    return r;
  };
  // Sets and deletes of the same inodes from several threads at once: every
  // delete follows its set, so no row is left.
  constexpr int kThreads = 8, kPerThread = 150;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const uint64_t id = 1000 + t * kPerThread + i;
        J().queueInodeCacheSet(row(id));
        J().queueInodeCacheDel(id);
      }
    });
  for (auto& t : ts) t.join();
  // A failing insert (the name is longer than its column) must not enter the
  // journal inode cache.
  J().queueInodeCacheSet(row(500, std::string(300, 'n')));
  // One marker a worker: once all are stored, everything before them ran.
  for (uint64_t m = 100; m < 110; ++m) J().queueInodeCacheSet(row(m));
  ASSERT_TRUE(WaitFor([&] { return Count("inodecache", "inodeid BETWEEN 100 AND 109") == 10; }));
  EXPECT_EQ(Count("inodecache", "inodeid >= 1000"), 0);
  EXPECT_EQ(Count("inodecache", "inodeid = 500"), 0);
  fs_->ns.JournalInodeCache->Wait();
  EXPECT_FALSE(fs_->ns.JournalInodeCache->Get(500).has_value());
  EXPECT_TRUE(fs_->ns.JournalInodeCache->Get(105).has_value());
}

db::Digest D(uint8_t b) {
  db::Digest d{};
  d.fill(b);
  return d;
}

TEST_F(JournalCoreTest, ChunkCacheInsertBatches) {
  auto [tok, err] = J().StartTxn(bg_, {db::IsolationLevel::ReadCommitted, false});
  ASSERT_FALSE(err);
  Result<db::ChunkCacheInsertStmts> st = J().PrepareChunkCacheInsert(tok->dbTxnToken);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  std::unique_ptr<db::ChunkCacheInsertBatch> b = J().AllocChunkCacheInsertBatch();
  auto add = [&](int64_t id) {
    const db::Digest d = D(static_cast<uint8_t>(id));
    return J().InsertCacheChunk(st->Batch, *b, id, 0, d, 1, 100 + id, 7, id * 1000, 200, 0, 1, db::Now());
  };
  for (int64_t id = 1; id <= 4; ++id) EXPECT_FALSE(add(id).second);
  EXPECT_EQ(b->Count, 4) << "four inserts send nothing";
  auto [retry, e5] = add(5);
  EXPECT_FALSE(e5);
  EXPECT_FALSE(retry);
  EXPECT_EQ(b->Count, 0) << "the fifth sends five";
  // A flush of three whose second clashes with a stored chunk id: the first
  // goes in, the error comes back, the count stays.
  add(6);
  add(3);
  add(7);
  Error fe = J().InsertChunkCacheFlush(st->Flush, *b);
  EXPECT_TRUE(fe);
  EXPECT_EQ(b->Count, 3);
  ASSERT_FALSE(J().CommitTxn(*tok));
  EXPECT_EQ(Count("chunkcache"), 6);
  EXPECT_EQ(Count("chunkcache", "chunkid = 6 AND size = 106 AND `offset` = 6000"), 1);
  J().ReleaseChunkCacheInsertBatch(std::move(b));
  EXPECT_EQ(J().AllocChunkCacheInsertBatch()->Count, 0);

  // The pool keeps 1024 released batches and drops the rest.
  std::vector<std::unique_ptr<db::ChunkCacheInsertBatch>> many;
  for (int i = 0; i < 1100; ++i) many.push_back(J().AllocChunkCacheInsertBatch());
  for (auto& m : many) J().ReleaseChunkCacheInsertBatch(std::move(m));
  EXPECT_EQ(J().ccInsertBatchPoolSize(), kBatchPoolCap);
}

TEST_F(JournalCoreTest, ChunkCacheLookUpBatches) {
  for (int i = 1; i <= 12; ++i)
    Sql(fmt::format("INSERT INTO chunkcache VALUES ({0}, 0, 1, UNHEX(REPEAT('{1:02x}', 20)), 1, {2}, {3}, 0, 10, 0, "
                    "UTC_TIMESTAMP())",
                    i, i, 100 + i, 50 + i));
  std::unique_ptr<db::ChunkCacheQueryBatch> b = J().AllocChunkCacheQueryBatch();
  for (int i = 1; i <= 9; ++i) {
    auto [flushed, err] = J().QueryCacheChunkBatch(nullptr, *b, 100 + i, D(static_cast<uint8_t>(i)));
    EXPECT_FALSE(flushed);
    EXPECT_FALSE(err);
  }
  // The tenth: wrong size, so not found.
  auto [flushed, err] = J().QueryCacheChunkBatch(nullptr, *b, 999, D(10));
  EXPECT_TRUE(flushed);
  EXPECT_FALSE(err);
  EXPECT_EQ(b->Count, 0);
  for (int i = 0; i < 9; ++i) {
    EXPECT_TRUE(b->Items[i].Found) << i;
    EXPECT_EQ(b->Items[i].CntrID, 51 + i);
  }
  EXPECT_FALSE(b->Items[9].Found);

  J().ReleaseChunkCacheQueryBatch(std::move(b));
  b = J().AllocChunkCacheQueryBatch();
  EXPECT_EQ(b->Count, 0);
  for (const auto& it : b->Items) EXPECT_TRUE(!it.Found && it.CntrID == 0 && it.Size == 0);
  // Three look-ups padded with seven of size -1; padding is never found.
  for (int i = 11; i <= 12; ++i) J().QueryCacheChunkBatch(nullptr, *b, 100 + i, D(static_cast<uint8_t>(i)));
  J().QueryCacheChunkBatch(nullptr, *b, 5, D(200));
  auto [n, ferr] = J().QueryCacheChunkBatchFlush(nullptr, *b);
  EXPECT_FALSE(ferr);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(b->Count, 0);
  EXPECT_TRUE(b->Items[0].Found);
  EXPECT_TRUE(b->Items[1].Found);
  EXPECT_FALSE(b->Items[2].Found);
  for (int i = 3; i < 10; ++i) {
    EXPECT_EQ(b->Items[i].Size, -1);
    EXPECT_FALSE(b->Items[i].Found) << i;
  }
  Result<db::ChunkCacheHit> hit = J().QueryChunkCache(nullptr, D(200), 5);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->ChunkID, 0) << "an absent chunk gives zeros";
}

TEST_F(JournalCoreTest, ReconOrderBatchesAndTransactionalDeletes) {
  auto [tok, err] = J().StartTxn(bg_, {db::IsolationLevel::ReadCommitted, false});
  ASSERT_FALSE(err);
  Result<db::ReconOrderInsertStmts> st = J().PrepareReconOrderInsert(tok->dbTxnToken);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  std::unique_ptr<db::ReconOrderInsertBatch> b = J().AllocReconOrderInsertBatch();
  for (uint64_t i = 0; i < 7; ++i)
    ASSERT_FALSE(J().InsertReconOrderEntry(st->Batch, *b, 1, 20, 0, 0, 0, i * 10, 10, D(static_cast<uint8_t>(i)), 0));
  EXPECT_EQ(b->Count, 2);
  ASSERT_FALSE(J().InsertReconOrderFlush(st->Flush, *b));
  EXPECT_EQ(b->Count, 0);
  Result<db::InodeDeleteStmts> del = J().dbHandle->PrepareInodeDelete(tok->dbTxnToken);
  ASSERT_TRUE(del.ok());
  Error all = J().DeleteInodeFromReconOrder(del->ReconOrderDelete, 1, 20, true, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all.Message(), "transactional delete of all inode megablocks from recon order unsupported");
  ASSERT_FALSE(J().CommitTxn(*tok));
  J().ReleaseReconOrderInsertBatch(std::move(b));
  Result<std::vector<db::ReconOrderEntry>> ro = J().QueryReconOrder(1, 20, 0);
  ASSERT_TRUE(ro.ok());
  EXPECT_EQ(ro->size(), 7u);
  Result<std::vector<db::ReconChunk>> rc = J().GetReconChunksForRange(1, 20, 0, 15, 20);
  ASSERT_TRUE(rc.ok());
  ASSERT_EQ(rc->size(), 3u) << "the chunks at 10, 20 and 30";
  EXPECT_EQ((*rc)[0].Offset, 10u);
}

TEST_F(JournalCoreTest, CloneDirectoryListings) {
  auto row = [&](uint64_t id, uint64_t parent, std::string ll, uint32_t type) {
    db::DbSnapInode r;
    r.InodeID = id;
    r.SnapMountInodeID = 40;
    r.ParentInodeID = parent;
    r.Hl = "/";
    r.Ll = std::move(ll);
    r.ObjType = type;
    ASSERT_FALSE(J().dbHandle->SnapInodeSet(db::TxnToken(), r));
  };
  row(50, 40, "sub", fuse::fuseutil::DT_Directory);
  row(51, 50, "a", fuse::fuseutil::DT_File);
  row(52, 50, "b", fuse::fuseutil::DT_File);
  row(53, 40, "empty", fuse::fuseutil::DT_Directory);
  struct Case {
    uint64_t dir;
    std::vector<std::pair<std::string, uint64_t>> want;
  };
  const Case cases[] = {
      {50, {{".", 50}, {"..", 40}, {"a", 51}, {"b", 52}}},
      {53, {{".", 53}, {"..", 40}}},
      {40, {{".", 40}, {"..", 2}, {"sub", 50}, {"empty", 53}}},  // a clone's own directory
  };
  for (const Case& c : cases) {
    Result<std::vector<Dirent>> r = J().snapInodeChildrenGet(c.dir);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::vector<std::pair<std::string, uint64_t>> got;
    for (size_t i = 0; i < r->size(); ++i) {
      got.emplace_back((*r)[i].Name, (*r)[i].Inode);
      EXPECT_EQ((*r)[i].Offset, i + 1);
    }
    std::sort(got.begin() + 2, got.end());
    auto want = c.want;
    std::sort(want.begin() + 2, want.end());
    EXPECT_EQ(got, want) << "dir " << c.dir;
  }
  EXPECT_FALSE(J().snapInodeDelWithTxn(db::TxnToken(), 52));
  EXPECT_EQ(Count("snapinode", "inodeid = 52"), 0);
  EXPECT_FALSE(J().snapPageDelExtAttrForObj(51)) << "no pages: success";
}

}  // namespace
}  // namespace jorv::mountagent::jorv
