// SizeChanges: the size of a file as its open writers and its inode give
// it, and a size change carried into the inode, the open handles, their
// pages and dirty megablocks, the journal's queued megablocks and the
// megablock list. It keeps each inode's size cuts (inodeInfo::sizeCuts):
// the stored bytes a shrink or a growth left stale, so that they do not
// come back when the file grows again, until a queueing stores the
// megablock anew. A clone file has no megablocks of its own: its clone
// pages are cut instead.
//
// Callers: the attribute, write and read operations, the megablock rooms
// (through the owner's hooks) and the page fills. It reaches the megablock
// size, the locks and the journal through the record's JournalAccess at
// each use, and the rooms it was given (the write road for the write-back
// of other handles); all must outlive it. Thread safety: every operation may be called from any thread;
// the cuts are touched under the inode's sizeCutMutex, sizes under its
// attrMutex, the open handles under the table's handleLock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "mount-agent/jorv/journal/journal_access.h"
#include "mount-agent/jorv/namespace/inode.h"

namespace jorv::mountagent::jorv {

class HandleTable;
class Namespace;
class PageStack;
class WriteRoad;
struct Handle;

// What a size change asks of the file system above it beyond the record's
// services; safe to call from any thread.
class SizeChangesOwner : public virtual JournalAccess {
 public:
  // Writes length zero bytes at offset of the inode through the open
  // handle, as kernel writes would.
  virtual Error writeZeros(uint64_t inodeID, uint64_t handleID, uint64_t offset, uint64_t length) = 0;

 protected:
  ~SizeChangesOwner() = default;
};

class SizeChanges {
 public:
  // owner and the rooms must remain live while this is in use.
  SizeChanges(SizeChangesOwner& owner, HandleTable& handles, Namespace& ns, PageStack& pages, WriteRoad& writes)
      : owner_(owner), handles_(handles), ns_(ns), pages_(pages), writes_(writes) {}
  SizeChanges(const SizeChanges&) = delete;
  SizeChanges& operator=(const SizeChanges&) = delete;

  // The size of an open handle that wrote bytes (self first), else none.
  std::optional<uint64_t> openWriterSize(uint64_t inodeID, const Handle* self);
  // The last megablock to keep when object information with the stored
  // size is sent: megablocks an open writer's flush uploaded past that size
  // are the file's too, until its write-back stores the size.
  int32_t keptMbSeq(uint64_t inodeID, uint64_t storedSize);
  // The file's size as GetInodeAttributes reports it: an open writer's,
  // else the inode's.
  uint64_t currentFileSize(inodeInfo& info, const Handle* self);
  // The same with info's attrMutex held (shared at least) by the caller.
  uint64_t currentFileSizeLocked(inodeInfo& info, const Handle* self);
  // Carries a size change from oldSize to newSize through h into the inode,
  // every open handle, the dirty megablocks, the journal and the pages.
  Error changeFileSize(const Context& ctx, const std::shared_ptr<inodeInfo>& info, const std::shared_ptr<Handle>& h,
                       uint64_t oldSize, uint64_t newSize);
  // A write through h is about to end at end: when that grows the file
  // past the megablock that held its old end, that megablock is marked and
  // its stored bytes past the old end read as zeros, as after a growth by
  // a size change.
  void growByWrite(Handle& h, uint64_t end);
  // The megablock's size cut, if a size change left one.
  std::optional<sizeCut> sizeCutOf(inodeInfo& info, int32_t mbSeq);
  // The file offset from which the stored bytes of the megablock holding
  // offset are stale; UINT64_MAX when they are not.
  uint64_t staleFrom(inodeInfo& info, uint64_t offset);
  // Forgets the megablock's cut when it is still the one of generation gen,
  // applied by a queueing that stored the megablock up to storedTo; a growth
  // from there on since leaves it stale from storedTo.
  void consumeSizeCut(inodeInfo& info, int32_t mbSeq, uint64_t gen, uint64_t storedTo);
  // The megablocks that carry a cut, up to and including lastSeq.
  std::vector<int32_t> sizeCutMegablocks(inodeInfo& info, int32_t lastSeq);
  // Deletes the queued megablocks numbered firstSeq or higher of the file
  // (upload-cache rows and their recon orders) under their locks.
  Error dropQueuedMegablocksFrom(inodeInfo& info, int32_t firstSeq);

 private:
  // A clone file's pages at a size change (clone_size.cpp): after a shrink
  // none past the new end, the one holding it zero past it; before a growth
  // the rest of the old last page written with zeros.
  Error cutClonePages(const std::shared_ptr<inodeInfo>& info, const std::shared_ptr<Handle>& h, uint64_t newSize);
  Error zeroCloneGrowth(const std::shared_ptr<inodeInfo>& info, const std::shared_ptr<Handle>& h, uint64_t oldSize,
                        uint64_t newSize);

  SizeChangesOwner& owner_;  // the locks, the megablock size, the journal, zero writes
  HandleTable& handles_;  // the open handles and their sizes
  Namespace& ns_;         // the upload-cache locks
  PageStack& pages_;      // the read-ahead cache a shrink trims
  WriteRoad& writes_;     // the write-back of a handle holding cut bytes
};

}  // namespace jorv::mountagent::jorv
