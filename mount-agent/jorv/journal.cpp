/*
 * Carries the file system's persistent records (inode map, upload cache, clone inodes, snapshot
 * mounts and events) to and from the database handle, adding logging and a reading of errors. Some
 * calls turn a missing row into an empty answer or a success, while others hand not-found back, so
 * callers must know which kind they use. Inode-cache rows take another path: worker threads pop
 * them from two queues, write or delete them, and keep the table in step with the file system's
 * cache. The workers run from construction until Stop, which closes the queues before joining.
 */
#include "mount-agent/jorv/journal.h"

#include <fmt/format.h>

#include "api/instr/instr.h"
#include "common/logs/logs.h"
#include "mount-agent/jorv/errors.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/locations.h"
#include "mount-agent/jorv/snap_mount.h"

namespace jorv::mountagent::jorv {

using logs::Int;
using logs::Uint;

Journal::Journal(Filesystem* fs_, std::unique_ptr<db::DbHandle> dbHandle_, int64_t numWorkers, int64_t chanCap,
                 std::chrono::milliseconds retryPause)
    : fs(fs_),
      dbHandle(std::move(dbHandle_)),
      inodeCacheSetChan(static_cast<size_t>(chanCap)),
      inodeCacheDelChan(static_cast<size_t>(chanCap)),
      retryPause_(retryPause) {
  // Started in the body, when all members are built, because a worker uses the queues and the
  // database handle at once.
  initInodeCacheWorkers(numWorkers);
}

// Joins the workers while the queues and the database handle they use still exist.
Journal::~Journal() { Stop(); }

// The queues must close before the join: a worker blocked in its wait leaves only when a pop comes
// back empty. It must not be called from a worker, which would then join itself.
void Journal::Stop() {
  inodeCacheSetChan.Close();
  inodeCacheDelChan.Close();
  workers_.clear();  // joins; rows still queued are dropped
}

// Runs op up to kJournalRetries times with a pause between tries, and repeats only after a
// deadlock or timeout; the last result is returned whatever it is. A limit of 3 would mean at most
// three calls and two pauses. None of the uses here is handed a caller's transaction, which
// matters because a deadlock rolls back the whole transaction and repeating one statement would
// not restore the earlier ones. The pause blocks the caller along with the locks it holds.
template <class Op>
auto Journal::retried(Op op) -> decltype(op()) {
  for (int i = 1;; ++i) {
    auto r = op();
    // Op may return a bare Error or a result with an err member. The compile-time branch is needed
    // because neither form would compile for the other type.
    Error e = [&] {
      if constexpr (std::is_same_v<decltype(r), Error>) return r;
      else return r.err;  // a Partial
    }();
    if (i == kJournalRetries || !e || !dbHandle->ErrIsDeadlockOrTimeout(e)) return r;
    std::this_thread::sleep_for(retryPause_);
  }
}

// ---- inode map

Error Journal::InsertInodeMapping(const db::TxnToken& txn, uint64_t inodeID, uint64_t fsInodeID, uint64_t objID,
                                  uint64_t parentInodeID) {
  logs::Entry(logs::TrFsJournal, {Uint("inodeID", inodeID), Uint("fsInodeID", fsInodeID), Uint("objID", objID)});
  Error err = dbHandle->InsertInodeMapping(txn, inodeID, fsInodeID, objID, parentInodeID);
  logs::Exit(logs::TrFsJournal, {logs::Err(err)});
  return err;
}

Error Journal::DeleteInodeMapping(const db::TxnToken& txn, uint64_t inodeID, uint64_t fsInodeID, uint64_t objID) {
  logs::Entry(logs::TrFsJournal, {Uint("inodeID", inodeID), Uint("fsInodeID", fsInodeID), Uint("objID", objID)});
  Error err = dbHandle->DeleteInodeMapping(txn, inodeID, fsInodeID, objID);
  logs::Exit(logs::TrFsJournal, {logs::Err(err)});
  return err;
}

// Removes the inode-map rows under one filespace inode, within the caller's transaction, along
// with their cache entries. The ids are read first, since they could no longer be listed once the
// rows are gone.
Error Journal::DeleteFilespaceInodeMappingChildren(const db::TxnToken& txn, uint64_t fsInodeID) {
  logs::Entry(logs::TrFsJournal, {Uint("fsInodeID", fsInodeID)});
  db::Partial<std::vector<uint64_t>> children = dbHandle->GetFilespaceInodeMapChildren(txn, fsInodeID);
  // Not-found means there are no children and is no failure, so the delete still runs. Another
  // error skips both the cache and the rows.
  Error err = children.err && !db::IsNotFound(children.err) ? children.err : Error();
  if (!err) {
    // The cache entries go before the rows, so they are already dropped if the delete then fails.
    for (uint64_t id : children.value) fs->delWithInstr(cacheTypeInodeMap, api::InstInodeCacheDel, id);
    err = dbHandle->DeleteFilespaceInodeMappingChildren(txn, fsInodeID);
  }
  logs::Exit(logs::TrFsJournal, {logs::Err(err)});
  return err;
}

Result<db::InodeMapRow> Journal::GetObjIDForInode(const db::TxnToken& txn, uint64_t inodeID) {
  logs::Entry(logs::TrFsJournal, {Uint("inodeID", inodeID)});
  Result<db::InodeMapRow> r = dbHandle->GetObjIDForInode(txn, inodeID);
  if (!r.ok() && db::IsNotFound(r.error())) {
    logs::LogDebug(logs::TrFsJournal, "Inode not found in inodemap", {Uint("inodeID", inodeID)});
    // An absent inode comes back as a successful default row. Callers must look at the row itself,
    // as ok() does not tell them whether the inode was found.
    r = db::InodeMapRow{};
  }
  logs::Exit(logs::TrFsJournal, {logs::Err(r.error())});
  return r;
}

Result<uint64_t> Journal::GetInodeIdForObjID(const db::TxnToken& txn, uint64_t fsInodeID, uint64_t objID) {
  // Object id 0 is answered without a query. The result 0 also stands for an object that was not
  // found, so callers see one value for both.
  if (objID == 0) {
    logs::LogDebug(logs::TrFsJournal, "Lookup ObjID 0 in inodemap is not allowed", {Uint("fsInodeID", fsInodeID)});
    return uint64_t{0};
  }
  logs::Entry(logs::TrFsJournal, {Uint("fsInodeID", fsInodeID), Uint("objID", objID)});
  Result<uint64_t> r = dbHandle->GetInodeIdForObjID(txn, fsInodeID, objID);
  if (!r.ok() && db::IsNotFound(r.error())) {
    logs::LogDebug(logs::TrFsJournal, "ObjID not found in inodemap", {Uint("objID", objID)});
    r = uint64_t{0};
  }
  logs::Exit(logs::TrFsJournal, {logs::Err(r.error())});
  return r;
}

// ---- upload cache

std::pair<std::set<uint64_t>, Error> Journal::UploadCacheQueryInodeIDListByFs(uint32_t fsID) {
  // The query can fail partway. In that case the return below passes on the value it holds
  // together with the error, so callers must check the error before relying on the set being
  // complete.
  db::Partial<std::set<uint64_t>> r = retried([&] { return dbHandle->UploadCacheQueryInodeIDListByFs(fsID); });
  if (db::IsNotFound(r.err)) {
    logs::LogDebug(logs::TrFsJournal, "Inode not found in uploadcache", {Uint("fsID", fsID)});
    return {{}, Error()};
  }
  if (r.err)
    logs::LogErrorWithMsg(
        fmt::format("UploadCacheQueryInodeIDListByFs error fsID {} from journal: {}", fsID, r.err.Message()));
  return {std::move(r.value), r.err};
}

// Deletes an inode's rows in two separate steps, first from the recon order and then from the
// upload cache. If the first fails the second does not run; if the second fails the first stays
// done. The call can be repeated after either, because rows already gone count as deleted. With
// getLock false no lock is taken or released here.
Error Journal::DeleteUploadCacheInodeForce(uint32_t fsID, uint64_t inodeID, const inodeInfo* inode, bool getLock) {
  logs::Entry(logs::TrFsJournal, {Uint("fsID", fsID), Uint("inodeID", inodeID), logs::Bool("getLock", getLock)});
  std::vector<int32_t> mbLocked;
  bool inodeLocked = false;
  // The work sits in a lambda so that each early return still reaches the unlocking below.
  Error err = [&]() -> Error {
    if (getLock) {
      if (!fs->lockUploadCache(inodeID, GetRegisteredLocation(lockUploadCache_DeleteUploadCacheInodeForce)))
        return ErrLockFailed;
      inodeLocked = true;
      // Megablocks are locked after the inode, and only for a file whose record was passed in with
      // a block list. With a null inode the inode lock alone is taken.
      if (inode && !inode->IsDir && inode->MbList) {
        for (const auto& [seq, id] : inode->MbList->Snapshot()) {
          if (!fs->lockUploadCacheMb(inodeID, seq,
                                     GetRegisteredLocation(lockUploadCache_DeleteUploadCacheInodeForce))) {
            logs::LogErrorWithMsg(
                fmt::format("error locking megablocks for inodeID {} : {}", inodeID, ErrLockFailed.Message()));
            return ErrLockFailed;
          }
          // Noted only once the lock is held, so the release touches nothing it does not own. If
          // blocks 0 and 1 are locked and 2 fails, the list is {0, 1}, no row is deleted, and 1, 0
          // and then the inode are unlocked.
          mbLocked.push_back(seq);
        }
      }
    }
    // Both deletes share this wrapper: it retries, treats not-found as success, and logs what
    // remains as an error.
    auto deleteRows = [&](auto op) -> Error {
      Error e = retried(op);
      if (db::IsNotFound(e)) {
        logs::LogDebug(logs::TrFsJournal, "Inode not found in uploadcache", {Uint("fsID", fsID), Uint("inodeID", inodeID)});
        return {};
      }
      if (e)
        logs::LogErrorWithMsg(
            fmt::format("error deleting upload cache for inodeID {} from journal: {}", inodeID, e.Message()));
      return e;
    };
    if (Error e = deleteRows([&] { return dbHandle->DeleteInodeFromReconOrder(db::StmtToken(), fsID, inodeID, true, 0); }))
      return e;
    return deleteRows([&] { return dbHandle->UploadCacheDeleteInodeForce(fsID, inodeID); });
  }();
  // Locks are released in the reverse of the order they were taken, the inode last.
  for (auto it = mbLocked.rbegin(); it != mbLocked.rend(); ++it) fs->unlockUploadCacheMb(inodeID, *it);
  if (inodeLocked) fs->unlockUploadCache(inodeID);
  logs::Exit(logs::TrFsJournal, {logs::Err(err)});
  return err;
}

Result<db::UploadCacheCounts> Journal::CheckUploadCacheForFs(uint32_t fsID) {
  return dbHandle->CheckUploadCacheForFs(fsID);
}

// The type argument picks the mark, so the low-water mark is read through GetInodeHwm as well.
uint64_t Journal::GetFakeInodeLwm() { return dbHandle->GetInodeHwm(db::InodeWMTypeFakeInodeLWM); }

// ---- clone inodes, inode-cache rows, snapshot mounts

Result<db::DbSnapInode> Journal::snapInodeGet(uint64_t inodeID) {
  // Not-found goes back to the caller as an error but is not logged, since a miss is an ordinary
  // answer here. inodeCacheGet below behaves the same way.
  Result<db::DbSnapInode> r = dbHandle->SnapInodeGet(inodeID);
  if (!r.ok() && !db::IsNotFound(r.error()))
    logs::LogErrorWithMsg(fmt::format("error querying journal for inodeID {}: {}", inodeID, r.error().Message()));
  return r;
}

Result<std::vector<Dirent>> Journal::snapInodeChildrenGet(uint64_t parentInodeID) {
  Result<std::vector<Dirent>> r = dbHandle->SnapInodeChildrenGet(parentInodeID);
  if (!r.ok()) {
    if (!db::IsNotFound(r.error()))
      logs::LogErrorWithMsg(
          fmt::format("error querying journal for parentInodeID {}: {}", parentInodeID, r.error().Message()));
    return r.error();
  }
  std::vector<Dirent> out;
  out.reserve(r->size() + 2);
  // The two standard directory entries come first, numbered 1 and 2, and the stored children
  // follow in the order the database returned them.
  out.push_back({1, parentInodeID, ".", fuse::fuseutil::DT_Directory});
  out.push_back({2, SnapshotsRootInodeID, "..", fuse::fuseutil::DT_Directory});
  for (Dirent& d : *r) out.push_back(std::move(d));
  return out;
}

Error Journal::snapInodeDelForSnap(uint64_t snapMountInodeID) {
  Error err = dbHandle->SnapInodeDelForSnap(snapMountInodeID);
  // Nothing to delete counts as success, so the call can be repeated for the same mount.
  if (db::IsNotFound(err)) return {};
  if (err)
    logs::LogErrorWithMsg(fmt::format("error delete from snapinode for snapMountInodeID {}: {}", snapMountInodeID,
                                      err.Message()));
  return err;
}

Result<db::DbCacheInode> Journal::inodeCacheGet(uint64_t inodeID) {
  Result<db::DbCacheInode> r = dbHandle->InodeCacheGet(inodeID);
  if (!r.ok() && !db::IsNotFound(r.error()))
    logs::LogErrorWithMsg(fmt::format("error querying journal for inodeID {}: {}", inodeID, r.error().Message()));
  return r;
}

// The mount is stored as JSON under its inode id, and snapMountCacheLoadAll reads it back with
// parseSnapMount. A change to one format needs the matching change in the other.
Error Journal::snapMountCacheSet(const SnapMount& mount) {
  return dbHandle->SnapMountCacheSet({mount.InodeID, snapMountJSON(mount)});
}

Result<std::vector<std::shared_ptr<SnapMount>>> Journal::snapMountCacheLoadAll() {
  Result<std::vector<db::SnapMountCache>> rows = dbHandle->SnapMountCacheGetAll();
  if (!rows.ok()) return rows.error();
  std::vector<std::shared_ptr<SnapMount>> out;
  for (const db::SnapMountCache& row : *rows) {
    Result<std::shared_ptr<SnapMount>> m = parseSnapMount(row.SnapMountInfo);
    // One row that cannot be parsed fails the whole load, and the mounts already parsed are
    // discarded. The error names the row's inode id.
    if (!m.ok())
      return errors::WithMessagef(m.error(), "unable to parse snapshot cache in database for inodeID {}",
                                  row.InodeID);
    out.push_back(std::move(*m));
  }
  return out;
}

// ---- events

void Journal::InsertEventRecord(std::string_view eventType, uint32_t pid, uint32_t fsID, uint64_t fsInodeID,
                                uint64_t parentInodeID, uint64_t inodeID, uint64_t handleID, std::string_view op,
                                const Error& err) {
  // Keeps the low 32 bits of a 64-bit draw. Stored beside the time, it tells apart events recorded
  // at the same moment, unless their draws coincide.
  const auto seq = static_cast<uint32_t>(fs->randomUint64());
  // A failed insert is only logged, so recording an event never fails the operation it describes.
  if (Error e = dbHandle->InsertEventRecord(eventType, pid, fsID, db::Now(), seq, fsInodeID, parentInodeID, inodeID,
                                            handleID, op, err.Message()))
    logs::LogErrorWithMsg("failed to write event record", {logs::String("eventType", std::string(eventType)),
                                                           logs::Err(e)});
}

// ---- inode-cache workers

void Journal::initInodeCacheWorkers(int64_t numWorkers) {
  for (int64_t i = 0; i < numWorkers; ++i) workers_.emplace_back([this] { inodeCacheWorker(); });
}

// Serves both the delete queue and the undoing of a row the cache refused. There is no caller to
// report to, so failures end in the log, and a row that is already gone is noted at debug level
// only.
void Journal::inodeCacheDelete(uint64_t inodeID) {
  logs::LogDebug(logs::TrFsWrite, "InodeCacheDel inode", {Uint("inodeID", inodeID)});
  Error e = dbHandle->InodeCacheDel(inodeID);
  if (db::IsNotFound(e)) {
    logs::LogDebug(logs::TrFsWrite, "InodeCacheDel not found inode", {Uint("inodeID", inodeID)});
  } else if (e) {
    logs::LogErrorWithMsg(fmt::format("error delete inodeId {} from inodeCache: {}", inodeID, e.Message()));
  }
}

// Each worker waits on both queues at once and handles one item per turn. A pop that leaves its
// optional empty means the queue was closed, which ends the thread.
void Journal::inodeCacheWorker() {
  sync::Selector sel;
  std::optional<std::shared_ptr<db::DbCacheInode>> row;
  std::optional<uint64_t> del;
  // The index of this case tells a row to store from an id to delete. With only two cases
  // registered, any other index means the delete queue.
  const int setCase = sel.AddPop(inodeCacheSetChan, row);
  sel.AddPop(inodeCacheDelChan, del);
  for (;;) {
    const int which = sel.Wait();
    if (which == setCase) {
      if (!row) return;  // Stop: what is still queued is dropped
      const db::DbCacheInode& r = **row;
      logs::LogDebug(logs::TrFsWrite, "InodeCacheSet inode", {Uint("inodeID", r.InodeID), Uint("parent", r.ParentInodeID)});
      if (Error e = dbHandle->InodeCacheSet(r))
        logs::LogErrorWithMsg(fmt::format("failed insert inodeID {} not in inodeCache: {}", r.InodeID, e.Message()));
      // The cache entry holds just the id, at a fixed cost, and stands for the row in the table.
      // When the cache does not accept it, the row is deleted again, so that rows the cache does
      // not track do not pile up.
      if (!fs->setWithInstr(cacheTypeJournalInode, api::InstInodeCacheSet, r.InodeID, r.InodeID,
                            fs->journalInodeInfoCost)
               .accepted)
        inodeCacheDelete(r.InodeID);
    } else {
      if (!del) return;
      inodeCacheDelete(*del);
    }
  }
}

}  // namespace jorv::mountagent::jorv
