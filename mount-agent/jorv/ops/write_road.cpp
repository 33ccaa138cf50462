// The write road's steps: the new-write gate, a handle's error state and
// the write-backs other operations need first.
#include "mount-agent/jorv/ops/write_road.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/base/consts.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/base/record_services.h"
#include "mount-agent/jorv/dedup/fingerprint_range.h"
#include "mount-agent/jorv/dedup/fingerprinter.h"
#include "mount-agent/jorv/handles/file_handle_lock.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/handles/handle_table.h"
#include "mount-agent/jorv/journal/writeback.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/pages/page_stack.h"

namespace jorv::mountagent::jorv {

using logs::Uint;

namespace {
constexpr auto kWriteBlockedStep = std::chrono::milliseconds(100);
}  // namespace

bool inErrorState(Handle& h) {
  std::lock_guard<std::mutex> l(h.lastErrMutex);
  return static_cast<bool>(h.lastErr);
}

Error WriteRoad::waitWhileWritesBlocked(const Context& ctx, Handle& h) {
  if (pages_.NewWriteBlocked.load() <= 0) return {};
  for (;;) {
    if (inErrorState(h)) return {};
    // Pages of a handle that cannot store are not given back: its writer
    // hears of it rather than waiting for room it holds itself.
    if (h.fingerprintFailed()) {
      logs::LogDebug(logs::TrFsWrite, "handle in error state", {Uint("inodeID", h.Inode->ID), Uint("handleID", h.HandleID)});
      return fuse::Errno(EIO);
    }
    // An interrupted request or a pending recovery ends the wait.
    if (ctx.Done()) return fuse::Errno(EINTR);
    if (hbStatus_.load() == HBStatusRecoveryPending || hbStatus_.load() == HBStatusRecoveryRequired)
      return fuse::Errno(EAGAIN);
    std::this_thread::sleep_for(kWriteBlockedStep);
    if (pages_.NewWriteBlocked.load() <= 0) return {};
  }
}

Error WriteRoad::releaseErrorState(Handle& h) {
  if (!inErrorState(h)) return {};
  logs::LogDebug(logs::TrFsWrite, "handle in error state",
                 {Uint("inodeID", h.Inode ? h.Inode->ID : 0), Uint("handleID", h.HandleID)});
  return fuse::Errno(EIO);
}

bool WriteRoad::needsWriteBack(const Handle& h) {
  if (snapMountOf(h.Inode->Filespace)) return false;  // a clone's pages are stored as they go
  const uint64_t written = h.BytesWritten.load();
  if (written > 0 && h.FlushedWrittenBytes.load() < written) return true;
  // A megablock a write reached while the last write-back ran keeps its mark.
  fileHandleLock l(*record_.recordLocks(), h, GetRegisteredLocation(-1));
  return !h.uploadMbMap.empty();
}

bool WriteRoad::holdsUnstoredChanges(const Handle& h) { return needsWriteBack(h) || h.AttributesUpdated.IsSet(); }

Error WriteRoad::writeBackHandle(const Context& ctx, const std::shared_ptr<Handle>& h) {
  if (!handles_.handleWriteBack) {
    logs::LogErrorWithMsg(uploadFailureText(*h->Inode),
                          {Uint("handle", h->HandleID), Uint("inodeID", h->Inode->ID)});
    return fuse::Errno(EIO);
  }
  return handles_.handleWriteBack(ctx, h);
}

bool WriteRoad::holdsUnqueued(Handle& h, int32_t first, int32_t last) {
  fileHandleLock l(*record_.recordLocks(), h, GetRegisteredLocation(-1));
  auto it = h.uploadMbMap.lower_bound(first);
  return it != h.uploadMbMap.end() && it->first <= last;
}

Error WriteRoad::writeBackHolder(const Context& ctx, const std::shared_ptr<Handle>& h, int32_t first, int32_t last,
                                 bool isSetInodeAttr) {
  if (!holdsUnqueued(*h, first, last)) return {};
  // A write-back that runs already may be queueing them: what it queues
  // needs no second one.
  { std::shared_lock<std::shared_mutex> running(h->uploadMutex); }
  if (!holdsUnqueued(*h, first, last)) return {};
  return writeBack_.logAndTranslateUploadError(*h, writeBack_.uploadFileHandle(ctx, h, true, 0, -1, isSetInodeAttr));
}

Error WriteRoad::writeBackOtherHandles(const Context& ctx, const Handle& self, uint64_t offset, uint64_t length,
                                       bool writing) {
  if (length == 0 || snapMountOf(self.Inode->Filespace)) return {};
  std::vector<std::shared_ptr<Handle>> others = handles_.openHandlesOf(self.Inode->ID);
  std::erase_if(others,
                [&](const std::shared_ptr<Handle>& oh) { return oh.get() == &self || oh->BytesWritten.load() == 0; });
  const auto first = static_cast<int32_t>(offset / record_.megablockBytes());
  const auto last = static_cast<int32_t>((offset + length - 1) / record_.megablockBytes());
  for (auto& oh : others) {
    if (Error e = writeBackHolder(ctx, oh, first, last, false)) return e;
    // Its copy of the bytes this write changes would read stale from now on.
    if (writing) oh->releaseStalePages(offset, length);
  }
  return {};
}

Error WriteRoad::writeBackOtherWriters(const Context& ctx, const Handle& self) {
  if (snapMountOf(self.Inode->Filespace)) return {};
  for (auto& oh : handles_.openHandlesOf(self.Inode->ID))
    if (oh.get() != &self && holdsUnstoredChanges(*oh))
      if (Error e = writeBack_.logAndTranslateUploadError(*oh, writeBack_.uploadFileHandle(ctx, oh, true, 0, -1, false)))
        return e;
  return {};
}

// Before a write touches bytes of a megablock that a range of the handle
// has fed already (or closed), that megablock is written back first: the
// new bytes then go into a new range and its chunks replace the old ones.
Error WriteRoad::writeBackFedOverlap(const Context& ctx, const std::shared_ptr<Handle>& h, uint64_t offset,
                                     uint64_t length) {
  std::vector<int32_t> mbs;
  {
    fileHandleLock l(*record_.recordLocks(), *h, GetRegisteredLocation(-1));
    for (auto& r : h->FpRanges) {
      const uint64_t s = r->Offset, e = s + r->Length.load();
      if (!(offset < e && s < offset + length)) continue;
      const bool fed = r->Closing || r->Closed ||
                       (r->Fp && (r->Fp->FpInProgress ||
                                  static_cast<uint64_t>(r->Fp->MbSeq) * record_.megablockBytes() + r->Fp->OverallOffset +
                                          static_cast<uint64_t>(r->Fp->CurrentExtent->ChunkSize) >
                                      offset));
      if (!fed) continue;
      const auto seq = static_cast<int32_t>(s / record_.megablockBytes());
      // A closed range of a megablock queued since has nothing to redo.
      if (r->Closed && !h->uploadMbMap.contains(seq)) continue;
      if (std::find(mbs.begin(), mbs.end(), seq) == mbs.end()) mbs.push_back(seq);
    }
  }
  if (mbs.empty()) return {};
  // Fed to the end and queued now, whatever the idle delay says.
  return writeBack_.uploadFileHandle(ctx, h, true, 0, -1, false);
}

}  // namespace jorv::mountagent::jorv
