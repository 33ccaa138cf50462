/*
 * Hands out fixed-size pages of pooled memory, each built from a recycled record and enough free
 * data pages to fill it, and takes them back when the last reference is dropped. newPagePool makes
 * the records and maps the superblocks; after that only pages circulate. A taker that finds too
 * little raises the owner's write gate, asks for a flush and waits, so GetPage blocks instead of
 * failing. RefCountDec feeds freed pages back through ReleasePage, which wakes such takers.
 * Meanwhile an optional monitor thread compares the in-use count with the pool size and flushes or
 * gates writes before the pool runs dry.
 */
#include "mount-agent/jorv/pages/page_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "common/util/file.h"
#include "mount-agent/jorv/handles/handle.h"

namespace jorv::mountagent::jorv {

using Clock = std::chrono::system_clock;

namespace {
constexpr auto kStatusPeriod = std::chrono::seconds(60);
constexpr auto kFullCheckPeriod = std::chrono::seconds(1);
constexpr int64_t kHardFlush = 5;  // open ranges a hard flush leaves open
constexpr int64_t kSoftFlush = 0;
// How long a taker waits for a page before it asks for relief again.
constexpr auto kReliefRetry = std::chrono::milliseconds(250);

}  // namespace

// ---- free data pages

ioPagePool::freeDataPageQueue::freeDataPageQueue(size_t capacity) : stack_(capacity ? capacity : 1) {}

// Pages are written into slots sized at construction, so count_ is both the number free and the
// top of the stack. Putting a page twice would hand it to two takers and could run past the end.
void ioPagePool::freeDataPageQueue::Put(std::span<ioDataPage* const> pages) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (ioDataPage* p : pages) stack_[count_++] = p;
    // Read under mu_, like the increment in TakeFor. A taker therefore either sees these pages in
    // its own check or is already counted here and gets woken.
    wake = waiters_ > 0;
  }
  // Takers wait for different amounts: each checks for its own.
  if (wake) enough_.notify_all();
}

// The pages put back last go out first, in the order they were put back: a
// page taken again gets memory that is already resident and likely cached,
// and the pool's resident size stays near its peak use instead of growing to
// the whole pool as a queue that cycles through every page would make it.
void ioPagePool::freeDataPageQueue::takeLocked(std::span<ioDataPage*> out) {
  // Callers must have checked count_ >= out.size() under mu_, or the unsigned count wraps. With A
  // B C D on the stack, taking two yields C D and leaves count_ at 2.
  count_ -= out.size();
  std::copy_n(stack_.begin() + static_cast<std::ptrdiff_t>(count_), out.size(), out.begin());
}

bool ioPagePool::freeDataPageQueue::TryTake(std::span<ioDataPage*> out) {
  std::lock_guard<std::mutex> g(mu_);
  if (count_ < out.size()) return false;
  takeLocked(out);
  return true;
}

// All or nothing: on a timeout out is untouched. wait_for returns the condition's final value, so
// pages that arrive just as the time runs out are still taken.
bool ioPagePool::freeDataPageQueue::TakeFor(std::span<ioDataPage*> out, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> l(mu_);
  ++waiters_;
  const bool enough = enough_.wait_for(l, wait, [&] { return count_ >= out.size(); });
  --waiters_;
  if (enough) takeLocked(out);
  return enough;
}

size_t ioPagePool::freeDataPageQueue::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return count_;
}

ioPagePool::superBlockBuffer::~superBlockBuffer() { ::munmap(data, len); }

// ---- building

ioPagePool::ioPagePool(PagePoolOwner* owner_, int64_t poolSize_, int64_t superBlockSize_,
                       int dataPageSize_, int basePageSize, int clonePageSize)
    : owner(owner_),
      poolSize(poolSize_),
      superBlockSize(superBlockSize_),
      dataPageSize(dataPageSize_),
      basePseudoPageSize(basePageSize),
      baseDataPageCount(basePageSize / dataPageSize_),
      clonePseudoPageSize(clonePageSize),
      cloneDataPageCount(clonePageSize / dataPageSize_),
      freeDataPages(static_cast<size_t>(poolSize_)),
      freeBasePseudoPages(static_cast<size_t>(poolSize_ / baseDataPageCount)),
      freeClonePseudoPages(static_cast<size_t>(poolSize_ / cloneDataPageCount)) {}

// The monitor thread uses the pool's members and calls the owner, so it is joined before any
// member is destroyed.
ioPagePool::~ioPagePool() { StopStatusMonitor(); }

void ioPagePool::StopStatusMonitor() {
  // Not joinable when the monitor was never started or has already been stopped, which makes a
  // repeated call, such as the destructor's, do nothing.
  if (monitor_.joinable()) {
    monitor_.request_stop();
    monitor_.join();
  }
}

// Checks sizes, then makes records, maps memory and starts the monitor last, because that thread
// reads allocDataPageCount, a plain integer that is written only during the build.
Result<std::unique_ptr<ioPagePool>> newPagePool(PagePoolOwner* owner, int64_t poolSize,
                                                 int64_t superBlockSize, int dataPageSize,
                                                 int basePageSize, int clonePageSize,
                                                 bool enableStatusMonitor) {
  if (owner == nullptr) return errors::New("page pool: no file system");
  // The test for a positive dataPageSize comes first because the modulo tests divide by it.
  // Passing them all also makes both data page counts at least 1, which the constructor relies on
  // when it divides poolSize by them.
  if (dataPageSize <= 0 || basePageSize < dataPageSize || clonePageSize < dataPageSize ||
      basePageSize % dataPageSize != 0 || clonePageSize % dataPageSize != 0)
    return errors::Errorf(
        "page pool: base page size {} and clone page size {} must be multiples of the data page "
        "size {}",
        basePageSize, clonePageSize, dataPageSize);
  // Fewer data pages than one base page would leave base takers waiting for
  // a record that does not exist.
  if (poolSize < basePageSize / dataPageSize || poolSize < clonePageSize / dataPageSize ||
      superBlockSize <= 0)
    return errors::Errorf(
        "page pool: {} data pages in superblocks of {} cannot hold a page of {} and one of {} bytes",
        poolSize, superBlockSize, basePageSize, clonePageSize);

  std::unique_ptr<ioPagePool> p(
      new ioPagePool(owner, poolSize, superBlockSize, dataPageSize, basePageSize, clonePageSize));
  // Each kind gets as many records as the pool could fill alone, so data pages are the shared
  // limit. With 10 data pages, base pages of 4 and clone pages of 1, there are 2 base and 10 clone
  // records, which would need 18 data pages together. Holding a record thus does not promise its
  // data pages.
  p->makeRecords(p->basePseudoPages, p->baseDataPageSlots, p->freeBasePseudoPages,
                 poolSize / p->baseDataPageCount, basePageSize, p->baseDataPageCount, true);
  p->makeRecords(p->clonePseudoPages, p->cloneDataPageSlots, p->freeClonePseudoPages,
                 poolSize / p->cloneDataPageCount, clonePageSize, p->cloneDataPageCount, false);
  // Ten data pages in superblocks of 4 are mapped as 4, 4 and 2. If a mapping fails, destroying p
  // unmaps the earlier ones.
  while (p->allocDataPageCount < poolSize) {
    if (Error e = p->allocNewSuperBlock()) return e;
  }
  logs::LogDebug(logs::TrFsPage, "page pool built",
                 {logs::Int("poolSize", poolSize), logs::Int("superBlockSize", superBlockSize),
                  logs::Int("dataPageSize", dataPageSize), logs::Int("basePageSize", basePageSize),
                  logs::Int("clonePageSize", clonePageSize)});
  if (enableStatusMonitor) {
    // The thread keeps a bare pointer because p is moved to the caller. The pool object itself
    // stays in place, and its destructor joins the thread.
    ioPagePool* raw = p.get();
    p->monitor_ = std::jthread([raw](std::stop_token st) { raw->pagePoolStatusMonitor(st); });
  }
  return p;
}

void ioPagePool::makeRecords(std::unique_ptr<ioPage[]>& records, std::vector<ioDataPage*>& slots,
                             sync::BoundedQueue<ioPage*>& freeQueue, int64_t n, int size,
                             int dataPageCount, bool isBase) {
  records = std::make_unique<ioPage[]>(static_cast<size_t>(n));
  // Sized once and never resized afterwards: every record's dataPages is a view into this buffer,
  // and a reallocation would leave them all dangling.
  slots.assign(static_cast<size_t>(n) * static_cast<size_t>(dataPageCount), nullptr);
  for (int64_t i = 0; i < n; ++i) {
    ioPage& r = records[static_cast<size_t>(i)];
    r.pool = this;
    r.pageIdx = i;
    r.size = size;
    r.isBasePage = isBase;
    // Record i owns a fixed run of slots: with 4 data pages per page, record 2 has slots 8 to 11.
    // They stay null until takeDataPages first fills them.
    r.dataPages = std::span<ioDataPage*>(slots).subspan(
        static_cast<size_t>(i) * static_cast<size_t>(dataPageCount),
        static_cast<size_t>(dataPageCount));
    // The queue was constructed for the same n records, so there is room for each of them here and
    // again at every release.
    freeQueue.TryPush(&r);
  }
}

Error ioPagePool::allocNewSuperBlock() {
  // Both the superblock index and the page numbers below derive from the count before this
  // superblock, which is why allocDataPageCount grows only at the end. With superblocks of 4, the
  // second call gets index 1 and pages 4 to 7.
  const int64_t sbIdx = allocDataPageCount / superBlockSize;
  const int64_t n = std::min(superBlockSize, poolSize - allocDataPageCount);
  const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(dataPageSize);
  // Anonymous memory reads as zeros and is committed page by page as it is
  // first written: nothing is touched here.
  void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Tested before any member changes, so a failure leaves the pool's maps and counts as they were.
  if (mem == MAP_FAILED) {
    return errors::WithMessagef(util::MakePathError("mmap", "superblock", errno),
                                "page pool: superblock {} of {} bytes", sbIdx, bytes);
  }
  // From here the mapping has an owner and is unmapped even if a later allocation throws.
  auto buf = std::make_unique<superBlockBuffer>(static_cast<std::byte*>(mem), bytes);
  std::vector<ioDataPage> pages(static_cast<size_t>(n));
  std::vector<ioDataPage*> free(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    ioDataPage& d = pages[static_cast<size_t>(i)];
    d.pageIdx = allocDataPageCount + i;
    d.data = std::span<std::byte>(buf->data + i * dataPageSize, static_cast<size_t>(dataPageSize));
    free[static_cast<size_t>(i)] = &d;
  }
  // The vector's buffer, and so every record's address, stays where it is.
  superBlocks.emplace(sbIdx, std::move(pages));
  superBlockBuffers.emplace(sbIdx, std::move(buf));
  freeDataPages.Put(free);
  allocDataPageCount += n;
  return {};
}

// ---- taking and returning

void ioPagePool::askRelief(int round, int64_t wanted, bool records) {
  if (round == 0)
    logs::LogDebug(logs::TrFsPage, "Pagepool is exhausted",
                   {logs::Int("inusePageCount", inuseDataPageCount.load()),
                    logs::Int("allocPageCount", allocDataPageCount), logs::Int("wanted", wanted),
                    logs::Bool("pageRecords", records)});
  std::atomic<int32_t>& gate = owner->newWriteGate();
  // Only raised here. It is checkPoolFullness that lowers it, once use is below 90 %, so writes
  // stay blocked after this taker has been served.
  if (gate.load() <= 0) gate.exchange(1);
  // The hard flush keeps the newest ranges and recently written pages on
  // their handles; when that left this taker waiting, those may be all
  // there is, and only giving them up too ends the wait.
  owner->flushHandlesForPages(round == 0 ? kHardFlush : kCloseAllRanges);
  if (round == 0) logs::LogDebug(logs::TrFsPage, "waiting for a data page to be available");
}

// out must not ask for more than poolSize pages, or the loop never ends; newPagePool ensures this
// for both page kinds. A failed TakeFor goes round to TryTake once more before the stronger
// request for relief.
void ioPagePool::takeDataPages(std::span<ioDataPage*> out) {
  // Not enough for the whole page: the pool is exhausted for this taker,
  // which waits holding none of it, so that takers of large pages cannot
  // starve each other with halves.
  for (int round = 0; !freeDataPages.TryTake(out); ++round) {
    askRelief(round, static_cast<int64_t>(out.size()), false);
    if (freeDataPages.TakeFor(out, kReliefRetry)) break;
  }
  // Counted after the pages have left the free list, under no common lock, so for a moment they
  // are in neither figure.
  inuseDataPageCount.fetch_add(static_cast<int64_t>(out.size()));
}

ioDataPage* ioPagePool::GetDataPage() {
  ioDataPage* d = nullptr;
  takeDataPages(std::span<ioDataPage*>(&d, 1));
  return d;
}

// The memory is not cleared: a recycled data page still holds the bytes of its last use. A new
// page starts with MaxOffsetWritten 0, and the caller must write or zero what it wants read. The
// call can block for as long as others hold their pages.
ioPage* ioPagePool::GetPage(Handle* h, uint64_t inodeID, int64_t pageNum, bool isBase) {
  auto& freeRecords = isBase ? freeBasePseudoPages : freeClonePseudoPages;
  ioPage* p = nullptr;
  // Every record is in use: they come back only as their holders give
  // their pages up, which handles do when asked to.
  for (int round = 0; freeRecords.TryPop(p) != sync::QueueStatus::Ok; ++round) {
    askRelief(round, 1, true);
    // Waits for one retry period only, so that a record freed soon ends the wait while a longer
    // shortage leads to another, stronger request.
    if (freeRecords.Pop(p, nullptr, sync::Clock::now() + kReliefRetry) == sync::QueueStatus::Ok) break;
  }
  // The record left its queue only after its last free had returned its
  // data pages: the slots are free to fill.
  takeDataPages(p->dataPages);
  // Done only once the data pages are in place. Until then a recycled record still counts as
  // freed, so holders of an old pointer cannot take a reference to a half-built page.
  p->initReferenced(inodeID, h, pageNum);
  logs::LogDebug(logs::TrFsPage, "page issued",
                 {logs::Uint("inodeID", inodeID), logs::Int("pageNum", pageNum),
                  logs::Int("pageIdx", p->pageIdx), logs::Bool("isBase", isBase)});
  return p;
}

// Data pages go back before the record. In the other order a new taker could refill the slots
// first, and its pages would be put on the free list while in use.
void ioPagePool::ReleasePage(ioPage& page) {
  // The slots are not cleared, so a freed record still points at data pages that may already
  // belong to another page. Touch a page's data only while holding a reference.
  freeDataPages.Put(page.dataPages);
  inuseDataPageCount.fetch_sub(page.isBasePage ? baseDataPageCount : cloneDataPageCount);
  (page.isBasePage ? freeBasePseudoPages : freeClonePseudoPages).TryPush(&page);
}

// mutex keeps out the monitor's check but not takers and releasers. The in-use and free figures
// are read one after the other and need not add up to the pool size.
PagePoolStats ioPagePool::GetPagePoolStats() {
  std::lock_guard<std::mutex> g(mutex);
  PagePoolStats s;
  s.PoolSize = poolSize;
  s.SuperBlockSize = superBlockSize;
  s.PageSize = dataPageSize;
  s.AllocPageCount = allocDataPageCount;
  s.InusePageCount = inuseDataPageCount.load();
  s.FreePages = static_cast<int>(freeDataPages.size());
  s.ReadCacheAdd = readCacheAdd;
  s.ReadCacheAccept = readCacheAccept;
  s.ReadCacheDeref = readCacheDeref;
  s.ReadCacheDrop = readCacheDrop;
  s.ReadCacheEvict = readCacheEvict;
  s.ReadCacheEvictDirect = readCacheEvictDirect;
  return s;
}

void to_json(nlohmann::ordered_json& j, const PagePoolStats& s) {
  // ordered_json keeps the order of insertion, where the plain json type would sort the keys.
  j = nlohmann::ordered_json{{"PoolSize", s.PoolSize},
                             {"SuperBlockSize", s.SuperBlockSize},
                             {"PageSize", s.PageSize},
                             {"AllocPageCount", s.AllocPageCount},
                             {"InusePageCount", s.InusePageCount},
                             {"FreePages", s.FreePages},
                             {"ActualInuse", s.ActualInuse},
                             {"InReadCache", s.InReadCache},
                             {"NotInReadCache", s.NotInReadCache},
                             {"TotalRefCount", s.TotalRefCount},
                             {"ReadCacheAdd", s.ReadCacheAdd},
                             {"ReadCacheAccept", s.ReadCacheAccept},
                             {"ReadCacheDeref", s.ReadCacheDeref},
                             {"ReadCacheDrop", s.ReadCacheDrop},
                             {"ReadCacheEvict", s.ReadCacheEvict},
                             {"ReadCacheEvictDirect", s.ReadCacheEvictDirect}};
}

// ---- the status monitor

void ioPagePool::checkPoolFullness() {
  std::unique_lock<std::mutex> l(mutex);
  const int64_t inuse = inuseDataPageCount.load();
  // Rounds down: 949 of 1000 pages is 94 %, still below the 95 % limit. poolSize is above 0
  // because newPagePool refuses a pool smaller than one page.
  const int64_t pct = inuse * 100 / poolSize;
  auto fields = [&] {
    return logs::Fields{logs::Int("inusePageCount", inuse),
                        logs::Int("allocPageCount", allocDataPageCount),
                        logs::Int("poolSize", poolSize)};
  };
  // Writes stay blocked while the pool does not empty below 90 %: when a
  // hard flush freed nothing since the last check, what is left is what it
  // keeps. That holds from 90 % as well as from 95 %: a block set at 95 % or
  // by an exhausted taker is lifted only below 90 %.
  std::atomic<int32_t>& gate = owner->newWriteGate();
  const bool blocking = pct >= 95 || (pct >= 90 && gate.load() > 0);
  // With 1000 data pages, 960 in use at a first blocking check gives a hard flush and is
  // remembered. If the next check finds 960 or more, the flush freed nothing on balance and all
  // ranges are closed; at 955 it made progress and stays an ordinary hard flush.
  const bool stuck = blocking && lastBlockedInuse >= 0 && inuse >= lastBlockedInuse;
  if (pct >= 95 && gate.load() <= 0) {
    logs::LogDebug(logs::TrFsPage, "Pagepool freespace critical, block new handles", fields());
    gate.exchange(1);
  } else if (pct < 90 && gate.load() > 0) {
    gate.exchange(0);
  }
  // The -1 ends the comparison, so the next time the pool fills up it starts with an ordinary hard
  // flush again.
  lastBlockedInuse = blocking ? inuse : -1;
  // The flush is a call into the owner, so the lock is dropped first; otherwise GetPagePoolStats
  // would wait for as long as the flush call takes.
  l.unlock();
  if (pct >= 90) {
    logs::LogDebug(logs::TrFsPage, "Pagepool freespace warning, HARD flush", fields());
    owner->flushHandlesForPages(stuck ? kCloseAllRanges : kHardFlush);
  } else if (pct >= 85) {
    logs::LogDebug(logs::TrFsPage, "Pagepool freespace low, SOFT flush", fields());
    owner->flushHandlesForPages(kSoftFlush);
  }
}

void ioPagePool::traceStatus(const PagePoolStats& s) const {
  // Tested first so that the long field list is not built when nobody is tracing.
  if (!logs::TraceRunning()) return;
  logs::LogDebug(logs::TrFsPage, "page pool status",
                 {logs::Int("Page pool allocPageCount:", s.AllocPageCount),
                  logs::Int("inusePageCount:", s.InusePageCount),
                  logs::Int("actualInuse:", s.ActualInuse),
                  logs::Int("totalRefCount:", s.TotalRefCount),
                  logs::Int("inReadCache:", s.InReadCache),
                  logs::Int("readCacheAdd:", s.ReadCacheAdd),
                  logs::Int("readCacheAccept:", s.ReadCacheAccept),
                  logs::Int("readCacheDeref:", s.ReadCacheDeref),
                  logs::Int("readCacheDrop:", s.ReadCacheDrop),
                  logs::Int("readCacheEvict:", s.ReadCacheEvict),
                  logs::Int("readCacheEvictDirect:", s.ReadCacheEvictDirect),
                  logs::Int("freePages:", s.FreePages)});
}

void ioPagePool::pagePoolStatusMonitor(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  // The steady clock keeps both periods right when the system time is changed; page times use the
  // system clock instead.
  auto statusAt = std::chrono::steady_clock::now() + kStatusPeriod;
  auto checkAt = std::chrono::steady_clock::now() + kFullCheckPeriod;
  while (!stop.stop_requested()) {
    {
      std::unique_lock<std::mutex> l(m);
      // Nobody notifies cv and the condition is always false, so the wait ends only at the earlier
      // deadline or on a stop request. That lets StopStatusMonitor return without waiting out the
      // period.
      cv.wait_until(l, stop, std::min(statusAt, checkAt), [] { return false; });
    }
    if (stop.stop_requested()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= statusAt) {
      traceStatus(GetPagePoolStats());
      statusAt = now + kStatusPeriod;
    }
    if (now >= checkAt) {
      checkPoolFullness();
      // Measured from the end of the check, since starting a flush may take time. A check that
      // begins at 1.0 s and takes 0.4 s is followed by the next at about 2.4 s, not immediately.
      checkAt = std::chrono::steady_clock::now() + kFullCheckPeriod;
    }
  }
}

// ---- pages

int ioPage::dataPageSize() const { return pool->dataPageSize; }

void ioPage::Init(uint64_t inodeID, Handle* h_, int64_t pageNum) {
  std::lock_guard<std::mutex> g(refCountMutex);
  initLocked(inodeID, h_, pageNum);
}

void ioPage::initReferenced(uint64_t inodeID, Handle* h_, int64_t pageNum) {
  std::lock_guard<std::mutex> g(refCountMutex);
  initLocked(inodeID, h_, pageNum);
  RefCount.store(1);
}

// Needs refCountMutex held. It resets what belongs to one use; pool, pageIdx, size, isBasePage and
// dataPages belong to the record and stay. CopiedFromReadAheadCache is cleared at the free in
// RefCountDec instead.
void ioPage::initLocked(uint64_t inodeID, Handle* h_, int64_t pageNum) {
  InodeID = inodeID;
  h = h_;
  PageNum = pageNum;
  IsReadAheadCachePage = false;
  RefCount.store(0);
  IsFreed.Store(0);
  Dirty = false;
  MaxOffsetWritten = 0;
  LastAccessTime = LastWriteTime = Clock::now();
  WriteSeq = 0;
  // Taken inside refCountMutex. Code that took the two locks in the opposite order could deadlock
  // with this.
  std::unique_lock<std::shared_mutex> rg(rangeMapMutex);
  rangeMap = {};
  rangePendingMap = {};
}

// Only for a caller that knows the page cannot have been reissued, for instance because a
// reference is already held. It does not notice that a record now serves another page.
bool ioPage::RefCountIncr() {
  std::lock_guard<std::mutex> g(refCountMutex);
  if (IsFreed.Load() == 1) return false;
  RefCount.fetch_add(1);
  return true;
}

bool ioPage::RefCountIncrWithCheck(uint64_t inodeID, int64_t pageNum) {
  std::lock_guard<std::mutex> g(refCountMutex);
  // Checked under the lock that also covers the free and the reissue. If a record known as inode
  // 7, page 3 now serves inode 9, page 0, this answers false, where RefCountIncr would pin the
  // wrong page. After success the identity holds until the reference is given back.
  if (IsFreed.Load() == 1 || InodeID != inodeID || PageNum != pageNum) return false;
  RefCount.fetch_add(1);
  return true;
}

void ioPage::RefCountDec() {
  ioPagePool* raPool = nullptr;
  {
    std::lock_guard<std::mutex> g(refCountMutex);
    if (IsFreed.Load() == 1 || RefCount.load() <= 0) {
      logs::LogErrorWithMsg("page reference given back more often than taken",
                            {logs::Uint("inodeID", InodeID), logs::Int("pageNum", PageNum),
                             logs::Int("pageIdx", pageIdx), logs::Int("refCount", RefCount.load())});
      return;
    }
    // fetch_sub returns the old value, hence the further -1: from 2 the result is 1 and the page
    // stays in use, from 1 it is 0 and the free below follows.
    if (RefCount.fetch_sub(1) - 1 > 0) return;
    logs::LogDebug(logs::TrFsPage, "page returned",
                   {logs::Uint("inodeID", InodeID), logs::Int("pageNum", PageNum),
                    logs::Int("pageIdx", pageIdx)});
    h = nullptr;
    IsFreed.Store(1);
    InodeID = 0;
    PageNum = -1;
    CopiedFromReadAheadCache = false;
    // Noted in a local while the lock is held: once it is released, the record may be reissued and
    // this flag reset.
    if (IsReadAheadCachePage) raPool = pool;
    // Puts the record on its free queue while refCountMutex is still held. A taker that pops it at
    // once waits in initReferenced until this free is complete, so the fields reset above cannot
    // overwrite the new use.
    pool->ReleasePage(*this);
  }
  // The read-ahead allowance is given back outside the page's lock: the
  // read-ahead job holds the allowance's lock while it takes pages.
  if (raPool) raPool->owner->returnReadAheadPages(static_cast<uint64_t>(raPool->baseDataPageCount));
}

// With data pages of 4096 bytes, 200 bytes at offset 4000 go in as 96 and 104. In a page of 16384
// bytes, the same write at 16300 copies only 84, so callers must look at the result. Dirty,
// MaxOffsetWritten and WriteSeq are left to the caller.
int64_t ioPage::WriteAt(int64_t offset, std::span<const std::byte> inBuf) {
  size_t at = 0;
  int64_t n = ForEachSegment(offset, static_cast<int64_t>(inBuf.size()), [&](std::span<std::byte> seg) {
    std::memcpy(seg.data(), inBuf.data() + at, seg.size());
    at += seg.size();
    return true;
  });
  // Stamped after the copy, and also when nothing was copied.
  LastWriteTime = Clock::now();
  return n;
}

// An empty or reversed range gives a length of 0 or less, and ForEachSegment then touches nothing;
// the write time still moves.
void ioPage::ZeroRange(int64_t from, int64_t to) {
  ForEachSegment(from, to - from, [](std::span<std::byte> seg) {
    std::memset(seg.data(), 0, seg.size());
    return true;
  });
  LastWriteTime = Clock::now();
}

// Limited by the page size and outBuf, not by MaxOffsetWritten, so a caller that wants only valid
// bytes must shorten length itself.
int64_t ioPage::ReadToBuffer(int64_t offset, int64_t length, std::span<std::byte> outBuf) const {
  size_t at = 0;
  return ForEachSegment(offset, std::min<int64_t>(length, static_cast<int64_t>(outBuf.size())),
                        [&](std::span<std::byte> seg) {
                          std::memcpy(outBuf.data() + at, seg.data(), seg.size());
                          at += seg.size();
                          return true;
                        });
}

// The direction is from the page to the file. Whole data pages are written, including bytes beyond
// MaxOffsetWritten, and after an error earlier data pages may already be in the file.
Error ioPage::ReadToCntr(int fd, int64_t cntrOffset) const {
  const int64_t dps = dataPageSize();
  for (size_t i = 0; i < dataPages.size(); ++i) {
    std::span<const std::byte> d = dataPages[i]->data;
    // At cntrOffset 1048576 with data pages of 65536 bytes, data page 3 lands at 1245184. pwrite
    // takes the position explicitly, so the descriptor's own file offset is neither used nor
    // moved.
    const off_t at = static_cast<off_t>(cntrOffset + static_cast<int64_t>(i) * dps);
    size_t done = 0;
    // pwrite may write less than asked: after 40000 of 65536 bytes, the next turn writes the
    // remaining 25536 from where it stopped.
    while (done < d.size()) {
      ssize_t w = ::pwrite(fd, d.data() + done, d.size() - done, at + static_cast<off_t>(done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return util::MakePathError("write", "container", errno);
      done += static_cast<size_t>(w);
    }
  }
  return {};
}

// Copies data page k onto data page k, which is right only if both pages use the same data page
// size. 100000 bytes with data pages of 65536 go as 65536 and 34464. destPage's MaxOffsetWritten
// and Dirty are not changed.
void ioPage::ReadToPage(ioPage& destPage, int64_t length) const {
  length = std::min<int64_t>({length, size, destPage.size});
  for (size_t k = 0; length > 0 && k < dataPages.size() && k < destPage.dataPages.size(); ++k) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(length, dataPageSize()));
    std::memcpy(destPage.dataPages[k]->data.data(), dataPages[k]->data.data(), n);
    length -= static_cast<int64_t>(n);
  }
  destPage.LastWriteTime = Clock::now();
}

}  // namespace jorv::mountagent::jorv
