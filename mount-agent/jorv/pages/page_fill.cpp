// The read entry of the page stack and the read-ahead behind it.
#include "mount-agent/jorv/pages/page_fill.h"

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "common/logs/logs.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/namespace/inode.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/pages/page_stack.h"

namespace jorv::mountagent::jorv {

pagesRespPool::pagesRespPool(int64_t maxObjects) : maxObjects(maxObjects), pool(static_cast<size_t>(maxObjects)) {
  for (int64_t i = 0; i < maxObjects; ++i) {
    slots_.push_back(std::make_unique<getPagesResp>());
    pool.TryPush(slots_.back().get());
  }
}

getPagesResp* pagesRespPool::get() {
  getPagesResp* r = nullptr;
  if (pool.TryPop(r) == sync::QueueStatus::Ok) return r;
  return pool.Pop(r) == sync::QueueStatus::Ok ? r : nullptr;
}

void pagesRespPool::put(getPagesResp* r) {
  r->err = Error();
  r->pageMap.clear();
  std::monostate s;
  (void)r->resp.TryPop(s);
  (void)pool.TryPush(r);  // a full pool drops the record (it stays owned here)
}

Result<pageMap> PageStack::retrieveAndCacheObjectPagesFromPool(const Context& ctx, const std::shared_ptr<Handle>& h,
                                                                uint64_t offset, uint64_t length) {
  // The record bounds the fills in flight; the fill itself runs on the
  // caller's thread, which would only wait for a worker's.
  getPagesResp* r = pagesRespPool->get();
  if (r == nullptr) return errors::New("page fill records are closed");
  struct giveBack {
    PageStack& stack;
    getPagesResp* r;
    ~giveBack() { stack.pagesRespPool->put(r); }
  } back{*this, r};
  const uint64_t objSize = h->ObjSize;
  inodeInfo& info = *h->Inode;
  if (info.Filespace.SnapMount) {
    logs::LogDebug(logs::TrFsPage, "Skipping read-ahead for clone volume", {logs::Uint("InodeID", info.ID)});
  } else if (const uint64_t A = readAheadMaxAmount ? readAheadMaxAmount(*h) : 0; A > 0) {
    logs::LogDebug(logs::TrFsPage, "Max read ahead amount based on past read analysis",
                   {logs::Uint("maxReadAheadAmount", A), logs::Uint("fs.readAheadBytes", readAheadBytes),
                    logs::Float("ratio", readAheadBytes ? static_cast<double>(A) / readAheadBytes : 0)});
    pagesWorkerPool->Go([this, ctx, h, offset, length, A] { readAheadJob(ctx, h, offset, length, A); });
  }
  Result<pageMap> pages = retrieveAndCacheObjectPages(ctx, *h, offset, length, false, objSize, nullptr, true);
  if (!pages.ok())
    logs::Exit(logs::TrFsInode, {logs::String("msg", "Error on page retrieve"), logs::Uint("InodeID", info.ID),
                                 logs::Err(pages.error())});
  return pages;
}

void PageStack::readAheadJob(const Context& ctx, const std::shared_ptr<Handle>& h, uint64_t offset,
                              uint64_t length, uint64_t A) {
  std::monostate permit;
  if (h->currentReadAheadSignal.TryPop(permit) != sync::QueueStatus::Ok) {
    logs::LogDebug(logs::TrFsPage, "Read ahead already ongoing, skipping", {logs::Uint("HandleID", h->HandleID)});
    return;
  }
  struct permitBack {
    Handle& h;
    ~permitBack() { (void)h.currentReadAheadSignal.TryPush(std::monostate{}); }
  } back{*h};
  inodeInfo& info = *h->Inode;
  const uint64_t P = static_cast<uint64_t>(info.PageSize);
  const uint64_t D = static_cast<uint64_t>(hooks_.recordOptions()->DataPageSize.load());
  if (P == 0 || D == 0) return;
  const uint64_t share = std::max<uint64_t>(P / D, 1);
  const uint64_t smID = info.Filespace.SnapMount ? snapMountOf(info.Filespace)->InodeID : 0;
  auto Z = [&info] {
    std::shared_lock<std::shared_mutex> l(info.attrMutex);
    return info.Attributes.Size;
  };
  const uint64_t end = offset + length;
  uint64_t cached = 0, from = end;
  {
    uint64_t p = end / P;
    {
      std::shared_lock<std::shared_mutex> l(h->pageMapMutex);
      for (; raCache && raCache->GetPage(static_cast<int64_t>(p), getInodePageKey(info.ID, p, smID));) {
        ++p;
        cached += P;
      }
    }
    // The size is read outside the page-map lock: page fills take the
    // inode's attribute lock before the page map.
    if (cached > 0) from = std::min(p * P, Z());
  }
  uint64_t amount = 0, taken = 0;
  // Read before the allowance's lock: fills hold the attribute lock while
  // they give read-ahead pages back.
  const uint64_t z = Z();
  {
    std::lock_guard<std::mutex> g(readAheadMutex);
    if (allocatedReadAheadPages >= maxReadAheadPages) {
      logs::LogDebug(logs::TrFsPage, "Read ahead pages are fully allocated", {});
      return;
    }
    if (cached >= readAheadBytes) {
      logs::LogDebug(logs::TrFsPage, "Already cached up to fs.readAheadBytes", {});
      return;
    }
    if (from >= z) {
      logs::LogDebug(logs::TrFsPage, "Already at end of file, no more to read", {});
      return;
    }
    const uint64_t freePages = maxReadAheadPages - allocatedReadAheadPages;
    const uint64_t limit = std::min(freePages * D, readAheadBytes);
    amount = std::min(limit > cached ? limit - cached : 0, A);
    if (from + amount >= z) amount = z - from;
    // The run takes what its pages give back: P / D for every page it
    // covers, and no more than is free.
    if (amount > 0) {
      const uint64_t firstPage = from / P;
      uint64_t pages = (from + amount + P - 1) / P - firstPage;
      if (pages * share > freePages) {
        pages = freePages / share;
        amount = pages == 0 ? 0 : std::min(amount, (firstPage + pages) * P - from);
      }
      taken = pages * share;
    }
    if (taken == 0 || amount == 0) {
      logs::LogDebug(logs::TrFsPage, "Insufficient read-ahead capacity for this inode", {});
      return;
    }
    allocatedReadAheadPages += taken;
    logs::LogDebug(logs::TrFsPage, "Allocating read ahead",
                   {logs::Uint("allocatedReadAheadPages", allocatedReadAheadPages),
                    logs::Uint("maxReadAheadPages", maxReadAheadPages), logs::Uint("pages", taken)});
  }
  const uint64_t gen = info.WriteGen.load();
  if (hooks_.unqueuedDataIn(info.ID, from, amount)) {
    // Pages made now would miss that data and stay in the cache after its
    // write-back: the run is left to the reads themselves.
    logs::LogDebug(logs::TrFsPage, "Read ahead over unqueued data, skipping", {logs::Uint("offset", from)});
    releaseReadAheadPages(taken);
    return;
  }
  logs::LogDebug(logs::TrFsPage, "Reading ahead", {logs::Uint("offset", from), logs::Uint("length", amount)});
  uint64_t givenBack = 0;
  Result<pageMap> pages = retrieveAndCacheObjectPages(ctx, *h, from, amount, true, Z(), &givenBack);
  const bool written = pages.ok() && info.WriteGen.load() != gen;
  if (written) {
    logs::LogDebug(logs::TrFsPage, "Read ahead met a write, dropped", {logs::Uint("offset", from)});
    for (auto& [n, page] : *pages) page->RefCountDec();
  }
  if (!pages.ok() || written) {
    if (!written)
      logs::LogErrorWithMsg("Error on read-ahead",
                            {logs::Uint("InodeID", info.ID), logs::Uint("offset", end), logs::Uint("length", amount),
                             logs::Uint("numPages", taken), logs::Err(pages.error())});
    // Nothing of the run reaches the cache: its keys go and the share its
    // skipped pages did not give back returns.
    for (uint64_t p = from / P; p * P < from + amount; ++p)
      UnregisterReadAheadPageKey(info, getInodePageKey(info.ID, static_cast<int64_t>(p), smID));
    releaseReadAheadPages(taken - std::min(taken, givenBack));
    return;
  }
  const prefillTarget target{h.get(), info.ID, smID, &h->pageMapMutex, &h->pageMap};
  for (auto& [n, page] : *pages) {
    const std::string key = getInodePageKey(info.ID, n, smID);
    bool published = false;  // the page itself, its reference with it
    if (!page->CopiedFromReadAheadCache) {
      CheckAndAddtoReadAheadCache(info, key, [&, n = n, page = page] {
        if (page->pool == readAheadPagePool.get()) {
          publishReadAheadFillPage(target, page, n);
          published = true;
        } else {
          createPrefilledPageCopy(ctx, target, *page, page->MaxOffsetWritten, n, true);
        }
      });
    }
    UnregisterReadAheadPageKey(info, key);
    if (!published) page->RefCountDec();
  }
  logs::LogDebug(logs::TrFsPage, "Read ahead done", {logs::Uint("InodeID", info.ID)});
}

}  // namespace jorv::mountagent::jorv
