// Opening, reading and releasing files.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <vector>

#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/handles/file_handle_lock.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/ops/op_frame.h"

namespace jorv::mountagent::jorv {

namespace fo = fuse::fuseops;
using logs::Int;
using logs::Uint;

Error Filesystem::OpenFile(const Context& ctx, fo::OpenFileOp& op) {
  OpFrame f(*this, ctx, kFrameOpenFile, op.OpContext.Pid);
  f.Trace({Uint("inodeID", op.Inode), Uint("handle", op.Handle)});
  f.Event([&] { return opJson(op); }, {.inode = op.Inode, .handle = op.Handle});
  if (Error e = f.Health()) return f.Return(e);
  if (Error e = f.Volume(op.Inode, {Uint("inode", op.Inode), Uint("handle", op.Handle)})) return f.Return(e);
  logs::LogDebug(logs::TrFsRead, "", {Uint("inodeID", op.Inode)});
  const Context& c = f.Instrument();
  Result<std::shared_ptr<Handle>> h = handleTable.makeHandle(c, op.Inode, nullptr, true);
  if (!h.ok()) {
    logs::LogErrorWithMsg("Unable to make handle", {Uint("inodeID", op.Inode), logs::Err(h.error())});
    return f.Return(h.error());
  }
  // KeepPageCache and UseDirectIO stay false: the kernel drops its cached
  // pages of the file at each open, and reads pass through its page cache.
  op.Handle = (*h)->HandleID;
  f.VolumeIDs(*(*h)->Inode);
  f.ids.handle = op.Handle;
  f.exitFields.push_back(Uint("new handle", op.Handle));
  return f.Return({});
}

namespace {

// Whether h gave up pages of [offset, offset + length) whose bytes may lie
// only in its own unqueued recon order (given up after their megablock's
// last queueing began, and the megablock written since), or with since,
// any page there since that count: a read there finds them nowhere else.
bool readsReleasedUnqueued(Filesystem& fs, Handle& h, uint64_t offset, uint64_t length,
                           std::optional<uint64_t> since = std::nullopt) {
  if (length == 0 || h.BytesWritten.load() == 0 || h.Inode->Filespace.SnapMount) return false;
  const auto P = static_cast<uint64_t>(std::max<int64_t>(1, h.Inode->PageSize));
  const auto first = static_cast<int64_t>(offset / P), last = static_cast<int64_t>((offset + length - 1) / P);
  const std::vector<int32_t> seqs =
      h.releasedPast(first, last, static_cast<int64_t>(std::max<uint64_t>(1, fs.mbSize / P)), since);
  if (seqs.empty() || since) return !seqs.empty();
  // Not written since its last queueing, a megablock holds all it had.
  fileHandleLock l(*fs.LockMgr, h, GetRegisteredLocation(-1));
  return std::any_of(seqs.begin(), seqs.end(), [&](int32_t s) { return h.uploadMbMap.contains(s); });
}

// Write-backs one read may start for given-up pages before it reports what
// it cannot read: each queues what the pages held.
constexpr int kReadWriteBacks = 8;

}  // namespace

Error Filesystem::ReadFile(const Context& ctx, fo::ReadFileOp& op) {
  OpFrame f(*this, ctx, kFrameReadFile, op.OpContext.Pid);
  f.Trace({Uint("inodeID", op.Inode), Uint("handle", op.Handle), Int("offset", op.Offset),
           Uint("length", op.Dst.size())});
  if (Error e = f.Health()) return f.Return(e);
  if (Error e = f.Volume(op.Inode, {Uint("inode", op.Inode), Uint("handle", op.Handle)})) return f.Return(e);
  const Context& c = f.Instrument();
  Error herr;
  std::shared_ptr<Handle> h = f.FindHandle(op.Handle, fuse::Errno(EIO), herr);
  if (!h) return f.Return(herr);
  if (Error e = writeRoad.writeBackOtherHandles(c, *h, static_cast<uint64_t>(op.Offset), op.Dst.size(), false))
    return f.Return(e);

  pageMap pages;
  int64_t fromRaCache = 0;
  // Every way out from here records the read and gives back the pages the
  // copy did not.
  struct readScope {
    Handle& h;
    const fo::ReadFileOp& op;
    pageMap& pages;
    int64_t& fromRaCache;
    size_t total = 0;
    ~readScope() {
      const ReadRecord r{static_cast<uint64_t>(op.Offset), op.Dst.size(), static_cast<int64_t>(total), fromRaCache};
      logs::LogDebug(logs::TrFsWrite, "Recording read",
                     {Uint("offset", r.offset), Uint("length", r.length), Int("pages", r.pages),
                      Int("pagesInReadAheadCache", r.pagesInReadAheadCache)});
      h.recordRead(r);
      for (auto& [n, p] : pages)
        if (p) p->RefCountDec();
    }
  } scope{*h, op, pages, fromRaCache};

  auto [info, err] = getInodeFromWorkerPool(c, op.Inode, false);
  if (err || !info) {
    logs::LogErrorWithMsg("unable to load the inode", {Uint("inodeID", op.Inode), logs::Err(err)});
    return f.Return(fuse::Errno(ENOENT));
  }
  // The size the kernel is told: this handle's when it wrote, else an open
  // writer's or what the write-backs left. It goes into the handle under
  // the attribute lock, and only when no size change finished since it was
  // taken: that change's size on the handle would be undone.
  uint64_t S = 0;
  const int64_t P = std::max<int64_t>(1, h->Inode->PageSize);
  for (;;) {
    uint64_t sizeChanges = 0;
    {
      std::shared_lock<std::shared_mutex> l(info->attrMutex);
      sizeChanges = info->SizeChanges;
      S = sizes.currentFileSizeLocked(*info, h.get());
    }
    if (readSizeHook) readSizeHook(*h);
    std::shared_lock<std::shared_mutex> l(info->attrMutex);
    if (info->SizeChanges != sizeChanges) continue;
    if (h->BytesWritten.load() == 0) {
      h->ObjSize.store(S);
    } else if (S > h->ObjSize.load()) {
      // Another writer reaches farther: this handle's pages stop at the file's end, not at its own.
      RaiseTo(h->ObjSize, S);
      RaiseTo(h->MaxPage, static_cast<uint32_t>((S - 1) / static_cast<uint64_t>(P)));
    }
    break;
  }
  const int64_t O = op.Offset;
  const int64_t N = static_cast<int64_t>(op.Dst.size());
  if (O < 0) return f.Return(fuse::Errno(EINVAL));
  const int64_t lastOfFile = static_cast<int64_t>((S + P - 1) / P) - 1;
  const int64_t L = O / P;
  const int64_t H = (O == 0 && N == 0) ? lastOfFile : std::min<int64_t>((O + N + P - 1) / P - 1, lastOfFile);

  // A page the handle gives up between the check and the fill's look-up
  // would be filled from where its bytes are not yet (zeros): a release of
  // the read's pages during the fill sends the read round again.
  for (int writeBacks = 0;;) {
    const uint64_t gen = h->ReleaseGen.load();
    if (readsReleasedUnqueued(*this, *h, static_cast<uint64_t>(O), static_cast<uint64_t>(N))) {
      if (++writeBacks > kReadWriteBacks) {
        logs::LogErrorWithMsg("given-up pages of the read are not queued",
                              {Uint("inodeID", op.Inode), Uint("handle", op.Handle), Int("offset", O), Int("length", N)});
        return f.Return(fuse::Errno(EIO));
      }
      // Queued, they read from the journal.
      if (Error e = writeBack.logAndTranslateUploadError(*h, writeBack.uploadFileHandle(c, h, true, 0, -1, false)))
        return f.Return(e);
      continue;
    }
    if (readFillHook) readFillHook(*h);
    Result<pageMap> got =
        this->pages.retrieveAndCacheObjectPagesFromPool(c, h, static_cast<uint64_t>(O), static_cast<uint64_t>(N));
    if (!got.ok()) return f.Return(got.error());
    if (!readsReleasedUnqueued(*this, *h, static_cast<uint64_t>(O), static_cast<uint64_t>(N), gen)) {
      pages = std::move(*got);
      break;
    }
    for (auto& [n, p] : *got)
      if (p) p->RefCountDec();
    logs::LogDebug(logs::TrFsRead, "pages released during the fill, filling again", {Uint("inodeID", op.Inode)});
  }
  scope.total = pages.size();
  for (const auto& [n, p] : pages)
    if (p && p->CopiedFromReadAheadCache) ++fromRaCache;
  logs::LogDebug(logs::TrFsRead, "", {Int("lowPageNeeded", L), Int("highPageNeeded", H),
                                      Uint("cached pages retrieved", pages.size())});

  int64_t k = L;
  int64_t inPage = O - L * P;
  bool eof = false;
  while (op.BytesRead < N && !eof) {
    auto it = pages.find(k);
    if (it == pages.end() || !it->second) {
      if (inPage + k * P < static_cast<int64_t>(S)) {
        logs::LogErrorWithMsg("page missing", {Int("page number", k)});
        return f.Return(fuse::Errno(EIO));
      }
      logs::LogDebug(logs::TrFsRead, "requested offset + length too large",
                     {Int("offset", O), Int("length", N), Uint("object size", S)});
      break;
    }
    ioPage* page = it->second;
    const int64_t M = page->MaxOffsetWritten;
    const int64_t left = N - op.BytesRead;
    if (inPage > M || (k == H && M - inPage < left)) {
      eof = true;
      logs::LogDebug(logs::TrFsRead, "EOF reached", {Int("page number", k)});
    }
    const int64_t n = inPage < M ? std::min(left, M - inPage) : 0;
    const int64_t gid = api::InstrumentBegin(api::InstSliceCopy);
    const int64_t copied = page->ReadToBuffer(
        inPage, n, std::as_writable_bytes(op.Dst.subspan(static_cast<size_t>(op.BytesRead), static_cast<size_t>(n))));
    api::InstrumentEnd(api::InstSliceCopy, gid, static_cast<uint64_t>(std::max<int64_t>(copied, 0)));
    if (copied != n) {
      logs::LogErrorWithMsg("Read file error", {Int("amount to copy", n), Int("actually copied", copied)});
      return f.Return(fuse::Errno(EIO));
    }
    logs::LogDebug(logs::TrFsPage, "Releasing page ReadFile", {Uint("inodeID", op.Inode), Int("page number", k)});
    page->RefCountDec();
    it->second = nullptr;
    op.BytesRead += static_cast<int>(copied);
    ++k;
    inPage = 0;
  }
  f.exitFields.push_back(Int("bytes read", op.BytesRead));
  return f.Return({});
}

// No health check: the kernel ignores a release's answer and never sends it
// again, so a refused one would keep the handle, and what it wrote, for ever.
Error Filesystem::ReleaseFileHandle(const Context& ctx, fo::ReleaseFileHandleOp& op) {
  OpFrame f(*this, ctx, kFrameReleaseFileHandle, op.OpContext.Pid);
  f.Trace({Uint("handle", op.Handle)});
  f.Event([&] { return opJson(op); }, {.handle = op.Handle});
  logs::LogDebug(logs::TrFsHandle, "ReleaseFileHandle", {Uint("handle", op.Handle)});
  const Context& c = f.Instrument();
  std::shared_ptr<Handle> h = handleTable.findHandleFromID(c, op.Handle);
  if (!h) return f.Return(fuse::Errno(EIO));
  // A handle in error state, or whose inode no longer loads, is closed all
  // the same: no later request can name it.
  Error result = writeRoad.releaseErrorState(*h);
  if (Error e = f.Volume(h->Inode->ID, {Uint("inode", h->Inode->ID), Uint("handle", op.Handle)}); e && !result)
    result = e;
  f.VolumeIDs(*h->Inode);
  f.ids.inode = h->Inode->ID;
  logs::LogDebug(logs::TrFsHandle, "ReleaseFileHandle", {Uint("inodeID", h->Inode->ID)});
  if (!result && writeRoad.needsWriteBack(*h)) {
    if (Error e = writeRoad.writeBackHandle(c, h)) {
      logs::LogErrorWithMsg("FingerprintAllRanges fail",
                            {Uint("handle", h->HandleID), Uint("inodeID", h->Inode->ID), Uint("objId", h->Inode->ObjID),
                             Uint("size", h->ObjSize.load()), logs::Err(e)});
      // Kept, marked released, until a retry stores what it holds.
      released.retryReleasedHandle(h, e);
      return f.Return(e);
    }
  }
  handleTable.closeHandle(c, h);
  return f.Return(result);
}



}  // namespace jorv::mountagent::jorv
