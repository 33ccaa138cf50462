// The fingerprinter: Rabin cuts over the fed bytes, extents as views of them.
#include "mount-agent/jorv/dedup/fingerprinter.h"

#include <algorithm>

#include "common/logs/logs.h"
#include "mount-agent/jorv/dedup/dedup_engine.h"
#include "mount-agent/jorv/dedup/fingerprint_range.h"
#include "mount-agent/jorv/handles/file_handle_lock.h"
#include "mount-agent/jorv/pages/page_pool.h"

namespace jorv::mountagent::jorv {

std::unique_ptr<Fingerprinter> DedupEngine::NewFingerprinter(uint64_t estSize, Handle* h, int32_t mbSeq,
                                                             uint64_t startingOffset, int nextReleasedPageNum) {
  return std::make_unique<Fingerprinter>(this, estSize, h, mbSeq, startingOffset, nextReleasedPageNum);
}

Fingerprinter::Fingerprinter(DedupEngine* dedup, uint64_t estSize, Handle* h, int32_t mbSeq,
                             uint64_t startingOffset, int nextReleasedPageNum)
    : dedup(dedup),
      goFpCtl(rabin::NewRabinCtlDescWithMinTier(dedup->owner().dedupMinTier())),
      MbSeq(mbSeq),
      h(h),
      NextReleasedPageNum(nextReleasedPageNum) {
  std::tie(minChunkSize, maxChunkSize) = goFpCtl.ResetCtlWithMask(estSize);
  CurrentExtent = newExtent(startingOffset);
  // Room for as many chunks as the megablock can yield at the minimum length.
  const uint64_t minSize = static_cast<uint64_t>(minChunkSize);
  extents.emplace().reserve((estSize + minSize - 1) / minSize);
  OverallOffset = startingOffset;
  BytesLeftInExtent = maxChunkSize;
}

std::shared_ptr<Extent> Fingerprinter::newExtent(uint64_t offset) const {
  auto e = std::make_shared<Extent>();
  e->Offset = offset;
  e->Flags = chunkFlagDefault;
  e->Type = ChunkTypeDedup;
  e->DigestType = cryptoSHA1DigestType;
  return e;
}

int64_t Fingerprinter::Write(std::span<const std::byte> buf, ioPage* page) {
  incrementalFingerprint(buf, page);
  return static_cast<int64_t>(buf.size());
}

void Fingerprinter::incrementalFingerprint(std::span<const std::byte> buf, ioPage* page) {
  size_t a = 0;
  while (a < buf.size()) {
    const size_t amount = std::min(buf.size() - a, static_cast<size_t>(BytesLeftInExtent));
    std::span<const std::byte> piece = buf.subspan(a, amount);
    rabin::FPLocation r = goFpCtl.RabinLocateFP(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
    const size_t n = r.fpFound ? static_cast<size_t>(r.offset) : amount;
    Extent& e = *CurrentExtent;
    e.dataList.push_back(piece.first(n));
    if (page != nullptr) e.pageMap.try_emplace(page->PageNum, page);
    e.ChunkSize += static_cast<int>(n);
    BytesLeftInExtent -= static_cast<int>(n);
    if (r.fpFound) completeExtent();
    a += n;
  }
  TotalBytes += buf.size();
}

void Fingerprinter::completeExtent() {
  std::shared_ptr<Extent> e = std::move(CurrentExtent);
  e->MediaSize = e->ChunkSize + chunkHeaderSize;
  if (dedup->owner().dedupCompressChunks()) e->Flags |= chunkFlagLZ4;
  if (!extents) extents.emplace();
  extents->push_back(e);
  OverallOffset += static_cast<uint64_t>(e->ChunkSize);
  dedup->HashRequestChan->Push(std::move(e));
  CurrentExtent = newExtent(OverallOffset);
  goFpCtl.RabinReset();
  BytesLeftInExtent = maxChunkSize;
}

std::optional<ExtentCollection> Fingerprinter::GetCompletedExtents() {
  logs::Entry(logs::TrFsDedup, {logs::Int("mbSeq", MbSeq)});
  std::optional<ExtentCollection> out = std::exchange(extents, std::nullopt);
  logs::Exit(logs::TrFsDedup, {logs::Int("extents", out ? static_cast<int64_t>(out->size()) : 0)});
  return out;
}

std::optional<ExtentCollection> Fingerprinter::GetIncrementalExtentList() {
  logs::Entry(logs::TrFsDedup, {logs::Int("mbSeq", MbSeq)});
  // The end of the data is a forced cut.
  if (!CurrentExtent->dataList.empty()) completeExtent();
  std::optional<ExtentCollection> out = std::exchange(extents, std::nullopt);
  logs::Exit(logs::TrFsDedup, {logs::Int("extents", out ? static_cast<int64_t>(out->size()) : 0)});
  return out;
}

void Fingerprinter::PutBackExtents(ExtentCollection list) {
  if (extents) list.insert(list.end(), extents->begin(), extents->end());
  extents = std::move(list);
}

Error rangeError(const fingerprintRange& r) {
  if (r.Err) return r.Err;
  return r.Fp ? r.Fp->JobErr : Error();
}

Error ReadToFp(ioPage& page, Fingerprinter& fp, int64_t offset, int64_t length) {
  if (offset < 0 || length < 0 || offset > page.size || length > page.size - offset)
    return errors::Errorf("bytes {} to {} lie outside the page of {} bytes", offset, offset + length,
                          page.size);
  page.ForEachSegment(offset, length, [&](std::span<std::byte> segment) {
    fp.incrementalFingerprint(segment, &page);
    return true;
  });
  return Error();
}

// ---- waiting for fingerprint jobs

void Fingerprinter::signalJobFinished() {
  {
    std::lock_guard l(fpDoneMutex);
    ++fpJobsFinished;
  }
  fpDoneCv.notify_all();
  // A waiter of the single-value protocol finds its value too.
  if (FpWaitComplete) fpWaitCompleteChan.TryPush(1);
}

void Fingerprinter::WaitFingerprintComplete(LockManager& locks, const std::string& location) {
  uint64_t seen = 0;
  {
    fileHandleLock l(locks, *h, location);
    if (!FpInProgress) return;
    FpWaitComplete = true;
    std::lock_guard g(fpDoneMutex);
    seen = fpJobsFinished;
  }
  {
    std::unique_lock g(fpDoneMutex);
    fpDoneCv.wait(g, [&] { return fpJobsFinished > seen; });
  }
  fileHandleLock l(locks, *h, location);
  FpWaitComplete = false;
  int v = 0;
  while (fpWaitCompleteChan.TryPop(v) == sync::QueueStatus::Ok) {
  }
}

}  // namespace jorv::mountagent::jorv
