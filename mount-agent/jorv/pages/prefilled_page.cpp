// Pages made already filled, from a buffer or as a copy of another page.
#include <shared_mutex>

#include "api/instr/instr.h"
#include "mount-agent/jorv/pages/page_stack.h"

namespace jorv::mountagent::jorv {

namespace {
// Steps shared by both forms: the page from the right pool, marked.
ioPage* newPrefilledPage(PageStack& stack, const prefillTarget& t, int64_t maxOffset, int64_t pageNum,
                         bool readAhead) {
  const bool isBase = t.snapMountInodeID == 0;
  ioPagePool& pool = readAhead ? *stack.readAheadPagePool : *stack.pagePool;
  ioPage* p = pool.GetPage(t.h, t.inodeID, pageNum, isBase);
  if (readAhead) p->IsReadAheadCachePage = true;
  p->MaxOffsetWritten = maxOffset;
  return p;
}

// The handle's own data for the page wins over what the page was made from.
void overlayHandleBytes(const prefillTarget& t, ioPage& p, int64_t pageNum) {
  if (t.pageMapMutex == nullptr || t.pageMap == nullptr) return;
  std::shared_lock<std::shared_mutex> l(*t.pageMapMutex);
  auto it = t.pageMap->find(pageNum);
  if (it != t.pageMap->end() && it->second != nullptr) it->second->ReadToPage(p, it->second->MaxOffsetWritten);
}

ioPage* offerToCache(PageStack& stack, const prefillTarget& t, ioPage* p, int64_t pageNum, bool readAhead) {
  // Set before any reader can take the page: a read that is handed the
  // cache page itself counts it as from the cache.
  if (readAhead) p->CopiedFromReadAheadCache = true;
  if (readAhead)
    stack.raCache->CachePage(pageNum, getInodePageKey(t.inodeID, pageNum, t.snapMountInodeID), p, false, false);
  return p;
}
}  // namespace

ioPage* PageStack::createPrefilledPage(const Context&, const prefillTarget& t, std::span<const std::byte> dataBuf,
                                       int64_t maxOffset, int64_t pageNum, bool readAhead) {
  ioPage* p = newPrefilledPage(*this, t, maxOffset, pageNum, readAhead);
  int64_t gid = api::InstrumentBegin(api::InstSliceCopy);
  int64_t n = p->WriteAt(0, dataBuf);
  api::InstrumentEnd(api::InstSliceCopy, gid, static_cast<uint64_t>(n));
  return offerToCache(*this, t, p, pageNum, readAhead);
}

ioPage* PageStack::newReadAheadFillPage(const prefillTarget& t, int64_t maxOffset, int64_t pageNum) {
  ioPage* p = newPrefilledPage(*this, t, maxOffset, pageNum, true);
  p->IsReadAheadCachePage = false;
  return p;
}

void PageStack::publishReadAheadFillPage(const prefillTarget& t, ioPage* p, int64_t pageNum) {
  overlayHandleBytes(t, *p, pageNum);
  p->IsReadAheadCachePage = true;
  offerToCache(*this, t, p, pageNum, true);
}

ioPage* PageStack::createPrefilledPageCopy(const Context&, const prefillTarget& t, const ioPage& page,
                                           int64_t maxOffset, int64_t pageNum, bool readAhead) {
  ioPage* p = newPrefilledPage(*this, t, maxOffset, pageNum, readAhead);
  page.ReadToPage(*p, page.size);
  // The source ended the file when it was made; what the file has grown
  // to since reads as zeros there, not as the pool memory's old bytes.
  if (page.MaxOffsetWritten < maxOffset) p->ZeroRange(page.MaxOffsetWritten, maxOffset);
  overlayHandleBytes(t, *p, pageNum);
  return offerToCache(*this, t, p, pageNum, readAhead);
}

}  // namespace jorv::mountagent::jorv
