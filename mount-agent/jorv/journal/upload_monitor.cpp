// The journal's upload monitor and its batches: queued megablocks reach the
// server in one server batch transaction per batch, and their rows leave
// the store in one store transaction per batch.
#include "mount-agent/jorv/journal/upload_monitor.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "api/instr/instr.h"
#include "api/object_meta_ops.h"
#include "api/session_pool.h"
#include "common/logs/logs.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/containers/container_pool.h"
#include "mount-agent/jorv/journal/journal.h"
#include "mount-agent/jorv/namespace/mb_list_install.h"

namespace jorv::mountagent::jorv {

using logs::Int;
using logs::Uint;

namespace {
int64_t retryIntervalOf(JournalOwner* fs) {
  const JorvOptions* o = fs ? fs->recordOptions() : nullptr;
  const int64_t v = o ? o->UploadRetryInterval.load() : 600;
  return v > 0 ? v : 600;
}

// A megablock with a chunk still in a local container waits; a check that
// fails does not hold it back.
bool notReadyToUpload(db::DbHandle& h, uint32_t fsID, uint64_t inodeID, int32_t mbSeq) {
  Result<bool> ready = h.UploadCacheCheckUploadReady(fsID, inodeID, mbSeq, kUploadReadyCntrRetries);
  if (!ready.ok() || *ready) return false;
  logs::LogDebug(logs::TrFsJournal, "Inode not ready to upload", {Uint("inodeID", inodeID), logs::Int("mbSeq", mbSeq)});
  return true;
}
}  // namespace

// ---- the monitor thread

void Journal::LaunchInodeUploadMonitor() {
  std::lock_guard<std::mutex> g(monitorMu_);
  if (uploadMonitor_.joinable() || monitorStopping_) return;
  uploadMonitor_ = std::jthread([this](std::stop_token st) { inodeUploadMonitor(st); });
}

void Journal::StopInodeUploadMonitor() {
  std::jthread t;
  {
    std::lock_guard<std::mutex> g(monitorMu_);
    monitorStopping_ = true;
    t = std::move(uploadMonitor_);
  }
  monitorCv_.notify_all();
  if (t.joinable()) t.join();
}

void Journal::WakeUploadMonitor() {
  {
    std::lock_guard<std::mutex> g(monitorMu_);
    monitorWoken_ = true;
  }
  monitorCv_.notify_all();
}

bool Journal::monitorSleep(std::chrono::milliseconds d, bool* woken) {
  std::unique_lock<std::mutex> l(monitorMu_);
  monitorCv_.wait_for(l, d, [&] { return monitorStopping_ || monitorWoken_; });
  if (woken) *woken = monitorWoken_;
  monitorWoken_ = false;
  return !monitorStopping_;
}

Result<cachedFsMapType> Journal::buildUploadFsMap() {
  Result<cachedFsMapType> m = buildCachedFsMap();
  if (!m.ok()) return m;
  dbHandle->RLockTableAccess();
  db::Partial<std::vector<uint32_t>> due = dbHandle->UploadCacheQueryFsList(kUploadTries, retryIntervalOf(fs));
  dbHandle->RUnLockTableAccess();
  if (due.err && !db::IsNotFound(due.err))
    logs::LogWarning("unable to list file spaces with rows to try again", {logs::Err(due.err)});
  const auto now = std::chrono::system_clock::now();
  for (uint32_t id : due.value)
    if (!m->contains(id)) (*m)[id] = std::make_shared<fsItem>(fsItem{now});
  std::lock_guard<std::mutex> g(monitorMu_);
  for (const auto& [id, item] : *m) uploadFsSeen_.insert(id);
  return m;
}

void Journal::inodeUploadMonitor(std::stop_token) {
  for (bool woken = false; monitorSleep(std::chrono::seconds(checkInterval), &woken);) {
    // Rows queued since the last pass are not in the map yet.
    if (woken) {
      Result<cachedFsMapType> m = buildUploadFsMap();
      if (m.ok()) setCachedFsMap(std::move(*m));
    }
    for (bool work = true; work;) {
      std::vector<uint32_t> prioritized, ordinary;
      {
        const std::set<uint32_t> first = fs->prioritizedFilespaces();
        std::lock_guard<std::mutex> g(fsMapLock);
        for (const auto& [id, item] : cachedFsMap) (first.contains(id) ? prioritized : ordinary).push_back(id);
      }
      work = !prioritized.empty() || !ordinary.empty();
      uploadedInPass_ = false;
      waitedForContainers_ = false;
      for (const auto* list : {&prioritized, &ordinary}) {
        if (list->empty()) continue;
        std::lock_guard<std::mutex> g(uploadLock);
        currentlyUploading.Store(1);
        batchedUpload(*list);
        currentlyUploading.Store(0);
      }
      // A pass that uploaded nothing (rows not ready, locked, failing or
      // backed off) waits before the next, so that it does not spin.
      if (work && !uploadedInPass_) {
        logs::LogDebug(logs::TrFsJournal, "Objects not ready to upload",
                       {Uint("prioritized", prioritized.size()), Uint("ordinary", ordinary.size())});
        // Rows that wait for chunks of a container no writer uses any more
        // go once it is closed and sent.
        if (waitedForContainers_)
          if (ContainerPool* pool = fs->recordContainers()) pool->CloseQuietContainers(idlePassPause_);
        // Not cut short by wakes: queued rows join the next pass anyway.
        for (auto until = std::chrono::steady_clock::now() + idlePassPause_;;) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          if (!monitorSleep(left)) return;
        }
      }
      HasUploadObject = false;
      Result<cachedFsMapType> m = buildUploadFsMap();
      if (m.ok()) setCachedFsMap(std::move(*m));
      else logs::LogError(m.error());
      {
        std::lock_guard<std::mutex> g(monitorMu_);
        if (monitorStopping_) return;
      }
    }
    std::vector<uint32_t> seen;
    {
      std::lock_guard<std::mutex> g(monitorMu_);
      seen.assign(uploadFsSeen_.begin(), uploadFsSeen_.end());
    }
    for (uint32_t id : seen) {
      Result<db::UploadCacheCounts> c = dbHandle->CheckUploadCacheForFs(id);
      if (c.ok()) logNewlyDamaged(id, c->DamagedMbCount);
    }
    // Chunks that queued megablocks name on the server are kept alive there
    // until their megablocks are uploaded.
    if (const int64_t delay = fs->recordOptions() ? fs->recordOptions()->ChunkRefreshDelay.load() : 0;
        delay > 0 && std::chrono::steady_clock::now() - lastChunkRefresh_ > std::chrono::seconds(delay)) {
      lastChunkRefresh_ = std::chrono::steady_clock::now();
      if (Error e = RefreshReconChunks()) logs::LogWarning("Error refreshing dedup chunks", {logs::Err(e)});
    }
  }
}

// ---- back-off of failing batch begins

bool Journal::inBeginBackoff(uint32_t fsID) {
  std::lock_guard<std::mutex> g(monitorMu_);
  auto it = beginBackoff_.find(fsID);
  return it != beginBackoff_.end() && std::chrono::steady_clock::now() < it->second.until;
}

void Journal::noteBeginOutcome(uint32_t fsID, bool failed) {
  std::lock_guard<std::mutex> g(monitorMu_);
  if (!failed) {
    beginBackoff_.erase(fsID);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  beginBackoff& b = beginBackoff_[fsID];
  if (now < b.until) return;  // another batch of the same round failed first
  b.delay = b.delay.count() == 0 ? beginBackoffMin_ : std::min(b.delay * 2, beginBackoffMax_);
  b.until = now + b.delay;
  logs::LogWarning("upload batches of the file space wait after a failed begin",
                   {Uint("fsID", fsID), Int("delayMs", b.delay.count())});
}

// ---- retries and damaged rows

void Journal::noteUploadFailure(const inodeDesc& d, const Error& cause) {
  const uint8_t next = static_cast<uint8_t>(std::min<int>(d.retries + 1, kUploadTries));
  if (Error e = dbHandle->UploadCacheUpdateRetries(d.fsID, d.inodeID, next, d.mbSeq)) {
    logs::LogDebug(logs::TrInodeCache, "Error updating uploadcache retries",
                   {Uint("inodeID", d.inodeID), Int("mbSeq", d.mbSeq), logs::Err(e)});
    return;
  }
  if (d.retries < kUploadTries && next == kUploadTries)
    logs::LogErrorWithMsg(fmt::format("upload of inodeID {} mbSeq {} in fsID {} failed {} times, tried again every {} s: {}",
                                      d.inodeID, d.mbSeq, d.fsID, kUploadTries, retryIntervalOf(fs),
                                      cause ? cause.Message() : std::string("unknown")));
}

void Journal::logNewlyDamaged(uint32_t fsID, int64_t damaged) {
  {
    std::lock_guard<std::mutex> g(monitorMu_);
    int64_t& logged = damagedLogged_[fsID];
    if (damaged <= logged) {
      logged = damaged;
      return;
    }
    logged = damaged;
  }
  logs::LogErrorWithMsg(fmt::format("{} upload-cache rows of fsID {} are damaged: their chunks were lost with a "
                                    "container, so they cannot be uploaded",
                                    damaged, fsID));
}

Result<UploadRowCounts> Journal::UploadCountsForFs(uint32_t fsID) {
  Result<db::UploadCacheCounts> all = dbHandle->CheckUploadCacheForFs(fsID);
  if (!all.ok()) return all.error();
  UploadRowCounts c;
  c.Damaged = all->DamagedMbCount;
  c.Queued = all->MbCount - all->DamagedMbCount;
  Result<db::IterPtr> it = dbHandle->UploadCacheOpenQueryByFs(fsID, kUploadMaxRetries, 0);
  if (!it.ok()) return it.error();
  int64_t trying = 0;
  db::DbUploadInode row;
  while ((*it)->Scan(&row)) ++trying;
  (*it)->Close();
  c.Failing = std::max<int64_t>(0, c.Queued - trying);
  logNewlyDamaged(fsID, c.Damaged);
  return c;
}

void Journal::fillUploadCounts(JournalStats& st) {
  std::set<uint32_t> ids;
  {
    std::lock_guard<std::mutex> g(monitorMu_);
    ids = uploadFsSeen_;
  }
  ids.merge(fs->mountedFilespaces());
  for (uint32_t id : ids) {
    Result<UploadRowCounts> c = UploadCountsForFs(id);
    if (c.ok()) st.Uploads[id] = *c;
  }
}

Result<UploadRowCounts> Journal::WaitUploadDrained(uint32_t fsID, std::chrono::system_clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> g(monitorMu_);
    uploadFsSeen_.insert(fsID);
  }
  for (;;) {
    Result<UploadRowCounts> c = UploadCountsForFs(fsID);
    if (!c.ok() || c->Queued == c->Failing) return c;
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) return c;
    std::this_thread::sleep_for(std::min<std::chrono::system_clock::duration>(deadline - now, std::chrono::milliseconds(200)));
  }
}

// ---- batches

std::shared_ptr<batchItem> Journal::withoutFailedRows(const batchItem& done) {
  if (std::none_of(done.inodes.begin(), done.inodes.end(), [](const auto& d) { return d->failed; })) return nullptr;
  auto next = std::make_shared<batchItem>();
  next->fsID = done.fsID;
  next->totalBytes = done.totalBytes;
  for (const auto& d : done.inodes) {
    if (d->failed) continue;
    auto fresh = std::make_shared<inodeDesc>();
    fresh->fsID = d->fsID;
    fresh->inodeID = d->inodeID;
    fresh->mbSeq = d->mbSeq;
    fresh->retries = d->retries;
    next->inodes.push_back(std::move(fresh));
  }
  if (next->inodes.empty()) return nullptr;
  return next;
}

Error Journal::batchedUpload(const std::vector<uint32_t>& fsList) {
  logs::Entry(logs::TrFsJournal, {Uint("fsList size", fsList.size())});
  std::mutex doneMu;
  std::condition_variable doneCv;
  size_t pending = 0;
  auto hand = [&](std::shared_ptr<batchItem> b) {
    {
      std::lock_guard<std::mutex> g(doneMu);
      ++pending;
    }
    workPool->Go([this, b, &doneMu, &doneCv, &pending] {
      // A row that failed the batch is taken out and the others sent again
      // at once: one bad row must not hold back every batch it joins.
      for (std::shared_ptr<batchItem> cur = b; cur; cur = withoutFailedRows(*cur)) {
        uploadOneBatch(*cur);
        if (cur->err)
          logs::LogErrorWithMsg("uploadOneBatch failed",
                                {logs::Err(cur->err), Uint("fsID", cur->fsID), Uint("totalBytes", cur->totalBytes)});
        noteBeginOutcome(cur->fsID, cur->beginFailed);
      }
      std::lock_guard<std::mutex> g(doneMu);
      if (--pending == 0) doneCv.notify_all();
    });
  };
  const int64_t exhaustedInterval = retryIntervalOf(fs);
  for (uint32_t fsID : fsList) {
    if (inBeginBackoff(fsID)) {
      logs::LogDebug(logs::TrFsJournal, "file space waits after a failed batch begin", {Uint("fsID", fsID)});
      continue;
    }
    if (Result<db::UploadCacheCounts> c = dbHandle->CheckUploadCacheForFs(fsID); c.ok())
      logNewlyDamaged(fsID, c->DamagedMbCount);
    std::shared_ptr<batchItem> cur;
    // The ordinary rows, then those whose three tries failed and whose
    // retry interval has passed (rows the first query took are skipped).
    const std::pair<int8_t, int64_t> queries[] = {{kUploadMaxRetries, kUploadRetryIntervalSecs},
                                                  {static_cast<int8_t>(kUploadTries), exhaustedInterval}};
    for (const auto& [maxRetries, interval] : queries) {
      Result<db::IterPtr> it = dbHandle->UploadCacheOpenQueryByFs(fsID, maxRetries, interval);
      if (!it.ok()) {
        logs::LogErrorWithMsg(fmt::format("error {} processing open query for fsID {}", it.error().Message(), fsID));
        continue;
      }
      db::DbUploadInode row;
      while ((*it)->Scan(&row)) {
        if (maxRetries != kUploadMaxRetries && row.Retries < kUploadTries) continue;
        if (notReadyToUpload(*dbHandle, row.FsID, row.InodeID, row.MbSeq)) {
          waitedForContainers_ = true;
          continue;
        }
        HasUploadObject = true;
        if (!cur) {
          cur = std::make_shared<batchItem>();
          cur->fsID = fsID;
        }
        auto d = std::make_shared<inodeDesc>();
        d->fsID = fsID;
        d->inodeID = row.InodeID;
        d->mbSeq = row.MbSeq;
        d->retries = row.Retries;
        cur->inodes.push_back(std::move(d));
        cur->totalBytes += row.FileSize;
        logs::LogDebug(logs::TrFsJournal, "Added inode to upload batch",
                       {Uint("inodeID", row.InodeID), Int("mbSeq", row.MbSeq)});
        if (static_cast<int64_t>(cur->inodes.size()) >= batchGroupLimit || cur->totalBytes >= batchBytesLimit) {
          hand(std::move(cur));
          cur.reset();
        }
      }
      (*it)->Close();
    }
    if (cur) hand(std::move(cur));
  }
  {
    std::unique_lock<std::mutex> l(doneMu);
    doneCv.wait(l, [&] { return pending == 0; });
  }
  logs::Exit(logs::TrFsJournal, {Uint("fsList size", fsList.size())});
  return {};
}

Error Journal::uploadInode(const std::shared_ptr<api::Session>& sess, inodeDesc& item, const api::Policy* p,
                           const api::MgmtClass* m, const db::StmtToken& reconOrderDelStmt, int32_t mbSeq) {
  logs::Entry(logs::TrFsJournal, {Uint("fsID", item.fsID), Uint("inodeID", item.inodeID), Int("mbSeq", mbSeq)});
  Error err = [&]() -> Error {
    Result<db::DbUploadInode> row = dbHandle->UploadCacheQueryByID(item.fsID, item.inodeID, mbSeq);
    if (!row.ok()) {
      if (db::IsNotFound(row.error()))
        logs::LogErrorWithMsg(fmt::format("inodeID {} in fsID {} not in database: {}", item.inodeID, item.fsID,
                                          row.error().Message()));
      else
        logs::LogErrorWithMsg(fmt::format("error querying journal for inodeID {} in fsID {}: {}", item.inodeID,
                                          item.fsID, row.error().Message()));
      return row.error();
    }
    Result<api::Object> obj = ObjectFromJSON(row->ObjInfo);
    if (!obj.ok())
      return errors::Wrap(obj.error(), fmt::format("unable to parse object info in database for inodeID {} in fsID {}",
                                                   item.inodeID, item.fsID));
    if (!hooks.upload) return errors::New("no upload hook");
    Result<uint64_t> id = hooks.upload(sess, p, m, &*obj, reconOrderDelStmt, mbSeq);
    if (id.ok()) {
      item.srvObjID = *id;
      return {};
    }
    if (!id.error().Is<MissingInodeError>())
      logs::LogErrorWithMsg(fmt::format("error uploading for inodeID {} in fsID {}: {}", item.inodeID, item.fsID,
                                        id.error().Message()));
    return id.error();
  }();
  logs::Exit(logs::TrFsJournal, {logs::Err(err)});
  return err;
}

void Journal::uploadOneBatch(batchItem& item) {
  const int64_t gid = api::InstrumentBegin(api::InstJournalUpload);
  Result<db::TxnToken> txn = StartDbTxnDirect(fs->recordContext(), db::TxnOptions{});
  if (!txn.ok()) {
    item.err = errors::Wrap(txn.error(), "error starting deletion txn");
    item.beginFailed = true;
    api::InstrumentEnd(api::InstJournalUpload, gid, item.totalBytes);
    return;
  }
  bool rollback = false;
  std::vector<std::pair<uint64_t, int32_t>> held;  // megablocks whose two locks are held
  // The lock manager does not count a task's holds: one release frees a
  // file's shared hold that its other megablocks of this batch still need.
  // So a file's hold is taken at its first megablock and given back after
  // its last.
  std::unordered_map<uint64_t, int> fileHolds;
  auto releaseFile = [&](uint64_t inodeID) {
    if (--fileHolds[inodeID] == 0) {
      fileHolds.erase(inodeID);
      fs->unlockUploadCache(inodeID);
    }
  };
  std::shared_ptr<api::Session> sess;
  beginUploadResult begun;
  api::SessionPtr querySess;
  bool queryTried = false;
  dbHandle->RLockTableAccess();

  [&] {
    Result<db::InodeDeleteStmts> stmts = dbHandle->PrepareInodeDelete(*txn);
    if (!stmts.ok()) {
      item.err = errors::Wrap(stmts.error(), "error preparing deletion stmts");
      item.beginFailed = true;
      rollback = true;
      return;
    }
    // How long this batch may wait, in all, for megablocks that readers
    // hold: it never blocks on a lock while holding others, so it asks
    // again and again while their readers let it go first.
    const auto turnsUntil = std::chrono::steady_clock::now() + kUploadTurnWait;
    auto lockMb = [&](const inodeDesc& d) {
      const std::string tag = GetRegisteredLocation(tryLockUploadCacheMb_UploadOneBatch);
      if (fs->tryLockUploadCacheMb(d.inodeID, d.mbSeq, tag)) return true;
      if (std::chrono::steady_clock::now() >= turnsUntil) return false;
      uploadTurns.Want(d.inodeID, d.mbSeq, turnsUntil);
      bool got = false;
      while (!got && std::chrono::steady_clock::now() < turnsUntil) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = fs->tryLockUploadCacheMb(d.inodeID, d.mbSeq, tag);
      }
      uploadTurns.Done(d.inodeID, d.mbSeq);
      return got;
    };
    for (const std::shared_ptr<inodeDesc>& dp : item.inodes) {
      inodeDesc& d = *dp;
      if (!fileHolds.contains(d.inodeID) &&
          !fs->tryLockUploadCacheRead(d.inodeID, GetRegisteredLocation(tryLockUploadCache_UploadOneBatch))) {
        d.skipForlock = true;
        continue;
      }
      ++fileHolds[d.inodeID];
      if (!lockMb(d)) {
        releaseFile(d.inodeID);
        d.skipForlock = true;
        continue;
      }
      held.emplace_back(d.inodeID, d.mbSeq);
      Result<bool> exists = DoesInodeExistInUploadCache(d.fsID, d.inodeID);
      if (!exists.ok()) {
        item.err = errors::Wrap(exists.error(), fmt::format("error checking for existence of inode {}", d.inodeID));
        if (sess && hooks.endUpload) hooks.endUpload(sess, item.err);
        rollback = true;
        return;
      }
      if (!*exists) {
        logs::LogWarning("Inode was deleted from uploadcache", {Uint("inodeID", d.inodeID)});
        continue;
      }
      // Readiness was judged before the locks: a queueing meanwhile may have
      // given the megablock a chunk that still lies in a local container.
      // Sent now, its object would name a chunk the server does not hold.
      if (notReadyToUpload(*dbHandle, d.fsID, d.inodeID, d.mbSeq)) {
        waitedForContainers_ = true;
        continue;
      }
      if (!sess) {
        Result<db::DbUploadInode> row = dbHandle->UploadCacheQueryByID(d.fsID, d.inodeID, d.mbSeq);
        if (!row.ok()) {
          item.err = errors::Wrap(row.error(), fmt::format("error querying journal to begin uploading batch for "
                                                           "fsID {} inodeID {}",
                                                           d.fsID, d.inodeID));
          item.beginFailed = true;
          return;
        }
        Result<api::Object> obj = ObjectFromJSON(row->ObjInfo);
        if (!obj.ok()) {
          item.err = errors::Wrap(obj.error(), fmt::format("error parsing object info to begin uploading batch for "
                                                           "fsID {} inodeID {}",
                                                           d.fsID, d.inodeID));
          noteUploadFailure(d, obj.error());
          d.failed = true;
          return;
        }
        if (!hooks.beginUpload) {
          item.err = errors::New("no begin-upload hook");
          item.beginFailed = true;
          return;
        }
        begun = hooks.beginUpload(&*obj);
        if (begun.err) {
          item.err = errors::Wrap(begun.err, fmt::format("error preparing for upload to begin uploading batch for "
                                                         "fsID {} inodeID {}",
                                                         d.fsID, d.inodeID));
          item.beginFailed = true;
          if (hooks.endUpload) hooks.endUpload(begun.session, item.err);
          return;
        }
        sess = begun.session;
      }
      Error up = uploadInode(sess, d, begun.policy.get(), begun.mgmtClass.get(), stmts->ReconOrderDelete, d.mbSeq);
      if (up.Is<MissingInodeError>()) {
        // A file deleted after its queueing: after its last try its rows go
        // (upload-cache row first, so no row is left without its order).
        if (d.retries + 1 >= kUploadTries) {
          Error e1 = dbHandle->UploadCacheDeleteInodeDirect(d.fsID, d.inodeID, d.mbSeq);
          Error e2 = e1 ? e1 : dbHandle->DeleteInodeFromReconOrder(db::StmtToken(), d.fsID, d.inodeID, false, d.mbSeq);
          if (e1 || e2)
            logs::LogWarning("unable to drop the rows of a megablock whose inode is gone",
                             {Uint("inodeID", d.inodeID), Int("mbSeq", d.mbSeq), logs::Err(e1 ? e1 : e2)});
          else
            logs::LogInfo("rows of a megablock whose inode is gone were dropped",
                          {Uint("inodeID", d.inodeID), Int("mbSeq", d.mbSeq)});
        } else {
          noteUploadFailure(d, up);
        }
        continue;
      }
      if (up) {
        item.err = errors::Wrap(up, fmt::format("error uploading batch item fsID {} inodeID {} mbSeq {}", d.fsID,
                                                d.inodeID, d.mbSeq));
        if (hooks.endUpload) hooks.endUpload(sess, item.err);
        noteUploadFailure(d, up);
        d.failed = true;
        rollback = true;
        return;
      }
      d.uploaded = true;
    }
    if (!sess) return;
    if (Error e = hooks.endUpload ? hooks.endUpload(sess, Error()) : errors::New("no end-upload hook");
        e && !batchCommittedAnyway(item)) {
      const inodeDesc& first = *item.inodes.front();
      item.err = errors::Wrap(e, fmt::format("error processing end upload for batch with fsID {} inodeID {}",
                                             first.fsID, first.inodeID));
      // The megablocks the failed end carried; one whose inode was gone has
      // had its try counted already.
      for (const auto& dp : item.inodes)
        if (dp->uploaded) noteUploadFailure(*dp, e);
      rollback = true;
      return;
    }
    // The server holds the batch: record what it took and drop the rows in
    // every case, or the megablocks would be sent again.
    for (const std::shared_ptr<inodeDesc>& dp : item.inodes) {
      inodeDesc& d = *dp;
      if (!d.uploaded) continue;
      if (!queryTried) {
        queryTried = true;
        Result<api::SessionPtr> q = fs->recordSessions()->Session(fs->recordContext());
        if (q.ok()) querySess = std::move(*q);
      }
      recordUploaded(d, querySess.get());
      if (Error e = dbHandle->UploadCacheDeleteInode(stmts->UploadCacheDelete, d.fsID, d.inodeID, d.mbSeq))
        logs::LogDebug(logs::TrInodeCache, "UploadCacheDeleteInode failed", {Uint("inodeID", d.inodeID), logs::Err(e)});
      else
        logs::LogDebug(logs::TrInodeCache, "UploadCacheDeleteInode done", {Uint("inodeID", d.inodeID)});
    }
    if (std::any_of(item.inodes.begin(), item.inodes.end(), [](const auto& d) { return d->uploaded; }))
      uploadedInPass_ = true;
  }();

  if (querySess) fs->recordSessions()->RecycleWithErr(fs->recordContext(), std::move(querySess), Error());
  // The deletions are committed before the megablocks' locks go: a queueing
  // that took a lock in between would take the deleted recon order for the
  // stored version and lose it at the commit.
  if (rollback || item.err) {
    (void)dbHandle->AbortTxn(*txn);
  } else if (Error e = dbHandle->CommitTxn(*txn)) {
    item.err = errors::Wrap(e, "error committing deletion txn");
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    releaseFile(it->first);
    fs->unlockUploadCacheMb(it->first, it->second);
  }
  dbHandle->RUnLockTableAccess();
  api::InstrumentEnd(api::InstJournalUpload, gid, item.totalBytes);
}

bool Journal::batchCommittedAnyway(const batchItem& item) {
  std::vector<const inodeDesc*> sent;
  for (const auto& d : item.inodes)
    if (d->uploaded && d->srvObjID != 0) sent.push_back(d.get());
  if (sent.empty()) return false;
  Result<api::SessionPtr> q = fs->recordSessions()->Session(fs->recordContext());
  if (!q.ok()) return false;
  Error qerr;
  bool all = true;
  for (const inodeDesc* d : sent) {
    auto [info, err] = fs->getInodeFromWorkerPool(fs->recordContext(), d->inodeID, false);
    if (err || !info) {
      all = false;
      break;
    }
    auto [list, lerr] = api::QueryMbForObj(**q, fs->recordContext(), info->Filespace.ID, info->Filespace.SnapID,
                                           info->ID, info->ObjID);
    qerr = lerr;
    if (lerr || !list || list->Get(d->mbSeq) != d->srvObjID) {
      all = false;
      break;
    }
  }
  fs->recordSessions()->RecycleWithErr(fs->recordContext(), std::move(*q), qerr);
  // Megablock ids are the server's own for this batch: named, they were
  // committed, and sending them again would leave the first ones unnamed.
  if (all)
    logs::LogWarning("the server committed an upload batch whose answer was lost",
                     {Uint("fsID", item.fsID), Uint("megablocks", sent.size())});
  return all;
}

void Journal::recordUploaded(const inodeDesc& d, api::Session* querySess) {
  auto [info, err] = fs->getInodeFromWorkerPool(fs->recordContext(), d.inodeID, false);
  if (err || !info) {
    // Not in memory either: its list is read from the server when needed.
    if (err) logs::LogWarning("uploaded megablock of an inode that cannot be loaded",
                              {Uint("inodeID", d.inodeID), Int("mbSeq", d.mbSeq), logs::Err(err)});
    else logs::LogErrorWithMsg("InodeID not found", {Uint("inodeID", d.inodeID), Int("mbSeq", d.mbSeq)});
    return;
  }
  // Two batches of one inode must not each install a list of their own.
  std::unique_lock<std::mutex> g = holdMbListInstalls();
  // Readers and other installers use the list through atomic loads and
  // stores: so does this.
  std::shared_ptr<api::MbList> current = std::atomic_load(&info->MbList);
  if (!current) {
    auto [list, lerr] = fs->queryMbForObjWithLock(fs->recordContext(), querySess, info->Filespace.ID,
                                                  info->Filespace.SnapID, info->ID, info->ObjID, false);
    if (lerr || !list) {
      // Left unloaded: the next use reads it, with this megablock, again.
      logs::LogWarning("megablock list not loaded after an upload",
                       {Uint("inodeID", d.inodeID), Int("mbSeq", d.mbSeq), logs::Err(lerr)});
      return;
    }
    // One installed meanwhile (a read's own load) is kept.
    if (std::atomic_compare_exchange_strong(&info->MbList, &current, list)) current = std::move(list);
  }
  setMegablockID(*info, d.mbSeq, d.srvObjID);
  fs->recacheInode(info);
}

}  // namespace jorv::mountagent::jorv
