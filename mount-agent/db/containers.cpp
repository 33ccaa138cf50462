// Containers and temporary containers.
#include "api/pctx/whereami.h"
#include "mount-agent/db/mysql_handle_internal.h"

namespace jorv::mountagent::db {

namespace {

// The first ten (or eleven, with retries) columns of a container row.
void ReadCntr(const Cursor& k, CntrEntry& e, bool withRetries) {
  // Reads and writes container rows, selects containers for upload or deletion, and keeps the rows
  // of temporary containers. Most methods run one statement on the pool; ContainerDeleteUnnamed
  // needs several steps in one transaction, because it must lock a container's chunks before it
  // checks whether a recon order names them. ReadCntr fills an entry by column position for the
  // container queries, so their select lists must keep the same order. Depending on the method, an
  // empty result is ErrNotFound, a zero value or an empty list.
  k.Into(e.CntrID, e.Type, e.BlockSize, e.MaxSize, e.Path, e.CrtDate, e.ChunkCount, e.CntrOffset, e.State,
         e.UploadDate);
  if (withRetries) k.Get(10, e.Retries);
}

}  // namespace

Error mysqlHandle::ContainerInsert(const CntrEntry& e) {
  Frame f(*this, true, false);
  return ExecPool(ContainerInsertSqlStmt,
             {e.CntrID, e.Type, e.BlockSize, e.MaxSize, e.Path, e.CrtDate, e.ChunkCount, e.CntrOffset, e.State,
              e.UploadDate, e.Retries, e.RetryDate});
}

// Writes only the fill and upload state; type, path, sizes and retry fields in e are ignored.
Error mysqlHandle::ContainerUpdate(const CntrEntry& e) {
  Frame f(*this, true, false);
  return ExecPool(ContainerUpdateSqlStmt, {e.ChunkCount, e.CntrOffset, e.State, e.UploadDate, e.CntrID});
}

// Runs the container statement alone, with no look at chunk-cache rows or recon orders.
// ContainerDeleteUnnamed handles all three.
Error mysqlHandle::ContainerDelete(int64_t cntrID) {
  Frame f(*this, true, false);
  return ExecPool(ContainerDeleteSqlStmt, {cntrID});
}

// Gives true when the deletion committed and false when a recon order names one of the chunks. Row
// counts are not checked, so a container without any rows also gives true.
Result<bool> mysqlHandle::ContainerDeleteUnnamed(int64_t cntrID) {
  Frame f(*this, true, false);
  // Under read committed each statement reads afresh, so the check sees a recon order committed
  // while the lock statement waited. A snapshot kept for the whole transaction could hide it.
  Result<TxnToken> t = Begin(Context::Background(), {IsolationLevel::ReadCommitted, false}, api::pctx::WhereAmI());
  if (!t.ok()) return t.error();
  Conn& c = t->txn_->conn();
  // Rolls back and passes on the first error; a failure of the rollback itself is dropped so that
  // it does not mask the cause.
  auto failed = [&](Error e) -> Result<bool> {
    (void)AbortTxn(*t);
    return e;
  };
  // Waits for a dedup hit that holds one of the rows shared: the check
  // below then sees the recon order such a hit committed.
  if (Error e = Rows(c, TxnChunkCacheLockForCntr, {cntrID}, [](const Cursor&) { return true; }); e && !IsNotFound(e))
    return failed(e);
  Error named = First(c, TxnChunkCacheNamedForCntr, {cntrID}, [](const Cursor&) {});
  // No error means that a row was found, so the container is still named. Not found is the case
  // that goes on to delete.
  if (!named) {
    (void)AbortTxn(*t);
    return false;
  }
  if (!IsNotFound(named)) return failed(named);
  // Both deletes share the transaction, so chunk rows never outlive their container, nor the
  // reverse, if one of them fails.
  if (Result<uint64_t> r = Run(c, ChunkCacheDeleteByCntrIDSqlStmt, {cntrID}); !r.ok()) return failed(r.error());
  if (Result<uint64_t> r = Run(c, ContainerDeleteSqlStmt, {cntrID}); !r.ok()) return failed(r.error());
  if (Error e = CommitTxn(*t)) return e;
  return true;
}

// Takes no count: the statement itself raises the stored retries and sets the next retry date.
Error mysqlHandle::ContainerRetryUpdate(int64_t cntrID, Time retryDate) {
  Frame f(*this, true, false);
  return ExecPool(ContainerRetryUpdateSqlStmt, {retryDate, cntrID});
}

// Retries and RetryDate are not selected here and keep their defaults.
Result<CntrEntry> mysqlHandle::ContainerQuery(int64_t cntrID) {
  Frame f(*this, true, true);
  CntrEntry e;
  Error err = FirstPool( ContainerQueryStmt, {cntrID}, [&](const Cursor& k) { ReadCntr(k, e, false); });
  if (err) return err;
  return e;
}

// Picks dedup containers in upload state with retries up to and including maxRetries and a retry
// date no later than retryDate. With limit 3, a container at 3 is taken and one at 4 is not.
Result<std::vector<CntrEntry>> mysqlHandle::ContainerQueryForUpload(int64_t maxRetries, Time retryDate) {
  Frame f(*this, true, true);
  std::vector<CntrEntry> out;
  Error err = RowsPool( ContainerQueryForUploadSqlSmt,
                   {ContainerTypeDedup, CntrStateUpload, maxRetries, retryDate}, [&](const Cursor& k) {
                     CntrEntry e;
                     ReadCntr(k, e, false);
                     out.push_back(std::move(e));
                     return true;
                   });
  if (err) return err;
  if (out.empty()) return ErrNotFound;
  return out;
}

// Picks dedup containers that were uploaded strictly before uploadTime, or that wait for upload
// with at least maxRetries retries. For the same limit, a container exactly at it can also be
// chosen by ContainerQueryForUpload.
Result<std::vector<CntrEntry>> mysqlHandle::ContainerQueryForDelete(Time uploadTime, int64_t maxRetries) {
  Frame f(*this, true, true);
  std::vector<CntrEntry> out;
  Error err = RowsPool( ContainerQueryForDeleteSqlSmt,
                   {ContainerTypeDedup, CntrStateDone, uploadTime, CntrStateUpload, maxRetries}, [&](const Cursor& k) {
                     CntrEntry e;
                     ReadCntr(k, e, true);
                     out.push_back(std::move(e));
                     return true;
                   });
  if (err) return err;
  if (out.empty()) return ErrNotFound;
  return out;
}

Result<CntrBacklog> mysqlHandle::ContainerQueryBacklog(int64_t failingRetries) {
  Frame f(*this, true, false);
  CntrBacklog b;
  Error err = FirstPool(ContainerQueryBacklogSqlStmt, {failingRetries, ContainerTypeDedup, CntrStateUpload},
                        [&](const Cursor& k) { k.Into(b.Waiting, b.Failing); });
  if (err && !IsNotFound(err)) return err;
  return b;
}

// Gives one entry per state. Entries read before a failure stay in value, so err has to be checked
// first.
Partial<std::vector<CntrPoolStateEntry>> mysqlHandle::ContainerQueryPoolStatus() {
  Frame f(*this, true, false);
  Partial<std::vector<CntrPoolStateEntry>> out;
  out.err = RowsPool( ContainerQueryPoolStatusSqlSmt, {ContainerTypeDedup}, [&](const Cursor& k) {
    CntrPoolStateEntry e;
    k.Into(e.State, e.Count, e.Offset, e.Size, e.Retries);
    out.value.push_back(e);
    return true;
  });
  if (!out.err && out.value.empty()) out.err = ErrNotFound;
  return out;
}

Result<int32_t> mysqlHandle::ContainerCntrIDHwmQuery() {
  Frame f(*this, true, false);
  int32_t hwm = 0;
  Error err = FirstPool( ContainerCntrIDHwmQuerySqlStmt, {}, [&](const Cursor& k) { k.Into(hwm); });
  if (err && !IsNotFound(err)) return err;
  return hwm;
}

// The info is bound twice, for a new row and for replacing the info of an existing one.
Error mysqlHandle::TempCntrSet(int64_t cntrID, std::string_view cntrInfo) {
  Frame f(*this, true, true);
  return ExecPool(TempCntrSetSqlStmt, {cntrID, cntrInfo, cntrInfo});
}

// No rows gives an empty list, not ErrNotFound as in the container selections.
Result<std::vector<ContainerCache>> mysqlHandle::TempCntrGetAll() {
  Frame f(*this, true, true);
  std::vector<ContainerCache> out;
  Error err = RowsPool( TempCntrGetAllSqlStmt, {}, [&](const Cursor& k) {
    ContainerCache r;
    k.Into(r.CntrID, r.CntrInfo);
    out.push_back(std::move(r));
    return true;
  });
  if (err) return err;
  return out;
}

// Flags the snapshot inodes that have a page in this container; if there are none, nothing changes
// and the call still succeeds.
Error mysqlHandle::MakeDamageForTempCntr(int64_t cntrID) {
  Frame f(*this, true, true);
  return ExecPool(SnapInodeMarkDamageForCntrSqlStmt, {ObjectFlagDamaged, cntrID});
}

}  // namespace jorv::mountagent::db
