/*
 * Implements the journal's thin layer over the mount metadata store: a call goes to dbHandle, and
 * its result is logged and often reshaped, with not found becoming an empty answer or success
 * where callers need no row. Some upload-cache calls also go through a retry loop for deadlocks
 * and lock-wait time-outs. Inode-cache rows take another path: they are queued by inode id and
 * stored or deleted later by worker threads, which then consult the file system's in-memory cache.
 * The queues must exist before the workers start, and shutdown closes each queue before joining
 * the threads that read it.
 */
#include "mount-agent/jorv/journal/journal.h"

#include <shared_mutex>

#include <fmt/format.h>

#include "api/instr/instr.h"
#include "common/logs/logs.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/namespace/snap_mount.h"

namespace jorv::mountagent::jorv {

using logs::Int;
using logs::Uint;

// Takes ownership of the store handle and copies the settings, but starts no thread. Until
// initInodeCacheWorkers has run there are no queues, and both queueing methods return false.
Journal::Journal(JournalOwner* fs_, std::unique_ptr<db::DbHandle> dbHandle_, const JournalConfig& cfg)
    : fs(fs_),
      dbHandle(std::move(dbHandle_)),
      batchGroupLimit(cfg.batchGroupLimit),
      batchBytesLimit(cfg.batchBytesLimit),
      checkInterval(cfg.checkInterval),
      hooks(cfg.hooks),
      retryPause_(cfg.retryPause),
      idlePassPause_(cfg.idlePassPause),
      beginBackoffMin_(cfg.beginBackoffMin),
      beginBackoffMax_(cfg.beginBackoffMax) {}

Journal::~Journal() { Stop(); }

// Ends the threads in dependency order: producers of work first, then those that consume it. A
// second call, such as the destructor's after an explicit Stop, finds empty containers and
// pointers and a pruner that is no longer joinable.
void Journal::Stop() {
  StopInodeUploadMonitor();  // its batches use the workers below
  // Closing must come before the join: the workers watch no stop token, so only a Pop that no
  // longer returns Ok ends their loop, and clear() would otherwise wait forever.
  for (auto& q : inodeCacheQueues_) q->Close();
  workers_.clear();  // joins; rows still queued are dropped
  if (stopPruner_) stopPruner_();
  // Not joinable when the pruner was never launched or an earlier Stop joined it; calling join
  // then would throw.
  if (pruner_.joinable()) pruner_.join();
  {
    std::lock_guard<std::mutex> g(writersMu_);
    if (eventRecordWriterAborter) eventRecordWriterAborter->store(true);
  }
  eventRecordChan.Close();  // writers drain what waits, then end
  std::vector<std::jthread> writers;
  {
    std::lock_guard<std::mutex> g(writersMu_);
    // The threads are moved out under the lock but joined after it is released, so a writer that
    // needs writersMu_ on its way out cannot deadlock with this join.
    writers.swap(eventWriters_);
  }
  writers.clear();
  workPool.reset();  // runs the batches already handed to it
}

// Calls op afresh on each try, so op must be repeatable as a whole and return either an Error or a
// type with an err member.
template <class Op>
auto Journal::retried(Op op) -> decltype(op()) {
  for (int i = 1;; ++i) {
    auto r = op();
    Error e = [&] {
      if constexpr (std::is_same_v<decltype(r), Error>) return r;
      else return r.err;  // a Partial
    }();
    // Success, any other kind of error and the last try all return at once. With 5 tries there are
    // at most 4 pauses, so the default 500 ms adds up to 2 s of sleep on the calling thread.
    if (i == kJournalRetries || !e || !dbHandle->ErrIsDeadlockOrTimeout(e)) return r;
    std::this_thread::sleep_for(retryPause_);
  }
}

// ---- inode map

Error Journal::InsertInodeMapping(const db::TxnToken& txn, uint64_t inodeID, uint64_t fsInodeID, uint64_t objID,
                                  uint64_t parentInodeID) {
  logs::Entry(logs::TrFsJournal, {Uint("inodeID", inodeID), Uint("fsInodeID", fsInodeID), Uint("objID", objID)});
  // Not retried here: the statement may belong to the caller's transaction, and repeating it alone
  // would not restore earlier statements that a deadlock rolled back.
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

Error Journal::DeleteFilespaceInodeMappingChildren(const db::TxnToken& txn, uint64_t fsInodeID) {
  logs::Entry(logs::TrFsJournal, {Uint("fsInodeID", fsInodeID)});
  // The ids have to be read before the rows go, because afterwards nothing tells which in-memory
  // entries to forget. Not found counts as no children, and the delete still runs; any other error
  // stops before either the cache or the rows are touched.
  db::Partial<std::vector<uint64_t>> children = dbHandle->GetFilespaceInodeMapChildren(txn, fsInodeID);
  Error err = children.err && !db::IsNotFound(children.err) ? children.err : Error();
  if (!err) {
    for (uint64_t id : children.value) fs->forgetInodeMapEntry(id);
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
    // A zeroed row replaces the error, so callers must recognise an unmapped inode by its zero
    // fields, not by a failed Result.
    r = db::InodeMapRow{};
  }
  logs::Exit(logs::TrFsJournal, {logs::Err(r.error())});
  return r;
}

Result<uint64_t> Journal::GetInodeIdForObjID(const db::TxnToken& txn, uint64_t fsInodeID, uint64_t objID) {
  // Only non-zero object ids are kept unique within a file space, so 0 could not identify one
  // inode. The caller sees the same answer as for an unmapped id: 0 without an error.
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
  db::Partial<std::set<uint64_t>> r = retried([&] { return dbHandle->UploadCacheQueryInodeIDListByFs(fsID); });
  if (db::IsNotFound(r.err)) {
    logs::LogDebug(logs::TrFsJournal, "Inode not found in uploadcache", {Uint("fsID", fsID)});
    return {{}, Error()};
  }
  if (r.err)
    logs::LogErrorWithMsg(
        fmt::format("UploadCacheQueryInodeIDListByFs error fsID {} from journal: {}", fsID, r.err.Message()));
  // On a real error the ids the store did return come back along with it, so the error has to be
  // tested before the set is taken as complete.
  return {std::move(r.value), r.err};
}

Error Journal::DeleteUploadCacheInodeForce(uint32_t fsID, uint64_t inodeID, const inodeInfo* inode, bool getLock) {
  logs::Entry(logs::TrFsJournal, {Uint("fsID", fsID), Uint("inodeID", inodeID), logs::Bool("getLock", getLock)});
  std::vector<int32_t> mbLocked;
  bool inodeLocked = false;
  // The work sits in a lambda so that each early return, a failed lock included, still reaches the
  // unlocking below.
  Error err = [&]() -> Error {
    if (getLock) {
      if (!fs->lockUploadCache(inodeID, GetRegisteredLocation(lockUploadCache_DeleteUploadCacheInodeForce)))
        return ErrLockFailed;
      inodeLocked = true;
      if (inode && !inode->IsDir && inode->MbList) {
        // Works on a snapshot of the list. Only locks actually obtained are noted in mbLocked: if
        // 0 and 1 are locked and 2 fails, the code below releases 1, then 0, then the inode's
        // lock, and no row has been deleted.
        for (const auto& [seq, id] : inode->MbList->Snapshot()) {
          if (!fs->lockUploadCacheMb(inodeID, seq,
                                     GetRegisteredLocation(lockUploadCache_DeleteUploadCacheInodeForce))) {
            logs::LogErrorWithMsg(
                fmt::format("error locking megablocks for inodeID {} : {}", inodeID, ErrLockFailed.Message()));
            return ErrLockFailed;
          }
          mbLocked.push_back(seq);
        }
      }
    }
    // Each delete is retried on its own, and not found counts as success. That lets a repeated
    // call finish the job: when an earlier one removed the rows but failed on the recon orders,
    // the first step finds nothing and the second still runs.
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
    // Rows first: a failure between the two leaves recon orders without a
    // row, never a row without its recon order.
    if (Error e = deleteRows([&] { return dbHandle->UploadCacheDeleteInodeForce(fsID, inodeID); })) return e;
    return deleteRows([&] { return dbHandle->DeleteInodeFromReconOrder(db::StmtToken(), fsID, inodeID, true, 0); });
  }();
  // Released in reverse order of locking, megablocks before the inode.
  for (auto it = mbLocked.rbegin(); it != mbLocked.rend(); ++it) fs->unlockUploadCacheMb(inodeID, *it);
  if (inodeLocked) fs->unlockUploadCache(inodeID);
  logs::Exit(logs::TrFsJournal, {logs::Err(err)});
  return err;
}

Error Journal::UploadCacheDropMegablocks(uint32_t fsID, uint64_t inodeID, const std::vector<int32_t>& mbSeqs) {
  logs::Entry(logs::TrFsJournal, {Uint("fsID", fsID), Uint("inodeID", inodeID), Uint("count", mbSeqs.size())});
  // Repeating the whole call is sound because a failed try drops none of the megablocks. Not found
  // is passed on unchanged here, unlike in the forced delete above.
  Error err = retried([&] { return dbHandle->UploadCacheDropMegablocks(fsID, inodeID, mbSeqs); });
  logs::Exit(logs::TrFsJournal, {logs::Err(err)});
  return err;
}

Result<db::UploadCacheCounts> Journal::CheckUploadCacheForFs(uint32_t fsID) {
  return dbHandle->CheckUploadCacheForFs(fsID);
}

// The low-water mark is read through the store's high-water getter; the type argument selects
// which mark is returned.
uint64_t Journal::GetFakeInodeLwm() { return dbHandle->GetInodeHwm(db::InodeWMTypeFakeInodeLWM); }

// ---- clone inodes, inode-cache rows, snapshot mounts

Result<db::DbSnapInode> Journal::snapInodeGet(uint64_t inodeID) {
  // Not found is an ordinary answer here, so it is returned to the caller without an error log.
  Result<db::DbSnapInode> r = dbHandle->SnapInodeGet(inodeID);
  if (!r.ok() && !db::IsNotFound(r.error()))
    logs::LogErrorWithMsg(fmt::format("error querying journal for inodeID {}: {}", inodeID, r.error().Message()));
  return r;
}

Result<std::vector<Dirent>> Journal::snapInodeChildrenGet(uint64_t parentInodeID) {
  Result<std::vector<Dirent>> r = dbHandle->SnapInodeChildrenGet(parentInodeID);
  // Not found only means that there are no children, so the listing goes on and yields the two dot
  // entries; any other error ends it.
  if (!r.ok() && !db::IsNotFound(r.error())) {
    logs::LogErrorWithMsg(
        fmt::format("error querying journal for parentInodeID {}: {}", parentInodeID, r.error().Message()));
    return r.error();
  }
  // ".." is the clones root only for a clone's own directory; deeper down it
  // is the parent its clone-inode row names.
  uint64_t dotdot = SnapshotsRootInodeID;
  if (!fs->isCloneRoot(parentInodeID)) {
    Result<db::DbSnapInode> self = dbHandle->SnapInodeGet(parentInodeID);
    if (self.ok() && self->ParentInodeID != 0) dotdot = self->ParentInodeID;
  }
  std::vector<Dirent> out;
  out.reserve((r.ok() ? r->size() : 0) + 2);
  // Offsets 1 and 2 are used up here and the children keep the offsets they came with, so the
  // store has to number them from 3 for the listing to stay in order.
  out.push_back({1, parentInodeID, ".", fuse::fuseutil::DT_Directory});
  out.push_back({2, dotdot, "..", fuse::fuseutil::DT_Directory});
  if (r.ok())
    for (Dirent& d : *r) out.push_back(std::move(d));
  return out;
}

Error Journal::snapInodeDelWithTxn(const db::TxnToken& txn, uint64_t inodeID) {
  // An absent row is both logged and returned as an error, whereas the two deletes that follow
  // treat it as success.
  Error err = dbHandle->SnapInodeDel(txn, inodeID);
  if (db::IsNotFound(err))
    logs::LogErrorWithMsg(fmt::format("inodeID {} not in database: {}", inodeID, err.Message()));
  else if (err)
    logs::LogErrorWithMsg(fmt::format("error deleting inodeID {} from snapinode: {}", inodeID, err.Message()));
  return err;
}

Error Journal::snapPageDelExtAttrForObj(uint64_t inodeID) {
  Error err = dbHandle->SnapPageDelExtAttrForObj(inodeID);
  if (db::IsNotFound(err)) return {};
  if (err) logs::LogErrorWithMsg(fmt::format("error deleting snappage for inodeID {}: {}", inodeID, err.Message()));
  return err;
}

Error Journal::snapInodeDelForSnap(uint64_t snapMountInodeID) {
  Error err = dbHandle->SnapInodeDelForSnap(snapMountInodeID);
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

Error Journal::snapMountCacheSet(const SnapMount& mount) {
  // The mount is stored as JSON under its inode id; snapMountCacheLoadAll reads it back with
  // parseSnapMount, so the two formats must change together.
  return dbHandle->SnapMountCacheSet({mount.InodeID, snapMountJSON(mount)});
}

Result<std::vector<std::shared_ptr<SnapMount>>> Journal::snapMountCacheLoadAll() {
  Result<std::vector<db::SnapMountCache>> rows = dbHandle->SnapMountCacheGetAll();
  if (!rows.ok()) return rows.error();
  std::vector<std::shared_ptr<SnapMount>> out;
  for (const db::SnapMountCache& row : *rows) {
    Result<std::shared_ptr<SnapMount>> m = parseSnapMount(row.SnapMountInfo);
    if (!m.ok())
      return errors::WithMessagef(m.error(), "unable to parse snapshot cache in database for inodeID {}",
                                  row.InodeID);
    out.push_back(std::move(*m));
  }
  return out;
}

// ---- inode-cache workers

void Journal::initInodeCacheWorkers(int64_t numWorkers, int64_t chanCap) {
  // All queues are created before the first thread starts, since workers index this vector without
  // a lock and a later push_back could move it under them.
  for (int64_t i = 0; i < numWorkers; ++i)
    inodeCacheQueues_.push_back(std::make_unique<sync::BoundedQueue<inodeCacheReq>>(static_cast<size_t>(chanCap)));
  for (size_t i = 0; i < inodeCacheQueues_.size(); ++i) workers_.emplace_back([this, i] { inodeCacheWorker(i); });
}

bool Journal::queueInodeCacheSet(std::shared_ptr<db::DbCacheInode> row) {
  if (inodeCacheQueues_.empty() || !row) return false;
  // The id is copied out first because row is moved into the request. With 10 queues, inode 27
  // goes to queue 7 for sets and deletes alike, which keeps its requests in order.
  const uint64_t id = row->InodeID;
  return inodeCacheQueues_[id % inodeCacheQueues_.size()]->Push({std::move(row), 0}) == sync::QueueStatus::Ok;
}

bool Journal::queueInodeCacheDel(uint64_t inodeID) {
  if (inodeCacheQueues_.empty()) return false;
  return inodeCacheQueues_[inodeID % inodeCacheQueues_.size()]->Push({nullptr, inodeID}) == sync::QueueStatus::Ok;
}

void Journal::inodeCacheDelete(uint64_t inodeID) {
  logs::LogDebug(logs::TrFsWrite, "InodeCacheDel inode", {Uint("inodeID", inodeID)});
  // Runs on a worker thread with no caller to report to, so a failure is only logged. A missing
  // row is normal, as the inode may never have been stored.
  Error e = dbHandle->InodeCacheDel(inodeID);
  if (db::IsNotFound(e)) {
    logs::LogDebug(logs::TrFsWrite, "InodeCacheDel not found inode", {Uint("inodeID", inodeID)});
  } else if (e) {
    logs::LogErrorWithMsg(fmt::format("error delete inodeId {} from inodeCache: {}", inodeID, e.Message()));
  }
}

void Journal::inodeCacheWorker(size_t i) {
  sync::BoundedQueue<inodeCacheReq>& q = *inodeCacheQueues_[i];
  inodeCacheReq req;
  // Pop waits for the next request; any status but Ok means the queue was closed, and the thread
  // ends.
  while (q.Pop(req) == sync::QueueStatus::Ok) {
    if (!req.set) {
      inodeCacheDelete(req.del);
      continue;
    }
    const db::DbCacheInode& r = *req.set;
    logs::LogDebug(logs::TrFsWrite, "InodeCacheSet inode", {Uint("inodeID", r.InodeID), Uint("parent", r.ParentInodeID)});
    if (Error e = dbHandle->InodeCacheSet(r)) {
      // No row: the journal inode cache must not claim one.
      logs::LogErrorWithMsg(fmt::format("failed insert inodeID {} not in inodeCache: {}", r.InodeID, e.Message()));
      continue;
    }
    // The cache is told only after the row is stored, and if it refuses the entry the row is
    // removed again. The delete is made directly: this thread alone drains the queue, so pushing
    // to it while full would wait forever.
    if (!fs->cacheJournalInode(r.InodeID)) inodeCacheDelete(r.InodeID);
  }
}

}  // namespace jorv::mountagent::jorv
