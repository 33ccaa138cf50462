// ioPagePool and ioPage: the pooled memory that holds file data while the
// mount agent writes and reads it.
//
// A pool owns poolSize data pages of dataPageSize bytes, cut from superblocks
// of superBlockSize data pages. The superblocks are mapped when the pool is
// built and committed by the kernel as they are first written, so a pool
// costs address space, not memory, until it is used. A page is an ordered
// list of whichever data pages were free: a base page (files of volumes) of
// baseDataPageCount data pages or a clone page (files of snapshot mounts) of
// cloneDataPageCount. Page records of both kinds are made once and recycled.
//
// References: GetPage hands out a page with one reference; each holder gives
// back exactly the reference it took (RefCountDec) and the last one frees
// the page to its pool. A holder of a bare pointer (the read-ahead cache, a
// handle's page map) takes its own reference with RefCountIncrWithCheck,
// since the record may have been freed and reissued in the meantime.
//
// Thread safety: GetPage, GetDataPage, the reference operations and
// GetPagePoolStats may be called from any thread. A page's data, Dirty,
// MaxOffsetWritten and WriteSeq are not guarded here: the handle's locks
// order their users. Lock order: a page's refCountMutex, then the file
// system's readAheadMutex.
//
// Lifetime: the file system must outlive its pools, and a pool every user of
// its pages.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "common/sync/queue.h"
#include "mount-agent/jorv/base/options.h"

namespace jorv::mountagent::jorv {

class ioPagePool;
struct Handle;            // an open file handle
struct fingerprintRange;  // a written range of a handle queued for fingerprinting

// One data page: dataPageSize bytes inside its superblock.
struct ioDataPage {
  int64_t pageIdx = 0;  // 0 .. poolSize - 1, in allocation order
  std::span<std::byte> data;
};

// One page of a file. Fields are the record's own; the page stack and the
// file operations read and set them directly, under the locks named here.
struct ioPage {
  ioPage() = default;
  ioPage(const ioPage&) = delete;
  ioPage& operator=(const ioPage&) = delete;

  // Resets the record for a new use (RefCount 0), under refCountMutex.
  void Init(uint64_t inodeID, Handle* h, int64_t pageNum);
  // Takes a reference unless the page is free.
  bool RefCountIncr();
  // Takes a reference only while the page is in use for that inode and page.
  bool RefCountIncrWithCheck(uint64_t inodeID, int64_t pageNum);
  // Gives one reference back; the last one frees the page to its pool. A
  // page given back more often than taken is left alone, with an error line.
  void RefCountDec();

  // Copies inBuf into the page from byte offset, as far as the page reaches;
  // returns the bytes copied.
  int64_t WriteAt(int64_t offset, std::span<const std::byte> inBuf);
  // Zeros the bytes [from, to) of the page, as far as the page reaches.
  void ZeroRange(int64_t from, int64_t to);
  // Copies length bytes from byte offset to the start of outBuf, as far as
  // the page and outBuf reach; returns the bytes copied.
  int64_t ReadToBuffer(int64_t offset, int64_t length, std::span<std::byte> outBuf) const;
  // Writes every data page whole into the open file fd at cntrOffset +
  // index × dataPageSize; the first failed write is returned.
  Error ReadToCntr(int fd, int64_t cntrOffset) const;
  // Copies the first length bytes of this page to the start of destPage
  // (pools of one data page size), as far as both pages reach.
  void ReadToPage(ioPage& destPage, int64_t length) const;

  // Calls fn(segment) for the bytes [offset, offset + length) of the page,
  // one data page at a time, in order, stopping at the end of the page or at
  // the first fn that answers false. Returns the bytes walked.
  template <class F>
  int64_t ForEachSegment(int64_t offset, int64_t length, F&& fn) const;

  Handle* h = nullptr;  // the owning handle; cleared by a holder giving its reference away and at the free
  int size = 0;         // bytes: the pool's base or clone page size
  bool Dirty = false;   // written and not yet fed to the fingerprinter
  int64_t MaxOffsetWritten = 0;  // valid bytes from the page start
  uint64_t InodeID = 0;          // 0 when free
  int64_t PageNum = -1;          // -1 when free
  bool IsReadAheadCachePage = false;      // made from the read-ahead pool for its cache
  bool CopiedFromReadAheadCache = false;  // filled from a read-ahead cache page
  ioPagePool* pool = nullptr;
  int64_t pageIdx = 0;       // index in the pool's base or clone records
  bool isBasePage = false;
  std::atomic<int32_t> RefCount{0};  // changed under refCountMutex
  std::mutex refCountMutex;  // Init, the reference operations and the free
  AtomicBoolean IsFreed;     // 1 from the free until the next Init
  std::chrono::system_clock::time_point LastAccessTime{};
  int32_t WriteSeq = 0;             // the handle's write sequence of the last write
  std::span<ioDataPage*> dataPages;  // the page's data pages, in order
  // The last copy into the page; the chunk writer compares it with the
  // digest time of an extent over the page.
  std::chrono::system_clock::time_point LastWriteTime{};
  std::shared_mutex rangeMapMutex;  // guards the two sets below
  std::unordered_set<fingerprintRange*> rangeMap;  // ranges that cover the page
  std::unordered_set<uint64_t> rangePendingMap;    // offsets of writes not yet in a range

 private:
  friend class ioPagePool;
  // Init and the first reference in one hold of refCountMutex, so that no
  // stale holder can free the page between them.
  void initReferenced(uint64_t inodeID, Handle* h, int64_t pageNum);
  void initLocked(uint64_t inodeID, Handle* h, int64_t pageNum);
  int dataPageSize() const;
};

// A snapshot of a pool's counters, as the REST API shows it.
struct PagePoolStats {
  int64_t PoolSize = 0;
  int64_t SuperBlockSize = 0;
  int PageSize = 0;
  int64_t AllocPageCount = 0;
  int64_t InusePageCount = 0;
  int FreePages = 0;
  int64_t ActualInuse = 0;
  int64_t InReadCache = 0;
  int64_t NotInReadCache = 0;
  int64_t TotalRefCount = 0;
  int64_t ReadCacheAdd = 0;
  int64_t ReadCacheAccept = 0;
  int64_t ReadCacheDeref = 0;
  int64_t ReadCacheDrop = 0;
  int64_t ReadCacheEvict = 0;
  int64_t ReadCacheEvictDirect = 0;
};
// Field names as keys, in field order.
void to_json(nlohmann::ordered_json& j, const PagePoolStats& s);

// What a page pool asks of the file system that owns it: relief when its
// pages run short, the gate on new writes, and the read-ahead allowance that
// read-ahead pages give back. Called from any thread that takes or releases
// pages and from the status monitor, so each must be safe from any thread;
// the owner outlives its pools.
class PagePoolOwner {
 public:
  virtual ~PagePoolOwner() = default;
  // Starts a flush of every open handle that leaves openRangesAllow ranges
  // open (a no-op while no flush is wired).
  virtual void flushHandlesForPages(int64_t openRangesAllow) = 0;
  // The gate on new writes: above 0 while the pool is near full.
  virtual std::atomic<int32_t>& newWriteGate() = 0;
  // Gives back pages a read-ahead fill was allotted.
  virtual void returnReadAheadPages(uint64_t pages) = 0;
};

class ioPagePool {
 public:
  ~ioPagePool();
  ioPagePool(const ioPagePool&) = delete;
  ioPagePool& operator=(const ioPagePool&) = delete;

  // A page with one reference, initialised for inodeID (of h's inode) and
  // pageNum; isBase for files outside snapshot mounts. Takes a record, then
  // all the page's data pages at once when that many are free (a waiting
  // taker holds none of them). When either is short the pool is exhausted:
  // new writes are blocked and a hard flush is started; a taker still
  // waiting asks, every retry period, for a flush that closes every range
  // and releases recently written pages too.
  ioPage* GetPage(Handle* h, uint64_t inodeID, int64_t pageNum, bool isBase);
  // One data page, waiting as GetPage does.
  ioDataPage* GetDataPage();
  PagePoolStats GetPagePoolStats();

  // One round of the status monitor's fullness check: blocks new writes from
  // 95 % of data pages in use, lifts any block below 90 %, and starts a hard
  // flush from 90 %, a soft one from 85 %. From 95 %, and from 90 % while
  // writes are blocked, when the pages in use did not fall since the last
  // check, the flush closes every range instead.
  // The monitor runs it every second.
  void checkPoolFullness();
  // Stops and joins the status monitor, if it runs; the pool stays usable.
  void StopStatusMonitor();

  PagePoolOwner* const owner;
  const int64_t poolSize;        // data pages
  const int64_t superBlockSize;  // data pages per superblock
  const int dataPageSize;        // bytes per data page
  const int basePseudoPageSize;
  const int baseDataPageCount;
  const int clonePseudoPageSize;
  const int cloneDataPageCount;

 private:
  friend Result<std::unique_ptr<ioPagePool>> newPagePool(PagePoolOwner* owner, int64_t poolSize,
                                                          int64_t superBlockSize, int dataPageSize,
                                                          int basePageSize, int clonePageSize,
                                                          bool enableStatusMonitor);
  friend struct ioPage;

  // The free data pages: a FIFO that hands out a page's worth at once.
  class freeDataPageQueue {
   public:
    explicit freeDataPageQueue(size_t capacity);
    // Never waits: the queue has room for every data page.
    void Put(std::span<ioDataPage* const> pages);
    // Fills out when that many pages are free right now; else false.
    bool TryTake(std::span<ioDataPage*> out);
    // Fills out once that many pages are free, waiting at most wait; false
    // when they were not.
    bool TakeFor(std::span<ioDataPage*> out, std::chrono::milliseconds wait);
    size_t size() const;

   private:
    void takeLocked(std::span<ioDataPage*> out);
    mutable std::mutex mu_;
    std::condition_variable enough_;
    std::vector<ioDataPage*> stack_;
    size_t count_ = 0;
    int waiters_ = 0;
  };

  // One mapped superblock, unmapped with the pool.
  struct superBlockBuffer {
    superBlockBuffer(std::byte* p, size_t n) : data(p), len(n) {}
    superBlockBuffer(const superBlockBuffer&) = delete;
    superBlockBuffer& operator=(const superBlockBuffer&) = delete;
    ~superBlockBuffer();
    std::byte* data;
    size_t len;
  };

  ioPagePool(PagePoolOwner* owner, int64_t poolSize, int64_t superBlockSize, int dataPageSize,
             int basePageSize, int clonePageSize);
  Error allocNewSuperBlock();
  // n records of one kind, all on freeQueue in index order.
  void makeRecords(std::unique_ptr<ioPage[]>& records, std::vector<ioDataPage*>& slots,
                   sync::BoundedQueue<ioPage*>& freeQueue, int64_t n, int size, int dataPageCount,
                   bool isBase);
  // Takes out.size() data pages, blocking writes and flushing first when the
  // pool cannot supply them now.
  void takeDataPages(std::span<ioDataPage*> out);
  // Round round of a taker's wait for wanted data pages, or for a page
  // record: blocks new writes and asks the handles for pages, first with a
  // hard flush, from the second round on closing every range.
  void askRelief(int round, int64_t wanted, bool records);
  // Gives the page's data pages and its record back (the free only).
  void ReleasePage(ioPage& page);
  void pagePoolStatusMonitor(std::stop_token stop);
  void traceStatus(const PagePoolStats& s) const;

  std::mutex mutex;  // the monitor's check and the statistics only
  // inuseDataPageCount at the last check when it was at 95 % or more, or at
  // 90 % or more with writes blocked, else -1; under mutex.
  int64_t lastBlockedInuse = -1;
  freeDataPageQueue freeDataPages;
  std::atomic<int64_t> inuseDataPageCount{0};
  int64_t allocDataPageCount = 0;  // set while the pool is built
  std::unordered_map<int64_t, std::vector<ioDataPage>> superBlocks;
  std::unordered_map<int64_t, std::unique_ptr<superBlockBuffer>> superBlockBuffers;
  // Nothing counts these; the statistics show them.
  int64_t readCacheAdd = 0, readCacheDeref = 0, readCacheAccept = 0, readCacheDrop = 0,
          readCacheEvict = 0, readCacheEvictDirect = 0;
  std::unique_ptr<ioPage[]> basePseudoPages;
  std::vector<ioDataPage*> baseDataPageSlots;  // the dataPages of every base record
  sync::BoundedQueue<ioPage*> freeBasePseudoPages;
  std::unique_ptr<ioPage[]> clonePseudoPages;
  std::vector<ioDataPage*> cloneDataPageSlots;
  sync::BoundedQueue<ioPage*> freeClonePseudoPages;
  std::jthread monitor_;  // last: stops before the rest goes
};

// Builds a pool of poolSize data pages; starts its status monitor when
// enableStatusMonitor (the main pool). Errors: page sizes that are not
// positive multiples of dataPageSize, a pool smaller than one page of either
// kind, or address space that cannot be mapped. owner must outlive the pool.
Result<std::unique_ptr<ioPagePool>> newPagePool(PagePoolOwner* owner, int64_t poolSize,
                                                 int64_t superBlockSize, int dataPageSize,
                                                 int basePageSize, int clonePageSize,
                                                 bool enableStatusMonitor);

// The file a prefilled page is made for, as its handle describes it.
struct prefillTarget {
  Handle* h = nullptr;            // the handle the page is made for
  uint64_t inodeID = 0;           // its inode
  uint64_t snapMountInodeID = 0;  // the inode's snapshot mount; 0 outside one
  // The handle's own pages and their lock: a prefilled copy lays the
  // handle's page of the same number over the source. Either may be null.
  std::shared_mutex* pageMapMutex = nullptr;
  const std::unordered_map<int64_t, ioPage*>* pageMap = nullptr;
};

template <class F>
int64_t ioPage::ForEachSegment(int64_t offset, int64_t length, F&& fn) const {
  if (offset < 0 || length <= 0 || offset >= size) return 0;
  const int64_t dps = dataPageSize();
  int64_t left = std::min<int64_t>(length, size - offset);
  int64_t done = 0;
  size_t k = static_cast<size_t>(offset / dps);
  int64_t in = offset % dps;
  while (left > 0 && k < dataPages.size()) {
    int64_t n = std::min(left, dps - in);
    if (!fn(dataPages[k]->data.subspan(static_cast<size_t>(in), static_cast<size_t>(n)))) break;
    done += n;
    left -= n;
    in = 0;
    ++k;
  }
  return done;
}

}  // namespace jorv::mountagent::jorv
