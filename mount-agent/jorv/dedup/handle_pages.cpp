// A handle's pages and fingerprint ranges: finding pages, recording writes
// as ranges per megablock, fingerprinting them and releasing pages; its read
// history, which sizes read-ahead.
#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/errors/errors.h"
#include "common/logs/logs.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/dedup/dedup_engine.h"
#include "mount-agent/jorv/dedup/fingerprint_range.h"
#include "mount-agent/jorv/dedup/fingerprinter.h"
#include "mount-agent/jorv/dedup/handle_pages.h"
#include "mount-agent/jorv/handles/file_handle_lock.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/pages/page_pool.h"
#include "mount-agent/jorv/pages/page_stack.h"

namespace jorv::mountagent::jorv {

using logs::Bool;
using logs::Int;
using logs::Uint;

namespace {

// Fingerprinting more than this many unfed bytes at once keeps small writes
// from reaching the chunker one by one.
constexpr uint64_t kFpStartUnfed = 8388608;
// Pages written during this many last writes stay on the handle.
constexpr int32_t kRecentWrites = 25;

// Where the fingerprinter of r has fed to, as a file offset; r.Offset when
// it has none.
uint64_t fedTo(const fingerprintRange& r, uint64_t mbSize) {
  if (!r.Fp) return r.Offset;
  return static_cast<uint64_t>(r.Fp->MbSeq) * mbSize + r.Fp->OverallOffset +
         static_cast<uint64_t>(r.Fp->CurrentExtent->ChunkSize);
}

uint64_t bytesToFingerprinting(const fingerprintRange& r, uint64_t mbSize) {
  const uint64_t end = r.Offset + r.Length.load();
  const uint64_t fed = fedTo(r, mbSize);
  return end > fed ? end - fed : 0;
}

void fileUnder(ioPage* page, fingerprintRange& r, const fingerprintRange* from) {
  {
    std::unique_lock l(page->rangeMapMutex);
    if (from) page->rangeMap.erase(const_cast<fingerprintRange*>(from));
    page->rangeMap.insert(&r);
  }
  r.InusedPageMap[page->PageNum] = page;
}

// Pages the handle gave up since they were filed are another's now (or
// free): they stay behind.
void movePages(Handle& h, fingerprintRange& from, fingerprintRange& to) {
  std::shared_lock l(h.pageMapMutex);
  for (auto& [num, page] : from.InusedPageMap)
    if (auto it = h.pageMap.find(num); page && it != h.pageMap.end() && it->second == page)
      fileUnder(page, to, &from);
  from.InusedPageMap.clear();
}

}  // namespace

uint64_t RoundToPageBoudnary(uint64_t inSize, int64_t pageSize) {
  const uint64_t p = static_cast<uint64_t>(pageSize);
  const uint64_t rem = inSize % p;
  return rem == 0 ? inSize : inSize + p - rem;
}

bool Handle::holdPage(int64_t pageNum, ioPage* p, std::optional<uint64_t> pendingWrite) {
  std::shared_lock l(pageMapMutex);
  auto it = pageMap.find(pageNum);
  if (it == pageMap.end() || it->second != p || !p->RefCountIncr()) return false;
  if (pendingWrite) {
    std::unique_lock rl(p->rangeMapMutex);
    p->rangePendingMap.insert(*pendingWrite);
  }
  return true;
}

std::pair<ioPage*, Error> Handle::findPage(int64_t pageNum, bool skipServerRetrieve, int64_t missingPageAction) {
  const int64_t P = Inode->PageSize;
  const uint64_t start = static_cast<uint64_t>(pageNum) * static_cast<uint64_t>(P);
  auto found = [](ioPage* p) {
    p->LastAccessTime = std::chrono::system_clock::now();
    return std::pair<ioPage*, Error>{p, {}};
  };
  // Puts p on the handle, unless another operation put a page there
  // meanwhile: that one is used, since replacing it would lose what was
  // written into it.
  auto enter = [&](ioPage* p) -> std::pair<ioPage*, Error> {
    {
      std::unique_lock l(pageMapMutex);
      auto [it, fresh] = pageMap.try_emplace(pageNum, p);
      if (!fresh && it->second) {
        ioPage* other = it->second;
        l.unlock();
        p->RefCountDec();
        return found(other);
      }
      it->second = p;
    }
    PageCount.fetch_add(1);
    return found(p);
  };
  auto newPage = [&]() -> std::pair<ioPage*, Error> {
    ioPage* p = fs->handlePageStack().pagePool->GetPage(this, Inode->ID, pageNum, !snapMountOf(Inode->Filespace));
    if (!p) return {nullptr, ErrMissingPage};
    return enter(p);
  };
  auto missing = [&]() -> std::pair<ioPage*, Error> {
    if (missingPageAction == 0) return {nullptr, {}};
    if (missingPageAction == 2) return newPage();
    logs::LogErrorWithMsg("Page not found",
                          {Uint("inodeID", Inode->ID), Int("pageNum", pageNum), logs::Err(ErrMissingPage)});
    return {nullptr, ErrMissingPage};
  };

  bool released = false;
  {
    std::unique_lock l(pageMapMutex);
    if (auto it = pageMap.find(pageNum); it != pageMap.end()) {
      if (it->second) {
        ioPage* p = it->second;
        l.unlock();
        logs::LogDebug(logs::TrFsHandle, "Page on handle",
                       {Uint("h.HandleID", HandleID), Uint("inodeID", Inode->ID), Int("pageNum", pageNum)});
        return found(p);
      }
      released = true;
    }
  }
  if (released) {
    logs::LogDebug(logs::TrFsHandle, "Page was on handle", {Int("pageNum", pageNum)});
    ObjSizeRtrv = start >= ObjSize.load() ? ObjSizeSaved.load() : ObjSize.load();
  } else {
    // Other handles may have grown the stored file since this one was made:
    // only a page past the stored size as well has no stored copy.
    uint64_t stored = 0;
    {
      std::shared_lock l(Inode->attrMutex);
      stored = Inode->Attributes.Size;
    }
    stored = std::max(stored, ObjSizeOrg.load());
    // A page that is read back is filled up to the file's size, which other
    // writers may have carried past this handle's own (a megablock of
    // theirs queued without a full write-back leaves the inode's size
    // behind): filled only to this handle's size, the page would claim
    // zeros where their bytes are.
    const uint64_t fileSize = skipServerRetrieve ? ObjSize.load() : fs->currentFileSize(*Inode, this);
    if (!skipServerRetrieve) stored = std::max(stored, fileSize);
    if (start >= stored) {
      logs::LogDebug(logs::TrFsHandle, missingPageAction == 2 ? "Page is created" : "Page is missing",
                     {Int("pageNum", pageNum)});
      return missing();
    }
    logs::LogDebug(logs::TrFsHandle, "Page exists in original file", {Int("pageNum", pageNum)});
    // A shrink since the open cut the stored bytes past the new size off.
    ObjSizeRtrv = std::min(stored, fileSize);
  }
  if (skipServerRetrieve) {
    if (missingPageAction == 2)
      logs::LogDebug(logs::TrFsWrite, "Caller will overwrite the page with new data", {Int("pageNum", pageNum)});
    else if (missingPageAction == 0)
      logs::LogDebug(logs::TrFsHandle, "Page doesn't exist on handle", {Int("pageNum", pageNum)});
    return missing();
  }
  logs::LogDebug(logs::TrFsHandle, "Page expected on server", {Int("pageNum", pageNum)});
  // Stored bytes a size change left stale are not read back.
  ObjSizeRtrv = std::min(ObjSizeRtrv.load(), fs->staleFrom(*Inode, start));
  const uint64_t rtrv = ObjSizeRtrv.load();
  if (start >= rtrv) return missingPageAction == 2 ? newPage() : missing();
  const uint64_t retrieveSize = static_cast<uint32_t>(pageNum) == MaxPage.load() || rtrv - start < static_cast<uint64_t>(P)
                                    ? std::min<uint64_t>(rtrv - start, static_cast<uint64_t>(P))
                                    : static_cast<uint64_t>(P);
  auto pages = fs->handlePageStack().retrieveAndCacheObjectPages(fs->recordContext(), *this, start, retrieveSize, false, rtrv);
  if (!pages.ok()) {
    logs::LogErrorWithMsg("Page retrieve failed",
                          {Uint("inodeID", Inode->ID), Int("pageNum", pageNum), logs::Err(pages.error())});
    return {nullptr, pages.error()};
  }
  ioPage* got = nullptr;
  for (auto& [num, p] : *pages) {
    if (num == pageNum && !got) got = p;
    else p->RefCountDec();
  }
  if (!got) {
    logs::LogErrorWithMsg("Page not found after retrieve", {Uint("inodeID", Inode->ID), Int("pageNum", pageNum)});
    return {nullptr, ErrMissingPage};
  }
  logs::LogDebug(logs::TrFsHandle, "Page on cache, reusing", {Int("page number", pageNum)});
  if (!got->h) got->h = this;
  return enter(got);
}

std::unordered_map<int64_t, ioPage*> Handle::GetPageListForRange(const fingerprintRange& r) const {
  std::unordered_map<int64_t, ioPage*> out;
  const int64_t P = Inode->PageSize;
  const uint64_t end = r.Offset + r.Length.load();
  if (end == r.Offset) return out;
  const int64_t first = static_cast<int64_t>(r.Offset / static_cast<uint64_t>(P));
  int64_t last = static_cast<int64_t>(end / static_cast<uint64_t>(P));
  if (end % static_cast<uint64_t>(P) == 0) --last;
  for (int64_t n = first; n <= last; ++n)
    if (auto it = pageMap.find(n); it != pageMap.end() && it->second) out[n] = it->second;
  return out;
}

Error Handle::updateFpRange(uint64_t offset, uint64_t length, const std::vector<ioPage*>& affectedPages) {
  const uint64_t mbSize = fs->megablockBytes();
  const int64_t P = Inode->PageSize;
  fileHandleLock lock(*fs->recordLocks(), *this, GetRegisteredLocation(updateFpRangeLocation));
  // The megablocks this write is the first to mark since their last
  // queueing: the others in uploadMbMap were written and not queued before.
  std::vector<int32_t> markedNow;

  std::vector<std::shared_ptr<fingerprintRange>> mbRangeList;
  for (uint64_t cursor = offset; cursor < offset + length;) {
    const auto mbSeq = static_cast<int32_t>(cursor / mbSize);
    const uint64_t mbEnd = static_cast<uint64_t>(mbSeq + 1) * mbSize;
    auto r = std::make_shared<fingerprintRange>();
    r->Offset = cursor;
    r->Length = std::min(mbEnd, offset + length) - cursor;
    const uint64_t rEnd = r->Offset + r->Length.load();
    for (ioPage* page : affectedPages) {
      const uint64_t pStart = static_cast<uint64_t>(page->PageNum) * static_cast<uint64_t>(P);
      const uint64_t pEnd = pStart + static_cast<uint64_t>(P);
      if ((r->Offset >= pStart && r->Offset < pEnd) || (pStart >= r->Offset && pStart < rEnd)) {
        {
          std::unique_lock l(page->rangeMapMutex);
          page->rangeMap.insert(r.get());
          page->rangePendingMap.erase(offset);
        }
        r->InusedPageMap[page->PageNum] = page;
      }
    }
    mbRangeList.push_back(r);
    logs::LogDebug(logs::TrFsWrite, "Setting h.uploadMbMap to now", {Int("mbSeq", mbSeq)});
    if (uploadMbMap.insert_or_assign(mbSeq, std::chrono::system_clock::now()).second) markedNow.push_back(mbSeq);
    cursor = mbEnd;
  }

  auto unqueuedBefore = [&](int32_t seq) {
    return uploadMbMap.contains(seq) && std::find(markedNow.begin(), markedNow.end(), seq) == markedNow.end();
  };
  std::vector<std::shared_ptr<fingerprintRange>> kept;
  if (FpRangesCache.capacity() >= FpRanges.size() + mbRangeList.size()) {
    kept.swap(FpRangesCache);
    kept.clear();
  } else {
    kept.reserve(FpRanges.size() + mbRangeList.size() + 128);
  }
  for (auto& thisRange : FpRanges) {
    if (thisRange->Closing || thisRange->Closed) {
      // Done with: fed to its end and stored, its pages given up, its
      // megablock queued. Kept, the list would grow with every range.
      const bool finished = thisRange->Closed && thisRange->PageFreeDone && !rangeError(*thisRange) &&
                            !(thisRange->Fp && thisRange->Fp->FpInProgress) &&
                            !unqueuedBefore(static_cast<int32_t>(thisRange->Offset / mbSize));
      if (!finished) kept.push_back(thisRange);
      continue;
    }
    bool dropped = false;
    for (auto& newRange : mbRangeList) {
      const uint64_t tStart = thisRange->Offset, tEnd = tStart + thisRange->Length.load();
      const uint64_t nStart = newRange->Offset, nEnd = nStart + newRange->Length.load();
      const bool busy = thisRange->Fp && thisRange->Fp->FpInProgress;
      if (nStart == tEnd && nStart % mbSize != 0) {  // Append
        const uint64_t sum = thisRange->Length.fetch_add(newRange->Length.load()) + newRange->Length.load();
        newRange->Offset = thisRange->Offset;
        newRange->Fp = thisRange->Fp;
        newRange->Length = sum;
        movePages(*this, *thisRange, *newRange);
        dropped = true;
        break;
      }
      if (tStart == nEnd && !thisRange->Fp && tStart % mbSize != 0) {  // Prepend
        const uint64_t sum = thisRange->Length.load() + newRange->Length.load();
        thisRange->Length = sum;
        newRange->Length = sum;
        movePages(*this, *thisRange, *newRange);
        dropped = true;
        break;
      }
      if (nStart < tEnd && tStart < nEnd) {  // Overlap
        // A rewrite of bytes not yet fed joins the range: the fingerprinter
        // reads them from the pages when it gets there. The writer has
        // written back a range whose overlapped bytes were fed already.
        // Without a fingerprinter nothing of the range is fed: the write may
        // also start before it.
        if (!busy && (!thisRange->Fp || fedTo(*thisRange, mbSize) <= nStart)) {
          const uint64_t start = std::min(tStart, nStart), end = std::max(tEnd, nEnd);
          newRange->Offset = start;
          newRange->Fp = thisRange->Fp;
          thisRange->Length = end - start;
          newRange->Length = end - start;
          movePages(*this, *thisRange, *newRange);
          dropped = true;
          break;
        }
        newRange->Err = errors::New(fmt::format("updateFpRange range overlaps {}-{}-{}", HandleID,
                                                Inode->Filespace.ID, Inode->ID));
        logs::Fields f{logs::Err(newRange->Err), Uint("handle", HandleID), Uint("fsID", Inode->Filespace.ID),
                       Uint("inodeID", Inode->ID), Uint("newRange.offset", nStart),
                       Uint("newRange.length", nEnd - nStart), Uint("thisRange.offset", tStart),
                       Uint("thisRange.length", tEnd - tStart)};
        if (thisRange->Fp) {
          f.push_back(Uint("thisRange.fp.currentExtent.Offset", thisRange->Fp->CurrentExtent->Offset));
          f.push_back(Int("thisRange.fp.currentExtent.ChunkSize", thisRange->Fp->CurrentExtent->ChunkSize));
        }
        logs::LogErrorWithMsg("updateFpRange", f);
        continue;
      }
      if (nEnd == tStart) {  // Abut
        newRange->Closing = true;
        break;
      }
    }
    if (!dropped) kept.push_back(thisRange);
  }
  FpRangesCache.swap(FpRanges);
  FpRangesCache.clear();
  for (auto& r : mbRangeList) kept.push_back(r);
  FpRanges.swap(kept);

  std::vector<std::shared_ptr<fingerprintRange>> rangesToProcess;
  for (auto& r : mbRangeList) {
    if ((r->Offset + r->Length.load()) % mbSize == 0) r->Closing = true;
    if (r->Fp && r->Fp->FpInProgress) continue;
    const uint64_t unfed = bytesToFingerprinting(*r, mbSize);
    if (UploadInProgress.load() == 0 && (unfed > kFpStartUnfed || (unfed > 0 && r->Closing))) {
      if (!r->Fp) {
        const auto mbSeq = static_cast<int32_t>(r->Offset / mbSize);
        const int next = static_cast<int>(RoundToPageBoudnary(r->Offset, P) / static_cast<uint64_t>(P));
        r->Fp = fs->handleDedup().NewFingerprinter(mbSize, this, mbSeq, r->Offset % mbSize, next);
        logs::LogDebug(logs::TrFsHandle, "New fingerprint range",
                       {Uint("handle", HandleID), Uint("inodeID", Inode->ID), Int("mbSeq", mbSeq),
                        Uint("offset", r->Offset % mbSize), Int("nextReleasedPageNum", next)});
      }
      r->Fp->FpInProgress = true;
      rangesToProcess.push_back(r);
    }
  }
  if (!rangesToProcess.empty()) {
    lock.unlock();
    for (auto& r : rangesToProcess) fs->asyncFingerprintRange(r, GetRegisteredLocation(updateFpRangeAsyncRangeLocation));
    lock.lock();
  }
  return {};
}

Error Handle::FingerprintAllRanges(bool flushAll, int64_t openRangesAllow, int32_t mbFlushToSeq,
                                   const std::string& location) {
  const uint64_t mbSize = fs->megablockBytes();
  const int64_t P = Inode->PageSize;
  const bool closeAll = openRangesAllow == kCloseAllRanges;
  if (logs::TraceRunning())
    logs::LogDebug(logs::TrFsDedup, "FingerprintAllRanges Entry",
                   {Uint("inodeID", Inode->ID), Bool("flushAll", flushAll), Int("mbFlushToSeq", mbFlushToSeq)});
  auto waitAll = [&](const std::vector<std::shared_ptr<fingerprintRange>>& rs) {
    Error first;
    for (auto& r : rs) {
      r->Fp->WaitFingerprintComplete(*fs->recordLocks(), location);
      fileHandleLock l(*fs->recordLocks(), *this, location);
      if (Error e = rangeError(*r); e && !first) first = e;
    }
    return first;
  };

  std::vector<std::shared_ptr<fingerprintRange>> rangeToWait;
  {
    fileHandleLock l(*fs->recordLocks(), *this, location);
    for (auto& r : FpRanges)
      if (r->Fp && r->Fp->FpInProgress) rangeToWait.push_back(r);
  }
  // A range whose job failed is queued again below: what that job took
  // over is still in its fingerprinter. A pass that waits reports the
  // outcome of the new job instead.
  const bool waits = flushAll || closeAll || mbFlushToSeq != -1;
  Error earlier = waitAll(rangeToWait);

  std::vector<std::shared_ptr<fingerprintRange>> rangeArr;
  for (;;) {
    // A range that a write started meanwhile is waited for, not queued a
    // second time: a fingerprinter runs one job at a time.
    std::shared_ptr<fingerprintRange> busy;
    {
      fileHandleLock l(*fs->recordLocks(), *this, location);
      const auto n = static_cast<int64_t>(FpRanges.size());
      const int64_t rangesToClose = closeAll ? n : openRangesAllow > 0 && openRangesAllow < n ? n - openRangesAllow : 0;
      for (int64_t i = 0; i < n && !busy; ++i) {
        auto& r = FpRanges[static_cast<size_t>(i)];
        if (r->Closed || (r->Fp && r->Fp->FpInProgress && !flushAll && !closeAll && mbFlushToSeq == -1)) continue;
        if (r->Fp && r->Fp->FpInProgress) {
          if (std::find(rangeArr.begin(), rangeArr.end(), r) == rangeArr.end()) busy = r;
          continue;
        }
        const auto mbSeq = static_cast<int32_t>(r->Offset / mbSize);
        if (!r->Fp) {
          const int next = static_cast<int>(RoundToPageBoudnary(r->Offset, P) / static_cast<uint64_t>(P));
          r->Fp = fs->handleDedup().NewFingerprinter(mbSize, this, mbSeq, r->Offset % mbSize, next);
          logs::LogDebug(logs::TrFsHandle, "New fingerprint range",
                         {Uint("handle", HandleID), Uint("inodeID", Inode->ID), Int("mbSeq", mbSeq),
                          Uint("offset", r->Offset % mbSize), Int("nextReleasedPageNum", next)});
        }
        if (mbFlushToSeq == -1 || r->Fp->MbSeq <= mbFlushToSeq) {
          r->Fp->FpInProgress = true;
          if (flushAll || i < rangesToClose || (mbFlushToSeq != -1 && r->Fp->MbSeq <= mbFlushToSeq))
            r->Closing = true;
          rangeArr.push_back(r);
        }
      }
    }
    if (!busy) break;
    busy->Fp->WaitFingerprintComplete(*fs->recordLocks(), location);
  }
  for (size_t i = 0; i < rangeArr.size(); ++i) {
    auto& r = rangeArr[i];
    logs::LogDebug(logs::TrFsDedup, "Requesting fingperint at", {Uint("offset", r->Offset)});
    // A pass that waits runs its last job itself, the others meanwhile on
    // the pool: a small file's close has no hand-off to a worker and back.
    if (waits && i + 1 == rangeArr.size())
      fs->fingerprintRangeOnCaller(r, location);
    else
      fs->asyncFingerprintRange(r, location);
  }
  // Pages are released below only from closed ranges.
  if (waits) {
    if (Error e = waitAll(rangeArr)) return e;
  } else if (earlier) {
    return earlier;
  }

  std::vector<std::shared_ptr<fingerprintRange>> openRangeArr, closedRangeArr;
  {
    fileHandleLock l(*fs->recordLocks(), *this, location);
    for (auto& r : FpRanges) {
      if (!r->Closed) openRangeArr.push_back(r);
      else if (!r->PageFreeDone) closedRangeArr.push_back(r);
    }
  }
  std::unordered_map<int64_t, ioPage*> openPageMap, closePageMap;
  {
    std::shared_lock l(pageMapMutex);
    for (auto& r : openRangeArr) openPageMap.merge(GetPageListForRange(*r));
    for (auto& r : closedRangeArr) {
      auto pages = GetPageListForRange(*r);
      if (pages.empty()) r->PageFreeDone = true;
      closePageMap.merge(pages);
    }
  }
  // Recently written pages may go only while no write is between finding
  // its page and filing it under a range, which it does under writeMutex.
  std::unique_lock<std::mutex> noWrite(writeMutex, std::defer_lock);
  const bool keepRecent = !closeAll || !noWrite.try_lock();
  const int32_t writeSeq = WriteSeq.load();
  for (auto& [num, page] : closePageMap) {
    if (openPageMap.contains(num)) {
      logs::LogDebug(logs::TrFsHandle, "Skip releasing page being access by open ranges", {Int("pageNum", num)});
      continue;
    }
    if (keepRecent && page->WriteSeq > static_cast<int32_t>(static_cast<uint32_t>(writeSeq) - kRecentWrites)) {
      logs::LogDebug(logs::TrFsHandle, "Skip releasing page being written recently", {Int("pageNum", num)});
      continue;
    }
    {
      std::shared_lock l(page->rangeMapMutex);
      if (!page->rangeMap.empty() || !page->rangePendingMap.empty()) {
        logs::LogDebug(logs::TrFsHandle, "Skip releasing page still being used by extents", {Int("pageNum", num)});
        continue;
      }
    }
    releasePage(num, page);
  }
  return {};
}

bool Handle::fingerprintFailed() {
  fileHandleLock l(*fs->recordLocks(), *this, GetRegisteredLocation(-1));
  return std::any_of(FpRanges.begin(), FpRanges.end(),
                     [](const std::shared_ptr<fingerprintRange>& r) { return static_cast<bool>(rangeError(*r)); });
}

bool Handle::releasePage(int64_t num, ioPage* page) {
  {
    std::unique_lock l(pageMapMutex);
    auto it = pageMap.find(num);
    if (it == pageMap.end() || it->second != page) return false;  // released meanwhile
    {
      // Checked again in this hold: a write that found the page files its
      // offset under it before copying.
      std::shared_lock rl(page->rangeMapMutex);
      if (!page->rangeMap.empty() || !page->rangePendingMap.empty()) return false;
    }
    it->second = nullptr;
    markReleased(num);
  }
  logs::LogDebug(logs::TrFsHandle, "Releasing page",
                 {Uint("h.HandleID", HandleID), Uint("inodeID", Inode->ID), Int("pageNum", num),
                  Int("pageIdx", page->pageIdx)});
  page->h = nullptr;
  page->RefCountDec();
  PageCount.fetch_sub(1);
  return true;
}

void Handle::releaseStalePages(uint64_t offset, uint64_t length) {
  if (length == 0) return;
  const auto P = static_cast<uint64_t>(Inode->PageSize);
  const auto first = static_cast<int64_t>(offset / P), last = static_cast<int64_t>((offset + length - 1) / P);
  std::vector<std::pair<int64_t, ioPage*>> held;
  {
    std::shared_lock l(pageMapMutex);
    for (int64_t n = first; n <= last; ++n)
      if (auto it = pageMap.find(n); it != pageMap.end() && it->second) held.emplace_back(n, it->second);
  }
  for (auto [num, page] : held) {
    {
      // Bytes a range has still to feed stay: they are this handle's own.
      std::shared_lock l(page->rangeMapMutex);
      if (!page->rangeMap.empty() || !page->rangePendingMap.empty()) continue;
    }
    releasePage(num, page);
  }
}

void Handle::recordRead(const ReadRecord& r) {
  std::unique_lock<std::shared_mutex> l(previousReadMutex);
  if (previousReads.size() >= kReadHistoryLen) previousReads.erase(previousReads.begin());
  previousReads.push_back(r);
}

uint64_t Handle::getReadAheadMaxAmount() {
  const uint64_t readAheadBytes = fs ? fs->handlePageStack().readAheadBytes : 0;
  std::shared_lock<std::shared_mutex> l(previousReadMutex);
  if (previousReads.size() < kReadHistoryLen) return 0;
  uint64_t totalSequentialReads = 1;
  for (size_t i = 1; i < previousReads.size(); ++i) {
    const ReadRecord& prev = previousReads[i - 1];
    if (previousReads[i].offset == prev.offset + prev.length) ++totalSequentialReads;
  }
  const double share = static_cast<double>(totalSequentialReads) / static_cast<double>(previousReads.size());
  return static_cast<uint64_t>(share * static_cast<double>(readAheadBytes));
}

}  // namespace jorv::mountagent::jorv
