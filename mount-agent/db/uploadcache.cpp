// Upload cache, inode map, watermarks and event records.
#include <chrono>

#include "api/pctx/whereami.h"
#include "common/logs/logs.h"
#include "mount-agent/db/mysql_handle_internal.h"

namespace jorv::mountagent::db {

namespace {

// The retry limit and time cut-off of the upload scans.
uint8_t RetryLimit(int8_t maxRetries) { return maxRetries < 0 ? 255 : static_cast<uint8_t>(maxRetries); }
// An interval of 30 puts the cut-off 30 s in the past, so a row that failed just now has to wait.
// Zero or a negative interval makes the cut-off the present moment, which still holds back rows
// whose retry time lies in the future.
Time RetryCutoff(int64_t retryInterval) {
  Time now = Now();
  return retryInterval > 0 ? now - std::chrono::seconds(retryInterval) : now;
}

}  // namespace

// An empty token runs the insert outside a transaction. The two paths differ in what they do to a
// row that already exists, so the choice of token changes the stored result as well as the time of
// the commit.
Error mysqlHandle::UploadCacheInsertInode(const TxnToken& txn, const DbUploadInode& u) {
  Frame f(*this, true, true);
  Result<Target> t = Resolve(txn);
  if (!t.ok()) return t.error();
  if (!txn.empty()) {
    // Inside a transaction an existing row keeps its retry bookkeeping.
    return Run(*t->conn, TxnUploadCacheInsertInode,
               {u.FsID, u.InodeID, u.MbSeq, u.HL, u.LL, u.FileSize, u.ObjInfo, u.Retries, u.RetryTime, u.FileSize,
                u.ObjInfo})
        .error();
  }
  // The tail of the argument list feeds the update of an existing row. Unlike the transactional
  // statement it repeats Retries and RetryTime, so here the caller's values replace the stored
  // ones.
  return Run(*t->conn, UploadCacheInsertInodeSqlStmt,
             {u.FsID, u.InodeID, u.MbSeq, u.HL, u.LL, u.FileSize, u.ObjInfo, u.Retries, u.RetryTime, u.FileSize,
              u.ObjInfo, u.Retries, u.RetryTime})
      .error();
}

// Fills the IDs, size, object info and retry count. MbSeq, HL, LL and RetryTime keep their
// defaults, so the result must not be written back as a full row. A missing row comes back as a
// not-found error.
Result<DbUploadInode> mysqlHandle::UploadCacheQueryByID(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) {
  Frame f(*this, true, true);
  DbUploadInode u;
  Error err = FirstPool( UploadCacheQueryInodeSqlStmt, {fsID, inodeID, mbSeq},
                    [&](const Cursor& k) { k.Into(u.FsID, u.InodeID, u.FileSize, u.ObjInfo, u.Retries); });
  if (err) return err;
  return u;
}

// The entries carry nothing but MbSeq. An inode without rows gives an empty list and no error,
// unlike UploadCacheQueryFsList. After a failure part-way, the rows read so far stay in the value
// beside the error.
Partial<std::vector<DbUploadInode>> mysqlHandle::UploadCacheQueryMbListForInode(uint32_t fsID, uint64_t inodeID) {
  Frame f(*this, true, true);
  Partial<std::vector<DbUploadInode>> out;
  out.err = RowsPool( UploadCacheQueryMbListForInodeSqlStmt, {fsID, inodeID}, [&](const Cursor& k) {
    DbUploadInode u;
    k.Into(u.MbSeq);
    out.value.push_back(std::move(u));
    return true;
  });
  return out;
}

// Streams the rows instead of collecting them, so the caller must close or destroy the iterator to
// free its connection. A negative maxRetries becomes 255, the highest count a uint8_t can hold,
// which amounts to no limit.
Result<IterPtr> mysqlHandle::UploadCacheOpenQueryByFs(uint32_t fsID, int8_t maxRetries, int64_t retryInterval) {
  Frame f(*this, true, true);
  return OpenIter(
      f, UploadCacheQueryByFsSimpleSqlStmt, {fsID, RetryLimit(maxRetries), RetryCutoff(retryInterval)},
      [](const ScanDest& d) { return std::holds_alternative<DbUploadInode*>(d); },
      [](const Cursor& k, ScanDest d) {
        // A fresh object for each row clears whatever the caller's struct held before: HL, LL and
        // RetryTime come out at their defaults, not with values from an earlier use.
        DbUploadInode u;
        k.Into(u.FsID, u.InodeID, u.MbSeq, u.FileSize, u.ObjInfo, u.Retries);
        *std::get<DbUploadInode*>(d) = std::move(u);
        return true;
      });
}

Partial<std::vector<uint32_t>> mysqlHandle::UploadCacheQueryFsList(int8_t maxRetries, int64_t retryInterval) {
  // Called under the caller's share; not timed.
  Partial<std::vector<uint32_t>> out;
  // Uses the same limit and cut-off conversion as UploadCacheOpenQueryByFs. The two must stay in
  // step, or a file space could be listed here and then yield no rows when it is opened.
  out.err = RowsPool( UploadCacheQueryFsListSqlStmt, {RetryLimit(maxRetries), RetryCutoff(retryInterval)},
                 [&](const Cursor& k) {
                   out.value.push_back(static_cast<uint32_t>(k.Uint(0)));
                   return true;
                 });
  // An empty list becomes a not-found error, but a read error takes precedence, so a failed query
  // is not mistaken for an idle cache.
  if (!out.err && out.value.empty()) out.err = ErrNotFound;
  return out;
}

// Readiness is inferred from absence: the statement looks for something that still blocks the
// megablock, and finding no row means it may be uploaded.
Result<bool> mysqlHandle::UploadCacheCheckUploadReady(uint32_t fsID, uint64_t inodeId, int32_t mbSeq,
                                                      int maxRetries) {
  Frame f(*this, false, true);
  Error err = FirstPool( UploadCacheQueryByFsChunksSqlStmt, {maxRetries, fsID, inodeId, mbSeq},
                    [](const Cursor&) {});
  if (IsNotFound(err)) return true;
  // A probe that failed says nothing about readiness.
  if (err) return err;
  return false;
}

// Stores the count the caller passes; it does not add to the old one. The retry time becomes the
// present, so a scan with an interval of 30 skips the row for the next 30 s. Updating a row that
// does not exist is no error.
Error mysqlHandle::UploadCacheUpdateRetries(uint32_t fsID, uint64_t inodeID, uint8_t retries, int32_t mbSeq) {
  Frame f(*this, true, true);
  return ExecPool(UploadCacheUpdateRetriesSqlStmt, {retries, Now(), fsID, inodeID, mbSeq});
}

// Both statements belong to the caller's transaction, so the recon order and the cache row vanish
// together at its commit. An empty token is refused with ErrInvalidTxn.
Result<InodeDeleteStmts> mysqlHandle::PrepareInodeDelete(const TxnToken& txn) {
  Result<std::pair<StmtToken, StmtToken>> st = PrepareTwo(txn, TxnDeleteReconOrderCommitted, TxnUploadCacheDelete);
  if (!st.ok()) return st.error();
  // The order matters: first the recon-order statement, then the upload-cache one, as PrepareTwo
  // was asked for them. Swapped tokens would be refused later, when each delete checks the kind of
  // its statement.
  return InodeDeleteStmts{std::move(st->first), std::move(st->second)};
}

Error mysqlHandle::UploadCacheDeleteInode(const StmtToken& stmt, uint32_t fsID, uint64_t inodeID, int32_t mbSeq) {
  Frame f(*this, false, true);
  Result<Conn*> c = ResolveStmt(stmt, {TxnUploadCacheDelete}, ErrInvalidTxn);
  if (!c.ok()) return c.error();
  // Must come before the dereference below. With no connection behind the token the delete is
  // refused and not sent to the pool, because this method works inside a transaction;
  // UploadCacheDeleteInodeDirect is the one that does without.
  if (!c.value()) return ErrInvalidTxn;
  return Run(*c.value(), TxnUploadCacheDelete, {fsID, inodeID, mbSeq}).error();
}

Error mysqlHandle::UploadCacheDeleteInodeDirect(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) {
  Frame f(*this, true, true);
  return ExecPool(UploadCacheDeleteInodeSqlStmt, {fsID, inodeID, mbSeq});
}

// Takes no megablock number: it removes whatever rows the inode still has. Finding none is no
// error.
Error mysqlHandle::UploadCacheDeleteInodeForce(uint32_t fsID, uint64_t inodeID) {
  Frame f(*this, true, true);
  return ExecPool(UploadCacheDeleteInodeForceSqlStmt, {fsID, inodeID});
}

Error mysqlHandle::UploadCacheDropMegablocks(uint32_t fsID, uint64_t inodeID, const std::vector<int32_t>& mbSeqs) {
  Frame f(*this, true, true);
  // Nothing to drop succeeds without opening a transaction.
  if (mbSeqs.empty()) return {};
  Result<TxnToken> t = Begin(Context::Background(), {IsolationLevel::ReadCommitted, false}, api::pctx::WhereAmI());
  if (!t.ok()) return t.error();
  // The connection belongs to the transaction held in t, so the reference must not be used once t
  // has gone.
  Conn& c = t->txn_->conn();
  for (int32_t seq : mbSeqs) {
    // Two deletes per megablock, so {1, 2, 3} runs six statements in one transaction. The second
    // takes committed recon orders alone; pending ones stay.
    for (int id : {int(TxnUploadCacheDelete), int(TxnDeleteReconOrderCommitted)}) {
      if (Result<uint64_t> r = Run(c, id, {fsID, inodeID, seq}); !r.ok()) {
        // A lock-wait timeout ends only its statement: the rows deleted
        // before it go back with the rest.
        (void)AbortTxn(*t);
        return r.error();
      }
    }
  }
  return CommitTxn(*t);
}

Error mysqlHandle::UploadCacheMarkDamagedByCntrID(int64_t cntrID) {
  Frame f(*this, true, false);
  return ExecPool(UploadCacheMarkDamagedByCntrIDSqlStmt, {cntrID});
}

Partial<std::vector<DbUploadInode>> mysqlHandle::UploadCacheQueryForCntr(int64_t cntrID) {
  Frame f(*this, true, true);
  Partial<std::vector<DbUploadInode>> out;
  out.err = RowsPool(UploadCacheQueryForCntrText, {cntrID}, [&](const Cursor& k) {
    DbUploadInode u;
    // Reads just the key and the two name parts; size, object info and retry fields keep their
    // defaults.
    k.Into(u.FsID, u.InodeID, u.MbSeq, u.HL, u.LL);
    out.value.push_back(std::move(u));
    return true;
  });
  return out;
}

Partial<std::map<uint32_t, uint64_t>> mysqlHandle::UploadCacheQueryFsInodes() {
  Frame f(*this, true, true);
  Partial<std::map<uint32_t, uint64_t>> out;
  out.err = RowsPool(UploadCacheQueryFsInodesText, {}, [&](const Cursor& k) {
    out.value[static_cast<uint32_t>(k.Uint(0))] = k.Uint(1);
    return true;
  });
  return out;
}

// The set holds an inode once, however many of its megablocks are queued: three rows for inode 10
// and one for inode 11 give {10, 11}.
Partial<std::set<uint64_t>> mysqlHandle::UploadCacheQueryInodeIDListByFs(uint32_t fsID) {
  Frame f(*this, true, false);
  Partial<std::set<uint64_t>> out;
  out.err = RowsPool( UploadCacheQueryInodeIDListByFsSqlSmt, {fsID}, [&](const Cursor& k) {
    out.value.insert(k.Uint(0));
    return true;
  });
  if (!out.err && out.value.empty()) out.err = ErrNotFound;
  return out;
}

Result<bool> mysqlHandle::DoesInodeExistInUploadCache(uint32_t fsID, uint64_t inodeID) {
  Frame f(*this, true, true);
  // The callback ignores the columns, since the arrival of a row is the whole answer. A failed
  // query is passed on as an error and not reported as "does not exist".
  Error err = FirstPool( DoesInodeExistInUploadCacheSqlStmt, {fsID, inodeID}, [](const Cursor&) {});
  if (IsNotFound(err)) return false;
  if (err) return err;
  return true;
}

Result<UploadCacheCounts> mysqlHandle::CheckUploadCacheForFs(uint32_t fsID) {
  Frame f(*this, true, true);
  UploadCacheCounts n;
  Error err = FirstPool( CheckUploadCacheForFsSqlStmt, {fsID},
                    [&](const Cursor& k) { k.Into(n.MbCount, n.DamagedMbCount); });
  // No row is not a failure here: both counts then keep their initial zeros.
  if (err && !IsNotFound(err)) return err;
  return n;
}

// Has no way to report an error: what cannot be read is left at its default, so a zero count may
// mean either "none" or "not known". One pooled connection serves the whole series of queries.
UploadStatus mysqlHandle::GetUploadStatus() {
  Frame f(*this, true, false);
  UploadStatus s;
  Result<PooledConn> c = PoolConn();
  if (!c.ok()) return s;
  Conn& conn = *c.value();
  auto count = [&](int id, const Args& args, int64_t& out) {
    // First returns an error that tests true on failure, so this branch sets the count back to 0
    // and lets the following queries go ahead.
    if (First(conn, id, args, [&](const Cursor& k) { out = k.Int(0); })) out = 0;
  };
  count(UcCountSQLStmt, {}, s.UcCount);
  count(RoCountSQLStmt, {}, s.RoCount);
  count(CcCountSQLStmt, {}, s.CcCount);
  count(CnCountSQLStmt, {ContainerTypeDedup}, s.DedupCntrCount);
  count(CnCountSQLStmt, {ContainerTypeClone}, s.CloneCntrCount);
  if (First(conn, ContainerQueryBacklogSqlStmt, {CntrFailingTries, ContainerTypeDedup, CntrStateUpload},
            [&](const Cursor& k) { k.Into(s.Cntrs.Waiting, s.Cntrs.Failing); }))
    s.Cntrs = {};
  if (First(conn, DbstatusSQLStmt, {}, [&](const Cursor& k) { s.DbStatus = k.Text(2); })) s.DbStatus.clear();
  return s;
}

// ---- inode map ----

Error mysqlHandle::InsertInodeMapping(const TxnToken& txn, uint64_t inodeID, uint64_t fsInodeID, uint64_t objID,
                                      uint64_t parentInodeID) {
  Frame f(*this, true, true);
  TxnToken own;
  // Points at the caller's transaction or at the one opened here. own is declared at function
  // level because use may refer to it until the end.
  const TxnToken* use = &txn;
  if (txn.empty()) {
    Result<TxnToken> t = Begin(Context::Background(), {}, api::pctx::WhereAmI());
    if (!t.ok()) return t.error();
    own = std::move(t.value());
    use = &own;
  } else if (txn.txn_->done()) {
    // A finished transaction is turned away before its connection is touched.
    return ErrInvalidTxn;
  }
  Conn& conn = use->txn_->conn();
  Error err;
  bool write = true;
  // Object ID 0 skips the look-up, so it never counts as a duplicate and goes straight to the
  // insert.
  if (objID != 0) {
    uint64_t mapped = 0;
    err = First(conn, TxnInodeMapQueryObjid, {objID, fsInodeID}, [&](const Cursor& k) { mapped = k.Uint(0); });
    if (IsNotFound(err)) {
      err = Error();
    } else if (!err) {
      // The pair is mapped already, so nothing is written, not even a new parent. If inode 10
      // holds object 77 in file space 5, a repeat for inode 10 succeeds and one for inode 11 gets
      // ErrDuplicateKey.
      write = false;
      if (mapped != inodeID) err = ErrDuplicateKey;
    }
  }
  // The object ID is passed twice: for a new row, and as the one column replaced when the inode
  // has a row already.
  if (!err && write) err = Run(conn, TxnInodeMapInsert, {inodeID, fsInodeID, objID, parentInodeID, objID}).error();
  // Ends the transaction only if it was opened here. The caller's own stays open even after an
  // error, and ending it is up to the caller.
  if (!own.empty()) {
    if (!err) {
      err = CommitTxn(own);
    } else {
      // The abort's result is dropped so that the caller sees the error that caused it.
      AbortTxn(own);
    }
  }
  return err;
}

Result<InodeMapRow> mysqlHandle::GetObjIDForInode(const TxnToken& txn, uint64_t inodeID) {
  Frame f(*this, true, true);
  Result<Target> t = Resolve(txn);
  if (!t.ok()) return t.error();
  InodeMapRow r;
  Error err = First(*t->conn, InodeMapQueryInodeSqlStmt, {inodeID},
                    [&](const Cursor& k) { k.Into(r.FsInodeID, r.ObjID, r.ParentInodeID); });
  if (err) return err;
  return r;
}

Result<uint64_t> mysqlHandle::GetInodeIdForObjID(const TxnToken& txn, uint64_t fsInodeID, uint64_t objID) {
  Frame f(*this, true, true);
  Result<Target> t = Resolve(txn);
  if (!t.ok()) return t.error();
  uint64_t id = 0;
  // The statement takes the object ID first, the reverse of the parameter order. Both are
  // uint64_t, so a swap would compile and quietly find nothing or the wrong inode.
  Error err = First(*t->conn, InodeMapQueryObjidSqlStmt, {objID, fsInodeID}, [&](const Cursor& k) { id = k.Uint(0); });
  if (err) return err;
  return id;
}

// The three IDs must match the same row. If one differs, nothing is deleted and no error is given.
Error mysqlHandle::DeleteInodeMapping(const TxnToken& txn, uint64_t inodeID, uint64_t fsInodeID, uint64_t objID) {
  Frame f(*this, true, true);
  return ExecTxn(txn, DeleteInodeMapEntrySqlStmt, {inodeID, fsInodeID, objID});
}

Error mysqlHandle::DeleteFilespaceInodeMappingChildren(const TxnToken& txn, uint64_t fsInodeID) {
  Frame f(*this, true, true);
  return ExecTxn(txn, DeleteFilespaceInodeMapChildrenSqlStmt, {fsInodeID});
}

Partial<std::vector<uint64_t>> mysqlHandle::GetFilespaceInodeMapChildren(const TxnToken& txn, uint64_t fsInodeID) {
  Frame f(*this, true, true);
  Partial<std::vector<uint64_t>> out;
  Result<Target> t = Resolve(txn);
  if (!t.ok()) {
    // A Partial carries its error beside the value, so an unusable transaction gives an empty list
    // with err set.
    out.err = t.error();
    return out;
  }
  out.err = Rows(*t->conn, GetFilespaceInodeMapChildrenSqlStmt, {fsInodeID}, [&](const Cursor& k) {
    out.value.push_back(k.Uint(0));
    return true;
  });
  return out;
}

// ---- watermarks ----

uint64_t mysqlHandle::GetInodeHwm(InodeWMType wmType) {
  Frame f(*this, true, false);
  Result<PooledConn> c = PoolConn();
  if (!c.ok()) return 0;
  uint64_t v = 0;
  // Returns 0 for a missing row and for a failed query alike, so the caller cannot tell a mark
  // that was never set from one that could not be read.
  if (First(*c.value(), GetInodeHwmSqlStmt, {wmType}, [&](const Cursor& k) { v = k.Uint(0); })) return 0;
  return v;
}

Error mysqlHandle::SetInodeHwm(InodeWMType wmType, uint64_t hwm) {
  // The mark is passed twice, for a first insert and for the update of an existing row.
  Frame f(*this, true, true);
  return ExecPool(SetInodeHwmSqlSmt, {wmType, hwm, hwm});
}

// ---- event records ----

Error mysqlHandle::InsertEventRecord(std::string_view eventType, uint32_t pid, uint32_t fsID, Time eventDate,
                                     uint32_t randSeq, uint64_t fsInodeID, uint64_t parentInodeID, uint64_t inodeID,
                                     uint64_t handleID, std::string_view opString, std::string_view errString) {
  // The argument order follows the statement, not the parameters: fsID comes after eventDate and
  // randSeq.
  return ExecPool(InsertEventRecordSqlStmt,
             {eventType, pid, eventDate, randSeq, fsID, fsInodeID, parentInodeID, inodeID, handleID, opString,
              errString});
}

Error mysqlHandle::PruneEventRecords() {
  // The cut-off is taken from the agent's clock at the time of the call; records dated before it
  // go.
  return ExecPool(PruneEventRecordsSqlStmt, {Now() - EventRecordPruneInterval});
}

}  // namespace jorv::mountagent::db
