// MegablockStore: a megablock's bytes as the agent holds them locally. It
// completes a megablock's recon order inside its upload-cache transaction
// (the journal's write hook, WriteFileToJournal) and reads back what a
// queued megablock holds: one chunk's bytes from its local container or,
// when that cannot be used, from the server by digest
// (RetrieveRangeFromChunk), and a range rebuilt from the committed recon
// order (readLocalMegablockRange, the page fill's hook).
//
// Callers: the journal's write hook, the page fill (through the file
// system's PageFillHooks) and the tests. It reaches the journal, the
// sessions, the lock manager, the container pool and the inodes' size cuts
// through its MegablockOwner at each use, and the dedup engine and the
// store path it was given.
//
// Lifecycle: holds no thread and no state of its own; the owner, the dedup
// engine and the store path must outlive it. Thread safety: every operation
// may be called from any thread; a megablock's completion runs under its
// upload-cache lock (held by the journal's queueing), a local read under
// the lock the caller holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/jorv/dedup/buffer_pool.h"
#include "mount-agent/jorv/dedup/extent.h"
#include "mount-agent/jorv/journal/store_path.h"
#include "mount-agent/jorv/namespace/inode.h"

namespace jorv::api {
struct Object;
class Session;
}  // namespace jorv::api

namespace jorv::mountagent::jorv {

class ContainerPool;
class DedupEngine;
struct Handle;
struct keptContainer;  // a local container kept between chunk reads (megablock_local.cpp)

// What the megablock rooms ask of the file system above them beyond the
// store path's view, at each use; safe to call from any thread.
class MegablockOwner : public StorePathOwner {
 public:
  // The megablock's size cut, if a size change left one (sizeCutOf).
  virtual std::optional<sizeCut> megablockSizeCut(inodeInfo& info, int32_t mbSeq) = 0;
  // The megablocks that carry a cut, up to and including lastSeq
  // (sizeCutMegablocks).
  virtual std::vector<int32_t> sizeCutMegablocksTo(inodeInfo& info, int32_t lastSeq) = 0;
  // Forgets the cut a queueing applied (consumeSizeCut).
  virtual void consumeMegablockSizeCut(inodeInfo& info, int32_t mbSeq, uint64_t gen, uint64_t storedTo) = 0;
};

// What survives of a stored chunk [cs, ce) that overlaps a gap [gs, ge)
// of the written data: the part to read back (length 0: the chunk lies
// wholly inside the gap and keeps its row).
struct ReadBackRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};
ReadBackRange readBackRange(uint64_t cs, uint64_t ce, uint64_t gs, uint64_t ge);

class MegablockStore {
 public:
  MegablockStore(MegablockOwner& owner, DedupEngine& dedup, StorePath& storePath)
      : owner_(owner), dedup_(dedup), storePath_(storePath) {}
  MegablockStore(const MegablockStore&) = delete;
  MegablockStore& operator=(const MegablockStore&) = delete;

  // ---- completion (megablock_complete.cpp)
  // The journal's write hook: completes megablock mbSeq of h's file into
  // one gap-free committed recon order over [0, its length) inside
  // journalTxn (borrowing a session for read-backs and downloads).
  Error WriteFileToJournal(Handle* h, api::Object* objInfo, journalTxnToken* journalTxn, int32_t mbSeq, bool isMb);
  // The piece [rtrvOffset, rtrvOffset + rtrvLength) of a stored chunk read
  // back and cut by a fingerprinter of its own; the extents view dataBuf.
  std::pair<ExtentCollection, Error> rtrvRangeFromChunkAndFingerprint(api::Session& session, Handle* h, int32_t mbSeq,
                                                                      const db::ReconChunk& chunk, uint64_t rtrvOffset,
                                                                      int64_t rtrvLength, poolBuffer& dataBuf);
  // Zero bytes over the range, cut into chunks.
  std::pair<ExtentCollection, Error> fingerprintBlankRange(Handle* h, int32_t mbSeq, uint64_t rangeOffset,
                                                           uint64_t rangeLength);

  // ---- local reads (megablock_local.cpp)
  // Bytes [offset, offset + length) of the chunk's data into dataBuf (len
  // set to length): from its local container, or from the server by
  // digest when the chunk cache does not place it, its container is locked
  // exclusively or gone, or its file is not a plain file of the pool.
  // kept, when given, carries the container the previous chunk came from
  // (opened and shared-locked) to the next call.
  Error RetrieveRangeFromChunk(api::Session& session, const db::ReconChunk& chunk, int64_t offset, int64_t length,
                               poolBuffer& dataBuf, keptContainer* kept = nullptr);
  // The chunk's whole data appended to out; false: use the server.
  Result<bool> readChunkFromContainer(const db::ReconChunk& chunk, std::vector<uint8_t>& out,
                                      keptContainer* kept = nullptr);
  // Bytes [mbOffset, mbOffset + length) of a locally held megablock from
  // its committed recon order; what no row covers reads as zeros. The
  // caller holds the megablock's upload-cache lock (shared or exclusive).
  Error readLocalMegablockRange(api::Session& session, const inodeInfo& info, int32_t mbSeq, uint64_t mbOffset,
                                uint64_t length, std::vector<std::byte>& out);

 private:
  MegablockOwner& owner_;
  DedupEngine& dedup_;
  StorePath& storePath_;
};

}  // namespace jorv::mountagent::jorv
