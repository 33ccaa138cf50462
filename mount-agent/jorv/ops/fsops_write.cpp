// The kernel's write, fsync and flush of an open file.
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "api/instr/instr.h"
#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "fuse/fuseops/ops.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/ops/op_frame.h"
#include "mount-agent/jorv/ops/write_road.h"
#include "mount-agent/jorv/pages/page_cache.h"
#include "mount-agent/jorv/pages/page_pool.h"

namespace jorv::mountagent::jorv {

namespace fo = fuse::fuseops;
using logs::Int;
using logs::Uint;

Error Filesystem::WriteFile(const Context& ctx, fo::WriteFileOp& op) {
  const uint64_t len = op.Data.size();
  OpFrame f(*this, ctx, kFrameWriteFile, op.OpContext.Pid);
  f.Trace({Uint("inodeID", op.Inode), Uint("handle", op.Handle), Int("Offset", op.Offset), Uint("Data length", len)},
          false);
  uint64_t amountLeft = len;
  auto fail = [&](Error e) {
    logs::LogErrorWithMsg("WriteFile op failed", {Uint("inodeID", op.Inode), Uint("handle", op.Handle),
                                                  Int("Offset", op.Offset), Uint("Data length", len), logs::Err(e)});
    return f.Return(e);
  };
  if (Error e = f.Health()) return fail(e);
  if (Error e = f.Volume(op.Inode, {Uint("inode", op.Inode), Uint("handle", op.Handle)})) return fail(e);
  const Context& c = f.Instrument();
  std::shared_ptr<Handle> h = handleTable.findHandleFromID(c, op.Handle);
  if (!h) {
    logs::LogErrorWithMsg("unable to locate handle", {Uint("handle", op.Handle)});
    return fail(fuse::Errno(EIO));
  }
  if (Error e = writeRoad.waitWhileWritesBlocked(c, *h)) return fail(e);
  if (inErrorState(*h)) {
    logs::LogDebug(logs::TrFsWrite, "handle in error state", {Uint("inodeID", op.Inode), Uint("handleID", op.Handle)});
    return fail(fuse::Errno(EIO));
  }
  struct dirtyMark {
    Handle& h;
    ~dirtyMark() {
      h.HasDirtyPages.Store(1);
      h.Inode->WriteGen.fetch_add(1);
    }
  } mark{*h};
  h->Inode->WriteGen.fetch_add(1);
  const int32_t writeSeq = h->WriteSeq.fetch_add(1) + 1;
  inodeInfo& info = *h->Inode;
  const std::shared_ptr<SnapMount> snap = snapMountOf(info.Filespace);
  std::shared_ptr<SnapInodePages> snapPages;
  const uint64_t offset = static_cast<uint64_t>(op.Offset);
  if (snap) {
    snapPages = pages.clones.snapInodePagesGet(snap->InodeID, info.Filespace.ID, info.Filespace.SnapID, info.ID);
  } else {
    {
      std::unique_lock<std::shared_mutex> l(h->uploadMutex);
      if (!h->NewObjIDGenerated.exchange(true)) {
        if (Error e = writeBack.CreateNewMainOjbect(*h)) {
          logs::LogErrorWithMsg("unable to create new main objects",
                                {Uint("handle", h->HandleID), Uint("inodeID", info.ID), logs::Err(e)});
          return fail(fuse::Errno(EIO));
        }
      }
    }
    if (Error e = writeRoad.writeBackFedOverlap(c, h, offset, len)) return fail(writeBack.logAndTranslateUploadError(*h, e));
    if (Error e = writeRoad.writeBackOtherHandles(c, *h, offset, len, true)) return fail(e);
    storePath.requestReconOrderOnWrite(*h, offset);
  }
  logs::LogDebug(logs::TrFsSnapDetail, "WriteFile", {Uint("inodeID", info.ID), Int("offset", op.Offset),
                                                     Uint("length", len)});
  const int64_t P = info.PageSize;
  // The file as every writer knows it: another's bytes may share a page
  // with this write beyond this handle's own size.
  const uint64_t sizeNow = currentFileSize(info, h.get());
  uint64_t inDataOffset = 0;
  ioPage* page = nullptr;
  int64_t pageNum = -1;
  int64_t offsetInPage = 0, remainingInPage = 0;
  std::vector<int64_t> pageNumList;
  std::vector<ioPage*> affectedPages;
  // The write's references, given back once its pages are filed.
  struct pageRefs {
    std::vector<ioPage*> held;
    ~pageRefs() {
      for (ioPage* p : held) p->RefCountDec();
    }
  } refs;
  std::unique_lock<std::mutex> oneWrite(h->writeMutex);
  auto dock = [&](ioPage* p) {
    // A writer may store and give the page back at once: its number is
    // taken before, or the handle would keep a page that is no longer its.
    const int64_t num = p->PageNum;
    if (Error e = pages.clones.dockSnapPage(snap->InodeID, h, snapPages, p)) logs::LogError(e);
    std::unique_lock l(h->pageMapMutex);
    if (auto it = h->pageMap.find(num); it != h->pageMap.end() && it->second == p) it->second = nullptr;
  };
  while (amountLeft > 0) {
    const uint64_t at = offset + inDataOffset;
    const auto newPageNum = static_cast<int64_t>(at / static_cast<uint64_t>(P));
    if (newPageNum != pageNum) {
      pageNumList.push_back(newPageNum);
      remainingInPage = P;
      offsetInPage = static_cast<int64_t>(at % static_cast<uint64_t>(P));
      const uint64_t pStart = static_cast<uint64_t>(newPageNum) * static_cast<uint64_t>(P);
      const bool whole = pStart >= offset && pStart + static_cast<uint64_t>(P) <= offset + len;
      // A page written in part is first filled with its stored bytes, so
      // that a handle page holds valid data from its start; one wholly past
      // the file has none.
      const bool skipServerRetrieve = whole || pStart >= sizeNow;
      if (snap && page) dock(page);
      for (page = nullptr; !page;) {
        auto [p, err] = h->findPage(newPageNum, skipServerRetrieve, 2);
        if (err) {
          logs::LogError(err);
          return fail(fuse::Errno(EIO));
        }
        if (!p) {
          logs::LogDebug(logs::TrFsHandle, "Missing page", {Int("pageNum", newPageNum)});
          logs::LogError(ErrMissingPage);
          return fail(fuse::Errno(EIO));
        }
        if (h->holdPage(newPageNum, p, offset)) page = p;
      }
      refs.held.push_back(page);
      page->WriteSeq = writeSeq;
      remainingInPage -= offsetInPage;
    }
    if (!page->h) page->h = h.get();
    const uint64_t amountToCopy = std::min<uint64_t>(amountLeft, static_cast<uint64_t>(remainingInPage));
    const int64_t t = api::InstrumentBegin(api::InstSliceCopy);
    affectedPages.push_back(page);
    // The page holds valid bytes up to MaxOffsetWritten; what a write leaves
    // between there and its start lies past the file: zeros, not whatever
    // the pool's memory held before.
    if (offsetInPage > page->MaxOffsetWritten) page->ZeroRange(page->MaxOffsetWritten, offsetInPage);
    page->WriteAt(offsetInPage, std::as_bytes(op.Data.subspan(inDataOffset, amountToCopy)));
    api::InstrumentEnd(api::InstSliceCopy, t);
    page->Dirty = true;
    offsetInPage += static_cast<int64_t>(amountToCopy);
    page->MaxOffsetWritten = std::max(page->MaxOffsetWritten, offsetInPage);
    amountLeft -= amountToCopy;
    inDataOffset += amountToCopy;
    remainingInPage -= static_cast<int64_t>(amountToCopy);
    pageNum = newPageNum;
  }
  if (snap && page) dock(page);
  if (!snap) sizes.growByWrite(*h, offset + len);
  RaiseTo(h->ObjSize, offset + len);
  h->BytesWritten.fetch_add(len);
  if (pageNum >= 0) RaiseTo(h->MaxPage, static_cast<uint32_t>(pageNum));
  const auto writtenAt = std::chrono::system_clock::now();
  h->LastWriteTime.store(writtenAt);
  h->TimesSetAfterWrite.store(false);
  // stat and fstat show the write's times at once. A write never waits for
  // the attributes: while a write-back holds them, the handle's own
  // write-back sets the times from LastWriteTime later.
  if (std::unique_lock<std::shared_mutex> a(info.attrMutex, std::try_to_lock); a.owns_lock())
    info.Attributes.Mtime = info.Attributes.Ctime = writtenAt;
  if (!snap) {
    if (Error e = h->updateFpRange(offset, len, affectedPages)) {
      logs::LogError(e);
      return fail(fuse::Errno(EIO));
    }
  }
  oneWrite.unlock();
  for (int64_t n : pageNumList) {
    const std::string key = getInodePageKey(info.ID, n, snap ? snap->InodeID : 0);
    pages.UnregisterReadAheadPageKey(info, key);
    if (pages.raCache) pages.raCache->DeletePage(n, key, true);
  }
  logs::LogDebug(logs::TrFsWrite, "", {Uint("bytes written", h->BytesWritten.load())});
  return f.Return({});
}

Error Filesystem::syncOrFlush(const Context& ctx, const OpFrameSpec& spec, uint64_t inode, uint64_t handle,
                              uint32_t pid, bool flush, const std::function<std::string()>& json) {
  OpFrame f(*this, ctx, spec, pid);
  f.Trace({Uint("inodeID", inode), Uint("handle", handle)}, !flush);
  f.Event(json, {.inode = inode, .handle = handle});
  if (Error e = f.Health()) return f.Return(e);
  const Context* c = &f.ctx();
  if (!flush) c = &f.Instrument();
  if (Error e = f.Volume(inode, {Uint("inode", inode), Uint("handle", handle)})) return f.Return(e);
  if (flush) {
    c = &f.Instrument();
    logs::LogDebug(logs::TrFsHandle, "FlushFile", {Uint("handle", handle)});
  }
  Error herr;
  std::shared_ptr<Handle> h = f.FindHandle(handle, fuse::Errno(EIO), herr);
  if (!h) {
    if (!handleTable.findHandleFromID(*c, handle))
      logs::LogErrorWithMsg("unable to locate handle", {Uint("handle", handle)});
    return f.Return(herr);
  }
  f.VolumeIDs(*h->Inode);
  f.ids.inode = h->Inode->ID;
  // A size change alone is stored by a sync as well.
  const bool needed = h->BytesWritten.load() != 0 || h->AttributesUpdated.Load() != 0;
  if (needed)
    if (Error e = writeBack.logAndTranslateUploadError(*h, writeBack.uploadFileHandle(*c, h, true, 0, -1, false)))
      return f.Return(e);
  // A sync covers the whole file, whichever descriptor wrote it. With the
  // kernel's write-back cache a flush does as well: the kernel wrote this
  // descriptor's pages before it, through any writable handle of the file.
  if (!flush || kernelWritebackCache) return f.Return(writeRoad.writeBackOtherWriters(*c, *h));
  return f.Return({});
}

Error Filesystem::SyncFile(const Context& ctx, fo::SyncFileOp& op) {
  return syncOrFlush(ctx, kFrameSyncFile, op.Inode, op.Handle, op.OpContext.Pid, false, [&] { return opJson(op); });
}

Error Filesystem::FlushFile(const Context& ctx, fo::FlushFileOp& op) {
  return syncOrFlush(ctx, kFrameFlushFile, op.Inode, op.Handle, op.OpContext.Pid, true, [&] { return opJson(op); });
}

}  // namespace jorv::mountagent::jorv
