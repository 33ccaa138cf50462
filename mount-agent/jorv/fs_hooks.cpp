// What the rooms below ask of the file system, each answered by the room
// that owns it: the namespace's loads and locks, its view of the open
// handles and the clone pages; the page fill's view of the journal and of
// the open handles; the handle table's release of a closing handle's pages;
// the dedup engine's of the journal's store and the pool's figures; the
// journal's of the namespace, its caches and the chunk refresh; the
// megablock rooms' local reads and size cuts.

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/logs/logs.h"
#include "mount-agent/jorv/base/consts.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/handles/file_handle_lock.h"

namespace jorv::mountagent::jorv {

// This and the hooks up to randomUint64 add no lock, check or retry of their own; the result of ns
// or handleTable goes back as it came, so a false from a lock call must be handled by the caller.
inodeAndError Filesystem::getInodeFromWorkerPool(const Context& ctx, uint64_t id, bool refresh) {
  return ns.getInodeFromWorkerPool(ctx, id, refresh);
}

std::pair<std::shared_ptr<api::MbList>, Error> Filesystem::queryMbForObjWithLock(const Context& ctx,
                                                                                 api::Session* session, uint32_t fsID,
                                                                                 int64_t snapID, uint64_t inodeID,
                                                                                 uint64_t objID, bool needLock) {
  return ns.queryMbForObjWithLock(ctx, session, fsID, snapID, inodeID, objID, needLock);
}

bool Filesystem::lockUploadCache(uint64_t inodeID, std::string location) {
  return ns.lockUploadCache(inodeID, std::move(location));
}

bool Filesystem::tryLockUploadCacheRead(uint64_t inodeID, std::string location) {
  return ns.tryLockUploadCacheRead(inodeID, std::move(location));
}

void Filesystem::unlockUploadCache(uint64_t inodeID) { ns.unlockUploadCache(inodeID); }

bool Filesystem::lockUploadCacheMb(uint64_t inodeID, int64_t mbSeq, std::string location) {
  return ns.lockUploadCacheMb(inodeID, mbSeq, std::move(location));
}

bool Filesystem::lockUploadCacheReadMb(uint64_t inodeID, int64_t mbSeq, std::string location) {
  return ns.lockUploadCacheReadMb(inodeID, mbSeq, std::move(location));
}

bool Filesystem::tryLockUploadCacheMb(uint64_t inodeID, int64_t mbSeq, std::string location) {
  return ns.tryLockUploadCacheMb(inodeID, mbSeq, std::move(location));
}

void Filesystem::unlockUploadCacheMb(uint64_t inodeID, int64_t mbSeq) { ns.unlockUploadCacheMb(inodeID, mbSeq); }

bool Filesystem::CheckAndLogOpenHandleForFs(uint32_t fsID, uint64_t fsInodeID, bool checkWriteOnly, bool logStatus) {
  return handleTable.CheckAndLogOpenHandleForFs(fsID, fsInodeID, checkWriteOnly, logStatus);
}

bool Filesystem::HasOpenHandleForSnapmount(uint64_t id, bool logStatus) {
  return handleTable.HasOpenHandleForSnapmount(id, logStatus);
}

void Filesystem::CloseOpenHandleForSnapmount(uint64_t id) { handleTable.CloseOpenHandleForSnapmount(id); }

uint64_t Filesystem::randomUint64() { return handleTable.randomUint64(); }

// Runs under the file system's own Ctx, as the hook is given no context by its caller.
void Filesystem::volumeAttaching(api::Session& session, const api::Filespace& fs) {
  names.removeLeftUnlinked(Ctx, session, fs);
}

void Filesystem::removeUnlinkedObject(const Context& ctx, const std::shared_ptr<inodeInfo>& info) {
  names.removeUnlinkedObject(ctx, info);
}

void Filesystem::asyncFingerprintRange(const std::shared_ptr<fingerprintRange>& r, const std::string& location) {
  storePath.asyncFingerprintRange(r, location);
}

// Enters storePath by the same method as asyncFingerprintRange; the final true is all that tells
// the two apart, so a change to that method touches both.
void Filesystem::fingerprintRangeOnCaller(const std::shared_ptr<fingerprintRange>& r, const std::string& location) {
  storePath.asyncFingerprintRange(r, location, true);
}

uint64_t Filesystem::currentFileSize(inodeInfo& info, const Handle* self) { return sizes.currentFileSize(info, self); }

uint64_t Filesystem::staleFrom(inodeInfo& info, uint64_t offset) { return sizes.staleFrom(info, offset); }

// Without Options the answer is 0. The load is atomic, so a later call may return another value if
// the option is changed meanwhile.
int64_t Filesystem::dedupMinTier() { return Options ? Options->OptMinDedupTier.load() : 0; }

// Needs a Journal, as does queuedMegablockRow below; recordStore is the accessor that answers null
// when there is none.
void Filesystem::waitUploadTurn(uint64_t inodeID, int32_t mbSeq) { Journal->uploadTurns.WaitTurn(inodeID, mbSeq); }

Result<db::DbUploadInode> Filesystem::queuedMegablockRow(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) {
  return Journal->dbHandle->UploadCacheQueryByID(fsID, inodeID, mbSeq);
}

db::DbHandle* Filesystem::recordStore() { return Journal ? Journal->dbHandle.get() : nullptr; }

// The shared lock covers just this read: the answer is a snapshot, and the pool's setting may
// differ by the time the caller acts on it.
bool Filesystem::dedupCompressChunks() {
  std::shared_lock<std::shared_mutex> l(targetPool.targetPoolStateMutex);
  return targetPool.targetPoolCompression != 0;
}

// True when an open handle of the inode still lists, in its uploadMbMap, a megablock that the byte
// range touches. The range is turned into megablock numbers first, so a hit means the same
// megablock, not necessarily the same bytes.
bool Filesystem::unqueuedDataIn(uint64_t inodeID, uint64_t offset, uint64_t length) {
  // An empty range touches nothing, and at offset 0 the subtraction below would wrap around to the
  // largest uint64_t.
  if (length == 0) return false;
  const auto first = static_cast<int32_t>(offset / mbSize);
  // The last byte, not the end, picks the last megablock: offset 0 with length mbSize gives 0 to
  // 0, while offset mbSize - 1 with length 2 gives 0 to 1.
  const auto last = static_cast<int32_t>((offset + length - 1) / mbSize);
  for (auto& h : handleTable.openHandlesOf(inodeID)) {
    // An atomic look that spares taking the lock of a handle that has written nothing.
    if (h->BytesWritten.load() == 0) continue;
    // The map may be searched only under the handle's lock. It is let go at the end of each turn,
    // so two handles' locks are not held here at once.
    fileHandleLock l(*LockMgr, *h, GetRegisteredLocation(-1));
    // One lookup is enough because the map is ordered. For megablocks 2 to 4, keys {1, 5} yield 5,
    // which is past the end, so no hit; keys {1, 3} yield 3, a hit.
    if (auto it = h->uploadMbMap.lower_bound(first); it != h->uploadMbMap.end() && it->first <= last) return true;
  }
  return false;
}

bool Filesystem::inodeHasOpenHandle(uint64_t inodeID) { return handleTable.hasOpenHandle(inodeID); }

// Takes the inode from the first open handle, or null when none is open. The shared pointer keeps
// the inodeInfo alive even if that handle closes right after.
std::shared_ptr<inodeInfo> Filesystem::openHandleInode(uint64_t inodeID) {
  const std::vector<std::shared_ptr<Handle>> open = handleTable.openHandlesOf(inodeID);
  return open.empty() ? nullptr : open.front()->Inode;
}

void Filesystem::removeSnapMountPages(uint64_t snapMountInodeID) { pages.clones.removeSnapMountPages(snapMountInodeID); }

Result<std::string> Filesystem::readCloneExtAttrs(uint64_t snapMountInodeID, uint64_t inodeID, uint32_t extAttrSize) {
  return pages.clones.readCloneExtAttrs(snapMountInodeID, inodeID, extAttrSize);
}

void Filesystem::recacheInode(const std::shared_ptr<inodeInfo>& info) {
  ns.setWithInstr(cacheTypeInode, api::InstInodeCacheSet, info->ID, info, ns.inodeInfoCost);
}

void Filesystem::forgetInodeMapEntry(uint64_t inodeID) {
  ns.delWithInstr(cacheTypeInodeMap, api::InstInodeCacheDel, inodeID);
}

// The ID is stored as its own value, so the cache serves as a set of inode IDs. False means that
// the cache did not accept the entry, and the caller can't count on finding it there.
bool Filesystem::cacheJournalInode(uint64_t inodeID) {
  return ns.setWithInstr(cacheTypeJournalInode, api::InstInodeCacheSet, inodeID, inodeID, ns.journalInodeInfoCost)
      .accepted;
}

bool Filesystem::isCloneRoot(uint64_t inodeID) {
  std::shared_lock<std::shared_mutex> l(ns.SnapMountMutex);
  return ns.SnapMountMap.contains(inodeID);
}

// Copies the IDs out so that the caller can walk them without FilespMutex. The map's key is an
// inode; the filespace ID comes from the value.
std::set<uint32_t> Filesystem::mountedFilespaces() {
  std::set<uint32_t> ids;
  std::shared_lock<std::shared_mutex> l(ns.FilespMutex);
  for (const auto& [inode, filesp] : ns.FilespaceMap) ids.insert(filesp.ID);
  return ids;
}

// Here the map's key is itself the filespace ID. As above, the caller gets a copy and holds no
// lock.
std::set<uint32_t> Filesystem::prioritizedFilespaces() {
  std::set<uint32_t> ids;
  std::shared_lock<std::shared_mutex> l(mbUploads.PrioritizedFsMapMutex);
  for (const auto& [id, since] : mbUploads.PrioritizedFsMap) ids.insert(id);
  return ids;
}

Error Filesystem::refreshChunkBatch(const Context& ctx, int32_t poolID,
                                    std::span<const db::CacheChunkRefreshEntry> batch) {
  return dedup.refreshChunks(ctx, poolID, batch);
}

Error Filesystem::readLocalMegablockRange(api::Session& session, const inodeInfo& info, int32_t mbSeq,
                                          uint64_t mbOffset, uint64_t length, std::vector<std::byte>& out) {
  return megablocks.readLocalMegablockRange(session, info, mbSeq, mbOffset, length, out);
}

std::optional<sizeCut> Filesystem::megablockSizeCut(inodeInfo& info, int32_t mbSeq) {
  return sizes.sizeCutOf(info, mbSeq);
}

std::vector<int32_t> Filesystem::sizeCutMegablocksTo(inodeInfo& info, int32_t lastSeq) {
  return sizes.sizeCutMegablocks(info, lastSeq);
}

void Filesystem::consumeMegablockSizeCut(inodeInfo& info, int32_t mbSeq, uint64_t gen, uint64_t storedTo) {
  sizes.consumeSizeCut(info, mbSeq, gen, storedTo);
}

// Detaches each page from the handle and drops one reference on it. The map keeps its entries with
// null pages, which the loop skips, so a second call neither drops a reference nor lowers
// PageCount twice.
void Filesystem::releaseHandlePages(Handle& h) {
  const uint64_t inode = h.Inode ? h.Inode->ID : 0;
  // Exclusive, since the loop changes the map's slots and not just reads them.
  std::unique_lock<std::shared_mutex> l(h.pageMapMutex);
  for (auto& [num, page] : h.pageMap) {
    if (!page) continue;
    logs::LogDebug(logs::TrFsPage, "Releasing page closeHandle",
                   {logs::Uint("handle", h.HandleID), logs::Uint("inodeID", inode), logs::Int("pageNum", num),
                    logs::Int("pageIdx", page->pageIdx)});
    // The slot is emptied and the page's link to the handle cleared before the reference goes:
    // after RefCountDec this code no longer has a claim on the page and must not touch it.
    ioPage* p = std::exchange(page, nullptr);
    h.PageCount.fetch_sub(1);
    p->h = nullptr;
    p->RefCountDec();
  }
}

// Writes the zeros through the ordinary WriteFile, in pieces no longer than zeroRun's buffer: 10
// bytes with a run of 4 go out as 4, 4 and 2, at offset, offset + 4 and offset + 8. A length of 0
// writes nothing and succeeds.
Error Filesystem::writeZeros(uint64_t inodeID, uint64_t handleID, uint64_t offset, uint64_t length) {
  const std::span<const std::byte> zeros = zeroRun();
  for (uint64_t done = 0; done < length;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(length - done, zeros.size()));
    fuse::fuseops::WriteFileOp op;
    op.Inode = inodeID;
    op.Handle = handleID;
    op.Offset = static_cast<int64_t>(offset + done);
    op.Data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(zeros.data()), n);
    // The first error ends the loop; the pieces before it stay written, so a failed call may leave
    // part of the range zeroed.
    if (Error e = WriteFile(Ctx, op)) return e;
    done += n;
  }
  return {};
}

}  // namespace jorv::mountagent::jorv
