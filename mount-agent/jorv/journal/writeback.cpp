// Write-back of handles: fingerprinting their ranges, queueing their dirty
// megablocks and, at a full write-back, finishing the file's size, times
// and object information; the megablock flush worker, the page-pool relief
// and the new-write gate.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "api/object_meta_ops.h"
#include "api/session_pool.h"
#include "common/errors/errors.h"
#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "fuse/fuseops/ops.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/containers/target_pool.h"
#include "mount-agent/jorv/handles/file_handle_lock.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/handles/handle_table.h"
#include "mount-agent/jorv/journal/megablock_uploads.h"
#include "mount-agent/jorv/journal/upload_monitor.h"
#include "mount-agent/jorv/journal/writeback.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/mb_list_install.h"
#include "mount-agent/jorv/namespace/namespace.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/pages/page_stack.h"

namespace jorv::mountagent::jorv {

using logs::Bool;
using logs::Int;
using logs::Uint;

namespace {

constexpr size_t kMbFlushChanCap = 20;
constexpr auto kMbFlushRequestGap = std::chrono::seconds(2);
// Idle megablocks a partial flush leaves with the handle.
constexpr size_t kMbFlushKeep = 3;

}  // namespace

int32_t maxMbSeqOf(uint64_t objSize, uint64_t mbSize) {
  if (objSize == 0) return -1;
  const uint64_t q = objSize / mbSize;
  return static_cast<int32_t>(objSize % mbSize == 0 ? q - 1 : q);
}

Error WriteBack::CreateNewMainOjbect(Handle& h) {
  const Context& fsCtx = owner_.recordContext();
  Journal* const journal = owner_.journal();
  inodeInfo& info = *h.Inode;
  info.ObjIDOld = info.ObjID;
  uint64_t newObjID = 0;
  {
    std::unique_lock<std::shared_mutex> l(ns_.inodeIdMutex);
    auto [id, err] = objects_.doPaObjUpdPrepare(fsCtx, info.Filespace.ID, info.Filespace.SnapID, info.ID,
                                                     info.ObjID, info.IsDir);
    if (err) return err;
    newObjID = id;
    if (newObjID != 0) {
      info.ObjID = newObjID;
      logs::LogDebug(logs::TrFsInode, "CreateNewMainOjbect",
                     {Uint("inodeID", info.ID), Uint("newObjID?", newObjID)});
      owner_.recacheInode(h.Inode);
      ns_.setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, info.ID,
                       InodeMapEntry{newObjID, info.Filespace.FsInodeID, info.Parent}, InodeMapCacheEntrySize);
      // The store's row already maps the inode to an id the server kept.
      if (journal && newObjID != info.ObjIDOld)
        if (Error e = journal->InsertInodeMapping(db::TxnToken(), info.ID, info.Filespace.FsInodeID, newObjID,
                                                  info.Parent))
          return e;
    }
  }
  auto [oldList, oerr] = ns_.queryMbForObjWithLock(fsCtx, nullptr, info.Filespace.ID, info.Filespace.SnapID,
                                                   info.ID, info.ObjIDOld, true);
  if (oerr) {
    logs::LogError(oerr);
    return fuse::Errno(EIO);
  }
  std::atomic_store(&info.MbListOld, oldList);
  if (std::atomic_load(&info.MbList) && (newObjID == 0 || newObjID == info.ObjIDOld)) return {};
  const uint64_t since = mbListReadBegins();
  auto [list, err] = ns_.queryMbForObjWithLock(fsCtx, nullptr, info.Filespace.ID, info.Filespace.SnapID, info.ID,
                                               newObjID, true);
  if (err) {
    logs::LogError(err);
    return fuse::Errno(EIO);
  }
  if (newMbListHook) newMbListHook(info.ID);
  installMbList(info, list, since);
  return {};
}

Error WriteBack::logAndTranslateUploadError(const Handle& h, Error err) {
  if (!err) return {};
  Error wrapped = errors::Wrap(err, uploadFailureText(*h.Inode));
  logs::LogError(wrapped);
  if (err.Is<MissingInodeDescriptorError>()) return fuse::Errno(ENOENT);
  if (err.Is<NoAccessError>()) return fuse::Errno(EACCES);
  return fuse::Errno(EIO);
}

Error WriteBack::uploadFileHandle(const Context& ctx, const std::shared_ptr<Handle>& h, bool flushAll,
                                   int64_t openRangesAllow, int32_t mbFlushToSeq, bool isSetInodeAttr) {
  logs::LogDebug(logs::TrFsHandle, "uploadFileHandle",
                 {Uint("handle", h->HandleID), Bool("flushAll", flushAll), Int("openRangesAllow", openRangesAllow),
                  Int("mbFlushToSeq", mbFlushToSeq)});
  const Context& fsCtx = owner_.recordContext();
  if (targetPool_.poolRefusesWrites("write-back")) return ErrNoAccess;
  if (h->UploadInProgress.exchange(1) == 1 && !flushAll) {
    logs::LogDebug(logs::TrFsHandle, "uploadFileHandle skip due to inprogress",
                   {Uint("handle", h->HandleID), Bool("flushAll", flushAll)});
    return {};
  }
  std::unique_lock<std::shared_mutex> upload(h->uploadMutex);
  if (h->IsClosed.load()) {
    // Closed while this waited: its release wrote it back, and its size no
    // longer follows the file's.
    h->UploadInProgress.store(0);
    return {};
  }
  h->UploadInProgress.store(1);
  inodeInfo& info = *h->Inode;
  const bool clone = snapMountOf(info.Filespace) != nullptr;
  std::shared_lock<std::shared_mutex> attrRead(info.attrMutex, std::defer_lock);
  Error result;
  [&] {
    logs::LogDebug(logs::TrFsHandle, "uploadFileHandle",
                   {Uint("handle", h->HandleID), Uint("inodeID", info.ID), Bool("flushAll", flushAll),
                    Int("mbFlushToSeq", mbFlushToSeq)});
    const bool hasDirtyPages = h->HasDirtyPages.Swap(0) != 0;
    const bool skipFlush = !hasDirtyPages && h->AttributesUpdated.Load() == 0 && !flushAll;
    const uint64_t writtenBefore = h->BytesWritten.load();
    if (!clone) {
      if (Error e = h->FingerprintAllRanges(flushAll, openRangesAllow, mbFlushToSeq, GetRegisteredLocation(-1))) {
        logs::LogErrorWithMsg("FingerprintAllRanges fail",
                              {Uint("handle", h->HandleID), Uint("inodeID", info.ID), Uint("objId", info.ObjID),
                               Uint("size", h->ObjSize.load()), logs::Err(e)});
        result = e;
        return;
      }
      if (!flushAll && mbFlushToSeq == -1) return;
    }
    if (skipFlush || (clone && !flushAll)) return;
    uint64_t sizeChanges = 0;
    {
      std::unique_lock<std::shared_mutex> a(info.attrMutex);
      settleFileSize(*h);
      sizeChanges = info.SizeChanges;
    }
    attrRead.lock();
    logs::LogDebug(logs::TrFsWrite, "", {logs::String("msg", "Sending up content for object"), Uint("handle", h->HandleID),
                                         Uint("inodeID", info.ID), Uint("objId", info.ObjID),
                                         Uint("size", h->ObjSize.load())});
    const uint64_t objSize = h->ObjSize.load();
    if (clone) {
      if (Error e = objects_.sendSingleObjectToTempStorage(ctx, *h, nullptr)) {
        result = e;
        return;
      }
    } else {
      if (!h->NewObjIDGenerated.exchange(true)) {
        if (Error e = CreateNewMainOjbect(*h)) {
          logs::LogErrorWithMsg("unable to create new main objects",
                                {Uint("handle", h->HandleID), Uint("inodeID", info.ID), logs::Err(e)});
          // Tried again at the next write-back.
          h->NewObjIDGenerated.store(false);
          result = e;
          return;
        }
      }
      if (Error e = uploads_.sendObjectMegaBlocks(ctx, h->Inode, objSize, h, api::TransactionOptions{}, mbFlushToSeq)) {
        result = e;
        return;
      }
      if (mbFlushToSeq != -1) return;
    }
    logs::LogDebug(logs::TrFsWrite, "", {logs::String("msg", "Sending up content for object done"),
                                         Uint("handle", h->HandleID), Uint("objId", info.ObjID)});
    attrRead.unlock();
    {
      std::unique_lock<std::shared_mutex> a(info.attrMutex);
      // A size change made while this one queued (it waited for the
      // attribute lock) set the file's size after the one sent here.
      if (info.SizeChanges == sizeChanges) {
        info.Attributes.Size = objSize;
        followFileSize(*h, objSize);
      }
      // A time set after the last write (cp -p) stays, until a write; so do
      // the times of a later change (a size change, another handle's write):
      // they never go back to this handle's last write.
      if (!h->TimesSetAfterWrite.load()) {
        const auto lastWrite = h->LastWriteTime.load();
        const auto stamp = lastWrite.time_since_epoch().count() ? lastWrite : std::chrono::system_clock::now();
        info.Attributes.Mtime = std::max(info.Attributes.Mtime, stamp);
        info.Attributes.Atime = std::max(info.Attributes.Atime, stamp);
        // The change time moves with the bytes, as the modification time does.
        info.Attributes.Ctime = std::max(info.Attributes.Ctime, stamp);
      }
    }
    if (flushAll) {
      {
        std::lock_guard<std::mutex> l(h->roDownloadMutex);
        h->RoDownloadMap.clear();
      }
      if (!isSetInodeAttr) {
        std::unique_lock<std::shared_mutex> a(info.attrMutex);
        info.SkipAsyncRoDownload = false;
      }
    }
    if (!clone) {
      sessionLease s(*owner_.recordSessions(), fsCtx);
      if (s.borrowError()) {
        result = s.borrowError();
        return;
      }
      auto [parent, perr] = ns_.getInodeFromWorkerPool(ctx, info.Parent, false);
      if (perr || !parent) {
        logs::LogErrorWithMsg("error getting inode parentInfo", {logs::Err(perr)});
        // An absent parent is no success: the object information is not stored.
        result = perr ? perr : ErrMissingInodeDescriptor;
        s.result(result);
        return;
      }
      // An extended-attribute store sends the same object information: one
      // after the other, so that neither puts back the other's stale values.
      std::shared_lock<std::shared_mutex> xattrs(info.extAttrMutex);
      fuse::fuseops::InodeAttributes a;
      {
        std::shared_lock<std::shared_mutex> l(info.attrMutex);
        a = info.Attributes;
      }
      result = s.result(api::UpdateObjinfoByID(
          *s, fsCtx, info.Filespace.ID, info.Filespace.SnapID, parent->IsFilespace ? 0 : parent->ObjID, info.Parent,
          info.ObjID, objSize, info.ExtAttrSize, a.Mode, api::ObjTime::FromSys(a.Ctime),
          api::ObjTime::FromSys(a.Mtime), api::ObjTime::FromSys(a.Atime),
          maxMbSeqOf(objSize, owner_.megablockBytes())));
    }
    owner_.recacheInode(h->Inode);
    if (!result && flushAll && !clone) {
      // Only a write-back that went through whole covers the written bytes.
      h->FlushedWrittenBytes.store(writtenBefore);
    }
  }();
  if (attrRead.owns_lock()) attrRead.unlock();
  h->UploadInProgress.store(0);
  if (flushAll && !clone) {
    fileHandleLock l(*owner_.recordLocks(), *h, GetRegisteredLocation(-1));
    if (!h->uploadMbMap.empty())
      logs::LogErrorWithMsg("uploadFileHandle done with unprocessed rages",
                            {logs::Err(result), Uint("handle", h->HandleID), Uint("fsID", info.Filespace.ID),
                             Uint("inodeID", info.ID), Uint("uploadMapLen", h->uploadMbMap.size())});
  }
  return result;
}

void WriteBack::followFileSize(const Handle& self, uint64_t size) {
  if (size == 0) return;
  const auto lastPage = static_cast<uint32_t>((size - 1) / static_cast<uint64_t>(std::max<int64_t>(1, self.Inode->PageSize)));
  for (const auto& oh : handles_.openHandlesOf(self.Inode->ID)) {
    if (oh.get() == &self) continue;
    RaiseTo(oh->ObjSize, size);
    RaiseTo(oh->MaxPage, lastPage);
  }
}

void WriteBack::settleFileSize(Handle& self) {
  uint64_t size = std::max(self.ObjSize.load(), self.Inode->Attributes.Size);
  for (const auto& oh : handles_.openHandlesOf(self.Inode->ID)) size = std::max(size, oh->ObjSize.load());
  if (size == 0) return;
  const auto P = static_cast<uint64_t>(std::max<int64_t>(1, self.Inode->PageSize));
  RaiseTo(self.ObjSize, size);
  RaiseTo(self.MaxPage, static_cast<uint32_t>((size - 1) / P));
  followFileSize(self, size);
}

void WriteBack::keepTimesAtWriteBack(uint64_t inodeID) {
  for (const auto& h : handles_.openHandlesOf(inodeID)) h->TimesSetAfterWrite.store(true);
}

void WriteBack::offerMegablockFlush(Handle* h) {
  if (mbFlushChan) (void)mbFlushChan->TryPush(h->HandleID);
}

void WriteBack::mbFlushWoker(std::stop_token stop) {
  Context c = owner_.recordContext();
  for (;;) {
    uint64_t id = 0;
    if (mbFlushChan->Pop(id, &c) != sync::QueueStatus::Ok || stop.stop_requested()) return;
    std::shared_ptr<Handle> h;
    {
      std::shared_lock<std::shared_mutex> l(handles_.handleLock);
      if (auto it = handles_.openHandles.find(id); it != handles_.openHandles.end()) h = it->second;
    }
    if (!h || h->MbFlushInProgress.load() != 0) continue;
    if (std::chrono::system_clock::now() < h->MbFlushTime.load() + kMbFlushRequestGap) continue;
    if (h->MbFlushInProgress.exchange(1) != 0) continue;
    mbFlushWorkerPool->Go([this, h] { megablockFlushJob(h); });
  }
}

void WriteBack::megablockFlushJob(const std::shared_ptr<Handle>& h) {
  std::vector<int32_t> idle;
  {
    fileHandleLock l(*owner_.recordLocks(), *h, GetRegisteredLocation(-1));
    const auto now = std::chrono::system_clock::now();
    for (const auto& [seq, written] : h->uploadMbMap)
      if (written + h->MbFlushSkipAccessDelay.load() < now) idle.push_back(seq);
  }
  if (idle.size() > kMbFlushKeep) {
    std::sort(idle.begin(), idle.end());
    const int32_t toSeq = idle[idle.size() - 1 - kMbFlushKeep];
    (void)uploadFileHandle(owner_.recordContext(), h, false, 0, toSeq, false);
    logs::LogDebug(logs::TrFsDedup, "Flushed up to mbFlushMax",
                   {Uint("inodeID", h->Inode->ID), Int("mbFlushMax", toSeq)});
  }
  h->MbFlushTime.store(std::chrono::system_clock::now());
  h->MbFlushInProgress.store(0);
}

void WriteBack::FlushAllFileHandles(int64_t openRangesAllow) {
  // The page pool calls this from its monitor and its allocators until the
  // very end: once the write-back stopped there is no pool to run jobs on.
  std::shared_lock<std::shared_mutex> running(writeBackStateMutex);
  if (writeBackStopped || !mbFlushWorkerPool) return;
  std::shared_lock<std::shared_mutex> l(handles_.handleLock);
  for (const auto& [id, h] : handles_.openHandles) {
    if (h->UploadInProgress.load() == 1 || h->BytesWritten.load() == 0) continue;
    mbFlushWorkerPool->Go([this, h, openRangesAllow] {
      (void)uploadFileHandle(owner_.recordContext(), h, false, openRangesAllow, -1, false);
    });
  }
}

void WriteBack::BlockNewWrite() { pages_.NewWriteBlocked.exchange(1); }
void WriteBack::UnBlockNewWrite() { pages_.NewWriteBlocked.exchange(0); }

Error WriteBack::startWriteBack() {
  mbFlushChan = std::make_unique<sync::BoundedQueue<uint64_t>>(kMbFlushChanCap);
  storePath_.offerMbFlush = [this](Handle* h) { offerMegablockFlush(h); };
  pages_.flushAllFileHandles = [this](int64_t openRangesAllow) { FlushAllFileHandles(openRangesAllow); };
  handles_.handleWriteBack = [this](const Context& ctx, const std::shared_ptr<Handle>& h) {
    return logAndTranslateUploadError(*h, uploadFileHandle(ctx, h, true, 0, -1, false));
  };
  mbFlushThread = std::jthread([this](std::stop_token stop) { mbFlushWoker(stop); });
  return {};
}

void WriteBack::stopWriteBack() {
  {
    std::unique_lock<std::shared_mutex> l(writeBackStateMutex);
    if (writeBackStopped) return;
    writeBackStopped = true;
  }
  // The worker first, since it hands jobs to the pool; a fingerprint job
  // that ends later offers its request to the closed queue, which drops it.
  if (mbFlushThread.joinable()) {
    mbFlushThread.request_stop();
    mbFlushChan->Close();
    mbFlushThread.join();
  }
  // Runs the jobs already handed to it, then ends.
  mbFlushWorkerPool.reset();
}

}  // namespace jorv::mountagent::jorv
