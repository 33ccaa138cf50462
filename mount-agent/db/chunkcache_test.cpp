// Chunk cache.
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mount-agent/db/testdb.h"

namespace jorv::mountagent::db {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

// Tests the chunk cache against a real database through the store handle h_: inserts, single and
// batch lookups, refresh selection, and the lock between a dedup hit and the deletion of its
// container. D and Item build rows whose fields follow from the id, digest byte and size, so the
// expected values can be worked out by hand. Tests pass empty tokens to use the pool and real ones
// to check what a transaction shows, holds and ends. D's byte argument fills the digest except for
// its first and last bytes, which are the same for each value.
Digest D(uint8_t b) {
  Digest d;
  d.fill(b);
  d[0] = 0x00;  // bytes that are not text
  d[19] = 0xff;
  return d;
}

// Offset and MediaSize are derived: Item(2, 2, 101, 7) lies at offset 2000 and takes 101 / 2 = 50
// bytes in container 7.
ChunkCacheInsertItem Item(int64_t id, uint8_t digest, int64_t size, int64_t cntr) {
  ChunkCacheInsertItem it;
  it.ChunkID = id;
  it.CType = 3;
  it.Hash = D(digest);
  it.DigestType = 1;
  it.ChunkSize = size;
  it.CntrID = cntr;
  it.Offset = id * 1000;
  it.MediaSize = size / 2;
  it.Flags = 4;
  it.PoolID = 9;
  it.Insdate = Now();
  return it;
}

class ChunkCacheTest : public StoreTest {};

TEST_F(ChunkCacheTest, InsertAndLookUp) {
  ChunkCacheInsertBatch b;
  // Chunk i + 1 gets digest byte i + 1 and size 100 + i, so digest 3 goes with size 102.
  for (int i = 0; i < 5; ++i) b.Items[i] = Item(i + 1, static_cast<uint8_t>(i + 1), 100 + i, 7);
  b.Count = 1;  // ignored: all five go in
  ASSERT_FALSE(h_->InsertChunkCacheBatch(StmtToken(), b));
  ASSERT_FALSE(h_->InsertChunkCacheEntry(StmtToken(), Item(6, 6, 200, 8)));
  EXPECT_EQ(Count("chunkcache"), 6);
  EXPECT_EQ(h_->ChunkCacheChunkIDHwmQuery().value(), 6);

  Result<ChunkCacheHit> hit = h_->QueryChunkCache(TxnToken(), D(3), 102);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->ChunkID, 3);
  EXPECT_EQ(hit->ChunkSize, 102);
  EXPECT_EQ(hit->CntrID, 7);
  // The digest exists but not with this size; both must match.
  hit = h_->QueryChunkCache(TxnToken(), D(3), 999);
  ASSERT_TRUE(hit.ok()) << "absent is no error";
  EXPECT_EQ(hit->ChunkID, 0);
  EXPECT_EQ(hit->ChunkSize, 0);
  EXPECT_EQ(hit->CntrID, 0);

  // Chunk 2 has size 101, so its range starts at 2 * 1000 and is 50 bytes long, while LogSize
  // keeps the full 101.
  Result<CntrRange> r = h_->GetContainerRangeForChunk(D(2), 101);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->CntrID, 7);
  EXPECT_EQ(r->CntrOffset, 2000);
  EXPECT_EQ(r->Length, 50u);
  EXPECT_EQ(r->LogSize, 101u);
  EXPECT_EQ(r->Flags, 4u);
  // The query does not fill this field, so it keeps its default.
  EXPECT_EQ(r->ObjectOffset, 0u);
  EXPECT_TRUE(h_->GetContainerRangeForChunk(D(2), 1).error().Is<NotFoundError>());

  EXPECT_EQ(h_->CountChunksInCntr(7).value(), 5);
  EXPECT_EQ(h_->CountChunksInCntr(99).value(), 0);
  EXPECT_TRUE(h_->QueryChunkCacheForCntr(8).value());
  EXPECT_FALSE(h_->QueryChunkCacheForCntr(99).value());
  // Takes the five rows of container 7 and leaves chunk 6 in container 8. The second call below
  // finds nothing and still succeeds.
  ASSERT_FALSE(h_->ChunkCacheDeleteByCntrID(7));
  EXPECT_EQ(Count("chunkcache"), 1);
  ASSERT_FALSE(h_->ChunkCacheDeleteByCntrID(7));
  Sql("delete from chunkcache");
  EXPECT_EQ(h_->ChunkCacheChunkIDHwmQuery().value(), 0);
}

TEST_F(ChunkCacheTest, BatchLookup) {
  ChunkCacheInsertBatch b;
  // Chunks 1 to 5 share size 100 and lie in containers 10 to 14, so the container id tells which
  // chunk was found.
  for (int i = 0; i < 5; ++i) b.Items[i] = Item(i + 1, static_cast<uint8_t>(i + 1), 100, 10 + i);
  ASSERT_FALSE(h_->InsertChunkCacheBatch(StmtToken(), b));
  // A second row with the digest and size of chunk 2, in another container.
  ASSERT_FALSE(h_->InsertChunkCacheEntry(StmtToken(), Item(50, 2, 100, 99)));

  ChunkCacheQueryBatch q;
  for (auto& it : q.Items) it.Size = -1;  // empty slots match nothing
  q.Items[0] = {D(1), 100, 0, false};
  q.Items[3] = {D(2), 100, 0, false};
  // The hits sit in scattered slots to show that each answer returns to the slot that asked. Slot
  // 9 lies beyond Count 5 and is answered all the same.
  q.Items[9] = {D(5), 100, 0, false};
  q.Items[4] = {D(3), 101, 0, false};  // right digest, wrong size
  q.Count = 5;
  ASSERT_FALSE(h_->QueryChunkCacheBatch(TxnToken(), q));
  EXPECT_TRUE(q.Items[0].Found);
  EXPECT_EQ(q.Items[0].CntrID, 10);
  EXPECT_TRUE(q.Items[3].Found);
  // Two rows match this digest and size, and the query may return them in either order.
  EXPECT_TRUE(q.Items[3].CntrID == 11 || q.Items[3].CntrID == 99) << q.Items[3].CntrID;
  EXPECT_TRUE(q.Items[9].Found);
  EXPECT_EQ(q.Items[9].CntrID, 14);
  for (int i : {1, 2, 4, 5, 6, 7, 8}) EXPECT_FALSE(q.Items[i].Found) << i;

  ChunkCacheQueryBatch none;
  for (auto& it : none.Items) it = {D(200), -1, 0, false};
  ASSERT_FALSE(h_->QueryChunkCacheBatch(TxnToken(), none));
  for (auto& it : none.Items) EXPECT_FALSE(it.Found);

  // The same inside a transaction.
  Result<TxnToken> t = h_->StartTxn(Context::Background());
  ASSERT_TRUE(t.ok());
  ChunkCacheQueryBatch q2 = q;
  // Found must start as false, since a lookup does not clear it; otherwise the old hits would pass
  // the check below.
  for (auto& it : q2.Items) it.Found = false;
  ASSERT_FALSE(h_->QueryChunkCacheBatch(t.value(), q2));
  EXPECT_TRUE(q2.Items[9].Found);
  EXPECT_EQ(h_->QueryChunkCache(t.value(), D(4), 100)->CntrID, 13);
  ASSERT_FALSE(h_->AbortTxn(t.value()));
}

TEST_F(ChunkCacheTest, InsertTransactions) {
  // Statements can only be prepared inside a transaction, so an empty token is refused.
  EXPECT_TRUE(h_->PrepareChunkCacheInsert(TxnToken()).error().Is<InvalidTxnError>());
  Result<TxnToken> t = h_->StartTxn(Context::Background());
  ASSERT_TRUE(t.ok());
  Result<ChunkCacheInsertStmts> st = h_->PrepareChunkCacheInsert(t.value());
  ASSERT_TRUE(st.ok());
  ChunkCacheInsertBatch b;
  for (int i = 0; i < 5; ++i) b.Items[i] = Item(i + 1, static_cast<uint8_t>(i + 1), 100, 7);
  ASSERT_FALSE(h_->InsertChunkCacheBatch(st->Batch, b));
  ASSERT_FALSE(h_->InsertChunkCacheEntry(st->Flush, Item(6, 6, 100, 8)));
  // A token works only with the method its statement belongs to. The refusal comes before anything
  // is sent, so chunk 7 is never stored.
  EXPECT_TRUE(h_->InsertChunkCacheEntry(st->Batch, Item(7, 7, 100, 8)).Is<InvalidStmtError>());
  EXPECT_EQ(Count("chunkcache"), 0) << "not committed";
  // Another reader sees the uncommitted rows of container 8.
  EXPECT_TRUE(h_->QueryChunkCacheForCntr(8).value());
  EXPECT_FALSE(h_->QueryChunkCacheForCntr(9).value());
  // Only the transaction t may remain in the list.
  EXPECT_EQ(h_->GetTxnList().size(), 1u) << "the probe's own transaction is gone";

  // A batch with one chunk id that exists stores none of its rows.
  ChunkCacheInsertBatch dup;
  for (int i = 0; i < 5; ++i) dup.Items[i] = Item(20 + i, 9, 100, 7);
  // Slot 3 takes id 6 in place of 23, which clashes with the row inserted above through Flush. The
  // shared digest 9 is no clash, as only the chunk id has to be unique.
  dup.Items[3].ChunkID = 6;
  Error e = h_->InsertChunkCacheBatch(st->Batch, dup);
  ASSERT_TRUE(e);
  ASSERT_NE(e.As<MysqlError>(), nullptr);
  // MySQL's error number for a duplicate key.
  EXPECT_EQ(e.As<MysqlError>()->Number(), 1062u);
  // The failed statement undid only itself: the transaction still commits its 5 + 1 rows.
  ASSERT_FALSE(h_->CommitTxn(t.value()));
  EXPECT_EQ(Count("chunkcache"), 6);
  EXPECT_TRUE(h_->InsertChunkCacheBatch(st->Batch, b).Is<InvalidStmtError>()) << "transaction ended";
}

TEST_F(ChunkCacheTest, RefreshBatches) {
  EXPECT_TRUE(h_->PrepareChunkRefreshBatchStmts(TxnToken()).error().Is<InvalidTxnError>());
  // Whole seconds, because recon writes lastrefresh in whole seconds and one row must equal the
  // cut exactly.
  Time cut = std::chrono::floor<std::chrono::seconds>(Now() - 100s);
  // Adds a recon order of size 100 whose digest is 00, then 36 copies of one hex digit, then ff:
  // 40 digits for 20 bytes. For d = 1 the middle bytes are 0x11, not the 0x01 that D(1) would
  // give.
  auto recon = [&](uint64_t off, uint8_t d, Time last) {
    Sql(fmt::format("insert into reconorder (fsid,inodeid,mbseq,pending,`offset`,size,chunkid,digestvalue,chunktype,"
                    "lastrefresh) values (1,1,0,0,{},100,5,unhex('00{}ff'),1,from_unixtime({}))",
                    off, std::string(36, "0123456789abcdef"[d % 16]),
                    std::chrono::floor<std::chrono::seconds>(last).time_since_epoch().count()));
  };
  recon(0, 1, cut - 10s);    // stale, on the server only: refreshed
  recon(100, 2, cut);        // refreshed exactly at the cut: left out
  recon(200, 3, cut - 10s);  // stale but in the local chunk cache: left out
  recon(300, 1, cut - 20s);  // same chunk again: comes once per row
  // Built by hand to equal the digest that recon wrote for d = 3, so that this cache row covers
  // the order at offset 200.
  Digest d3{};
  d3.fill(0x33);
  d3[0] = 0;
  d3[19] = 0xff;
  ChunkCacheInsertItem it = Item(1, 0, 100, 7);
  it.Hash = d3;
  ASSERT_FALSE(h_->InsertChunkCacheEntry(StmtToken(), it));

  Result<TxnToken> t = h_->StartTxn(Context::Background(), {IsolationLevel::ReadCommitted, false});
  ASSERT_TRUE(t.ok());
  Result<ChunkRefreshStmts> st = h_->PrepareChunkRefreshBatchStmts(t.value());
  ASSERT_TRUE(st.ok());
  // Neither an empty token nor the token of the sibling statement may run the selection.
  EXPECT_TRUE(h_->GetChunkBatchToRefresh(StmtToken(), cut, 500).err.Is<InvalidStmtError>());
  EXPECT_TRUE(h_->GetChunkBatchToRefresh(st->UpdateLastRefreshStmt, cut, 500).err.Is<InvalidStmtError>());
  auto batch = h_->GetChunkBatchToRefresh(st->RefreshBatchStmt, std::chrono::floor<std::chrono::seconds>(cut), 500);
  ASSERT_FALSE(batch.err) << batch.err.Message();
  // The orders at offsets 0 and 300 name the same chunk and both come back.
  ASSERT_EQ(batch.value.size(), 2u);
  for (auto& e : batch.value) {
    EXPECT_EQ(e.Size, 100);
    EXPECT_EQ(e.Digest[0], 0x00);
    EXPECT_EQ(e.Digest[1], 0x11);
    EXPECT_EQ(e.Digest[19], 0xff);
  }
  EXPECT_EQ(h_->GetChunkBatchToRefresh(st->RefreshBatchStmt, cut, 1).value.size(), 1u) << "limit";
  Time fresh = std::chrono::floor<std::chrono::seconds>(Now());
  EXPECT_TRUE(h_->UpdateChunkLastRefresh(StmtToken(), fresh, 100, batch.value[0].Digest).Is<InvalidStmtError>());
  // One update by size and digest refreshes both rows of the chunk, so the next selection finds
  // nothing stale.
  ASSERT_FALSE(h_->UpdateChunkLastRefresh(st->UpdateLastRefreshStmt, fresh, 100, batch.value[0].Digest));
  auto again = h_->GetChunkBatchToRefresh(st->RefreshBatchStmt, cut, 500);
  EXPECT_TRUE(again.err.Is<NotFoundError>());
  EXPECT_TRUE(again.value.empty());
  ASSERT_FALSE(h_->CommitTxn(t.value()));
  EXPECT_EQ(Count("reconorder", "lastrefresh >= now() - interval 5 second"), 2);

  // The pool statement of the refresh selection runs the same choice.
  Result<TxnToken> t2 = h_->StartTxn(Context::Background());
  ASSERT_TRUE(t2.ok());
  int rows = 0;
  ASSERT_FALSE(h_->QueryText(PreparedStmts[GetChunkBatchToRefresh], {Now(), 500}, [&](const Cursor& k) {
    EXPECT_EQ(k.Int(0), 100);
    ++rows;
    return true;
  }));
  // With Now() as the cut, the two refreshed rows and the one at offset 100 qualify; the one at
  // offset 200 is still in the chunk cache.
  EXPECT_EQ(rows, 3);  // now every row but the cached chunk's is older than the cut
  ASSERT_FALSE(h_->AbortTxn(t2.value()));
}

// A dedup hit holds the chunk-cache row it found until its transaction
// ends: the deletion of a container that was never uploaded waits for it
// (here past its lock wait), then keeps the container when the hit's recon
// order committed, and deletes its rows when the hit was rolled back. A container no recon order
// names goes at once, one that a committed order names stays.
TEST_F(ChunkCacheTest, AContainerIsDeletedOnlyWhileNoHitNamesItsChunks) {
  // Stores a container with a single chunk, using one number as container id, chunk id and digest
  // byte. An ASSERT inside these lambdas leaves only the lambda, not the test.
  auto container = [&](int64_t id) {
    Sql(fmt::format("insert into containers values ({}, 1, 4096, 1048576, '{}.dcf', utc_timestamp(), 1, 8192, 1, "
                    "utc_timestamp(), 5, utc_timestamp())",
                    id, id));
    ASSERT_FALSE(h_->InsertChunkCacheEntry(StmtToken(), Item(id, static_cast<uint8_t>(id), 100, id)));
  };
  // Writes a recon order that names chunk id within the given transaction; it counts for other
  // connections once that transaction commits.
  auto order = [&](const TxnToken& txn, int64_t id) {
    Result<ReconOrderInsertStmts> st = h_->PrepareReconOrderInsert(txn);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ReconOrderInsertItem it;
    it.FsID = 3;
    it.InodeID = 700 + static_cast<uint64_t>(id);
    it.Pending = 1;
    it.ChunkID = id;
    it.Size = 100;
    it.DigestValue = D(static_cast<uint8_t>(id));
    it.ChunkType = 1;
    ASSERT_FALSE(h_->InsertReconOrderEntry(st->Flush, it));
  };
  // True only while the container row and its chunk row both exist.
  auto kept = [&](int64_t id) {
    return Count("chunkcache", fmt::format("cntrid={}", id)) == 1 && Count("containers", fmt::format("cntrid={}", id)) == 1;
  };

  container(1);
  EXPECT_EQ(h_->ContainerDeleteUnnamed(1).value(), true);
  EXPECT_FALSE(kept(1)) << "no recon order named it";
  container(2);
  {
    Result<TxnToken> t = h_->StartTxn(Context::Background());
    ASSERT_TRUE(t.ok());
    order(t.value(), 2);
    ASSERT_FALSE(h_->CommitTxn(t.value()));
  }
  // A container that is still named is an ordinary false, not an error.
  EXPECT_EQ(h_->ContainerDeleteUnnamed(2).value(), false);
  EXPECT_TRUE(kept(2)) << "a committed recon order names it";

  // A store whose statements wait one second for a row lock: a sweep that
  // meets the hit's lock fails with the lock wait's error.
  Result<std::unique_ptr<mysqlHandle>> sweeper = ReopenWithLockWait(1);
  ASSERT_TRUE(sweeper.ok()) << sweeper.error().Message();
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "the hit commits" : "the hit rolls back");
    // Each round has its own container, so what the first leaves behind cannot affect the second.
    const int64_t id = commit ? 3 : 4;
    container(id);
    Result<TxnToken> t = h_->StartTxn(Context::Background());
    ASSERT_TRUE(t.ok());
    ChunkCacheQueryBatch q;
    for (auto& it : q.Items) it.Size = -1;
    q.Items[0] = {D(static_cast<uint8_t>(id)), 100, 0, false};
    q.Count = 1;
    // The lookup runs inside t, so its hold on the chunk row lasts until t commits or aborts.
    ASSERT_FALSE(h_->QueryChunkCacheBatch(t.value(), q));
    ASSERT_TRUE(q.Items[0].Found);
    // No recon order exists yet, so only the hold can stop this deletion. It gives up after the
    // one-second lock wait and must leave both rows in place.
    Result<bool> blocked = (*sweeper)->ContainerDeleteUnnamed(id);
    ASSERT_FALSE(blocked.ok()) << "the sweep did not wait for the hit";
    EXPECT_TRUE(ErrIsDeadlockOrTimeout(blocked.error())) << blocked.error().Message();
    EXPECT_TRUE(kept(id));
    if (commit) {
      // The order goes in only after the blocked deletion, in the transaction that still holds the
      // chunk, so there is no gap in which the container could go.
      order(t.value(), id);
      ASSERT_FALSE(h_->CommitTxn(t.value()));
    } else {
      ASSERT_FALSE(h_->AbortTxn(t.value()));
    }
    // The hold is gone now and the outcome rests on the recon order alone: false after a commit,
    // true after a rollback.
    Result<bool> swept = (*sweeper)->ContainerDeleteUnnamed(id);
    ASSERT_TRUE(swept.ok()) << swept.error().Message();
    EXPECT_EQ(*swept, !commit);
    EXPECT_EQ(kept(id), commit);
  }
}

}  // namespace
}  // namespace jorv::mountagent::db
