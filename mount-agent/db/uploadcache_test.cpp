// Upload cache, inode map, watermarks and event records.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mount-agent/db/testdb.h"

namespace jorv::mountagent::db {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

// The fixture adds row builders to StoreTest. Upload rows go in through the store under test,
// while containers, chunks and recon orders are written with plain SQL, so a test can set up
// states without depending on the code that normally produces them.
class UploadCacheTest : public StoreTest {
 protected:
  // The size encodes the megablock, 1000 + mb, so a read can be matched to its row: megablock 2
  // has 1002. The names contain a four-byte and a two-byte UTF-8 character, which a narrower
  // column character set would damage or reject.
  DbUploadInode Row(uint32_t fs, uint64_t inode, int32_t mb, Time retryTime, uint8_t retries = 0) {
    DbUploadInode u;
    u.FsID = fs;
    u.InodeID = inode;
    u.MbSeq = mb;
    u.HL = "/dir/😀";
    u.LL = "/näme";
    u.FileSize = 1000 + mb;
    u.ObjInfo = R"({"ObjectName":{"HL":"/dir/😀"}})";
    u.Retries = retries;
    u.RetryTime = retryTime;
    return u;
  }
  // Collects what one upload scan offers. A failed open is recorded and gives an empty list, so
  // callers that expect no rows still fail through the check here.
  std::vector<DbUploadInode> Scan(uint32_t fs, int8_t maxRetries, int64_t interval) {
    std::vector<DbUploadInode> out;
    Result<IterPtr> it = h_->UploadCacheOpenQueryByFs(fs, maxRetries, interval);
    EXPECT_TRUE(it.ok()) << it.error().Message();
    if (!it.ok()) return out;
    DbUploadInode u;
    while (it.value()->Scan(&u)) out.push_back(u);
    // Scan returns false both at the end and on an error; the result of Close is what tells a
    // complete stream from a broken one.
    EXPECT_FALSE(it.value()->Close());
    return out;
  }
  // The insert names no columns, so the values have to follow the table's column order. The ID is
  // used twice, as the key and in the file path.
  void Container(int64_t id, int64_t state, int64_t retries) {
    Sql(fmt::format("insert into containers values ({},1,4096,1048576,'/c/{}.dcf',now(),1,100,{},'9999-12-31 "
                    "23:59:59',{},now())",
                    id, id, state, retries));
  }
  // The letter is repeated to make a 20-byte digest. A recon order built with the same letter
  // refers to this chunk through that digest, as Recon always stores chunk ID 0.
  void Chunk(int64_t chunkID, int64_t cntr, char digest) {
    Sql(fmt::format("insert into chunkcache values ({},0,1,repeat('{}',20),1,100,{},0,100,0,now())", chunkID, digest,
                    cntr));
  }
  // The size is fixed at 100, so orders at offsets 0 and 100 lie next to each other.
  void Recon(uint32_t fs, uint64_t inode, int32_t mb, int pending, uint64_t off, char digest) {
    Sql(fmt::format("insert into reconorder (fsid,inodeid,mbseq,pending,`offset`,size,chunkid,digestvalue,chunktype,"
                    "lastrefresh) values ({},{},{},{},{},100,0,repeat('{}',20),0,now())",
                    fs, inode, mb, pending, off, digest));
  }
};

TEST_F(UploadCacheTest, EligibilityForUpload) {
  Time now = Now();
  // Dated 30 s back, the row is already at the cut-off when the scan works it out a moment later.
  ASSERT_FALSE(h_->UploadCacheInsertInode(TxnToken(), Row(1, 10, 0, now - 30s)));
  // Fresh rows are offered at once with the journal's 30 s interval.
  auto rows = Scan(1, 2, 30);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].InodeID, 10u);
  EXPECT_EQ(rows[0].FileSize, 1000u);
  EXPECT_EQ(rows[0].ObjInfo, R"({"ObjectName":{"HL":"/dir/😀"}})");
  // The scan does not read the names or the retry time, so both come back at their defaults
  // although the row has them.
  EXPECT_TRUE(rows[0].HL.empty());
  EXPECT_EQ(rows[0].RetryTime, Time{});

  // Each case stores one row and says whether it should be offered. The limit is inclusive: with
  // maxRetries 2, a count of 2 is still offered and 3 is not. With -1 the limit becomes 255, so
  // 200 passes.
  struct Case {
    const char* name;
    uint8_t retries;
    Time retryTime;
    int8_t maxRetries;
    int64_t interval;
    bool offered;
  } cases[] = {
      {"just failed, waits 30 s", 1, now, 2, 30, false},
      {"failed 31 s ago", 1, now - 31s, 2, 30, true},
      {"third failure ends it", 3, now - 60s, 2, 30, false},
      {"at the limit", 2, now - 60s, 2, 30, true},
      {"no limit", 200, now - 60s, -1, 30, true},
      {"no interval: now is the cut-off", 0, now - 1s, 2, 0, true},
      {"future retry time", 0, now + 60s, 2, 0, false},
  };
  for (const Case& c : cases) {
    // The list of file spaces is not restricted to one of them, so a row left from the previous
    // case would spoil it.
    Sql("delete from uploadcache");
    ASSERT_FALSE(h_->UploadCacheInsertInode(TxnToken(), Row(2, 20, 0, c.retryTime, c.retries)));
    EXPECT_EQ(Scan(2, c.maxRetries, c.interval).size(), c.offered ? 1u : 0u) << c.name;
    // The list must agree with the scan in every case: file space 2 when the row is offered, a
    // not-found error when it is not.
    auto fs = h_->UploadCacheQueryFsList(c.maxRetries, c.interval);
    if (c.offered) {
      EXPECT_FALSE(fs.err) << c.name;
      EXPECT_EQ(fs.value, std::vector<uint32_t>{2}) << c.name;
    } else {
      EXPECT_TRUE(fs.err.Is<NotFoundError>()) << c.name;
    }
  }

  // A failed attempt pushes the row 30 s out; a damaged row is never offered.
  Sql("delete from uploadcache");
  ASSERT_FALSE(h_->UploadCacheInsertInode(TxnToken(), Row(3, 30, 0, now - 30s)));
  ASSERT_FALSE(h_->UploadCacheUpdateRetries(3, 30, 1, 0));
  EXPECT_TRUE(Scan(3, 2, 30).empty());
  // A negative interval moves the cut-off to the present, so the row that has just failed is
  // offered again without waiting.
  EXPECT_EQ(Scan(3, 2, -1).size(), 1u);
  EXPECT_EQ(Sql("select retries from uploadcache"), "1");
  ASSERT_FALSE(h_->UploadCacheUpdateRetries(9, 9, 1, 0));  // no row: no error
  Sql("update uploadcache set damaged=1");
  // No retry limit and no interval: the damaged flag is the one thing left that can hold the row
  // back.
  EXPECT_TRUE(Scan(3, -1, 0).empty());
  Result<UploadCacheCounts> n = h_->CheckUploadCacheForFs(3);
  ASSERT_TRUE(n.ok());
  // A damaged megablock counts in both totals.
  EXPECT_EQ(n->MbCount, 1);
  EXPECT_EQ(n->DamagedMbCount, 1);
  // A file space without rows is answered with zeros, not with a not-found error.
  n = h_->CheckUploadCacheForFs(77);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->MbCount, 0);
  EXPECT_EQ(n->DamagedMbCount, 0);
}

TEST_F(UploadCacheTest, IteratorRefusesOtherDestinations) {
  ASSERT_FALSE(h_->UploadCacheInsertInode(TxnToken(), Row(1, 10, 0, Now() - 30s)));
  Result<IterPtr> it = h_->UploadCacheOpenQueryByFs(1, 2, 30);
  ASSERT_TRUE(it.ok());
  // A pointer to uint64_t is a valid scan destination in general but not for this iterator. The
  // value 42 shows that the refusal leaves the target untouched.
  uint64_t other = 42;
  EXPECT_FALSE(it.value()->Scan(&other));
  EXPECT_EQ(other, 42u);
  DbUploadInode u;
  EXPECT_TRUE(it.value()->Scan(&u));  // the row was not consumed
  EXPECT_FALSE(it.value()->Scan(&u));
  EXPECT_FALSE(it.value()->Close());
  EXPECT_FALSE(it.value()->Close());  // a second close is harmless

  // Closed early, the stream leaves its connection fit for the next statement.
  for (int mb = 1; mb < 50; ++mb) ASSERT_FALSE(h_->UploadCacheInsertInode(TxnToken(), Row(1, 10, mb, Now() - 30s)));
  // Fifty rows are waiting and one is read. If the rest stayed unread on the connection, the next
  // statement to get it would fail, so the list query straight afterwards is the real check.
  // Repeating it gives the pool a chance to hand the same connection out again.
  for (int round = 0; round < 3; ++round) {
    Result<IterPtr> part = h_->UploadCacheOpenQueryByFs(1, 2, 30);
    ASSERT_TRUE(part.ok());
    ASSERT_TRUE(part.value()->Scan(&u));
    part.value().reset();  // closed by its destructor
    EXPECT_EQ(h_->UploadCacheQueryMbListForInode(1, 10).value.size(), 50u);
  }
  // No connection is still checked out, so the early-closed iterators gave theirs back.
  EXPECT_EQ(h_->Stats().InUse, 0);
}

TEST_F(UploadCacheTest, InsertInsideAndOutsideTransaction) {
  // With this time 100 s back and the second row dated now, the 50 s threshold in the queries
  // below tells which of the two retry times was kept.
  Time t0 = Now() - 100s;
  Result<TxnToken> t = h_->StartTxn(Context::Background());
  ASSERT_TRUE(t.ok());
  ASSERT_FALSE(h_->UploadCacheInsertInode(t.value(), Row(1, 10, 0, t0, 1)));
  DbUploadInode second = Row(1, 10, 0, Now(), 2);
  second.FileSize = 5555;
  second.ObjInfo = "{}";
  // Second insert of the same key in one transaction: size and object info are replaced, while the
  // count stays 1 and the retry time stays t0.
  ASSERT_FALSE(h_->UploadCacheInsertInode(t.value(), second));
  ASSERT_FALSE(h_->CommitTxn(t.value()));
  EXPECT_EQ(Sql("select concat(filesize,' ',objinfo,' ',retries) from uploadcache"), "5555 {} 1");
  EXPECT_EQ(Sql("select count(*) from uploadcache where retrytime < now() - interval 50 second"), "1");

  second.FileSize = 6666;
  // The same key outside a transaction: now the count becomes 2 and the recent retry time replaces
  // the old one, so the query for old rows finds none.
  ASSERT_FALSE(h_->UploadCacheInsertInode(TxnToken(), second));
  EXPECT_EQ(Sql("select concat(filesize,' ',retries) from uploadcache"), "6666 2");
  EXPECT_EQ(Sql("select count(*) from uploadcache where retrytime < now() - interval 50 second"), "0");
  // Names keep every character.
  EXPECT_EQ(Sql("select concat(hl, ll) from uploadcache"), "/dir/😀/näme");
}

TEST_F(UploadCacheTest, ReadinessForUpload) {
  ASSERT_FALSE(h_->UploadCacheInsertInode(TxnToken(), Row(1, 10, 0, Now())));
  // Records a failed probe as a test failure and returns false, so an error cannot pass for
  // "ready".
  auto ready = [&](int maxRetries) {
    Result<bool> r = h_->UploadCacheCheckUploadReady(1, 10, 0, maxRetries);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() && r.value();
  };
  EXPECT_TRUE(ready(3)) << "no recon-order rows";

  Container(7, CntrStateUpload, 0);
  Chunk(1, 7, 'a');
  // Shares the digest of the chunk in container 7, which ties megablock 0 to that container's
  // state.
  Recon(1, 10, 0, 1, 0, 'a');  // a pending row counts as well
  // The container blocks the megablock while it is being written or waiting with retries left.
  // With a limit of 3, a count of 0 or 2 blocks, and a count of 3 no longer does.
  struct Case {
    const char* name;
    int64_t state, retries;
    bool ready;
  } cases[] = {
      {"waiting for upload", CntrStateUpload, 0, false},
      {"still being written", CntrStateWriting, 2, false},
      {"retries used up", CntrStateUpload, 3, true},
      {"uploaded", CntrStateDone, 0, true},
  };
  for (const Case& c : cases) {
    Sql(fmt::format("update containers set state={}, retries={} where cntrid=7", c.state, c.retries));
    EXPECT_EQ(ready(3), c.ready) << c.name;
  }
  // Inode 11 has neither a cache row nor recon orders, so nothing blocks it.
  EXPECT_TRUE(h_->UploadCacheCheckUploadReady(1, 11, 0, 3).value()) << "another file";

  // A probe that fails is an error, not "ready".
  Sql("drop table containers");
  Result<bool> r = h_->UploadCacheCheckUploadReady(1, 10, 0, 3);
  EXPECT_FALSE(r.ok());
}

TEST_F(UploadCacheTest, MarkDamagedAndDeletes) {
  for (int mb = 0; mb < 3; ++mb) ASSERT_FALSE(h_->UploadCacheInsertInode(TxnToken(), Row(1, 10, mb, Now())));
  ASSERT_FALSE(h_->UploadCacheInsertInode(TxnToken(), Row(1, 11, 0, Now())));
  // Digest 'a' lies in container 7 and 'b' in container 8. Megablocks 0 and 1 use 'a' and
  // megablock 2 uses 'b', so damage to container 7 must mark exactly 0 and 1, whether their orders
  // are pending or committed.
  Chunk(1, 7, 'a');
  Chunk(2, 8, 'b');
  Recon(1, 10, 0, 0, 0, 'a');
  Recon(1, 10, 1, 1, 0, 'a');
  Recon(1, 10, 2, 0, 0, 'b');
  ASSERT_FALSE(h_->UploadCacheMarkDamagedByCntrID(7));
  EXPECT_EQ(Sql("select group_concat(mbseq order by mbseq) from uploadcache where damaged=1"), "0,1");

  Result<bool> exists = h_->DoesInodeExistInUploadCache(1, 10);
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(exists.value());
  EXPECT_FALSE(h_->DoesInodeExistInUploadCache(1, 99).value());

  auto ids = h_->UploadCacheQueryInodeIDListByFs(1);
  EXPECT_FALSE(ids.err);
  EXPECT_EQ(ids.value, (std::set<uint64_t>{10, 11}));
  auto none = h_->UploadCacheQueryInodeIDListByFs(2);
  EXPECT_TRUE(none.err.Is<NotFoundError>());
  EXPECT_TRUE(none.value.empty());

  auto mbs = h_->UploadCacheQueryMbListForInode(1, 10);
  EXPECT_FALSE(mbs.err);
  ASSERT_EQ(mbs.value.size(), 3u);
  std::set<int32_t> seqs;
  for (auto& u : mbs.value) seqs.insert(u.MbSeq);
  EXPECT_EQ(seqs, (std::set<int32_t>{0, 1, 2}));
  EXPECT_TRUE(h_->UploadCacheQueryMbListForInode(1, 99).value.empty());

  Result<DbUploadInode> one = h_->UploadCacheQueryByID(1, 10, 2);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->FileSize, 1002u);
  EXPECT_EQ(one->InodeID, 10u);
  EXPECT_TRUE(h_->UploadCacheQueryByID(1, 10, 9).error().Is<NotFoundError>());

  // After upload: the committed order and the row go in one transaction.
  Result<TxnToken> t = h_->StartTxn(Context::Background());
  ASSERT_TRUE(t.ok());
  Result<InodeDeleteStmts> del = h_->PrepareInodeDelete(t.value());
  ASSERT_TRUE(del.ok());
  ASSERT_FALSE(h_->DeleteInodeFromReconOrder(del->ReconOrderDelete, 1, 10, false, 0));
  ASSERT_FALSE(h_->UploadCacheDeleteInode(del->UploadCacheDelete, 1, 10, 0));
  // The wrong statement kind, or none, is refused.
  EXPECT_TRUE(h_->UploadCacheDeleteInode(del->ReconOrderDelete, 1, 10, 1).Is<InvalidTxnError>());
  // An empty token has no connection behind it. This delete refuses it, whereas the recon-order
  // delete further down accepts one and runs outside a transaction.
  EXPECT_TRUE(h_->UploadCacheDeleteInode(StmtToken(), 1, 10, 1).Is<InvalidTxnError>());
  // The two deletes reject a wrong statement kind with different errors: invalid statement here,
  // invalid transaction from UploadCacheDeleteInode.
  EXPECT_TRUE(h_->DeleteInodeFromReconOrder(del->UploadCacheDelete, 1, 10, false, 1).Is<InvalidStmtError>());
  EXPECT_EQ(h_->DeleteInodeFromReconOrder(del->ReconOrderDelete, 1, 10, true, 1).Message(),
            "transactional delete of all inode megablocks from recon order unsupported");
  ASSERT_FALSE(h_->CommitTxn(t.value()));
  // The statement tokens end with their transaction; after the commit they can no longer delete
  // anything.
  EXPECT_TRUE(h_->UploadCacheDeleteInode(del->UploadCacheDelete, 1, 10, 1).Is<InvalidTxnError>()) << "txn ended";
  EXPECT_TRUE(h_->PrepareInodeDelete(TxnToken()).error().Is<InvalidTxnError>());
  // Megablock 0 alone is gone. The refused calls for megablock 1 changed nothing, so 1 and 2
  // remain in both tables.
  EXPECT_EQ(Count("uploadcache", "inodeid=10"), 2);
  EXPECT_EQ(Count("reconorder", "inodeid=10"), 2);

  ASSERT_FALSE(h_->UploadCacheDeleteInodeDirect(1, 10, 1));
  EXPECT_EQ(Count("uploadcache", "inodeid=10"), 1);
  // Clears megablock 2, the last one left after the direct delete of 1.
  ASSERT_FALSE(h_->UploadCacheDeleteInodeForce(1, 10));
  // With no transaction the whole-inode form is allowed; the megablock number 0 does not narrow
  // it, as the orders of 1 and 2 go too.
  ASSERT_FALSE(h_->DeleteInodeFromReconOrder(StmtToken(), 1, 10, true, 0));
  EXPECT_EQ(Count("uploadcache", "inodeid=10"), 0);
  EXPECT_EQ(Count("reconorder"), 0);
  ASSERT_FALSE(h_->UploadCacheDeleteInodeForce(1, 10));  // nothing left: no error
}

// A shrink's drop of queued megablocks: the rows and committed recon
// orders of the named megablocks go together, and a refusal after some of
// them were deleted (a row locked elsewhere past the lock wait, reached
// last) leaves every one of them in place.
TEST_F(UploadCacheTest, DropOfMegablocksIsAllOrNothing) {
  for (int mb = 0; mb < 4; ++mb) ASSERT_FALSE(h_->UploadCacheInsertInode(TxnToken(), Row(1, 10, mb, Now())));
  ASSERT_FALSE(h_->UploadCacheInsertInode(TxnToken(), Row(1, 11, 1, Now())));
  for (int mb = 0; mb < 4; ++mb) Recon(1, 10, mb, 0, 0, 'a');
  // Megablock 2 gets a pending order besides its committed one. The drop must take the committed
  // order and leave this one.
  Recon(1, 10, 2, 1, 0, 'b');
  // Another inode with the same megablock number shows that the drop keeps to its own inode.
  Recon(1, 11, 1, 0, 0, 'a');
  // Condenses both tables into one string for inode 10: the queued megablocks, a slash, then
  // megablock:pending for the recon orders. "2:1" is a pending order of megablock 2.
  auto state = [&] {
    return Sql("select group_concat(mbseq order by mbseq) from uploadcache where inodeid=10") + " / " +
           Sql("select group_concat(concat(mbseq, ':', pending) order by mbseq, pending) from reconorder where "
               "inodeid=10");
  };
  const std::string before = state();
  ASSERT_EQ(before, "0,1,2,3 / 0:0,1:0,2:0,2:1,3:0");

  // A second store with a short lock wait lets the blocked delete give up soon.
  Result<std::unique_ptr<mysqlHandle>> store = ReopenWithLockWait(1);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  {
    // The lock has to be held by a session outside the store, or the drop would not have to wait
    // for it.
    Result<MYSQL*> other = testing::Connect(server_, dbName_);
    ASSERT_TRUE(other.ok()) << other.error().Message();
    // Locks the row of megablock 3. The drop works through 1, 2, 3 in order, so 1 and 2 are
    // already deleted when it meets the lock.
    for (const char* q : {"START TRANSACTION",
                          "SELECT mbseq FROM uploadcache WHERE fsid=1 AND inodeid=10 AND mbseq=3 FOR UPDATE"}) {
      ASSERT_EQ(mysql_query(*other, q), 0) << q << ": " << mysql_error(*other);
      // The SELECT's result has to be fetched and freed before the connection can take another
      // statement. START TRANSACTION has none, hence the null check.
      if (MYSQL_RES* r = mysql_store_result(*other)) mysql_free_result(r);
    }
    Error refused = (*store)->UploadCacheDropMegablocks(1, 10, {1, 2, 3});
    // The original lock-wait error must come through, not one from the rollback that follows it.
    EXPECT_TRUE(ErrIsDeadlockOrTimeout(refused)) << refused.Message();
    EXPECT_EQ(state(), before) << "the megablocks deleted before the refusal are back";
    // Frees the locked row, so the same drop can succeed below.
    mysql_query(*other, "ROLLBACK");
    mysql_close(*other);
  }
  ASSERT_FALSE((*store)->UploadCacheDropMegablocks(1, 10, {1, 2, 3}));
  EXPECT_EQ(state(), "0 / 0:0,2:1") << "ranges written since (pending) stay";
  EXPECT_EQ(Count("uploadcache", "inodeid=11"), 1);
  EXPECT_EQ(Count("reconorder", "inodeid=11"), 1);
  EXPECT_FALSE((*store)->UploadCacheDropMegablocks(1, 10, {})) << "nothing to drop";
  // Deletes that match no rows are no error, so the transaction commits without changing anything.
  EXPECT_FALSE((*store)->UploadCacheDropMegablocks(1, 10, {7})) << "a megablock with no rows";
  EXPECT_EQ(state(), "0 / 0:0,2:1");
}

TEST_F(UploadCacheTest, UploadStatus) {
  ASSERT_FALSE(h_->UploadCacheInsertInode(TxnToken(), Row(1, 10, 0, Now())));
  Container(1, 0, 0);
  Container(2, 1, 0);
  // Turns container 2 into a clone container, so the two type counts come to 1 each.
  Sql("update containers set type=2 where cntrid=2");
  Chunk(1, 1, 'a');
  Recon(1, 10, 0, 0, 0, 'a');
  // A second order for the same megablock: the recon count is per order, 2, while the upload count
  // is per megablock, 1.
  Recon(1, 10, 0, 0, 100, 'a');
  UploadStatus s = h_->GetUploadStatus();
  EXPECT_EQ(s.UcCount, 1);
  EXPECT_EQ(s.RoCount, 2);
  EXPECT_EQ(s.CcCount, 1);
  EXPECT_EQ(s.DedupCntrCount, 1);
  EXPECT_EQ(s.CloneCntrCount, 1);
  // The status text is free-form server output, so the test looks for one word in it and prints
  // the first 200 characters if that is missing.
  EXPECT_NE(s.DbStatus.find("TRANSACTIONS"), std::string::npos) << s.DbStatus.substr(0, 200);
  // Failures are swallowed: the counts that fail stay 0.
  Sql("drop table reconorder");
  // The failed count must not stop the others: the upload count is still read.
  s = h_->GetUploadStatus();
  EXPECT_EQ(s.UcCount, 1);
  EXPECT_EQ(s.RoCount, 0);
}

TEST_F(UploadCacheTest, InodeMap) {
  ASSERT_FALSE(h_->InsertInodeMapping(TxnToken(), 10, 5, 77, 1));
  // Object 77 in file space 5 belongs to inode 10, so inode 11 is refused, and the next check
  // shows that no row was left behind for it.
  EXPECT_TRUE(h_->InsertInodeMapping(TxnToken(), 11, 5, 77, 1).Is<DuplicateKeyError>());
  EXPECT_TRUE(h_->GetObjIDForInode(TxnToken(), 11).error().Is<NotFoundError>());
  // The repeat names parent 2, but the mapping exists, so the stored parent stays 1.
  ASSERT_FALSE(h_->InsertInodeMapping(TxnToken(), 10, 5, 77, 2));  // same mapping: nothing written
  EXPECT_EQ(Sql("select parentinodeid from inodemap where inodeid=10"), "1");
  // Object 0 skips the look-up and reaches the upsert. Inode 10 has a row, so its file space 5 and
  // parent 1 stay and just the object ID becomes 0.
  ASSERT_FALSE(h_->InsertInodeMapping(TxnToken(), 10, 9, 0, 3));  // object 0 always writes objid only
  EXPECT_EQ(Sql("select concat(fsinodeid,' ',objid,' ',parentinodeid) from inodemap where inodeid=10"), "5 0 1");
  ASSERT_FALSE(h_->InsertInodeMapping(TxnToken(), 12, 6, 77, 4));  // another file space may map it
  // The calls above opened transactions of their own, the refused one included; an empty list
  // shows that they were all ended.
  EXPECT_TRUE(h_->GetTxnList().empty());

  Result<InodeMapRow> r = h_->GetObjIDForInode(TxnToken(), 12);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->FsInodeID, 6u);
  EXPECT_EQ(r->ObjID, 77u);
  EXPECT_EQ(r->ParentInodeID, 4u);
  Result<uint64_t> id = h_->GetInodeIdForObjID(TxnToken(), 6, 77);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id.value(), 12u);
  // Inode 10 gave up object 77 when its object ID was set to 0, so the pair is no longer found in
  // file space 5.
  EXPECT_TRUE(h_->GetInodeIdForObjID(TxnToken(), 5, 77).error().Is<NotFoundError>());

  // Inside a transaction the same answers, and the writes wait for the commit.
  Result<TxnToken> t = h_->StartTxn(Context::Background());
  ASSERT_TRUE(t.ok());
  ASSERT_FALSE(h_->InsertInodeMapping(t.value(), 13, 6, 78, 4));
  EXPECT_EQ(h_->GetObjIDForInode(t.value(), 13)->ObjID, 78u);
  EXPECT_EQ(h_->GetInodeIdForObjID(t.value(), 6, 78).value(), 13u);
  // Sees inode 12, committed earlier, and inode 13, which so far exists only inside this
  // transaction.
  EXPECT_EQ(h_->GetFilespaceInodeMapChildren(t.value(), 6).value.size(), 2u);
  // Outside the transaction inode 13 is not visible before the commit.
  EXPECT_TRUE(h_->GetObjIDForInode(TxnToken(), 13).error().Is<NotFoundError>());
  ASSERT_FALSE(h_->DeleteInodeMapping(t.value(), 12, 6, 77));
  ASSERT_FALSE(h_->CommitTxn(t.value()));
  EXPECT_TRUE(h_->GetObjIDForInode(TxnToken(), 12).error().Is<NotFoundError>());

  ASSERT_FALSE(h_->DeleteInodeMapping(TxnToken(), 13, 6, 1));  // objid differs: nothing deleted
  EXPECT_EQ(Count("inodemap", "inodeid=13"), 1);
  auto kids = h_->GetFilespaceInodeMapChildren(TxnToken(), 6);
  EXPECT_FALSE(kids.err);
  EXPECT_EQ(kids.value, std::vector<uint64_t>{13});
  EXPECT_TRUE(h_->GetFilespaceInodeMapChildren(TxnToken(), 99).value.empty());
  ASSERT_FALSE(h_->DeleteFilespaceInodeMappingChildren(TxnToken(), 6));
  // Inode 10 is left, as it belongs to file space 5.
  EXPECT_EQ(Count("inodemap"), 1);

  // The pool statement of the upsert, which no operation uses, replaces only objid.
  Result<uint64_t> up = h_->ExecText(PreparedStmts[InodeMapInsertSqlStmt], {10, 8, 99, 8, 99});
  ASSERT_TRUE(up.ok()) << up.error().Message();
  // The call offered file space 8, yet the row keeps 5 and its parent 1; only the object ID
  // changed to 99.
  EXPECT_EQ(Sql("select concat(fsinodeid,' ',objid,' ',parentinodeid) from inodemap where inodeid=10"), "5 99 1");
}

TEST_F(UploadCacheTest, WatermarksAndEvents) {
  EXPECT_EQ(h_->GetInodeHwm(InodeWMTypeInodeHWM), 0u);
  ASSERT_FALSE(h_->SetInodeHwm(InodeWMTypeInodeHWM, 128));
  ASSERT_FALSE(h_->SetInodeHwm(InodeWMTypeInodeHWM, 256));
  // The largest 64-bit value shows that the mark is stored unsigned and without loss. The checks
  // below also show that the two kinds of mark do not overwrite each other.
  ASSERT_FALSE(h_->SetInodeHwm(InodeWMTypeFakeInodeLWM, UINT64_MAX));
  EXPECT_EQ(h_->GetInodeHwm(InodeWMTypeInodeHWM), 256u);
  EXPECT_EQ(h_->GetInodeHwm(InodeWMTypeFakeInodeLWM), UINT64_MAX);
  Sql("drop table inodehwm");
  EXPECT_EQ(h_->GetInodeHwm(InodeWMTypeInodeHWM), 0u) << "a failed read gives 0";

  Time now = Now();
  Time old = now - EventRecordPruneInterval;
  // Together with the emoji this makes an operation text of over 3000 characters that the insert
  // must accept.
  std::string longName(3000, 'x');
  ASSERT_FALSE(h_->InsertEventRecord("CreateFile", 42, 3, now, 7, 4, 5, 6, 8,
                                     R"({"Name":"😀)" + longName + "\"}", ""));
  // Two seconds inside the prune interval, and the next record two seconds beyond it. The margin
  // covers the time that passes before the prune takes its own, slightly later, reading of the
  // clock.
  ASSERT_FALSE(h_->InsertEventRecord("Unlink", 42, 3, old + 2s, 8, 4, 5, 6, 8, "{}", "no such file"));
  ASSERT_FALSE(h_->InsertEventRecord("Rename", 42, 3, old - 2s, 9, 4, 5, 6, 8, "{}", ""));
  // The numbers differ from one another, so a swapped pair of arguments would show: 42, 3, 7, 4,
  // 5, 6, 8 join up to 42374568.
  EXPECT_EQ(Sql("select concat(eventtype,pid,fsid,randseq,fsinodeid,parentinodeid,inodeid,handleid) from "
                "eventrecords where randseq=7"),
            "CreateFile42374568");
  EXPECT_EQ(Sql("select microsecond(eventdate) from eventrecords where randseq=7"),
            std::to_string(now.time_since_epoch().count() % 1000000))
      << "microseconds are kept";
  ASSERT_FALSE(h_->PruneEventRecords());
  // The record beyond the interval, "Rename", is gone; the one just inside it stays.
  EXPECT_EQ(Sql("select group_concat(eventtype order by eventtype) from eventrecords"), "CreateFile,Unlink");
}

}  // namespace
}  // namespace jorv::mountagent::db
