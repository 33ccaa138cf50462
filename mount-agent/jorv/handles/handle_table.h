// HandleTable: the open handles of one file system, by handle id and by
// inode, with the unlinked files they still hold open and the questions the
// volume and clone operations ask of them.
//
// Owns every field below. What it needs of the rooms above (the record's
// services, inode loads, the release of a closing handle's pages and the
// removal of an unlinked file at its last close) it asks of the
// HandleTableOwner it is made with, which outlives it. The assembly
// seeds `random` before the first handle is made and sets handleWriteBack
// once write-back runs. Its callers are the kernel operations, the volume
// and clone operations, the write-back and the REST handlers.
//
// Thread safety: every operation may be called from any thread. The two
// maps, unlinkedOpenInodes, LastWriteHandleCloseTime and `random` are
// touched only under handleLock; a caller that walks the maps itself takes
// it (shared to read).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "common/sync/pcg64.h"
#include "mount-agent/jorv/base/options.h"
#include "mount-agent/jorv/base/record_services.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/namespace/inode.h"

namespace jorv::mountagent::jorv {

// What the handle table asks of the file system above it beyond the
// record's services (whose context the writes-back and removals a close
// start use); each must be safe to call from any thread.
class HandleTableOwner : public virtual RecordServices {
 public:
  // The inode of a handle made without its record (the inode table's load).
  virtual std::pair<std::shared_ptr<inodeInfo>, Error> getInodeFromWorkerPool(const Context& ctx, uint64_t id,
                                                                              bool refresh) = 0;
  // Gives back every page the closing handle holds; called under the
  // handle's uploadMutex and handleLock.
  virtual void releaseHandlePages(Handle& h) = 0;
  // After the last close of an unlinked file: its object and journal rows go.
  virtual void removeUnlinkedObject(const Context& ctx, const std::shared_ptr<inodeInfo>& info) = 0;

 protected:
  ~HandleTableOwner() = default;
};

class HandleTable {
 public:
  // fs: the file system the handles' own operations use (Handle::fs).
  HandleTable(HandleTableOwner& owner, HandleFileSystem* fs) : owner_(owner), fs_(fs) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // A new handle of inode (its record info, loaded when none), entered in
  // both maps under a fresh id.
  Result<std::shared_ptr<Handle>> makeHandle(const Context& ctx, uint64_t inode,
                                             std::shared_ptr<inodeInfo> info, bool acquireAttrMutex);
  std::shared_ptr<Handle> findHandleFromID(const Context& ctx, uint64_t id);
  // The open handles of the inode, taken under handleLock (none: empty).
  std::vector<std::shared_ptr<Handle>> openHandlesOf(uint64_t inodeID);
  // Whether any handle of the inode is open (no copies made).
  bool hasOpenHandle(uint64_t inodeID);
  // A second close of a handle returns at once.
  void closeHandle(const Context& ctx, const std::shared_ptr<Handle>& h);
  bool CheckAndLogOpenHandleForFs(uint32_t fsID, uint64_t fsInodeID, bool checkWriteOnly, bool logStatus);
  bool HasOpenHandleForSnapmount(uint64_t id, bool logStatus);
  // Writes back (handleWriteBack) and closes every handle of the clone.
  void CloseOpenHandleForSnapmount(uint64_t id);
  // A 64-bit draw from `random`, serialised with the handle ids' draws.
  uint64_t randomUint64();
  // Open handles (with checkWriteOnly only those that wrote or changed
  // attributes), or a write handle closed within the last 300 s; always
  // false with OptSkipDBBusyCheck.
  bool IsFileSystemBusy(bool checkWriteOnly);
  // Enters info into unlinkedOpenInodes when a handle has it open.
  bool markUnlinkedIfOpen(const std::shared_ptr<inodeInfo>& info);
  // The caller holds handleLock. The unlinked record of the inode, taken out.
  std::shared_ptr<inodeInfo> takeUnlinkedInode(uint64_t inodeID);

  // Guards the two handle maps, unlinkedOpenInodes, LastWriteHandleCloseTime
  // and `random`.
  std::shared_mutex handleLock;
  std::unordered_map<uint64_t, std::unordered_map<uint64_t, std::shared_ptr<Handle>>> openInodeHandles;
  std::unordered_map<uint64_t, std::shared_ptr<Handle>> openHandles;
  // Unlinked files still open, by inode id.
  std::unordered_map<uint64_t, std::shared_ptr<inodeInfo>> unlinkedOpenInodes;
  sync::PCG64 random;
  std::chrono::system_clock::time_point LastWriteHandleCloseTime{};
  // Writes a handle back in full; a snap mount's forced close calls it for
  // each handle before closing it. Unset: handles hold nothing to write.
  std::function<Error(const Context&, const std::shared_ptr<Handle>&)> handleWriteBack;

 private:
  HandleTableOwner& owner_;
  HandleFileSystem* const fs_;
};

}  // namespace jorv::mountagent::jorv
