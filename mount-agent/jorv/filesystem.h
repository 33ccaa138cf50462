// Filesystem: the mount agent's file system, one long-lived record per mount.
//
// It is the FileSystem the FUSE server calls, and it owns the caches, pools,
// queues, maps and services of the mount agent. The assembly builds it once,
// fills the fields and starts the services before handing it to the FUSE
// server; the record lives until the process ends. Every operation it does
// not define answers through NotImplementedFileSystem (ENOSYS and a line).
//
// Thread safety: each map is touched only under the lock declared just
// before it; the services and queues are safe for concurrent use. Values
// held by shared_ptr (inodes, snapshot mounts) are shared with the caches
// and their other users.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "api/objects.h"
#include "common/sync/context.h"
#include "common/sync/pooled_worker_pool.h"
#include "common/sync/queue.h"
#include "mount-agent/jorv/consts.h"
#include "mount-agent/jorv/containerpool.h"
#include "mount-agent/jorv/lockmgr.h"
#include "mount-agent/jorv/not_implemented_fs.h"
#include "mount-agent/jorv/options.h"
#include "mount-agent/jorv/page_cache.h"
#include "mount-agent/jorv/page_pool.h"

namespace jorv::api {
class SessionPool;
}  // namespace jorv::api

namespace jorv::mountagent::jorv {

struct inodeInfo;  // one inode, shared by reference
struct SnapMount;  // one mounted snapshot clone

// One change of an inode's lookup reference count.
struct inodeRefcountReq {
  uint64_t inodeID = 0;
  int64_t val = 0;
};

// The write-access state of one volume and when each state began.
struct VolumeAccessState {
  VolumeWriteAccessState WriteState = VolumeReadWrite;
  std::chrono::system_clock::time_point FlushTime{};
  std::chrono::system_clock::time_point ReadOnlyTime{};
  std::chrono::system_clock::time_point DismountTime{};
};

class Filesystem : public NotImplementedFileSystem {
 public:
  Filesystem() = default;
  Filesystem(const Filesystem&) = delete;
  Filesystem& operator=(const Filesystem&) = delete;

  // ---- lock operations
  // Each takes LockMgr with a request made on the calling thread (so the
  // calling thread owns the hold and must release it) and is timed under
  // its instrumentation category. `location` is the call site's tag
  // (GetRegisteredLocation); it is shown in the lock dump only.
  //
  // The children list of a directory inode: key the decimal inode id.
  // Exclusive; false only when the caller shares the lock with others and an
  // exclusive request already waits: the caller then still holds just its
  // share and must release it before asking again.
  [[nodiscard]] bool lockInodeChildren(uint64_t inodeID, std::string location);
  [[nodiscard]] bool lockInodeChildrenShared(uint64_t inodeID, std::string location);
  void unlockInodeChildren(uint64_t inodeID, std::string location);
  // The upload-cache rows of a whole file (key: decimal inode id), as above.
  [[nodiscard]] bool lockUploadCache(uint64_t inodeID, std::string location);
  // Shared, only when granted at once.
  [[nodiscard]] bool tryLockUploadCacheRead(uint64_t inodeID, std::string location);
  void unlockUploadCache(uint64_t inodeID);
  // The upload-cache row of one megablock: key "<inode id>:<sequence>"
  // ("12:-1" for the extended attributes' megablock). Independent of the
  // whole-file lock of the same inode.
  [[nodiscard]] bool lockUploadCacheMb(uint64_t inodeID, int64_t mbSeq, std::string location);
  [[nodiscard]] bool lockUploadCacheReadMb(uint64_t inodeID, int64_t mbSeq, std::string location);
  // Exclusive, only when granted at once.
  [[nodiscard]] bool tryLockUploadCacheMb(uint64_t inodeID, int64_t mbSeq, std::string location);
  void unlockUploadCacheMb(uint64_t inodeID, int64_t mbSeq);

  // ---- prefilled pages
  // A page of the read-ahead pool (readAhead) or the main pool for
  // t.inodeID and pageNum (a base page outside snapshot mounts), holding
  // dataBuf from its start and MaxOffsetWritten = maxOffset. With readAhead
  // the page's one reference goes to raCache and the caller must not use the
  // returned page; otherwise the reference is the caller's.
  ioPage* createPrefilledPage(const Context& ctx, const prefillTarget& t,
                              std::span<const std::byte> dataBuf, int64_t maxOffset,
                              int64_t pageNum, bool readAhead);
  // As createPrefilledPage, filled with the whole of page (whose reference
  // stays with the caller) and then with the first MaxOffsetWritten bytes of
  // the handle's own page of that number, when its page map holds one.
  ioPage* createPrefilledPageCopy(const Context& ctx, const prefillTarget& t, const ioPage& page,
                                  int64_t maxOffset, int64_t pageNum, bool readAhead);

  // ---- target storage pool
  // Reads the target pool's figures into the targetPool fields through a
  // session of SessPool. A failed query leaves the figures as they were.
  Error refreshStgpoolStats(const Context& ctx);

  // ---- fields (the record's own order)
  bool enableJournalInodeCache = false;  // the store-backed inode cache is in use
  // The long-lived context for server calls and inode loads.
  Context Ctx = Context::Background();
  std::shared_ptr<inodeInfo> rootInode;  // inode 1, once built
  // Nothing raises it; inode numbers come from nextInodeID.
  uint64_t inodeHwm = 0;

  // FilespMutex, SnapMountMutex and VolAccessMapMutex are never held
  // together.
  std::shared_mutex FilespMutex;
  // Mounted volumes by their directory inode.
  std::unordered_map<uint64_t, api::Filespace> FilespaceMap;
  // Also guards edits of the clones directory's children; taken before that
  // directory's inode-children lock.
  std::shared_mutex SnapMountMutex;
  // Mounted snapshot clones by their directory inode.
  std::unordered_map<uint64_t, std::shared_ptr<SnapMount>> SnapMountMap;
  std::mutex fakeInodeRangeMutex;  // innermost
  uint64_t fakeInodeRangeLWM = 0;  // ranges are handed out downwards from here
  uint64_t fakeInodeRangeSize = 0;

  std::mutex readAheadMutex;
  uint64_t maxReadAheadPages = 0;        // pages read-ahead may hold
  uint64_t allocatedReadAheadPages = 0;  // pages promised to read-ahead fills

  // Lookup reference counts; touched only by the reference counter thread.
  std::unordered_map<uint64_t, int64_t> inodeRefcounts;
  std::unique_ptr<sync::BoundedQueue<inodeRefcountReq>> inodeRefcountChan;
  int64_t inodeInfoCost = 0;         // cost of one inode in the inode cache
  int64_t journalInodeInfoCost = 0;  // cost of one entry in the journal inode cache
  std::unique_ptr<sync::PooledWorkerPool> inodeWorkerPool;  // inode loads
  std::unique_ptr<LockManager> LockMgr;

  // Its write side serialises giving numbers to objects.
  std::shared_mutex inodeIdMutex;
  uint64_t nextInodeID = 0;  // written only by the number assigner
  std::unique_ptr<sync::BoundedQueue<uint64_t>> inodeIdRequestChan;
  std::unique_ptr<JorvOptions> Options;

  std::shared_mutex VolAccessMapMutex;
  // By file space id; a volume without a record is writable.
  std::unordered_map<uint32_t, VolumeAccessState> VolAccessMap;

  // ---- page stack
  // Above 0 while new writes must wait; set by exchange, read by load.
  std::atomic<int32_t> NewWriteBlocked{0};
  uint64_t readAheadBytes = 0;  // bound of one read-ahead: whole data pages
  // Queues a flush of every open handle with written data and returns
  // (FlushAllFileHandles of the handle table, which sets it); the page pools
  // call it when they run full. Unset: there is no handle to flush.
  std::function<void(int openRangesAllow)> flushAllFileHandles;
  std::unique_ptr<ioPagePool> pagePool;           // handles' pages and page fills
  std::unique_ptr<ioPagePool> readAheadPagePool;  // pages of raCache
  // After the pools: its entries give their pages back when it goes.
  std::unique_ptr<ShardedCache> raCache;

  // ---- target storage pool
  api::SessionPool* SessPool = nullptr;  // the assembly's; outlives the file system
  int32_t targetPoolID = 0;              // the storage pool written to
  std::shared_mutex targetPoolStateMutex;  // guards the five figures below
  uint8_t targetPoolAccess = 0;            // 0: writable; else no writes
  uint8_t targetPoolCompression = 0;       // not 0: chunks are stored compressed
  uint64_t targetPoolCapacity = 0;         // as the server reports them
  uint64_t targetPoolUsedSpace = 0;
  uint64_t targetPoolFreeSpace = 0;

  // ---- container pool
  // Set once by the assembly, never replaced; last, so that it stops
  // before the fields it uses go.
  std::unique_ptr<ContainerPool> CntrPool;
};

}  // namespace jorv::mountagent::jorv
