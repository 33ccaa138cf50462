// Size changes of files: the new size carried into the inode, the open
// handles, their pages and dirty megablocks, the journal's queued
// megablocks and the megablock list, and the size cuts that keep a file's
// stale stored bytes from coming back when it grows again.
#include "mount-agent/jorv/ops/size_changes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/handles/file_handle_lock.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/handles/handle_table.h"
#include "mount-agent/jorv/journal/journal.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/lock_mgr.h"
#include "mount-agent/jorv/namespace/namespace.h"
#include "mount-agent/jorv/ops/write_road.h"
#include "mount-agent/jorv/pages/page_cache.h"
#include "mount-agent/jorv/pages/page_pool.h"
#include "mount-agent/jorv/pages/page_stack.h"

namespace jorv::mountagent::jorv {

using logs::Int;
using logs::Uint;

namespace {

constexpr auto kEmptiedFlushDelay = std::chrono::seconds(10);
// Marks megablock seq of h dirty now, under its handle lock.
void markMegablock(LockManager& locks, Handle& h, int32_t seq, const char* field) {
  fileHandleLock l(locks, h, GetRegisteredLocation(updateFpRangeLocation));
  h.uploadMbMap[seq] = std::chrono::system_clock::now();
  l.unlock();
  logs::LogDebug(logs::TrFsJournal, "Setting h.uploadMbMap", {Int(field, seq)});
}

// Gives the handle's pages wholly at or past size back and zeroes the rest
// of the page that now holds the last byte, so that neither a read nor a
// later write finds bytes the file no longer has.
void trimPages(Handle& h, uint64_t size) {
  const auto P = static_cast<uint64_t>(std::max<int64_t>(1, h.Inode->PageSize));
  const auto firstGone = static_cast<int64_t>((size + P - 1) / P);
  std::vector<ioPage*> gone;
  ioPage* last = nullptr;
  {
    std::unique_lock l(h.pageMapMutex);
    for (auto it = h.pageMap.begin(); it != h.pageMap.end();) {
      if (it->first < firstGone) {
        if (it->second && size % P != 0 && it->first == firstGone - 1) last = it->second;
        ++it;
        continue;
      }
      if (it->second) gone.push_back(it->second);
      it = h.pageMap.erase(it);
    }
    if (last && !last->RefCountIncr()) last = nullptr;
  }
  for (ioPage* p : gone) {
    p->h = nullptr;
    p->RefCountDec();
    h.PageCount.fetch_sub(1);
  }
  if (!last) return;
  const auto keep = static_cast<int64_t>(size % P);
  last->ZeroRange(keep, last->size);
  last->MaxOffsetWritten = std::min(last->MaxOffsetWritten, keep);
  last->RefCountDec();
}

// Records that the stored bytes of megablock seq are stale from offset on;
// the caller holds info's sizeCutMutex. A cut from a lower offset already
// says so and stays as it is: given a new generation it would outlive the
// queueing that applied it, and a later completion would drop from there
// bytes that queueing stored. A growth still notes its old end: a queueing
// under way took the size before it and stores the megablock only to there.
void cutStoredFrom(inodeInfo& info, int32_t seq, uint64_t offset, uint64_t gen, bool growth) {
  auto [it, fresh] = info.sizeCuts.try_emplace(seq, sizeCut{offset, gen, {}});
  if (fresh) return;
  if (offset < it->second.Offset) it->second = {offset, gen, {}};
  else if (growth) it->second.GrownFrom = std::max(it->second.GrownFrom.value_or(0), offset);
}

}  // namespace

std::optional<uint64_t> SizeChanges::openWriterSize(uint64_t inodeID, const Handle* self) {
  std::optional<uint64_t> size;
  if (self && self->BytesWritten.load() != 0) size = self->ObjSize.load();
  // Writers not written back yet each know only their own end: the file
  // reaches the farthest. A size change sets them all alike.
  for (const auto& h : handles_.openHandlesOf(inodeID)) {
    const uint64_t written = h->BytesWritten.load();
    if (written == 0) continue;
    logs::LogDebug(logs::TrFsRead, "Found open write handle",
                   {Uint("handle", h->HandleID), Uint("bytesWritten", written)});
    size = std::max(size.value_or(0), h->ObjSize.load());
  }
  return size;
}

int32_t SizeChanges::keptMbSeq(uint64_t inodeID, uint64_t storedSize) {
  return lastMbSeq(std::max(storedSize, openWriterSize(inodeID, nullptr).value_or(0)), owner_.megablockBytes());
}

uint64_t SizeChanges::currentFileSize(inodeInfo& info, const Handle* self) {
  if (std::optional<uint64_t> s = openWriterSize(info.ID, self)) return *s;
  std::shared_lock<std::shared_mutex> l(info.attrMutex);
  return info.Attributes.Size;
}

uint64_t SizeChanges::currentFileSizeLocked(inodeInfo& info, const Handle* self) {
  return openWriterSize(info.ID, self).value_or(info.Attributes.Size);
}

std::optional<sizeCut> SizeChanges::sizeCutOf(inodeInfo& info, int32_t mbSeq) {
  std::lock_guard<std::mutex> l(info.sizeCutMutex);
  auto it = info.sizeCuts.find(mbSeq);
  if (it == info.sizeCuts.end()) return std::nullopt;
  return it->second;
}

uint64_t SizeChanges::staleFrom(inodeInfo& info, uint64_t offset) {
  const uint64_t mbSize = owner_.megablockBytes();
  const auto seq = static_cast<int32_t>(offset / mbSize);
  std::optional<sizeCut> c = sizeCutOf(info, seq);
  if (!c) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(seq) * mbSize + c->Offset;
}

void SizeChanges::consumeSizeCut(inodeInfo& info, int32_t mbSeq, uint64_t gen, uint64_t storedTo) {
  std::lock_guard<std::mutex> l(info.sizeCutMutex);
  auto it = info.sizeCuts.find(mbSeq);
  if (it == info.sizeCuts.end() || it->second.Gen != gen) return;
  // The file grew from where the queueing stopped: the stored version ends
  // there, and what lies past it reads as zeros until it is stored again.
  if (it->second.GrownFrom && *it->second.GrownFrom >= storedTo)
    it->second = {storedTo, ++info.sizeCutGen, {}};
  else
    info.sizeCuts.erase(it);
}

std::vector<int32_t> SizeChanges::sizeCutMegablocks(inodeInfo& info, int32_t lastSeq) {
  std::vector<int32_t> out;
  std::lock_guard<std::mutex> l(info.sizeCutMutex);
  for (const auto& [seq, c] : info.sizeCuts)
    if (seq <= lastSeq) out.push_back(seq);
  return out;
}

void SizeChanges::growByWrite(Handle& h, uint64_t end) {
  const uint64_t mbSize = owner_.megablockBytes();
  if (end <= h.ObjSize.load()) return;
  inodeInfo& info = *h.Inode;
  uint64_t old = std::max(h.ObjSize.load(), openWriterSize(info.ID, &h).value_or(0));
  {
    std::shared_lock<std::shared_mutex> l(info.attrMutex);
    old = std::max(old, info.Attributes.Size);
  }
  if (end <= old || old % mbSize == 0) return;
  // The stored version of the megablock that held the old end holds
  // nothing past it: reads take zeros there, and once the file reaches a
  // later megablock nothing else would store it again at its full length.
  const auto oldMbSeq = static_cast<int32_t>(old / mbSize);
  {
    std::lock_guard<std::mutex> l(info.sizeCutMutex);
    cutStoredFrom(info, oldMbSeq, old % mbSize, ++info.sizeCutGen, true);
  }
  if (lastMbSeq(end, mbSize) > oldMbSeq) markMegablock(*owner_.recordLocks(), h, oldMbSeq, "oldMbSeq");
}

Error SizeChanges::changeFileSize(const Context& ctx, const std::shared_ptr<inodeInfo>& info,
                                 const std::shared_ptr<Handle>& h, uint64_t oldSize, uint64_t newSize) {
  const uint64_t id = info->ID;
  const uint64_t mbSize = owner_.megablockBytes();
  h->AttributesUpdated.Store(1);
  for (auto flag : {logs::TrFsWrite, logs::TrFsJournal})
    logs::LogDebug(flag, "Setting h.ObjSize",
                   {Uint("inodeID", id), Uint("handle", h->HandleID), Uint("oldSize", oldSize), Uint("newSize", newSize)});
  const bool shrink = newSize < oldSize;
  const auto firstPast = static_cast<int32_t>((newSize + mbSize - 1) / mbSize);  // wholly past the new end
  const bool clone = info->Filespace.SnapMount != nullptr;
  // The handles that may hold bytes written past the new end: the kernel
  // sends no write while the size changes, so none opened since holds any.
  std::vector<std::shared_ptr<Handle>> writers;
  // What a shrink changes before the step that may refuse it, put back if
  // it does: a refused size change leaves the file's bytes as they were.
  std::map<int32_t, std::optional<sizeCut>> priorCuts;
  uint64_t cutGen = 0;
  if (shrink) {
    // Bytes written past the new end and not yet queued would come back as
    // pending chunks: every handle holding such megablocks is written back
    // first, so that what it wrote is stored and the cut below drops it.
    writers = handles_.openHandlesOf(id);
    const auto newEndMb = static_cast<int32_t>(newSize / mbSize);
    for (const auto& oh : writers) {
      if (Error e = writes_.writeBackHolder(ctx, oh, newEndMb, std::numeric_limits<int32_t>::max(), oh == h)) {
        logs::LogErrorWithMsg("Failed to upload file handle", {Uint("inodeID", id), logs::Err(e)});
        return fuse::Errno(EIO);
      }
    }
  }

  if (clone) {
    // Clone pages, not megablocks, hold a clone file's bytes.
    if (Error e = shrink ? cutClonePages(info, h, newSize) : zeroCloneGrowth(info, h, oldSize, newSize)) return e;
  } else {
    // The megablocks that must be stored again: the one that now holds the
    // last byte after a shrink, the old last one after a growth.
    if (oldSize != 0) {
      if (shrink) {
        if (newSize % mbSize != 0)
          markMegablock(*owner_.recordLocks(), *h, static_cast<int32_t>(newSize / mbSize), "newMbSeq");
      } else {
        const int32_t oldMbSeq = lastMbSeq(oldSize, mbSize), newMbSeq = lastMbSeq(newSize, mbSize);
        if (oldMbSeq < newMbSeq) {
          if (oldSize % mbSize != 0) markMegablock(*owner_.recordLocks(), *h, oldMbSeq, "oldMbSeq");
        } else {
          markMegablock(*owner_.recordLocks(), *h, newMbSeq, "newMbSeq");
        }
      }
    }
    // Megablocks left stale by an earlier shrink are stored again (as zeros
    // where nothing was written since) once the file reaches them again.
    if (!shrink && newSize != 0)
      for (int32_t seq : sizeCutMegablocks(*info, lastMbSeq(newSize, mbSize)))
        markMegablock(*owner_.recordLocks(), *h, seq, "mbSeq");

    // The cuts: after a shrink the stored bytes past the new end, after a
    // growth those past the old end of its last megablock (a stored
    // megablock holds nothing there).
    std::lock_guard<std::mutex> l(info->sizeCutMutex);
    const uint64_t gen = cutGen = ++info->sizeCutGen;
    auto cutAt = [&](int32_t seq, uint64_t offset) {
      if (shrink) {
        auto it = info->sizeCuts.find(seq);
        priorCuts.try_emplace(seq, it == info->sizeCuts.end() ? std::nullopt : std::optional<sizeCut>(it->second));
      }
      cutStoredFrom(*info, seq, offset, gen, !shrink);
    };
    if (shrink) {
      int32_t last = lastMbSeq(oldSize, mbSize);
      if (std::shared_ptr<api::MbList> list = std::atomic_load(&info->MbList)) {
        auto snap = list->Snapshot();
        if (!snap.empty()) last = std::max(last, snap.rbegin()->first);
      }
      for (auto seq = static_cast<int32_t>(newSize / mbSize); seq <= last; ++seq) {
        const uint64_t start = static_cast<uint64_t>(seq) * mbSize;
        cutAt(seq, newSize > start ? newSize - start : 0);
      }
    } else if (oldSize % mbSize != 0) {
      cutAt(static_cast<int32_t>(oldSize / mbSize), oldSize % mbSize);
    }
  }

  if (shrink) {
    // Megablocks wholly past the new end: no longer dirty, queued or listed.
    std::vector<std::map<int32_t, std::chrono::system_clock::time_point>> dropped(writers.size());
    for (size_t i = 0; i < writers.size(); ++i) {
      Handle& oh = *writers[i];
      fileHandleLock l(*owner_.recordLocks(), oh, GetRegisteredLocation(-1));
      auto from = oh.uploadMbMap.lower_bound(firstPast);
      dropped[i].insert(from, oh.uploadMbMap.end());
      oh.uploadMbMap.erase(from, oh.uploadMbMap.end());
    }
    if (Error e = clone ? Error() : dropQueuedMegablocksFrom(*info, firstPast)) {
      logs::LogErrorWithMsg("unable to drop queued megablocks", {Uint("inodeID", id), logs::Err(e)});
      {
        std::lock_guard<std::mutex> l(info->sizeCutMutex);
        for (const auto& [seq, prior] : priorCuts) {
          auto it = info->sizeCuts.find(seq);
          // A queueing since applied the cut or a later change replaced it.
          if (it == info->sizeCuts.end() || it->second.Gen != cutGen) continue;
          if (prior) it->second = *prior;
          else info->sizeCuts.erase(it);
        }
      }
      for (size_t i = 0; i < writers.size(); ++i) {
        fileHandleLock l(*owner_.recordLocks(), *writers[i], GetRegisteredLocation(-1));
        writers[i]->uploadMbMap.insert(dropped[i].begin(), dropped[i].end());
      }
      return fuse::Errno(EIO);
    }
    if (std::shared_ptr<api::MbList> list = std::atomic_load(&info->MbList))
      for (const auto& [seq, mb] : list->Snapshot())
        if (seq >= firstPast) list->Erase(seq);
    // Looked up again: a handle opened since may have read pages of the
    // megablocks just dropped.
    for (const auto& oh : handles_.openHandlesOf(id)) trimPages(*oh, newSize);
    // A read-ahead run under way read the old bytes: it publishes none of
    // its pages, so none of them outlives the drop below.
    info->WriteGen.fetch_add(1);
    {
      std::unique_lock<std::shared_mutex> l(info->raMutex);
      if (info->raMap) info->raMap->clear();
    }
    if (pages_.raCache) {
      const auto P = static_cast<uint64_t>(std::max<int64_t>(1, info->PageSize));
      pages_.raCache->DeletePagesFrom(id, static_cast<int64_t>(newSize / P));
    }
  }

  // The inode and every handle take the new size in one step under the
  // attribute lock, under which a write-back settles the handles' sizes
  // before it queues: it sees all of them old or all new. Looked up under
  // it: a handle opened since took its size from the inode.
  std::unique_lock<std::shared_mutex> l(info->attrMutex);
  info->Attributes.Size = newSize;
  ++info->SizeChanges;
  if (newSize == 0) {
    info->ZeroTime = std::chrono::system_clock::now();
    info->SkipAsyncRoDownload = true;
  }
  for (const auto& oh : handles_.openHandlesOf(id)) {
    oh->ObjSizeSaved.store(oh->ObjSize.load());
    oh->ObjSize.store(newSize);
    if (newSize == 0) oh->MbFlushSkipAccessDelay.store(kEmptiedFlushDelay);
    for (auto flag : {logs::TrFsWrite, logs::TrFsJournal})
      logs::LogDebug(flag, "Setting openHandle.ObjSize",
                     {Uint("inodeID", id), Uint("openHandle.HandleID", oh->HandleID), Uint("newSize", newSize)});
  }
  return {};
}

Error SizeChanges::dropQueuedMegablocksFrom(inodeInfo& info, int32_t firstSeq) {
  ::jorv::mountagent::jorv::Journal* journal = owner_.journal();
  if (!journal) return {};
  const uint32_t fsID = info.Filespace.ID;
  db::Partial<std::vector<db::DbUploadInode>> rows = journal->dbHandle->UploadCacheQueryMbListForInode(fsID, info.ID);
  if (rows.err && !db::IsNotFound(rows.err)) return rows.err;
  std::vector<int32_t> seqs;
  for (const db::DbUploadInode& row : rows.value)
    if (row.MbSeq >= firstSeq) seqs.push_back(row.MbSeq);
  if (seqs.empty()) return {};
  std::sort(seqs.begin(), seqs.end());
  if (!ns_.lockUploadCache(info.ID, GetRegisteredLocation(-1))) return ErrLockFailed;
  // Waits for a batch that is sending one of them; what it sent goes when
  // the object's new size reaches the server. All are held until the drop
  // has committed, so none is queued or sent again in between.
  std::vector<int32_t> held;
  Error err;
  for (int32_t seq : seqs) {
    if (!ns_.lockUploadCacheMb(info.ID, seq, GetRegisteredLocation(-1))) {
      err = ErrLockFailed;
      break;
    }
    held.push_back(seq);
  }
  if (!err) err = journal->UploadCacheDropMegablocks(fsID, info.ID, seqs);
  for (auto it = held.rbegin(); it != held.rend(); ++it) ns_.unlockUploadCacheMb(info.ID, *it);
  ns_.unlockUploadCache(info.ID);
  if (!err)
    logs::LogDebug(logs::TrFsJournal, "queued megablocks past the end dropped",
                   {Uint("inodeID", info.ID), Int("firstSeq", firstSeq), Uint("count", seqs.size())});
  return err;
}

}  // namespace jorv::mountagent::jorv
