// Chunk cache.
#include "api/pctx/whereami.h"
#include "mount-agent/db/mysql_handle_internal.h"

namespace jorv::mountagent::db {

namespace {

// Stores and looks up chunk-cache rows, which tie a chunk's digest and size to the container that
// holds it. Lookups take an optional transaction token, and inserts take a statement token
// prepared in a transaction or go to the pool when it is empty. The refresh methods have no such
// fallback and need the tokens from PrepareChunkRefreshBatchStmts. AppendChunkCacheItem lays out
// one row's eleven values for both insert statements, so its order must match the placeholders of
// both.
void AppendChunkCacheItem(Args& a, const ChunkCacheInsertItem& it) {
  a.insert(a.end(), {it.ChunkID, it.CType, it.PoolID, it.Hash, it.DigestType, it.ChunkSize, it.CntrID, it.Offset,
                     it.MediaSize, it.Flags, it.Insdate});
}

}  // namespace

// A miss is not an error: it gives an empty hit, which callers tell by ChunkID 0.
Result<ChunkCacheHit> mysqlHandle::QueryChunkCache(const TxnToken& txn, const Digest& digestValue, int64_t size) {
  Frame f(*this, true, true);
  Result<Target> t = Resolve(txn);
  if (!t.ok()) return t.error();
  ChunkCacheHit h;
  Error err = First(*t->conn, QueryCacheChunkSqlStmt, {digestValue, size},
                    [&](const Cursor& k) { k.Into(h.ChunkID, h.ChunkSize, h.CntrID); });
  if (IsNotFound(err)) return ChunkCacheHit{};
  if (err) return err;
  return h;
}

// Binds size, then digest, for each slot and ignores Count, so an unused slot needs a size that no
// row has, such as -1. A hit sets Found but a miss does not clear it, so callers pass it in as
// false.
Error mysqlHandle::QueryChunkCacheBatch(const TxnToken& txn, ChunkCacheQueryBatch& batch) {
  Frame f(*this, true, true);
  Result<Target> t = Resolve(txn);
  if (!t.ok()) return t.error();
  Args a;
  a.reserve(2 * ChunkCacheQueryBatchCount);
  for (const ChunkCacheQueryItem& it : batch.Items) {
    a.emplace_back(it.Size);
    a.emplace_back(it.DigestValue);
  }
  // Chunk ids by slot: the hold below goes by chunk id, while the batch receives only the
  // container id.
  std::array<int64_t, ChunkCacheQueryBatchCount> chunkIDs{};
  if (Error e = Rows(*t->conn, QueryChunkCacheBatchSql, a, [&](const Cursor& k) {
        int64_t idx = k.Int(0);
        // Column 0 names the slot that a row answers, and the check keeps the writes inside both
        // arrays. When two rows answer one slot, the last one read wins.
        if (idx >= 0 && idx < ChunkCacheQueryBatchCount) {
          batch.Items[idx].Found = true;
          batch.Items[idx].CntrID = k.Int(1);
          chunkIDs[idx] = k.Int(2);
        }
        return true;
      }))
    return e;
  // With no transaction there is nothing to keep a hold past its own statement.
  if (txn.empty()) return {};
  // A hit is held shared until the caller's transaction ends: the sweep of a
  // container never uploaded waits for it, then sees the recon order that
  // names the chunk; a row the sweep took meanwhile is a miss.
  for (int i = 0; i < ChunkCacheQueryBatchCount; ++i) {
    if (!batch.Items[i].Found) continue;
    Error held = First(*t->conn, TxnChunkCacheHoldHit, {chunkIDs[i]}, [](const Cursor&) {});
    if (IsNotFound(held)) {
      batch.Items[i].Found = false;
      batch.Items[i].CntrID = 0;
    } else if (held) {
      // Slots after i still have Found from the query alone, so a batch that returns an error must
      // not be used.
      return held;
    }
  }
  return {};
}

// The pair is positional: the batch statement becomes Batch, the single-row one Flush. Swapped
// tokens would compile, but the insert methods would refuse them with ErrInvalidStmt.
Result<ChunkCacheInsertStmts> mysqlHandle::PrepareChunkCacheInsert(const TxnToken& txn) {
  Result<std::pair<StmtToken, StmtToken>> st = PrepareTwo(txn, InsertChunkCacheBatchSqlStmt, InsertChunkCacheFlushSqlStmt);
  if (!st.ok()) return st.error();
  return ChunkCacheInsertStmts{std::move(st->first), std::move(st->second)};
}

// Writes all slots whatever Count says, 5 * 11 = 55 values in one statement, so a partly filled
// batch has to go row by row through InsertChunkCacheEntry.
Error mysqlHandle::InsertChunkCacheBatch(const StmtToken& stmt, const ChunkCacheInsertBatch& batch) {
  Frame f(*this, true, true);
  Result<Conn*> c = ResolveStmt(stmt, {InsertChunkCacheBatchSqlStmt}, ErrInvalidStmt);
  if (!c.ok()) return c.error();
  Args a;
  a.reserve(11 * ChunkCacheInsertBatchCount);
  for (const ChunkCacheInsertItem& it : batch.Items) AppendChunkCacheItem(a, it);
  return ExecStmtOrPool(c.value(), InsertChunkCacheBatchSqlStmt, a);
}

Error mysqlHandle::InsertChunkCacheEntry(const StmtToken& stmt, const ChunkCacheInsertItem& item) {
  Frame f(*this, true, true);
  Result<Conn*> c = ResolveStmt(stmt, {InsertChunkCacheFlushSqlStmt}, ErrInvalidStmt);
  if (!c.ok()) return c.error();
  Args a;
  AppendChunkCacheItem(a, item);
  return ExecStmtOrPool(c.value(), InsertChunkCacheFlushSqlStmt, a);
}

// Unlike QueryChunkCache, a chunk without a row comes back as the not-found error.
Result<CntrRange> mysqlHandle::GetContainerRangeForChunk(const Digest& digestValue, uint32_t size) {
  Frame f(*this, true, false);
  CntrRange r;
  Error err = FirstPool( GetContainerRangeForChunkSqlStmt, {digestValue, size},
                    [&](const Cursor& k) { k.Into(r.CntrID, r.CntrOffset, r.Length, r.LogSize, r.Flags); });
  if (err) return err;
  return r;
}

Result<bool> mysqlHandle::QueryChunkCacheForCntr(int64_t cntrID, Loc loc) {
  Frame f(*this, true, true);
  // Sees rows of chunk-cache transactions that have not committed yet.
  Result<TxnToken> t = Begin(Context::Background(), {IsolationLevel::ReadUncommitted, false}, api::pctx::WhereAmI(loc));
  if (!t.ok()) return t.error();
  Error err = First(t->txn_->conn(), TxnChunkCacheForCntr, {cntrID}, [](const Cursor&) {});
  // Ends the probe's transaction before err is looked at, so no return below leaves it open. It
  // only read, so the abort loses nothing.
  AbortTxn(t.value());
  if (IsNotFound(err)) return false;
  if (err) return err;
  return true;
}

Result<int64_t> mysqlHandle::CountChunksInCntr(int64_t cntrID) {
  Frame f(*this, true, true);
  int64_t n = 0;
  Error err = FirstPool( CountChunksInCntrStmt, {cntrID}, [&](const Cursor& k) { n = k.Int(0); });
  if (err && !IsNotFound(err)) return err;
  return n;
}

// Deletes without asking whether a recon order names the chunks; ContainerDeleteUnnamed runs the
// same statement after that check.
Error mysqlHandle::ChunkCacheDeleteByCntrID(int64_t cntrID) {
  Frame f(*this, true, false);
  return ExecPool(ChunkCacheDeleteByCntrIDSqlStmt, {cntrID});
}

Result<int64_t> mysqlHandle::ChunkCacheChunkIDHwmQuery() {
  Frame f(*this, true, false);
  int64_t hwm = 0;
  Error err = FirstPool( ChunkCacheChunkIDHwmQuerySqlStmt, {}, [&](const Cursor& k) { hwm = k.Int(0); });
  // An empty table is no error and leaves the mark at 0.
  if (err && !IsNotFound(err)) return err;
  return hwm;
}

Result<ChunkRefreshStmts> mysqlHandle::PrepareChunkRefreshBatchStmts(const TxnToken& txn) {
  Result<std::pair<StmtToken, StmtToken>> st = PrepareTwo(txn, TxnRefreshBatch, TxnUpdateLastRefresh);
  if (!st.ok()) return st.error();
  return ChunkRefreshStmts{std::move(st->first), std::move(st->second)};
}

// Rows read before a failure stay in value beside err, so callers must check err before they take
// the batch as complete.
Partial<std::vector<CacheChunkRefreshEntry>> mysqlHandle::GetChunkBatchToRefresh(const StmtToken& tok,
                                                                                Time lastRefTime, int64_t batchSize) {
  Frame f(*this, false, true);
  Partial<std::vector<CacheChunkRefreshEntry>> out;
  Result<Conn*> c = ResolveStmt(tok, {TxnRefreshBatch}, ErrInvalidStmt);
  // An empty token resolves to a null connection. The inserts then use the pool, but here it is
  // refused.
  if (!c.ok() || !c.value()) {
    out.err = c.ok() ? ErrInvalidStmt : c.error();
    return out;
  }
  out.err = Rows(*c.value(), TxnRefreshBatch, {lastRefTime, batchSize}, [&](const Cursor& k) {
    CacheChunkRefreshEntry e;
    k.Into(e.Size, e.Digest);
    out.value.push_back(e);
    return true;
  });
  // No stale chunk left is reported as ErrNotFound, which can end a caller's refresh loop.
  if (!out.err && out.value.empty()) out.err = ErrNotFound;
  return out;
}

// Keyed by size and digest, so one call refreshes all rows of that chunk. The number of rows
// changed is dropped.
Error mysqlHandle::UpdateChunkLastRefresh(const StmtToken& tok, Time newLastRef, int64_t size, const Digest& digest) {
  Frame f(*this, false, true);
  Result<Conn*> c = ResolveStmt(tok, {TxnUpdateLastRefresh}, ErrInvalidStmt);
  if (!c.ok()) return c.error();
  if (!c.value()) return ErrInvalidStmt;
  return Run(*c.value(), TxnUpdateLastRefresh, {newLastRef, size, digest}).error();
}

}  // namespace jorv::mountagent::db
