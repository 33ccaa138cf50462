// Journal: the file system's facade of the mount metadata store.
//
// Every part of the file system reaches the store (DbHandle) through the
// Journal of its Filesystem. Its operations wrap the store with the
// journal's rules: not found turned into an empty answer where the callers
// expect one, retries on deadlocks and lock-wait time-outs, and its own
// log texts. It also runs the inode-cache workers: rows of inodes that
// left the in-memory inode cache are written and deleted on their threads.
// (The upload queue, batches and monitors of the journal grow on this
// record with the upload code.)
//
// Lifecycle: made once by NewJorvFS after the caches; Stop (also run by the
// destructor) closes the two worker queues, lets the workers finish what
// was queued and joins them. The file system must outlive the journal; the
// caches the workers offer to must outlive Stop.
//
// Thread safety: every operation may be called from any thread; the store
// is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "common/sync/queue.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/jorv/inode.h"

namespace jorv::mountagent::jorv {

class Filesystem;
struct SnapMount;

// Tries and pause of the journal's retried deletes and look-ups.
inline constexpr int kJournalRetries = 5;
inline constexpr std::chrono::milliseconds kJournalRetryPause{500};

class Journal {
 public:
  // Starts numWorkers inode-cache workers over two queues of chanCap each.
  Journal(Filesystem* fs, std::unique_ptr<db::DbHandle> dbHandle, int64_t numWorkers = 10,
          int64_t chanCap = 100, std::chrono::milliseconds retryPause = kJournalRetryPause);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  void Stop();

  // ---- inode map (txn empty: outside any transaction)
  // The store's row; a non-zero object id that another inode of the file
  // space holds is ErrDuplicateKey.
  Error InsertInodeMapping(const db::TxnToken& txn, uint64_t inodeID, uint64_t fsInodeID, uint64_t objID,
                           uint64_t parentInodeID);
  Error DeleteInodeMapping(const db::TxnToken& txn, uint64_t inodeID, uint64_t fsInodeID, uint64_t objID);
  // Removes the inodes below fsInodeID from the inode-map cache, then their
  // rows; the first store error.
  Error DeleteFilespaceInodeMappingChildren(const db::TxnToken& txn, uint64_t fsInodeID);
  // The row of the inode; zeros and no error when it has none.
  Result<db::InodeMapRow> GetObjIDForInode(const db::TxnToken& txn, uint64_t inodeID);
  // The inode that maps objID in the file space; 0 when none (object id 0
  // is never looked up).
  Result<uint64_t> GetInodeIdForObjID(const db::TxnToken& txn, uint64_t fsInodeID, uint64_t objID);

  // ---- upload cache and watermarks
  // The inodes with upload-cache rows in the file space (none: empty).
  std::pair<std::set<uint64_t>, Error> UploadCacheQueryInodeIDListByFs(uint32_t fsID);
  // Drops the recon-order and upload-cache rows of the inode; with getLock
  // under its upload-cache lock and the locks of the megablocks of `inode`'s
  // megablock list (when given and not a directory).
  Error DeleteUploadCacheInodeForce(uint32_t fsID, uint64_t inodeID, const inodeInfo* inode, bool getLock);
  Result<db::UploadCacheCounts> CheckUploadCacheForFs(uint32_t fsID);
  // The stored fake-inode low-water mark; 0 when none is stored.
  uint64_t GetFakeInodeLwm();

  // ---- clone inodes, inode-cache rows, snapshot mounts
  // ErrNotFound itself when there is no row.
  Result<db::DbSnapInode> snapInodeGet(uint64_t inodeID);
  // ".", ".." (inode 2), then the clone inodes whose parent it is, at
  // offsets 3, 4, ...; ErrNotFound, and nothing, when it has none.
  Result<std::vector<Dirent>> snapInodeChildrenGet(uint64_t parentInodeID);
  Error snapInodeDelForSnap(uint64_t snapMountInodeID);
  Result<db::DbCacheInode> inodeCacheGet(uint64_t inodeID);
  Error snapMountCacheSet(const SnapMount& mount);
  // Every stored mount, in the store's order; the first row that does not
  // parse fails the whole load.
  Result<std::vector<std::shared_ptr<SnapMount>>> snapMountCacheLoadAll();

  // ---- events
  // Writes one event record (stamped now) through the store; a failure is
  // logged.
  void InsertEventRecord(std::string_view eventType, uint32_t pid, uint32_t fsID, uint64_t fsInodeID,
                         uint64_t parentInodeID, uint64_t inodeID, uint64_t handleID, std::string_view op,
                         const Error& err);

  Filesystem* const fs;
  const std::unique_ptr<db::DbHandle> dbHandle;
  // Rows to store, inode ids whose rows go: served by the inode-cache workers.
  sync::BoundedQueue<std::shared_ptr<db::DbCacheInode>> inodeCacheSetChan;
  sync::BoundedQueue<uint64_t> inodeCacheDelChan;

 private:
  void initInodeCacheWorkers(int64_t numWorkers);
  void inodeCacheWorker();
  void inodeCacheDelete(uint64_t inodeID);
  // Runs op up to kJournalRetries times, pausing after a deadlock or
  // lock-wait time-out; the last error.
  template <class Op>
  auto retried(Op op) -> decltype(op());

  const std::chrono::milliseconds retryPause_;
  std::vector<std::jthread> workers_;
};

}  // namespace jorv::mountagent::jorv
