// WriteRoad: the write road's steps shared by the kernel operations: the
// wait while new writes are blocked, the error state of a handle, and the
// write-backs of a handle and of the other open handles of its file that a
// write, a read, a sync, a size change or a release needs first.
//
// Callers: the write, read, sync, flush, release and attribute operations,
// the size changes, the closer of released handles and the services' stop.
// It reaches the lock manager and the megablock size through the record's
// services at each use, and writes back through the rooms it was given; all
// must outlive it. Thread safety: every operation may be called from any
// thread; a handle's maps are read under its file-handle lock, the open
// handles taken under the table's handleLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::mountagent::jorv {

class HandleTable;
class PageStack;
class RecordServices;
class WriteBack;
struct Handle;

// Whether h holds an error a write-back left (lastErr).
bool inErrorState(Handle& h);

class WriteRoad {
 public:
  // hbStatus: the record's health as the heartbeat sets it. The record and
  // the rooms must remain live while this is in use.
  WriteRoad(RecordServices& record, const std::atomic<int>& hbStatus, HandleTable& handles, PageStack& pages,
            WriteBack& writeBack)
      : record_(record), hbStatus_(hbStatus), handles_(handles), pages_(pages), writeBack_(writeBack) {}
  WriteRoad(const WriteRoad&) = delete;
  WriteRoad& operator=(const WriteRoad&) = delete;

  // Waits in 100 ms steps while new writes are blocked: EINTR when ctx is
  // cancelled, EAGAIN when recovery is pending; none at unblock or when h
  // enters the error state.
  Error waitWhileWritesBlocked(const Context& ctx, Handle& h);
  // EIO (with its debug record) when h is in error state.
  Error releaseErrorState(Handle& h);
  // Outside clones, a handle holding written bytes not yet written back, or
  // a megablock not yet queued.
  bool needsWriteBack(const Handle& h);
  // As needsWriteBack, or a size change not yet stored.
  bool holdsUnstoredChanges(const Handle& h);
  // The handle table's handleWriteBack, or EIO when nothing can write a
  // handle back.
  Error writeBackHandle(const Context& ctx, const std::shared_ptr<Handle>& h);
  // Whether h holds written data of megablocks [first, last] not yet queued
  // (a write-back queueing them still holds them until they are queued).
  bool holdsUnqueued(Handle& h, int32_t first, int32_t last);
  // Writes h back in full when it holds such data, after a write-back of h
  // that runs already has ended; the error as the kernel is answered.
  Error writeBackHolder(const Context& ctx, const std::shared_ptr<Handle>& h, int32_t first, int32_t last,
                        bool isSetInodeAttr);
  // Writes back every other handle of self's inode that holds unqueued data
  // in the megablocks of [offset, offset + length), so reads see it; before
  // a write (writing) the others also let go of their pages of those bytes,
  // which the write makes stale.
  Error writeBackOtherHandles(const Context& ctx, const Handle& self, uint64_t offset, uint64_t length,
                              bool writing);
  // Writes back every other handle of self's inode that holds bytes, marks
  // or a size change not yet written back; the error as the kernel is
  // answered.
  Error writeBackOtherWriters(const Context& ctx, const Handle& self);
  // Before a write touches bytes of a megablock that a range of h has fed
  // already (or closed), h is written back first.
  Error writeBackFedOverlap(const Context& ctx, const std::shared_ptr<Handle>& h, uint64_t offset, uint64_t length);

 private:
  RecordServices& record_;          // the lock manager, the megablock size
  const std::atomic<int>& hbStatus_;  // a pending recovery ends a wait
  HandleTable& handles_;            // the other open handles, handleWriteBack
  PageStack& pages_;                // the new-write gate
  WriteBack& writeBack_;            // the write-backs themselves
};

}  // namespace jorv::mountagent::jorv
