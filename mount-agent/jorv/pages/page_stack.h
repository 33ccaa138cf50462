// PageStack: the page stack of one file system: the two page pools, the
// read-ahead cache and its allowance, the gate on new writes the pools
// close when they run full, prefilled pages, the page fill of reads with
// the read-ahead behind it (page_retrieve.h says where a fill finds each
// page), and the clone pages (clones, clone_pages.h).
//
// Owns its pools, cache, fill workers and their result records; it is the
// pools' PagePoolOwner. What it needs from the rooms above (megablock
// lists, the journal's queued megablocks and their locks, sessions, the
// other handles of a file) and the container pool it asks of the
// PageFillHooks it is made with, which outlive it. The file system wires
// the pools, the cache, the workers and the hooks' users before the first
// read and stops the workers (pagesWorkerPool.reset(),
// clones.stopSnapPageWriters()) before anything they use goes; the cache
// goes before the pools.
//
// Thread safety: every operation may be called from any thread. The
// read-ahead allowance (maxReadAheadPages, allocatedReadAheadPages) is
// touched under readAheadMutex; the other fields are set during wiring and
// only read afterwards, NewWriteBlocked excepted (atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api/object_meta_ops.h"
#include "api/session_pool.h"
#include "api/strivel_client.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "common/sync/pooled_worker_pool.h"
#include "mount-agent/db/records.h"
#include "mount-agent/jorv/base/options.h"
#include "mount-agent/jorv/base/record_services.h"
#include "mount-agent/jorv/containers/container_pool.h"
#include "mount-agent/jorv/pages/clone_pages.h"
#include "mount-agent/jorv/pages/page_cache.h"
#include "mount-agent/jorv/pages/page_fill.h"
#include "mount-agent/jorv/pages/page_pool.h"
#include "mount-agent/jorv/pages/page_retrieve.h"

namespace jorv::mountagent::jorv {

struct Handle;
struct inodeInfo;

// What the page fill asks of the file system above the page stack beyond
// the record's services (the context and sessions of fills, the client
// whose node name a retrieval carries, the options, the container pool of
// the clone containers, the megablock size). Called from fill and
// read-ahead jobs on any thread; each must be safe so.
class PageFillHooks : public virtual RecordServices {
 public:
  virtual ~PageFillHooks() = default;
  // The inode, from the inode cache or loaded (the namespace's load).
  virtual std::pair<std::shared_ptr<inodeInfo>, Error> getInodeFromWorkerPool(const Context& ctx, uint64_t id,
                                                                              bool refresh) = 0;
  // The inode's megablock list from the server.
  virtual std::pair<std::shared_ptr<api::MbList>, Error> queryMbForObjWithLock(const Context& ctx,
                                                                               api::Session* session, uint32_t fsID,
                                                                               int64_t snapID, uint64_t inodeID,
                                                                               uint64_t objID, bool needLock) = 0;
  // Waits while an upload batch that holds the megablock's turn runs.
  virtual void waitUploadTurn(uint64_t inodeID, int32_t mbSeq) = 0;
  // The shared upload-cache lock of one megablock, held to the fill's end.
  [[nodiscard]] virtual bool lockUploadCacheReadMb(uint64_t inodeID, int64_t mbSeq, std::string location) = 0;
  virtual void unlockUploadCacheMb(uint64_t inodeID, int64_t mbSeq) = 0;
  // The megablock's upload-cache row; db::ErrNotFound when none is queued.
  virtual Result<db::DbUploadInode> queuedMegablockRow(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) = 0;
  // Bytes of a locally held megablock (its committed recon order); the
  // caller holds the megablock's upload-cache lock.
  virtual Error readLocalMegablockRange(api::Session& session, const inodeInfo& info, int32_t mbSeq,
                                        uint64_t mbOffset, uint64_t length, std::vector<std::byte>& out) = 0;
  // The file offset from which the stored bytes of the megablock holding
  // offset are stale (a size change); UINT64_MAX when they are not.
  virtual uint64_t staleFrom(inodeInfo& info, uint64_t offset) = 0;
  // Whether an open handle of the inode holds written data of [offset,
  // offset + length) that is not queued yet.
  virtual bool unqueuedDataIn(uint64_t inodeID, uint64_t offset, uint64_t length) = 0;
};

class PageStack final : public PagePoolOwner {
 public:
  explicit PageStack(PageFillHooks& hooks) : clones(hooks, *this), hooks_(hooks) {}
  PageStack(const PageStack&) = delete;
  PageStack& operator=(const PageStack&) = delete;

  // ---- the pools' owner
  void flushHandlesForPages(int64_t openRangesAllow) override;
  std::atomic<int32_t>& newWriteGate() override { return NewWriteBlocked; }
  void returnReadAheadPages(uint64_t pages) override;

  // ---- prefilled pages (prefilled_page.cpp)
  // A page of the read-ahead pool (readAhead) or the main pool for
  // t.inodeID and pageNum (a base page outside snapshot mounts), holding
  // dataBuf from its start and MaxOffsetWritten = maxOffset. With readAhead
  // the page's one reference goes to raCache and the caller must not use the
  // returned page; otherwise the reference is the caller's.
  ioPage* createPrefilledPage(const Context& ctx, const prefillTarget& t, std::span<const std::byte> dataBuf,
                              int64_t maxOffset, int64_t pageNum, bool readAhead);
  // As createPrefilledPage, filled with the whole of page (whose reference
  // stays with the caller), zeros from page's MaxOffsetWritten to maxOffset,
  // and then the first MaxOffsetWritten bytes of the handle's own page of
  // that number, when its page map holds one.
  ioPage* createPrefilledPageCopy(const Context& ctx, const prefillTarget& t, const ioPage& page,
                                  int64_t maxOffset, int64_t pageNum, bool readAhead);
  // A page of the read-ahead pool that a read-ahead fill writes the
  // server's bytes into, so that publishing it needs no copy. Until then it
  // is no cache page: freed, it gives no read-ahead share back.
  ioPage* newReadAheadFillPage(const prefillTarget& t, int64_t maxOffset, int64_t pageNum);
  // Publishes such a page as createPrefilledPageCopy publishes its copy
  // (the handle's own bytes of the page laid over it); the caller's
  // reference goes to raCache.
  void publishReadAheadFillPage(const prefillTarget& t, ioPage* p, int64_t pageNum);

  // ---- read-ahead keys and allowance
  // The keys of the inode's pages a read-ahead fills now: a write to the
  // page unregisters its key, and the filled page is then not published.
  void RegisterReadAheadPageKey(inodeInfo& info, const std::string& key);
  void UnregisterReadAheadPageKey(inodeInfo& info, const std::string& key);
  // Publishes a filled read-ahead page while its key is still registered
  // (publish runs under the registry's read lock: the page stack's copy
  // into the read-ahead cache); otherwise gives the page's share of the
  // read-ahead allowance back.
  void CheckAndAddtoReadAheadCache(inodeInfo& info, const std::string& key, const std::function<void()>& publish);
  // Gives n pages of the read-ahead allocation back, never below 0.
  void releaseReadAheadPages(uint64_t n);

  // ---- page fill (page_retrieve.cpp, page_fill.cpp)
  // The pages of [offset, offset + length) of h's file cut against the size
  // sizeToRetrieve (offset 0 and length 0: the whole file). readAhead: skip
  // pages that are on the handle or in the read-ahead cache, giving their
  // share of the read-ahead allocation back, and register every page key.
  // With an error no page is held.
  // raGivenBack, when given, adds the read-ahead pages the call gave back.
  // shareCachePages (for callers that only read the pages): a read-ahead
  // cache page that needs nothing laid over it comes itself, with a
  // reference of the caller's, in place of a copy.
  Result<pageMap> retrieveAndCacheObjectPages(const Context& ctx, Handle& h, uint64_t offset, uint64_t length,
                                              bool readAhead, uint64_t sizeToRetrieve,
                                              uint64_t* raGivenBack = nullptr, bool shareCachePages = false);
  // The read entry: the fill on the caller's thread, and beside it, for
  // files of volumes, a read-ahead into the read-ahead cache as a job of
  // pagesWorkerPool.
  Result<pageMap> retrieveAndCacheObjectPagesFromPool(const Context& ctx, const std::shared_ptr<Handle>& h,
                                                      uint64_t offset, uint64_t length);
  // The read-ahead job of one read (offset, length) of h with amount A.
  void readAheadJob(const Context& ctx, const std::shared_ptr<Handle>& h, uint64_t offset, uint64_t length,
                    uint64_t A);

  PageFillHooks& hooks() { return hooks_; }

  // Above 0 while new writes must wait; set by exchange, read by load.
  std::atomic<int32_t> NewWriteBlocked{0};
  // Queues a flush of every open handle with written data and returns
  // (FlushAllFileHandles of the handle table, which sets it); the page pools
  // call it when they run full. Unset: there is no handle to flush.
  std::function<void(int64_t openRangesAllow)> flushAllFileHandles;
  uint64_t readAheadBytes = 0;  // bound of one read-ahead: whole data pages
  std::mutex readAheadMutex;
  uint64_t maxReadAheadPages = 0;        // pages read-ahead may hold
  uint64_t allocatedReadAheadPages = 0;  // pages promised to read-ahead fills
  // The handle's read-ahead amount (getReadAheadMaxAmount of the handle
  // operations); unset: no read-ahead.
  std::function<uint64_t(Handle&)> readAheadMaxAmount;
  clonePageSource clonePages;  // unset: no clone pages
  std::unique_ptr<ioPagePool> pagePool;           // handles' pages and page fills
  std::unique_ptr<ioPagePool> readAheadPagePool;  // pages of raCache
  // After the pools: its entries give their pages back when it goes.
  std::unique_ptr<ShardedCache> raCache;
  std::unique_ptr<::jorv::mountagent::jorv::pagesRespPool> pagesRespPool;
  // Read-aheads (20); after what their jobs use.
  std::unique_ptr<sync::PooledWorkerPool> pagesWorkerPool;
  // After the pools: its writers stop first.
  ClonePageStore clones;

 private:
  PageFillHooks& hooks_;
};

}  // namespace jorv::mountagent::jorv
