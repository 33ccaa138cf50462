// Recon order: inserts, range selection, gaps and the merge of a rewrite.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mount-agent/db/testdb.h"

namespace jorv::mountagent::db {
namespace {

using testing::StoreTest;

// One row of a test case: pending is 1 for a rewrite in progress and 0 for the committed order.
struct Row {
  int pending;
  uint64_t offset;
  uint32_t size;
};

class ReconOrderTest : public StoreTest {
 protected:
  // Derives the other fields from the offset so that a row read back can be recognised: offset 300
  // gives chunk ID 301 and digest bytes of 49 (300 % 251). The chunk type tells committed rows (2)
  // from pending ones (0).
  ReconOrderInsertItem Item(int pending, uint64_t off, uint32_t size, int32_t mb = 0) {
    ReconOrderInsertItem it;
    it.FsID = 1;
    it.InodeID = 10;
    it.MbSeq = mb;
    it.Pending = pending;
    it.ChunkID = static_cast<int64_t>(off) + 1;
    it.Offset = off;
    it.Size = size;
    it.DigestValue.fill(static_cast<uint8_t>(off % 251));
    it.ChunkType = pending ? 0 : 2;
    return it;
  }
  // Uses empty tokens, so the rows go in through the pool. A failed assertion leaves only this
  // helper, not the test that called it.
  void Put(const std::vector<Row>& rows, int32_t mb = 0) {
    for (const Row& r : rows) ASSERT_FALSE(h_->InsertReconOrderEntry(StmtToken(), Item(r.pending, r.offset, r.size, mb)));
  }
  // Lists offsets across all megablocks, so rows put in megablock 2 show up beside those of
  // megablock 0. No rows gives an empty string.
  std::string Offsets(int pending) {
    return Sql(fmt::format("select group_concat(`offset` order by `offset`) from reconorder where pending={}", pending));
  }
};

TEST_F(ReconOrderTest, InsertsAndQueries) {
  ReconOrderInsertBatch b;
  for (int i = 0; i < 5; ++i) b.Items[i] = Item(0, i * 100, 100);
  b.Count = 2;  // ignored
  ASSERT_FALSE(h_->InsertReconOrderBatch(StmtToken(), b));
  EXPECT_EQ(Count("reconorder"), 5);
  EXPECT_EQ(Count("reconorder", "lastrefresh >= now() - interval 5 second"), 5);
  // The batch reads the clock once, so its five rows share one refresh time.
  EXPECT_EQ(Sql("select count(distinct lastrefresh) from reconorder"), "1");
  ASSERT_FALSE(h_->InsertReconOrderEntry(StmtToken(), Item(1, 0, 50)));  // pending beside committed
  Error dup = h_->InsertReconOrderEntry(StmtToken(), Item(0, 0, 50));
  ASSERT_TRUE(dup);
  // 1062 is MySQL's duplicate-key error. The pending row at offset 0 was accepted just before, so
  // the pending flag is part of the key.
  EXPECT_EQ(dup.As<MysqlError>()->Number(), 1062u);

  Result<std::vector<ReconOrderEntry>> q = h_->QueryReconOrder(1, 10, 0);
  ASSERT_TRUE(q.ok());
  ASSERT_EQ(q->size(), 5u) << "pending rows are not part of the order";
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*q)[i].ChunkID, static_cast<int64_t>(i * 100 + 1));
    EXPECT_EQ((*q)[i].Size, 100u);
    EXPECT_EQ((*q)[i].DigestValue[5], static_cast<uint8_t>((i * 100) % 251));
  }
  EXPECT_TRUE(h_->QueryReconOrder(1, 10, 1).error().Is<NotFoundError>());

  EXPECT_TRUE(h_->HasReconOroderForInode(1, 10, 0).value());
  EXPECT_FALSE(h_->HasReconOroderForInode(1, 10, 1).value());
  Put({{0, 64, 10}}, 2);
  EXPECT_FALSE(h_->HasReconOroderForInode(1, 10, 2).value()) << "does not begin at 0";

  // Pending flags, whole-megablock deletes.
  ASSERT_FALSE(h_->SetReconOrderPendingForChunk(TxnToken(), 1, 10, 0, 200));
  // Offset 0 went in as pending earlier; 200 has just moved over from the committed order.
  EXPECT_EQ(Offsets(1), "0,200");
  Error clash = h_->UnsetReconOrderPendingEntries(TxnToken(), 1, 10, 0);
  ASSERT_TRUE(clash) << "a committed row still sits at a pending offset";
  EXPECT_EQ(Offsets(1), "0,200") << "nothing changed";
  // Takes the committed rows of megablock 0 only. The pending 0 and 200 survive and no longer
  // clash, so the next unset succeeds; 64 belongs to megablock 2.
  ASSERT_FALSE(h_->DeleteReconOrderEntries(TxnToken(), 1, 10, 0));
  EXPECT_EQ(Offsets(0), "64");
  ASSERT_FALSE(h_->UnsetReconOrderPendingEntries(TxnToken(), 1, 10, 0));
  EXPECT_EQ(Offsets(0), "0,64,200");
  ASSERT_FALSE(h_->DeleteInodeFromReconOrder(StmtToken(), 1, 10, false, 0));
  EXPECT_EQ(Offsets(0), "64");
  // With allMegablocks set the megablock number does not matter: the row left in megablock 2 goes
  // too.
  ASSERT_FALSE(h_->DeleteInodeFromReconOrder(StmtToken(), 1, 10, true, 0));
  EXPECT_EQ(Count("reconorder"), 0);
}

TEST_F(ReconOrderTest, RangeSelection) {
  // The rows go in out of order, so the sorted result below also checks the ordering.
  Put({{0, 50, 60}, {0, 199, 10}, {0, 20, 30}, {0, 200, 5}, {0, 120, 10}, {1, 150, 10}});
  // [100, 200): (50,60) reaches in, (120,10) and (199,10) begin inside;
  // (20,30) ends at 50, (200,5) begins at the end, the pending row does not count.
  Result<std::vector<ReconChunk>> r = h_->GetReconChunksForRange(1, 10, 0, 100, 100);
  ASSERT_TRUE(r.ok());
  std::vector<uint64_t> offs;
  for (auto& c : *r) offs.push_back(c.Offset);
  EXPECT_EQ(offs, (std::vector<uint64_t>{50, 120, 199}));
  EXPECT_EQ((*r)[0].FsID, 1u);
  EXPECT_EQ((*r)[0].InodeID, 10u);
  EXPECT_EQ((*r)[0].ChunkID, 51);
  EXPECT_EQ((*r)[0].ChunkType, 2);
  EXPECT_EQ((*r)[0].Size, 60u);
  // The old row has to go first, or the new one at the same offset would be a duplicate key.
  Sql("delete from reconorder where `offset`=50");
  Put({{0, 50, 50}});  // ends exactly at 100: left out
  r = h_->GetReconChunksForRange(1, 10, 0, 100, 100);
  ASSERT_TRUE(r.ok());
  // The chunks at 120 and 199 remain.
  EXPECT_EQ(r->size(), 2u);
  EXPECT_TRUE(h_->GetReconChunksForRange(1, 10, 0, 1000, 10).error().Is<NotFoundError>());
}

TEST_F(ReconOrderTest, Gaps) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    uint64_t objSize;
    bool pending;
    std::vector<ReconOrderGap> want;
  } cases[] = {
      {"no rows", {}, 300, false, {{0, 300}}},
      {"no rows, empty object", {}, 0, false, {}},
      {"contiguous", {{0, 0, 100}, {0, 100, 50}}, 150, false, {}},
      {"holes", {{0, 10, 10}, {0, 40, 10}}, 60, false, {{0, 10}, {20, 20}, {50, 10}}},
      {"pending order only", {{1, 10, 10}, {0, 0, 100}}, 30, true, {{0, 10}, {20, 10}}},
      {"rows past the size", {{0, 0, 10}, {0, 500, 10}}, 100, false, {{10, 490}}},
  };
  for (const Case& c : cases) {
    Sql("delete from reconorder");
    Put(c.rows);
    // The handle ID 99 and the megablock size have no effect on the gaps; the calls further down
    // pass 0 for both.
    Result<std::vector<ReconOrderGap>> g = h_->QueryReconOrderGaps(TxnToken(), 99, 1, 10, 0, 1 << 20, c.objSize, c.pending);
    ASSERT_TRUE(g.ok()) << c.name << ": " << g.error().Message();
    EXPECT_EQ(g.value(), c.want) << c.name;
  }
  // The same inside a transaction, seeing its own uncommitted rows.
  Sql("delete from reconorder");
  Result<TxnToken> t = h_->StartTxn(Context::Background());
  ASSERT_TRUE(t.ok());
  Result<ReconOrderInsertStmts> st = h_->PrepareReconOrderInsert(t.value());
  ASSERT_TRUE(st.ok());
  // Flush is the token of the single-row insert. Passing Batch to the same method is refused, so
  // no row is written at offset 10 and the gap {10,10} stays open up to the object size of 20.
  ASSERT_FALSE(h_->InsertReconOrderEntry(st->Flush, Item(1, 0, 10)));
  EXPECT_TRUE(h_->InsertReconOrderEntry(st->Batch, Item(1, 10, 10)).Is<InvalidStmtError>());
  auto g = h_->QueryReconOrderGaps(t.value(), 0, 1, 10, 0, 0, 20, true);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g.value(), (std::vector<ReconOrderGap>{{10, 10}}));
  ASSERT_FALSE(h_->AbortTxn(t.value()));
  // The token is still held but its transaction has ended, which is an error and does not fall
  // back to the pool.
  EXPECT_TRUE(h_->QueryReconOrderGaps(t.value(), 0, 1, 10, 0, 0, 20, true).error().Is<InvalidTxnError>());
  EXPECT_TRUE(h_->PrepareReconOrderInsert(TxnToken()).error().Is<InvalidTxnError>());
}

// In the first case the pending rows form the runs [0,96) and [200,208). The committed rows at 0
// and 32 lie in the first, those at 200 and 204 in the second, and the one at 400 is past the
// object size of 300. The row at 150 ends exactly at 200 and the one at 208 begins where the
// second run ends, so both stay, as does 96.
TEST_F(ReconOrderTest, MergeOfRewrite) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    uint64_t objSize;
    // Committed offsets expected after the merge, in the form Offsets returns.
    std::string committedLeft;
  } cases[] = {
      {"runs and tail",
       {{1, 0, 64}, {1, 64, 32}, {1, 200, 8},
        {0, 0, 32}, {0, 32, 64}, {0, 96, 50}, {0, 150, 50}, {0, 200, 4}, {0, 204, 4}, {0, 208, 40}, {0, 400, 10}},
       300, "96,150,208"},
      {"no pending rows: only the tail goes", {{0, 0, 100}, {0, 100, 100}, {0, 200, 100}}, 200, "0,100"},
      {"tail cut at the size", {{1, 0, 10}, {0, 0, 10}, {0, 10, 10}}, 10, ""},
  };
  for (const Case& c : cases) {
    Sql("delete from reconorder");
    Put(c.rows);
    Result<TxnToken> t = h_->StartTxn(Context::Background());
    ASSERT_TRUE(t.ok());
    ASSERT_FALSE(h_->DeleteOverwrittenReconOrder(t.value(), 1, 10, 0, c.objSize)) << c.name;
    ASSERT_FALSE(h_->CommitTxn(t.value()));
    EXPECT_EQ(Offsets(0), c.committedLeft) << c.name;
  }
  // Then the pending rows become the committed order.
  ASSERT_FALSE(h_->UnsetReconOrderPendingEntries(TxnToken(), 1, 10, 0));
  // Works on what the last case left: its committed rows are gone, at 0 by the run and at 10 by
  // the tail, so the pending row at 0 can take over without a clash.
  EXPECT_EQ(Offsets(0), "0");
  EXPECT_EQ(Offsets(1), "");
  // On the pool as well.
  Sql("delete from reconorder");
  Put({{1, 0, 10}, {0, 0, 10}, {0, 10, 10}});
  ASSERT_FALSE(h_->DeleteOverwrittenReconOrder(TxnToken(), 1, 10, 0, 20));
  // The object size is 20 here, so the row at 10 is not part of the tail and only the one at 0 is
  // replaced.
  EXPECT_EQ(Offsets(0), "10");
}

}  // namespace
}  // namespace jorv::mountagent::db
