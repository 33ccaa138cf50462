// Recon order.
#include "mount-agent/db/mysql_handle_internal.h"

namespace jorv::mountagent::db {

namespace {

// Appends the ten values of one row in the order the insert statements bind them. Single and batch
// inserts share it, so a changed column has to be changed in both statements as well.
void AppendReconOrderItem(Args& a, const ReconOrderInsertItem& it, const Time& now) {
  a.insert(a.end(), {it.FsID, it.InodeID, it.MbSeq, it.Pending, it.ChunkID, it.Offset, it.Size, it.DigestValue,
                     it.ChunkType, now});
}

struct Span {
  uint64_t offset, size;
};

}  // namespace

// The pair comes back in the order asked for: the batch statement first, the single-row one
// second, matching the fields of the result. An empty token is refused with ErrInvalidTxn, since
// the statements live inside a transaction.
Result<ReconOrderInsertStmts> mysqlHandle::PrepareReconOrderInsert(const TxnToken& txn) {
  Result<std::pair<StmtToken, StmtToken>> st = PrepareTwo(txn, InsertReconOrderBatchSqlStmt, InsertReconOrderEntrySqlStmt);
  if (!st.ok()) return st.error();
  return ReconOrderInsertStmts{std::move(st->first), std::move(st->second)};
}

// An empty token resolves to a null connection, which sends the insert to the pool. A token for
// another statement, such as the batch one, gives ErrInvalidStmt. A second row at the same offset
// with the same pending flag is a duplicate-key error.
Error mysqlHandle::InsertReconOrderEntry(const StmtToken& stmt, const ReconOrderInsertItem& item) {
  Frame f(*this, true, true);
  Result<Conn*> c = ResolveStmt(stmt, {InsertReconOrderEntrySqlStmt}, ErrInvalidStmt);
  if (!c.ok()) return c.error();
  Time now = Now();
  Args a;
  AppendReconOrderItem(a, item, now);
  return ExecStmtOrPool(c.value(), InsertReconOrderEntrySqlStmt, a);
}

Error mysqlHandle::InsertReconOrderBatch(const StmtToken& stmt, const ReconOrderInsertBatch& batch) {
  Frame f(*this, true, true);
  Result<Conn*> c = ResolveStmt(stmt, {InsertReconOrderBatchSqlStmt}, ErrInvalidStmt);
  if (!c.ok()) return c.error();
  Time now = Now();  // one time for the five rows
  Args a;
  a.reserve(10 * ReconOrderInsertBatchCount);
  // Binds every item and does not look at batch.Count, because the statement has a fixed number of
  // rows; a shorter remainder goes row by row through InsertReconOrderEntry.
  for (const ReconOrderInsertItem& it : batch.Items) AppendReconOrderItem(a, it, now);
  return ExecStmtOrPool(c.value(), InsertReconOrderBatchSqlStmt, a);
}

Result<std::vector<ReconOrderEntry>> mysqlHandle::QueryReconOrder(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) {
  Frame f(*this, true, true);
  std::vector<ReconOrderEntry> out;
  Error err = RowsPool( QueryReconOrderSqlStmt, {fsID, inodeID, mbSeq}, [&](const Cursor& k) {
    ReconOrderEntry e;
    k.Into(e.ChunkID, e.Size, e.DigestValue);
    out.push_back(e);
    return true;
  });
  if (err) return err;
  if (out.empty()) return ErrNotFound;
  return out;
}

// Selects the committed chunks that overlap the half-open range [offset, offset + length). For
// offset 100 and length 100, a chunk at 50 of size 60 counts since it ends at 110, while one at 50
// of size 50 or one at 200 does not. No overlap gives ErrNotFound, not an empty list.
Result<std::vector<ReconChunk>> mysqlHandle::GetReconChunksForRange(uint32_t fsID, uint64_t inodeID, int32_t mbSeq,
                                                                    uint64_t offset, uint64_t length) {
  Frame f(*this, true, true);
  uint64_t start = offset, end = offset + length;
  std::vector<ReconChunk> out;
  Error err = RowsPool( GetReconChunksForRangeSqlStmt, {fsID, inodeID, mbSeq, start, start, start, end},
                   [&](const Cursor& k) {
                     ReconChunk r;
                     k.Into(r.FsID, r.InodeID, r.MbSeq, r.ChunkID, r.Offset, r.Size, r.DigestValue, r.ChunkType);
                     out.push_back(r);
                     return true;
                   });
  if (err) return err;
  if (out.empty()) return ErrNotFound;
  return out;
}

Result<bool> mysqlHandle::HasReconOroderForInode(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) {
  Frame f(*this, true, true);
  // Only the presence of a row matters, so nothing is read from it. The order must begin at offset
  // 0: a megablock whose first chunk is at 64 answers false.
  Error err = FirstPool( HasReconOroderForInodeSqlStmt, {fsID, inodeID, mbSeq}, [](const Cursor&) {});
  if (IsNotFound(err)) return false;
  if (err) return err;
  return true;
}

namespace {

// Offset and size of the rows of one order of a megablock, by offset.
Error ReadOrder(mysqlHandle& h, Conn& c, uint32_t fsID, uint64_t inodeID, int32_t mbSeq, int pending,
                std::vector<Span>& out) {
  // Runs on the caller's connection, so inside a transaction it also sees rows not yet committed.
  return h.Rows(c, QueryReconOrderChunksSqlStmt, {fsID, inodeID, mbSeq, pending}, [&](const Cursor& k) {
    out.push_back(Span{k.Uint(0), k.Uint(1)});
    return true;
  });
}

}  // namespace

// Walks one order by offset and reports each stretch no row covers. The two unnamed parameters
// play no part in the result.
Result<std::vector<ReconOrderGap>> mysqlHandle::QueryReconOrderGaps(const TxnToken& txn, uint64_t, uint32_t fsID,
                                                                    uint64_t inodeID, int32_t mbSeq, uint64_t,
                                                                    uint64_t objSize, bool isPending) {
  Frame f(*this, true, false);
  Result<Target> t = Resolve(txn);
  if (!t.ok()) return t.error();
  std::vector<Span> rows;
  if (Error e = ReadOrder(*this, *t->conn, fsID, inodeID, mbSeq, isPending ? 1 : 0, rows)) return e;
  std::vector<ReconOrderGap> gaps;
  uint64_t cursor = 0;
  // The cursor is the end of the last row seen. Rows (10,10) and (40,10) with objSize 60 give gaps
  // {0,10}, {20,20} and, after the loop, {50,10}. A gap before a row is not cut at objSize: rows
  // (0,10) and (500,10) with objSize 100 give {10,490}.
  for (const Span& r : rows) {
    if (cursor < r.offset) gaps.push_back({cursor, r.offset - cursor});
    cursor = r.offset + r.size;
  }
  if (cursor < objSize) gaps.push_back({cursor, objSize - cursor});
  return gaps;
}

// Makes room for a rewrite: removes the committed rows that the pending ones replace and those
// from objSize on. The pending rows stay, and UnsetReconOrderPendingEntries can then turn them
// into the committed order.
Error mysqlHandle::DeleteOverwrittenReconOrder(const TxnToken& txn, uint32_t fsID, uint64_t inodeID, int32_t mbSeq,
                                               uint64_t objSize) {
  Frame f(*this, true, false);
  Result<Target> t = Resolve(txn);
  if (!t.ok()) return t.error();
  Conn& c = *t->conn;
  std::vector<Span> rows;
  if (Error e = ReadOrder(*this, c, fsID, inodeID, mbSeq, 1, rows)) return e;
  std::vector<ReconOrderOverwriteRange> runs;
  // Joins touching pending rows into runs. Pending (0,64) and (64,32) become one run of 96, which
  // holds a committed chunk (32,64) whole although neither pending row does.
  for (const Span& r : rows) {
    if (!runs.empty() && runs.back().Offset + runs.back().Length == r.offset) {
      runs.back().Length += r.size;
    } else {
      runs.push_back({r.offset, r.size});
    }
  }
  for (const ReconOrderOverwriteRange& run : runs) {
    // The 0 binds the pending flag, so the new rows are not deleted with the old. A failure stops
    // here with earlier runs already deleted; a caller's transaction can roll them back.
    Result<uint64_t> r = Run(c, DeleteReconRangeSqlStmt, {fsID, inodeID, mbSeq, 0, run.Offset, run.Offset + run.Length});
    if (!r.ok()) return r.error();
  }
  return Run(c, DeleteReconAtTailSqlStmt, {fsID, inodeID, mbSeq, 0, objSize}).error();
}

// Fails without changing a row if a committed row still sits at a pending offset, so the
// overwritten rows must be deleted first.
Error mysqlHandle::UnsetReconOrderPendingEntries(const TxnToken& txn, uint32_t fsID, uint64_t inodeID,
                                                 int32_t mbSeq) {
  Frame f(*this, true, false);
  return ExecTxn(txn, UnsetReconOrderPendingEntriesSqlStmt, {fsID, inodeID, mbSeq});
}

Error mysqlHandle::SetReconOrderPendingForChunk(const TxnToken& txn, uint32_t fsID, uint64_t inodeID, int32_t mbSeq,
                                                uint64_t offset) {
  Frame f(*this, true, false);
  return ExecTxn(txn, SetReconOrderPendingForChunkSqlStmt, {fsID, inodeID, mbSeq, offset});
}

// Removes the committed rows of one megablock; its pending rows survive.
Error mysqlHandle::DeleteReconOrderEntries(const TxnToken& txn, uint32_t fsID, uint64_t inodeID, int32_t mbSeq) {
  Frame f(*this, true, false);
  return ExecTxn(txn, DeleteReconObjectSqlStmt, {fsID, inodeID, mbSeq});
}

// With a token it deletes inside that transaction, one megablock at a time. With an empty token it
// runs on the pool, and allMegablocks then drops the megablock from the condition and ignores
// mbSeq.
Error mysqlHandle::DeleteInodeFromReconOrder(const StmtToken& stmt, uint32_t fsID, uint64_t inodeID,
                                             bool allMegablocks, int32_t mbSeq) {
  Frame f(*this, false, true);
  if (!stmt.empty()) {
    if (allMegablocks) return errors::New("transactional delete of all inode megablocks from recon order unsupported");
    Result<Conn*> c = ResolveStmt(stmt, {TxnDeleteReconOrderCommitted}, ErrInvalidStmt);
    if (!c.ok()) return c.error();
    return Run(*c.value(), TxnDeleteReconOrderCommitted, {fsID, inodeID, mbSeq}).error();
  }
  Result<PooledConn> p = PoolConn();
  if (!p.ok()) return p.error();
  if (allMegablocks) return Run(*p.value(), DeleteReconOrderForceSqlStmt, {fsID, inodeID}).error();
  return Run(*p.value(), DeleteReconObjectSqlStmt, {fsID, inodeID, mbSeq}).error();
}

}  // namespace jorv::mountagent::db
