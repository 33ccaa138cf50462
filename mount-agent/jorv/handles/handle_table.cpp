// The handle table: open handles by id and by inode, the unlinked files
// they hold open, and the questions the volume and clone operations ask.
#include <cerrno>
#include <mutex>
#include <vector>

#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/handles/handle_table.h"
#include "mount-agent/jorv/namespace/snap_mount.h"

namespace jorv::mountagent::jorv {

using logs::Uint;

namespace {
// A handle without an inode is logged with inodeID 0 instead of being dereferenced.
logs::Fields handleFields(uint32_t fsID, const Handle& h) {
  return {Uint("fsID:", fsID),
          Uint("inodeID", h.Inode ? h.Inode->ID : 0),
          Uint("handle", h.HandleID),
          Uint("BytesWritten", h.BytesWritten.load()),
          logs::Bool("HasDirtyPages", h.HasDirtyPages.IsSet()),
          logs::Bool("IsClosed", h.IsClosed.load()),
          logs::Bool("AttributesUpdated", h.AttributesUpdated.IsSet())};
}

// A handle that only changed attributes counts as a writer too, although its BytesWritten is 0.
// The busy check, the write-only filter and the close time all rest on this test.
bool wrote(const Handle& h) { return h.BytesWritten.load() != 0 || h.AttributesUpdated.IsSet(); }

// A file changed or zeroed within the hour is likely still being written:
// its megablocks wait less before the flush worker takes them.
std::chrono::nanoseconds mbFlushSkipAccessDelayFor(const inodeInfo& info, std::chrono::system_clock::time_point now) {
  // Either time is enough: a Ctime 59 minutes old gives 10 s even if ZeroTime is long past; with
  // both over an hour old the wait is 30 s.
  const bool recent = now < info.Attributes.Ctime + std::chrono::hours(1) || now < info.ZeroTime + std::chrono::hours(1);
  return recent ? std::chrono::seconds(10) : std::chrono::seconds(30);
}

// The file system counts as busy this long after a write handle closed.
constexpr auto kBusyAfterWriteClose = std::chrono::seconds(300);
}  // namespace

// Takes handleLock exclusively because makeHandle draws from the same generator under it. A caller
// must not already hold that lock.
uint64_t HandleTable::randomUint64() {
  std::unique_lock<std::shared_mutex> l(handleLock);
  return random.Random();
}

// Builds the handle completely from the inode's attributes before entering it in both maps, so a
// look-up never sees one half set up. The inode argument must equal info->ID: it is the key of
// openInodeHandles here, while closeHandle searches by h->Inode->ID.
Result<std::shared_ptr<Handle>> HandleTable::makeHandle(const Context& ctx, uint64_t inode,
                                                        std::shared_ptr<inodeInfo> info, bool acquireAttrMutex) {
  logs::Entry(logs::TrFsHandle, {Uint("inodeID", inode)});
  if (!info) {
    auto [loaded, err] = owner_.getInodeFromWorkerPool(ctx, inode, false);
    // A load that gives neither an error nor an inode becomes EIO, since everything below
    // dereferences info.
    if (!err && !loaded) err = fuse::Errno(EIO);
    if (err) {
      logs::Exit(logs::TrFsHandle, {Uint("inodeID", inode), Uint("handle", 0), logs::Err(err)});
      return err;
    }
    info = std::move(loaded);
  }
  // Held until the return, so the size and times copied into the handle belong together. A caller
  // that already holds attrMutex exclusively must pass acquireAttrMutex false, or it would block
  // on itself.
  std::shared_lock<std::shared_mutex> attr(info->attrMutex, std::defer_lock);
  if (acquireAttrMutex) attr.lock();
  auto h = std::make_shared<Handle>();
  const uint64_t size = info->Attributes.Size;
  // A page size of 0 or less counts as 1, which keeps the division below defined.
  const auto pageSize = static_cast<uint64_t>(info->PageSize > 0 ? info->PageSize : 1);
  uint64_t maxPage = size / pageSize;
  // An exact multiple ends on the page before: with 4096-byte pages, size 8192 gives 2 and then
  // page 1, size 8193 gives page 2, and an empty file stays at page 0.
  if (size % pageSize == 0 && maxPage != 0) --maxPage;
  h->MaxPage = static_cast<uint32_t>(maxPage);
  h->Inode = info;
  h->fs = fs_;
  h->ObjSize = size;
  h->ObjSizeOrg = size;
  // The token says that no read-ahead job is running. closeHandle has to pop it, so a handle made
  // without it could not be closed.
  h->currentReadAheadSignal.TryPush(std::monostate{});
  h->MbFlushSkipAccessDelay.store(mbFlushSkipAccessDelayFor(*info, std::chrono::system_clock::now()));
  {
    // Drawn and entered in one hold: two makers never take one id, and 0
    // (no handle to the kernel) is never issued.
    std::unique_lock<std::shared_mutex> l(handleLock);
    do h->HandleID = random.Random();
    while (h->HandleID == 0 || openHandles.contains(h->HandleID));
    openInodeHandles[inode][h->HandleID] = h;
    openHandles[h->HandleID] = h;
  }
  for (auto flag : {logs::TrFsHandle, logs::TrFsJournal})
    logs::LogDebug(flag, "Created handle",
                   {Uint("inodeID", inode), Uint("handle", h->HandleID), Uint("h.ObjSize", h->ObjSize.load())});
  logs::Exit(logs::TrFsHandle, {Uint("inodeID", inode), Uint("handle", h->HandleID)});
  return h;
}

// The returned pointer keeps the handle alive even if another thread closes it right after the
// lock is dropped; an unknown id is logged and gives null.
std::shared_ptr<Handle> HandleTable::findHandleFromID(const Context&, uint64_t id) {
  std::shared_lock<std::shared_mutex> l(handleLock);
  if (auto it = openHandles.find(id); it != openHandles.end()) return it->second;
  logs::LogErrorWithMsg("missing handle", {Uint("handle", id)});
  return nullptr;
}

// Returns a copy, so the caller can work on the handles without handleLock; some of them may be
// closed by then.
std::vector<std::shared_ptr<Handle>> HandleTable::openHandlesOf(uint64_t inodeID) {
  std::vector<std::shared_ptr<Handle>> out;
  std::shared_lock<std::shared_mutex> l(handleLock);
  if (auto it = openInodeHandles.find(inodeID); it != openInodeHandles.end())
    for (const auto& [id, oh] : it->second) out.push_back(oh);
  return out;
}

bool HandleTable::hasOpenHandle(uint64_t inodeID) {
  std::shared_lock<std::shared_mutex> l(handleLock);
  auto it = openInodeHandles.find(inodeID);
  return it != openInodeHandles.end() && !it->second.empty();
}

// Shuts out read-ahead first, then write-backs, then table users, and only then gives up the pages
// and both map entries. Taking handleLock last means that waiting for a running job or upload does
// not block the table.
void HandleTable::closeHandle(const Context&, const std::shared_ptr<Handle>& h) {
  logs::Entry(logs::TrFsHandle, {Uint("handle", h->HandleID)});
  // A forced close may race with the kernel's release: only the first waits.
  if (h->closing.exchange(true)) return;
  std::monostate token;
  h->currentReadAheadSignal.Pop(token);  // kept: no read-ahead starts after the close
  std::unique_lock<std::shared_mutex> upload(h->uploadMutex);
  std::unique_lock<std::shared_mutex> l(handleLock);
  const uint64_t inode = h->Inode ? h->Inode->ID : 0;
  // Runs with handleLock held exclusively, so releaseHandlePages must not call back into a table
  // method that takes it.
  owner_.releaseHandlePages(*h);
  if (wrote(*h)) LastWriteHandleCloseTime = std::chrono::system_clock::now();
  h->IsClosed.store(true);
  openHandles.erase(h->HandleID);
  auto it = openInodeHandles.find(inode);
  if (it == openInodeHandles.end() || it->second.erase(h->HandleID) == 0) {
    logs::LogErrorWithMsg("missing handle", {Uint("handle", h->HandleID), Uint("inodeID", inode)});
    return;
  }
  // Other handles still hold the inode open, so an unlinked file has to stay.
  if (!it->second.empty()) return;
  openInodeHandles.erase(it);
  // The last close of a file unlinked while open removes what was kept.
  if (std::shared_ptr<inodeInfo> unlinked = takeUnlinkedInode(inode)) {
    // The entry is already out of unlinkedOpenInodes, so no other close can take it; the removal
    // itself then runs without blocking the table or the handle.
    l.unlock();
    upload.unlock();
    owner_.removeUnlinkedObject(owner_.recordContext(), unlinked);
  }
}

// With checkWriteOnly false one open handle of any kind is enough. The 300 s after a writer's
// close count in both modes: a close at 12:00:00 keeps the answer true until 12:05:00.
bool HandleTable::IsFileSystemBusy(bool checkWriteOnly) {
  if (JorvOptions* o = owner_.recordOptions(); o && o->OptSkipDBBusyCheck.load()) return false;
  std::shared_lock<std::shared_mutex> l(handleLock);
  for (const auto& [id, h] : openHandles)
    if (!checkWriteOnly || wrote(*h)) return true;
  return std::chrono::system_clock::now() < LastWriteHandleCloseTime + kBusyAfterWriteClose;
}

// Does not stop at the first match, so that each matching handle gets its log record; logStatus
// adds a warning to the debug line.
bool HandleTable::CheckAndLogOpenHandleForFs(uint32_t fsID, uint64_t fsInodeID, bool checkWriteOnly, bool logStatus) {
  std::shared_lock<std::shared_mutex> l(handleLock);
  bool found = false;
  for (const auto& [id, h] : openHandles) {
    const api::Filespace& fs = h->Inode->Filespace;
    if (fs.ID != fsID || fs.FsInodeID != fsInodeID) continue;
    if (checkWriteOnly && !wrote(*h)) {
      logs::LogDebug(logs::TrFsSnap, "CheckAndLogOpenHandleForFs - Ignore ReadOnly handles", handleFields(fsID, *h));
      continue;
    }
    found = true;
    logs::LogDebug(logs::TrFsSnap, "CheckAndLogOpenHandleForFs", handleFields(fsID, *h));
    if (logStatus) logs::LogWarning("CheckAndLogOpenHandleForFs", handleFields(fsID, *h));
  }
  return found;
}

bool HandleTable::HasOpenHandleForSnapmount(uint64_t id, bool logStatus) {
  std::shared_lock<std::shared_mutex> l(handleLock);
  bool found = false;
  for (const auto& [hid, h] : openHandles) {
    auto m = snapMountOf(h->Inode->Filespace);
    // Handles whose file space has no clone mount are passed over.
    if (!m || m->InodeID != id) continue;
    found = true;
    logs::LogDebug(logs::TrFsSnap, "HasOpenHandleForSnapmount", handleFields(h->Inode->Filespace.ID, *h));
    if (logStatus) logs::LogWarning("HasOpenHandleForSnapmount", handleFields(h->Inode->Filespace.ID, *h));
  }
  return found;
}

void HandleTable::CloseOpenHandleForSnapmount(uint64_t id) {
  // Collected first and closed after the shared lock is gone: closeHandle takes handleLock
  // exclusively and would deadlock under it. Handles opened after this pass are not closed.
  std::vector<std::shared_ptr<Handle>> toClose;
  {
    std::shared_lock<std::shared_mutex> l(handleLock);
    for (const auto& [hid, h] : openHandles) {
      auto m = snapMountOf(h->Inode->Filespace);
      if (m && m->InodeID == id) toClose.push_back(h);
    }
  }
  for (const auto& h : toClose) {
    logs::LogDebug(logs::TrFsSnap, "CloseOpenHandleForSnapmount", handleFields(h->Inode->Filespace.ID, *h));
    // What the handle wrote goes to the clone before its pages go. The
    // unmount goes on regardless: a handle that cannot be written back is
    // closed all the same, after a record of what was lost.
    if (handleWriteBack && !h->closing.load())
      if (Error e = handleWriteBack(owner_.recordContext(), h))
        logs::LogErrorWithMsg(uploadFailureText(*h->Inode),
                              {Uint("handle", h->HandleID), Uint("inodeID", h->Inode->ID), logs::Err(e)});
    closeHandle(owner_.recordContext(), h);
  }
}

// The check and the entry share one exclusive hold, so the last close cannot slip in between and
// miss the mark. True leaves the removal to that close; false records nothing, so no close will do
// it.
bool HandleTable::markUnlinkedIfOpen(const std::shared_ptr<inodeInfo>& info) {
  std::unique_lock<std::shared_mutex> l(handleLock);
  auto it = openInodeHandles.find(info->ID);
  if (it == openInodeHandles.end() || it->second.empty()) return false;
  unlinkedOpenInodes[info->ID] = info;
  return true;
}

// Takes no lock itself: the caller must hold handleLock exclusively, as closeHandle does. The
// entry is erased as it is handed out, so a second call gives null.
std::shared_ptr<inodeInfo> HandleTable::takeUnlinkedInode(uint64_t inodeID) {
  auto it = unlinkedOpenInodes.find(inodeID);
  if (it == unlinkedOpenInodes.end()) return nullptr;
  std::shared_ptr<inodeInfo> info = std::move(it->second);
  unlinkedOpenInodes.erase(it);
  return info;
}

}  // namespace jorv::mountagent::jorv
