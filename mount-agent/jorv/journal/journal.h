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
// Lifecycle: made once by NewJournal (from NewJorvFS, after the caches);
// Stop (also run by the destructor) ends the inode-cache workers, the event
// writers, the pruner and the upload pool. The file system (JournalOwner:
// what the journal asks of the namespace, its locks and caches, sessions
// and options) must outlive the journal; the caches the workers offer to
// must outlive Stop.
//
// Thread safety: every operation may be called from any thread; the store
// is safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "common/sync/pooled_worker_pool.h"
#include "common/sync/queue.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/jorv/base/options.h"
#include "mount-agent/jorv/base/record_services.h"
#include "mount-agent/jorv/journal/upload_turns.h"
#include "mount-agent/jorv/namespace/inode.h"
#include "mount-agent/jorv/namespace/lock_mgr.h"
#include "mount-agent/jorv/namespace/namespace_store.h"

namespace jorv::api {
class MbList;
struct Object;
struct ObjectMetadata;
class Session;
class SessionPool;
struct Policy;
struct MgmtClass;
}  // namespace jorv::api

namespace jorv::mountagent::jorv {

struct Handle;
struct SnapMount;
struct batchItem;
struct inodeDesc;

// One file space with upload-cache rows ready for a pass: when the map that
// holds it was built.
struct fsItem {
  std::chrono::system_clock::time_point LastRefresh;
};
using cachedFsMapType = std::map<uint32_t, std::shared_ptr<fsItem>>;

// One journal transaction: the store's transaction and its number.
struct journalTxnToken {
  Context ctx = Context::Background();
  db::TxnOptions opts;
  db::TxnToken dbTxnToken;  // empty when the begin failed
  int64_t txnId = 0;
};

// The hooks that write and upload megablocks (bound by NewJorvFS).
using writeFunc = std::function<Error(Handle* h, api::Object* objInfo, journalTxnToken* journalTxn, int32_t mbSeq,
                                      bool isMb)>;
struct beginUploadResult {
  std::shared_ptr<api::Session> session;
  std::shared_ptr<api::Policy> policy;
  std::shared_ptr<api::MgmtClass> mgmtClass;
  Error err;
};
using beginUploadFunc = std::function<beginUploadResult(api::Object* objInfo)>;
using uploadFunc = std::function<Result<uint64_t>(const std::shared_ptr<api::Session>& session,
                                                  const api::Policy* policy, const api::MgmtClass* mgmtClass,
                                                  api::Object* objInfo, const db::StmtToken& reconOrderDelStmt,
                                                  int32_t mbSeq)>;
using endUploadFunc = std::function<Error(const std::shared_ptr<api::Session>& session, const Error& batchErr)>;

// The four hooks; any may be empty until the upload code binds it.
struct JournalHooks {
  writeFunc write;
  beginUploadFunc beginUpload;
  uploadFunc upload;
  endUploadFunc endUpload;
};

// Values NewJorvFS gives NewJournal.
inline constexpr int64_t kMaxBatchGroupLimit = 1024;
inline constexpr uint64_t kBatchBytesLimit = 33554432;
inline constexpr int64_t kJournalCheckInterval = 5;
// The upload pool: 50 workers over 10 queues.
inline constexpr int64_t kUploadWorkers = 50;
inline constexpr int64_t kUploadShards = 10;
// Free batch records kept, free event records kept and made at start,
// events that may wait for a writer.
inline constexpr size_t kBatchPoolCap = 1024;
inline constexpr size_t kEventRecordPoolCap = 100;
inline constexpr size_t kEventRecordChanCap = 100;
inline constexpr int64_t kDefaultEventRecordWriters = 10;
// Event texts are cut to their columns' widths, in characters.
inline constexpr size_t kEventTypeMax = 128;
inline constexpr size_t kEventOpMax = 4096;
inline constexpr size_t kEventErrMax = 512;
inline constexpr std::chrono::hours kEventPrunePeriod{1};

// One event waiting for a writer; `op` is the JSON text of the request.
struct eventRecord {
  std::string eventType;
  uint32_t pid = 0;
  db::Time eventDate{};
  uint32_t randSeq = 0;
  uint32_t fsID = 0;
  uint64_t fsInodeID = 0;
  uint64_t parentInodeID = 0;
  uint64_t inodeID = 0;
  uint64_t handleID = 0;
  std::string op;
  std::string err;  // empty: no error
};

// Upload-cache rows of one file space.
struct UploadRowCounts {
  int64_t Queued = 0;   // rows not yet on the server, damaged ones aside
  int64_t Failing = 0;  // of Queued: three tries failed, tried again every UploadRetryInterval
  int64_t Damaged = 0;  // rows whose chunks were lost with their container; never uploaded
  bool operator==(const UploadRowCounts&) const = default;
};

// The journal statistics view; ToJSON gives the REST reply's members.
struct JournalStats {
  int64_t BatchGroupLimit = 0;
  uint64_t BatchBytesLimit = 0;
  bool CurrentlyUploading = false;
  std::map<uint32_t, fsItem> FsMap;
  // Mounted volumes and file spaces that had rows in this run; a file space
  // whose count failed is left out.
  std::map<uint32_t, UploadRowCounts> Uploads;
  // Closed dedup containers not on the server yet; Failing: three or more
  // failed tries, still tried every 30 s. Zero when the store cannot tell.
  db::CntrBacklog Containers;
  std::string ToJSON() const;
};

// `s` cut to at most `maxChars` UTF-8 characters (never inside one).
std::string_view cutUTF8(std::string_view s, size_t maxChars);

struct JournalConfig {
  int64_t batchGroupLimit = kMaxBatchGroupLimit;
  uint64_t batchBytesLimit = kBatchBytesLimit;
  int64_t checkInterval = kJournalCheckInterval;
  JournalHooks hooks;
  int64_t inodeCacheWorkers = 10;
  int64_t inodeCacheChanCap = 100;
  std::chrono::milliseconds retryPause = std::chrono::milliseconds(500);
  // The upload monitor: the pause after a pass that uploaded nothing, and
  // the back-off of a file space whose batch begin fails (doubling).
  std::chrono::milliseconds idlePassPause{500};
  std::chrono::milliseconds beginBackoffMin{1000};
  std::chrono::milliseconds beginBackoffMax{60000};
};

// The recon lock's key (lock category 7), and the chunks one refresh
// transaction sends at most.
inline constexpr const char* kReconLockKey = "RECONLOCK";
inline constexpr int64_t kChunkRefreshBatch = 500;

// Tries and pause of the journal's retried deletes and look-ups.
inline constexpr int kJournalRetries = 5;
inline constexpr std::chrono::milliseconds kJournalRetryPause{500};

// What the journal asks of the file system it serves beyond the record's
// services (the context of server calls and store transactions, the
// batches' sessions, the options, the locks, the pool the chunks are
// refreshed in). Each is read at every use (tests and the assembly set
// fields after the journal starts) from the journal's threads and its
// callers'; each must be safe so.
class JournalOwner : public virtual RecordServices {
 public:
  virtual ~JournalOwner() = default;
  // A 64-bit draw serialised with the handle ids' draws.
  virtual uint64_t randomUint64() = 0;
  // The upload-cache locks of a file and of its megablocks.
  [[nodiscard]] virtual bool lockUploadCache(uint64_t inodeID, std::string location) = 0;
  [[nodiscard]] virtual bool tryLockUploadCacheRead(uint64_t inodeID, std::string location) = 0;
  virtual void unlockUploadCache(uint64_t inodeID) = 0;
  [[nodiscard]] virtual bool lockUploadCacheMb(uint64_t inodeID, int64_t mbSeq, std::string location) = 0;
  [[nodiscard]] virtual bool tryLockUploadCacheMb(uint64_t inodeID, int64_t mbSeq, std::string location) = 0;
  virtual void unlockUploadCacheMb(uint64_t inodeID, int64_t mbSeq) = 0;
  // The inode, from the inode cache or loaded; no record and no error: none.
  virtual std::pair<std::shared_ptr<inodeInfo>, Error> getInodeFromWorkerPool(const Context& ctx, uint64_t id,
                                                                              bool refresh) = 0;
  // The inode's megablock list from the server (querySess, when given, is
  // the caller's).
  virtual std::pair<std::shared_ptr<api::MbList>, Error> queryMbForObjWithLock(const Context& ctx,
                                                                               api::Session* session, uint32_t fsID,
                                                                               int64_t snapID, uint64_t inodeID,
                                                                               uint64_t objID, bool needLock) = 0;
  // The in-memory caches: an inode record entered again, an inode-map
  // entry dropped, the journal inode cache told of a stored row (false:
  // it refused the entry).
  virtual void recacheInode(const std::shared_ptr<inodeInfo>& info) = 0;
  virtual void forgetInodeMapEntry(uint64_t inodeID) = 0;
  virtual bool cacheJournalInode(uint64_t inodeID) = 0;
  // Whether the inode is the directory of a mounted snapshot clone.
  virtual bool isCloneRoot(uint64_t inodeID) = 0;
  // The ids of the mounted volumes, and those whose flush was asked for.
  virtual std::set<uint32_t> mountedFilespaces() = 0;
  virtual std::set<uint32_t> prioritizedFilespaces() = 0;
  // Refreshes the server's chunks of a batch in the pool (refreshChunks).
  virtual Error refreshChunkBatch(const Context& ctx, int32_t poolID,
                                  std::span<const db::CacheChunkRefreshEntry> batch) = 0;
};

class Journal : public NamespaceStore {
 public:
  // Builds the journal and starts its workers; fails (wrapped with "failed
  // to initialize journal") only when the ready file spaces cannot be listed.
  // `fs` (with its Options) must outlive the journal.
  friend Result<std::unique_ptr<Journal>> NewJournal(JournalOwner* fs, std::unique_ptr<db::DbHandle> dbHandle,
                                                     JournalConfig cfg);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  void Stop();

  // ---- transactions
  // Begins and numbers a store transaction; the token comes back with the
  // store's error even when the begin failed (its dbTxnToken is then empty).
  std::pair<std::shared_ptr<journalTxnToken>, Error> StartTxn(const Context& ctx, const db::TxnOptions& opts,
                                                             std::source_location loc = std::source_location::current());
  Result<db::TxnToken> StartDbTxnDirect(const Context& ctx, const db::TxnOptions& opts,
                                        std::source_location loc = std::source_location::current());
  Error CommitTxn(const journalTxnToken& txn);
  Error AbortTxn(const journalTxnToken& txn);
  std::vector<db::DbTxnDesc> GetDBTxn();
  db::DbStats DBStats();
  Error CheckDBConnection(const Context& ctx);
  // The file spaces with upload-cache rows of at most 2 retries, retried at
  // least 30 s ago and not damaged, each stamped now.
  Result<cachedFsMapType> buildCachedFsMap();
  // Swaps in a new map (the upload monitor, after each pass).
  void setCachedFsMap(cachedFsMapType m);
  Result<bool> DoesInodeExistInUploadCache(uint32_t fsID, uint64_t inodeID);
  // The in-memory inode high-water mark.
  uint64_t GetInodeHwm();

  // ---- inode map (txn empty: outside any transaction)
  // The store's row; a non-zero object id that another inode of the file
  // space holds is ErrDuplicateKey.
  Error InsertInodeMapping(const db::TxnToken& txn, uint64_t inodeID, uint64_t fsInodeID, uint64_t objID,
                           uint64_t parentInodeID) override;
  Error DeleteInodeMapping(const db::TxnToken& txn, uint64_t inodeID, uint64_t fsInodeID, uint64_t objID) override;
  // Removes the inodes below fsInodeID from the inode-map cache, then their
  // rows; the first store error.
  Error DeleteFilespaceInodeMappingChildren(const db::TxnToken& txn, uint64_t fsInodeID) override;
  // The row of the inode; zeros and no error when it has none.
  Result<db::InodeMapRow> GetObjIDForInode(const db::TxnToken& txn, uint64_t inodeID) override;
  // The inode that maps objID in the file space; 0 when none (object id 0
  // is never looked up).
  Result<uint64_t> GetInodeIdForObjID(const db::TxnToken& txn, uint64_t fsInodeID, uint64_t objID) override;

  // ---- upload cache and watermarks
  // The inodes with upload-cache rows in the file space (none: empty).
  std::pair<std::set<uint64_t>, Error> UploadCacheQueryInodeIDListByFs(uint32_t fsID) override;
  // Drops the recon-order and upload-cache rows of the inode; with getLock
  // under its upload-cache lock and the locks of the megablocks of `inode`'s
  // megablock list (when given and not a directory).
  Error DeleteUploadCacheInodeForce(uint32_t fsID, uint64_t inodeID, const inodeInfo* inode, bool getLock) override;
  // Drops the queued megablocks mbSeqs of the inode (rows and committed
  // recon orders, all or none), tried again after a deadlock or lock-wait
  // time-out. The caller holds their locks.
  Error UploadCacheDropMegablocks(uint32_t fsID, uint64_t inodeID, const std::vector<int32_t>& mbSeqs);
  Result<db::UploadCacheCounts> CheckUploadCacheForFs(uint32_t fsID) override;
  // The stored fake-inode low-water mark; 0 when none is stored.
  uint64_t GetFakeInodeLwm();

  // ---- upload-cache queue (journal_upload_cache.cpp)
  // Queues megablock mbSeq of the inode: under the recon lock (shared), up
  // to 5 attempts each in a fresh read-committed transaction, repeated at
  // once only after a deadlock or lock-wait time-out. An attempt runs the
  // write hook (objects of size > 0) and writes the row. The megablock's
  // upload-cache lock is held from before the first attempt until the
  // transaction has committed or rolled back.
  Error CacheUploadInode(Handle* h, uint32_t fsID, uint64_t inodeID, api::Object* objInfo, int32_t mbSeq, bool isMb);
  Error CacheUploadInodeFirstAttempt(Handle* h, uint32_t fsID, uint64_t inodeID, api::Object* objInfo, int32_t mbSeq,
                                     bool isMb, journalTxnToken* journalTxn);
  Error CacheUploadInodeRetryAttempt(Handle* h, uint32_t fsID, uint64_t inodeID, api::Object* objInfo, int32_t mbSeq,
                                     bool isMb, journalTxnToken* journalTxn);
  Error CacheUploadInodeAttempt(Handle* h, uint32_t fsID, uint64_t inodeID, api::Object* objInfo, int32_t mbSeq,
                                bool isMb, journalTxnToken* journalTxn);
  // Writes the row inside journalTxn (an existing row keeps its retries)
  // and raises the inode high-water mark past inodeID; the mark is stored
  // outside the transaction and never goes down.
  Error InsertUploadInode(journalTxnToken* journalTxn, uint32_t fsID, uint64_t inodeID, int32_t mbSeq,
                          const api::Object& objInfo);
  // The queued megablock's object description; db::ErrNotFound without a row.
  Result<std::shared_ptr<api::ObjectMetadata>> QueryUploadCacheMb(uint32_t fsID, uint64_t inodeID, int32_t mbSeq);

  // ---- clone inodes, inode-cache rows, snapshot mounts
  // ErrNotFound itself when there is no row.
  Result<db::DbSnapInode> snapInodeGet(uint64_t inodeID) override;
  // ".", ".." (the clones root for a clone's directory, else the parent of
  // its clone-inode row), then the clone inodes whose parent it is, at
  // offsets 3, 4, ...; a directory without children lists "." and "..".
  Result<std::vector<Dirent>> snapInodeChildrenGet(uint64_t parentInodeID) override;
  // ErrNotFound (logged) when the row is absent.
  Error snapInodeDelWithTxn(const db::TxnToken& txn, uint64_t inodeID);
  Error snapInodeDelForSnap(uint64_t snapMountInodeID) override;
  // The clone inode's attribute pages; none is success.
  Error snapPageDelExtAttrForObj(uint64_t inodeID);
  Result<db::DbCacheInode> inodeCacheGet(uint64_t inodeID) override;
  Error snapMountCacheSet(const SnapMount& mount) override;
  // Every stored mount, in the store's order; the first row that does not
  // parse fails the whole load.
  Result<std::vector<std::shared_ptr<SnapMount>>> snapMountCacheLoadAll() override;

  // ---- events
  // Queues one event stamped now for the writers; waits while 100 wait.
  // `op` is the request's JSON text (empty: null).
  void InsertEventRecord(std::string_view eventType, uint32_t pid, uint32_t fsID, uint64_t fsInodeID,
                         uint64_t parentInodeID, uint64_t inodeID, uint64_t handleID, std::string_view op,
                         const Error& err) override;
  // Ends the current writer generation and starts EventRecordWriterCount
  // writers; a count below 1 is refused and the old count kept, so events
  // never wait for writers that do not exist. Returns the count in force.
  int64_t ReconcileEventRecordWriters();
  // Deletes events older than 14 days now and then hourly until Stop.
  void EventRecordPruner();
  // Starts EventRecordPruner on a thread of the journal's own.
  void LaunchEventRecordPruner();
  JournalStats OverallStats();
  // Writers started and not yet ended, of every generation.
  int64_t liveEventRecordWriters() const { return liveWriters_.load(); }

  // ---- batch records: from the pool or new, never waiting; a release
  // resets the record and a full pool drops it.
  std::unique_ptr<db::ChunkCacheInsertBatch> AllocChunkCacheInsertBatch();
  std::unique_ptr<db::ChunkCacheQueryBatch> AllocChunkCacheQueryBatch();
  std::unique_ptr<db::ReconOrderInsertBatch> AllocReconOrderInsertBatch();
  void ReleaseChunkCacheInsertBatch(std::unique_ptr<db::ChunkCacheInsertBatch> b);
  void ReleaseChunkCacheQueryBatch(std::unique_ptr<db::ChunkCacheQueryBatch> b);
  void ReleaseReconOrderInsertBatch(std::unique_ptr<db::ReconOrderInsertBatch> b);
  size_t ccInsertBatchPoolSize() const { return ccInsertBatchPool.size(); }

  // Fills the next item; the fifth sends all five and empties the batch
  // whatever the outcome. Retry flag: the send failed on a deadlock or a
  // lock-wait time-out.
  std::pair<bool, Error> InsertCacheChunk(const db::StmtToken& batchStmt, db::ChunkCacheInsertBatch& batch,
                                          int64_t chunkID, int64_t cType, std::span<const uint8_t> hash,
                                          uint8_t digestType, int64_t chunkSize, int64_t cntrID, int64_t offset,
                                          int64_t mediaSize, int64_t flags, int64_t poolID, db::Time insdate);
  // Inserts the batch's items one by one; the first error leaves Count.
  Error InsertChunkCacheFlush(const db::StmtToken& oneStmt, db::ChunkCacheInsertBatch& batch);
  Error InsertReconOrderEntry(const db::StmtToken& batchStmt, db::ReconOrderInsertBatch& batch, uint32_t fsID,
                              uint64_t inodeID, int32_t mbSeq, int64_t pending, int64_t chunkID, uint64_t offset,
                              uint32_t size, std::span<const uint8_t> digestValue, int64_t chunkType);
  Error InsertReconOrderFlush(const db::StmtToken& oneStmt, db::ReconOrderInsertBatch& batch);
  // Adds one look-up; the tenth runs the query for all ten (flushed true).
  std::pair<bool, Error> QueryCacheChunkBatch(const journalTxnToken* journalTxn, db::ChunkCacheQueryBatch& batch,
                                              int64_t chunkSize, std::span<const uint8_t> digest);
  // Pads with items of size -1 (never found) to ten and runs the query;
  // returns 10.
  std::pair<int, Error> QueryCacheChunkBatchFlush(const journalTxnToken* journalTxn, db::ChunkCacheQueryBatch& batch);
  // The serialising mode is never on: nothing to release unless held.
  void resolveChunkCacheMutexState(bool& held);

  // ---- refresh of recon-order chunks (journal_refresh.cpp)
  // Sends the chunks of recon-order rows not refreshed for ChunkRefreshDelay
  // seconds and held by no local container to the server, kChunkRefreshBatch
  // a transaction, each batch under the recon lock; gives up quietly when a
  // queueing holds that lock. Batches committed before an error stay.
  Error RefreshReconChunks();

  // ---- store forwards
  Result<db::ChunkCacheInsertStmts> PrepareChunkCacheInsert(const db::TxnToken& txn);
  Result<db::ReconOrderInsertStmts> PrepareReconOrderInsert(const db::TxnToken& txn);
  Result<std::vector<db::ReconOrderEntry>> QueryReconOrder(uint32_t fsID, uint64_t inodeID, int32_t mbSeq);
  Error DeleteInodeFromReconOrder(const db::StmtToken& reconOrderDelStmt, uint32_t fsID, uint64_t inodeID,
                                  bool allMegablocks, int32_t mbSeq);
  Result<std::vector<db::ReconChunk>> GetReconChunksForRange(uint32_t fsID, uint64_t inodeID, int32_t mbSeq,
                                                             uint64_t offset, uint64_t length);
  Result<db::CntrRange> GetContainerRangeForChunk(std::span<const uint8_t> digest, uint32_t size);
  Result<db::ChunkCacheHit> QueryChunkCache(const journalTxnToken* journalTxn, std::span<const uint8_t> digest,
                                            int64_t size);
  Result<bool> IsContainerReferencedByChunkCache(int64_t cntrID);

  // ---- upload monitor and batches (upload_monitor.cpp)
  // Starts the monitor thread once; it runs until StopInodeUploadMonitor
  // (also run by Stop), which waits for the pass under way to end.
  void LaunchInodeUploadMonitor();
  void StopInodeUploadMonitor();
  // Has the monitor look for ready rows now rather than at its next tick
  // (newly queued megablocks).
  void WakeUploadMonitor();
  // Cuts the eligible ready rows of each file space into batches, runs them
  // on workPool and waits for all; failures are logged, never returned.
  Error batchedUpload(const std::vector<uint32_t>& fsList);
  // Uploads one batch in one server and one store transaction; the outcome
  // is in item.err.
  void uploadOneBatch(batchItem& item);
  // The rows of a batch that one of its rows failed, that row left out;
  // null when no row failed it or none is left.
  static std::shared_ptr<batchItem> withoutFailedRows(const batchItem& done);
  Error uploadInode(const std::shared_ptr<api::Session>& sess, inodeDesc& item, const api::Policy* p,
                    const api::MgmtClass* m, const db::StmtToken& reconOrderDelStmt, int32_t mbSeq);
  // The file space's rows now.
  Result<UploadRowCounts> UploadCountsForFs(uint32_t fsID);
  // The map of a pass: the file spaces of buildCachedFsMap and those with
  // rows whose three tries failed at least UploadRetryInterval ago.
  Result<cachedFsMapType> buildUploadFsMap();
  // Waits until no row of the file space is left that the monitor still
  // tries in its ordinary passes (Queued == Failing), or until deadline;
  // the counts then. Queued == 0: everything written reached the server.
  Result<UploadRowCounts> WaitUploadDrained(uint32_t fsID, std::chrono::system_clock::time_point deadline);

  JournalOwner* const fs;
  const std::unique_ptr<db::DbHandle> dbHandle;
  // Sends a row set or delete of an inode to the worker of inode id modulo
  // the worker count, so one inode's requests keep their order. Waits while
  // that worker's queues are full; false after Stop.
  bool queueInodeCacheSet(std::shared_ptr<db::DbCacheInode> row) override;
  bool queueInodeCacheDel(uint64_t inodeID) override;

  const int64_t batchGroupLimit;
  const uint64_t batchBytesLimit;
  const int64_t checkInterval;
  const JournalHooks hooks;
  AtomicBoolean currentlyUploading;
  std::mutex uploadLock;  // held by the upload monitor around a batched upload
  std::atomic<bool> HasUploadObject{false};
  // Runs upload batches: 50 workers over 10 queues of 5.
  std::unique_ptr<sync::PooledWorkerPool> workPool;
  // The serialising mode of chunk-cache inserts is never switched on.
  AtomicBoolean chunkCacheMutexMode;
  uint64_t chunkCacheMutexCount = 0;
  const std::unique_ptr<std::mutex> chunkCacheMutex = std::make_unique<std::mutex>();
  // Megablocks an upload batch waits to lock; their readers let it go first.
  UploadTurns uploadTurns;

 private:
  Journal(JournalOwner* fs, std::unique_ptr<db::DbHandle> dbHandle, const JournalConfig& cfg);
  void initInodeCacheWorkers(int64_t numWorkers, int64_t chanCap);
  void inodeCacheWorker(size_t i);
  void inodeCacheDelete(uint64_t inodeID);
  // Runs op up to kJournalRetries times, pausing after a deadlock or
  // lock-wait time-out; the last error.
  template <class Op>
  auto retried(Op op) -> decltype(op());

  void startEventRecordWriters(int64_t n);
  void EventRecordWriter(std::shared_ptr<std::atomic<bool>> abort);
  void writeEvent(eventRecord& rec);
  void putEventRecord(std::unique_ptr<eventRecord> rec);

  const std::chrono::milliseconds retryPause_;

  // One FIFO per inode-cache worker, so a delete never overtakes the set
  // of its inode: a row to store, or (row empty) an inode whose row goes.
  struct inodeCacheReq {
    std::shared_ptr<db::DbCacheInode> set;
    uint64_t del = 0;
  };
  std::vector<std::unique_ptr<sync::BoundedQueue<inodeCacheReq>>> inodeCacheQueues_;
  std::vector<std::jthread> workers_;

  std::mutex syncLock;  // guards inodeHwm
  uint64_t inodeHwm = 0;
  std::mutex fsMapLock;  // guards the swap and the copy of cachedFsMap
  cachedFsMapType cachedFsMap;
  std::atomic<int64_t> txnIdCounter{0};

  sync::BoundedQueue<std::unique_ptr<eventRecord>> eventRecordPool{kEventRecordPoolCap};
  sync::BoundedQueue<std::unique_ptr<eventRecord>> eventRecordChan{kEventRecordChanCap};
  std::mutex writersMu_;  // guards the generation change and the writer threads
  std::shared_ptr<std::atomic<bool>> eventRecordWriterAborter;
  int64_t writerCount_ = 0;  // writers of the current generation
  std::vector<std::jthread> eventWriters_;
  std::atomic<int64_t> liveWriters_{0};
  sync::CancelFunc stopPruner_;
  Context prunerCtx_ = Context::Background();
  std::jthread pruner_;

  // ---- upload monitor state (upload_monitor.cpp)
  void inodeUploadMonitor(std::stop_token st);
  void noteUploadFailure(const inodeDesc& d, const Error& cause);
  void fillUploadCounts(JournalStats& st);
  // Records a megablock the server took in its inode's megablock list.
  void recordUploaded(const inodeDesc& d, api::Session* querySess);
  // After a batch end that failed: whether the server committed the batch
  // all the same (its answer was lost), as the megablock lists of its
  // files name every megablock the batch created.
  bool batchCommittedAnyway(const batchItem& item);
  void logNewlyDamaged(uint32_t fsID, int64_t damaged);
  bool inBeginBackoff(uint32_t fsID);
  void noteBeginOutcome(uint32_t fsID, bool failed);
  // Sleeps d unless the monitor is being stopped or woken; false when
  // stopped. *woken (when given) tells whether a wake ended the sleep.
  bool monitorSleep(std::chrono::milliseconds d, bool* woken = nullptr);
  const std::chrono::milliseconds idlePassPause_, beginBackoffMin_, beginBackoffMax_;
  std::atomic<bool> uploadedInPass_{false};
  std::mutex monitorMu_;  // guards the fields below and monitorCv_
  std::condition_variable monitorCv_;
  bool monitorStopping_ = false;
  bool monitorWoken_ = false;
  std::atomic<bool> waitedForContainers_{false};  // a pass found rows not ready
  struct beginBackoff {
    std::chrono::steady_clock::time_point until{};
    std::chrono::milliseconds delay{0};
  };
  std::map<uint32_t, beginBackoff> beginBackoff_;
  std::set<uint32_t> uploadFsSeen_;           // file spaces that had rows in this run
  std::chrono::steady_clock::time_point lastChunkRefresh_ = std::chrono::steady_clock::now();
  std::map<uint32_t, int64_t> damagedLogged_;  // damaged rows already reported, by file space
  std::jthread uploadMonitor_;

  sync::BoundedQueue<std::unique_ptr<db::ChunkCacheInsertBatch>> ccInsertBatchPool{kBatchPoolCap};
  sync::BoundedQueue<std::unique_ptr<db::ReconOrderInsertBatch>> roInsertBatchPool{kBatchPoolCap};
  sync::BoundedQueue<std::unique_ptr<db::ChunkCacheQueryBatch>> ccQueryBatchPool{kBatchPoolCap};
};

Result<std::unique_ptr<Journal>> NewJournal(JournalOwner* fs, std::unique_ptr<db::DbHandle> dbHandle,
                                            JournalConfig cfg = {});

// ---- the stored form of an Object (object_json.cpp)
// The upload-cache row's object info: 26 members in field order ("HL" ..
// "Mode"), the file space and range fields at the top level, times in
// RFC 3339 with fractional seconds. The file space's SnapID is not
// written, so reading leaves it 0; unknown members are skipped.
std::string ObjectJSON(const api::Object& obj);
Result<api::Object> ObjectFromJSON(std::string_view json);

// ---- naming of server objects (server_objects.cpp)
// The high-level name of the main object of an entry of `parent`: "/" at a
// volume's top, otherwise the parent's HL and LL followed by "/".
std::string objectHLUnder(const inodeInfo& parent);
// The high-level name the agent's records give every megablock; the low
// level is the file's inode ID in decimal.
inline constexpr std::string_view kMegablockHL = "/jorv";
// A megablock of `inode` as an Object, times now: a data megablock of
// `size` bytes with object id mbObjID (0: none yet), or (xattr) the
// extended-attribute megablock, which carries neither ids nor inode ID.
api::Object megablockObject(const inodeInfo& inode, uint64_t size, uint64_t mbObjID, bool xattr);

}  // namespace jorv::mountagent::jorv
