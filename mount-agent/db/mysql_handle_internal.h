// mysqlHandle: the one implementation of DbHandle, over MariaDB. Internal to
// the store: its users open it with NewDbHandle (open.h) and see DbHandle.
//
// The operations of each table group live in their own source file
// (uploadcache.cpp, inodecache.cpp, chunkcache.cpp, reconorder.cpp,
// containers.cpp, snapinode.cpp), which share the frame, the statement
// helpers and the transaction records declared here; the store's tests also
// reach the handle's extras (ExecText, the optimizer).
//
// Thread safety: as DbHandle. txnMutex_ guards TxnMap_ and is never held
// across a database call.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/db/handle.h"
#include "common/db/mysql.h"
#include "common/db/pool.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/db/schema.h"
#include "mount-agent/db/table_access.h"

namespace jorv::mountagent::db {

// The shared statement layer and pool the store runs on.
using ::jorv::db::Args;
using ::jorv::db::Conn;
using ::jorv::db::ConnError;
using ::jorv::db::ConnPool;
using ::jorv::db::Cursor;
using ::jorv::db::ExecStmt;
using ::jorv::db::PooledConn;
using ::jorv::db::StmtError;
using ::jorv::db::Value;

class mysqlHandle;

namespace detail {

// One open transaction: its connection, held until it ends.
class Txn {
 public:
  Txn(mysqlHandle* h, PooledConn c) : h_(h), conn_(std::move(c)) {}
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn();

  bool done() const { return done_; }
  Conn& conn() { return *conn_; }
  // Commits or rolls back, gives the connection back, and leaves the
  // registry. A second call gives ErrInvalidTxn.
  Error End(bool commit);

 private:
  mysqlHandle* h_;
  PooledConn conn_;
  bool done_ = false;
};

// A statement prepared inside a transaction.
struct TxnStmt {
  std::weak_ptr<Txn> txn;
  int id = 0;
};

}  // namespace detail

// Also the database access of the table optimizer (CommonMySqlHandle): its
// statements run on the handle's pool.
class mysqlHandle final : public DbHandle, public ::jorv::db::CommonMySqlHandle {
 public:
  // Opens the store: schema on a short-lived pool, then the handle's pool
  // and its statements. `open` makes one configured connection to the
  // store's database `schema`.
  static Result<std::unique_ptr<mysqlHandle>> Open(ConnPool::Opener open, std::string schema, bool resetCache,
                                                  StartState* found = nullptr);
  // Stops the optimizer; every token, statement and iterator must be gone.
  ~mysqlHandle() override;

  // Any statement text on the pool, with bound arguments: without results,
  // or calling row for each row until it returns false.
  Result<uint64_t> ExecText(std::string_view query, const Args& args);
  Error QueryText(std::string_view query, const Args& args, const std::function<bool(const Cursor&)>& row);

  // ---- CommonMySqlHandle ----
  Error Exec(std::string_view query, const std::vector<::jorv::db::SqlArg>& args) override;
  Result<std::vector<::jorv::db::SqlRow>> Query(std::string_view query,
                                                const std::vector<::jorv::db::SqlArg>& args) override;
  Result<::jorv::db::SqlRow> QueryRow(std::string_view query, const std::vector<::jorv::db::SqlArg>& args) override;

  // LaunchTableMonitoring with the interval in any unit (tests).
  Error LaunchTableMonitoringEvery(std::chrono::milliseconds interval, uint64_t tableRebuildThreshold,
                                   double tableRebuildRatio, IsDbBusyFunc isDbBusyFunc);
  // The installed optimizer, or nullptr.
  ::jorv::db::TableOptimizer* Optimizer() const { return tableOptimizer_.get(); }
  const std::string& Schema() const { return schema_; }

  // ---- DbHandle ----
  Error AbortTxn(const TxnToken& txn) override;
  Error CheckDBConnection(const Context& ctx) override;
  Error CommitTxn(const TxnToken& txn) override;
  bool ErrIsDeadlockOrTimeout(const Error& err) override;
  std::vector<DbTxnDesc> GetTxnList() override;
  bool IsSupportSnapMount() override { return true; }
  Error LaunchTableMonitoring(uint64_t tableRebuildThreshold, double tableRebuildRatio,
                              uint64_t tableRebuildInterval, IsDbBusyFunc isDbBusyFunc) override;
  void RLockTableAccess() override;
  void RUnLockTableAccess() override;
  Result<TxnToken> StartTxn(const Context& ctx, const TxnOptions& opts = {}, Loc loc = Loc::current()) override;
  DbStats Stats() override;

  Result<UploadCacheCounts> CheckUploadCacheForFs(uint32_t fsID) override;
  Error DeleteFilespaceInodeMappingChildren(const TxnToken& txn, uint64_t fsInodeID) override;
  Error DeleteInodeMapping(const TxnToken& txn, uint64_t inodeID, uint64_t fsInodeID, uint64_t objID) override;
  Result<bool> DoesInodeExistInUploadCache(uint32_t fsID, uint64_t inodeID) override;
  Partial<std::vector<uint64_t>> GetFilespaceInodeMapChildren(const TxnToken& txn, uint64_t fsInodeID) override;
  uint64_t GetInodeHwm(InodeWMType wmType) override;
  Result<uint64_t> GetInodeIdForObjID(const TxnToken& txn, uint64_t fsInodeID, uint64_t objID) override;
  Result<InodeMapRow> GetObjIDForInode(const TxnToken& txn, uint64_t inodeID) override;
  UploadStatus GetUploadStatus() override;
  Error InsertEventRecord(std::string_view eventType, uint32_t pid, uint32_t fsID, Time eventDate, uint32_t randSeq,
                          uint64_t fsInodeID, uint64_t parentInodeID, uint64_t inodeID, uint64_t handleID,
                          std::string_view opString, std::string_view errString) override;
  Error InsertInodeMapping(const TxnToken& txn, uint64_t inodeID, uint64_t fsInodeID, uint64_t objID,
                           uint64_t parentInodeID) override;
  Result<InodeDeleteStmts> PrepareInodeDelete(const TxnToken& txn) override;
  Error PruneEventRecords() override;
  Error SetInodeHwm(InodeWMType wmType, uint64_t hwm) override;
  Result<bool> UploadCacheCheckUploadReady(uint32_t fsID, uint64_t inodeId, int32_t mbSeq, int maxRetries) override;
  Error UploadCacheDeleteInode(const StmtToken& stmt, uint32_t fsID, uint64_t inodeID, int32_t mbSeq) override;
  Error UploadCacheDeleteInodeDirect(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) override;
  Error UploadCacheDeleteInodeForce(uint32_t fsID, uint64_t inodeID) override;
  Error UploadCacheDropMegablocks(uint32_t fsID, uint64_t inodeID, const std::vector<int32_t>& mbSeqs) override;
  Error UploadCacheInsertInode(const TxnToken& txn, const DbUploadInode& inode) override;
  Error UploadCacheMarkDamagedByCntrID(int64_t cntrID) override;
  Partial<std::vector<DbUploadInode>> UploadCacheQueryForCntr(int64_t cntrID) override;
  Partial<std::map<uint32_t, uint64_t>> UploadCacheQueryFsInodes() override;
  Result<IterPtr> UploadCacheOpenQueryByFs(uint32_t fsID, int8_t maxRetries, int64_t retryInterval) override;
  Result<DbUploadInode> UploadCacheQueryByID(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) override;
  Partial<std::vector<uint32_t>> UploadCacheQueryFsList(int8_t maxRetries, int64_t retryInterval) override;
  Partial<std::set<uint64_t>> UploadCacheQueryInodeIDListByFs(uint32_t fsID) override;
  Partial<std::vector<DbUploadInode>> UploadCacheQueryMbListForInode(uint32_t fsID, uint64_t inodeID) override;
  Error UploadCacheUpdateRetries(uint32_t fsID, uint64_t inodeID, uint8_t retries, int32_t mbSeq) override;

  Error InodeCacheDel(uint64_t inodeID) override;
  Result<DbCacheInode> InodeCacheGet(uint64_t inodeID) override;
  Error InodeCacheSet(const DbCacheInode& inode) override;
  Error SnapMountCacheDel(uint64_t inodeID) override;
  Result<std::vector<SnapMountCache>> SnapMountCacheGetAll() override;
  Error SnapMountCacheSet(const SnapMountCache& row) override;
  Result<std::string> GetGlobalAttr(std::string_view attrName) override;
  Error SetGlobalAttr(std::string_view attrName, std::string_view attrValue) override;

  Result<int64_t> ChunkCacheChunkIDHwmQuery() override;
  Error ChunkCacheDeleteByCntrID(int64_t cntrID) override;
  Result<bool> ContainerDeleteUnnamed(int64_t cntrID) override;
  Result<int64_t> CountChunksInCntr(int64_t cntrID) override;
  Partial<std::vector<CacheChunkRefreshEntry>> GetChunkBatchToRefresh(const StmtToken& refreshBatchToken,
                                                                     Time lastRefTime, int64_t batchSize) override;
  Result<CntrRange> GetContainerRangeForChunk(const Digest& digestValue, uint32_t size) override;
  Error InsertChunkCacheBatch(const StmtToken& stmt, const ChunkCacheInsertBatch& batch) override;
  Error InsertChunkCacheEntry(const StmtToken& stmt, const ChunkCacheInsertItem& item) override;
  Result<ChunkCacheInsertStmts> PrepareChunkCacheInsert(const TxnToken& txn) override;
  Result<ChunkRefreshStmts> PrepareChunkRefreshBatchStmts(const TxnToken& txn) override;
  Result<ChunkCacheHit> QueryChunkCache(const TxnToken& txn, const Digest& digestValue, int64_t size) override;
  Error QueryChunkCacheBatch(const TxnToken& txn, ChunkCacheQueryBatch& batch) override;
  Result<bool> QueryChunkCacheForCntr(int64_t cntrID, Loc loc = Loc::current()) override;
  Error UpdateChunkLastRefresh(const StmtToken& updateToken, Time newLastRef, int64_t size,
                               const Digest& digest) override;

  Error DeleteInodeFromReconOrder(const StmtToken& stmt, uint32_t fsID, uint64_t inodeID, bool allMegablocks,
                                  int32_t mbSeq) override;
  Error DeleteOverwrittenReconOrder(const TxnToken& txn, uint32_t fsID, uint64_t inodeID, int32_t mbSeq,
                                    uint64_t objSize) override;
  Error DeleteReconOrderEntries(const TxnToken& txn, uint32_t fsID, uint64_t inodeID, int32_t mbSeq) override;
  Result<std::vector<ReconChunk>> GetReconChunksForRange(uint32_t fsID, uint64_t inodeID, int32_t mbSeq,
                                                         uint64_t offset, uint64_t length) override;
  Result<bool> HasReconOroderForInode(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) override;
  Error InsertReconOrderBatch(const StmtToken& stmt, const ReconOrderInsertBatch& batch) override;
  Error InsertReconOrderEntry(const StmtToken& stmt, const ReconOrderInsertItem& item) override;
  Result<ReconOrderInsertStmts> PrepareReconOrderInsert(const TxnToken& txn) override;
  Result<std::vector<ReconOrderEntry>> QueryReconOrder(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) override;
  Result<std::vector<ReconOrderGap>> QueryReconOrderGaps(const TxnToken& txn, uint64_t handleID, uint32_t fsID,
                                                         uint64_t inodeID, int32_t mbSeq, uint64_t mbSize,
                                                         uint64_t objSize, bool isPending) override;
  Error SetReconOrderPendingForChunk(const TxnToken& txn, uint32_t fsID, uint64_t inodeID, int32_t mbSeq,
                                     uint64_t offset) override;
  Error UnsetReconOrderPendingEntries(const TxnToken& txn, uint32_t fsID, uint64_t inodeID, int32_t mbSeq) override;

  Result<int32_t> ContainerCntrIDHwmQuery() override;
  Error ContainerDelete(int64_t cntrID) override;
  Error ContainerInsert(const CntrEntry& cntr) override;
  Result<CntrEntry> ContainerQuery(int64_t cntrID) override;
  Result<std::vector<CntrEntry>> ContainerQueryForDelete(Time uploadTime, int64_t maxRetries) override;
  Result<std::vector<CntrEntry>> ContainerQueryForUpload(int64_t maxRetries, Time retryDate) override;
  Result<CntrBacklog> ContainerQueryBacklog(int64_t failingRetries) override;
  Partial<std::vector<CntrPoolStateEntry>> ContainerQueryPoolStatus() override;
  Error ContainerRetryUpdate(int64_t cntrID, Time retryDate) override;
  Error ContainerUpdate(const CntrEntry& cntr) override;
  Error MakeDamageForTempCntr(int64_t cntrID) override;
  Result<std::vector<ContainerCache>> TempCntrGetAll() override;
  Error TempCntrSet(int64_t cntrID, std::string_view cntrInfo) override;

  Error SnapInodeDel(const TxnToken& txn, uint64_t inodeID) override;
  Error SnapInodeDelForSnap(uint64_t snapMountInodeID) override;
  Result<DbSnapInode> SnapInodeGet(uint64_t inodeID) override;
  Result<std::vector<Dirent>> SnapInodeChildrenGet(uint64_t parentInodeID) override;
  Result<IterPtr> SnapInodeGetForSnap(uint64_t snapmountInodeID) override;
  Error SnapInodeRenameChildren(const TxnToken& txn, uint64_t snapmountInodeID, std::string_view oldHl,
                                std::string_view newHl) override;
  Error SnapInodeSet(const TxnToken& txn, const DbSnapInode& inode) override;
  Error SnapInodeUpdate(uint64_t inodeID, uint64_t objSize, Time mTime, Time aTime, uint32_t mode,
                        uint32_t extAttrSize) override;
  Error SnapPageDelExtAttrForObj(uint64_t inodeID) override;
  Error SnapPageDelForObj(uint64_t inodeID) override;
  Error SnapPageDelForSnap(uint64_t snapmountInodeID) override;
  Partial<std::map<uint64_t, int>> SnapPageForCntr(int64_t cntrID) override;
  Result<SnapPage> SnapPageGet(uint64_t inodeID, int64_t pageNum) override;
  Result<IterPtr> SnapPageGetForObj(uint64_t inodeID, uint64_t startPage, uint64_t endPage) override;
  Result<IterPtr> SnapPageGetForSnap(uint64_t snapmountInodeID) override;
  Error SnapPageSet(uint64_t inodeID, uint64_t snapmountInodeID, const SnapPage& snapPage) override;

  // ---- the frame of an operation (used by the table-group files) ----

  // Holds a table-access share (when asked and an optimizer is installed)
  // and times the operation under InstJournalDb (when asked).
  class Frame {
   public:
    Frame(mysqlHandle& h, bool share, bool timed);
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame();
    // Hands the share over to an iterator; the frame no longer releases it.
    TableAccess* TakeShare();

   private:
    TableAccess* share_ = nullptr;
    int64_t gid_ = -1;
  };

  // Where a statement runs: a pool connection or the caller's transaction.
  struct Target {
    PooledConn pooled;
    Conn* conn = nullptr;
  };
  // ErrInvalidTxn for a token whose transaction has ended.
  Result<Target> Resolve(const TxnToken& txn);
  // The transaction connection of a statement token (of one of `ids`), or
  // nullptr when the token is empty; `invalid` when it names something else.
  Result<Conn*> ResolveStmt(const StmtToken& stmt, std::initializer_list<int> ids, const Error& invalid);
  Result<PooledConn> PoolConn();
  // Statement `id` without results: on a pool connection; on txn's
  // transaction (the pool when txn is empty); on c (the pool when null).
  Error ExecPool(int id, const Args& args);
  Error ExecTxn(const TxnToken& txn, int id, const Args& args);
  Error ExecStmtOrPool(Conn* c, int id, const Args& args);
  // Statement `id` on c: execute / stream rows / read the first row.
  Result<uint64_t> Run(Conn& c, int id, const Args& args);
  Error Rows(Conn& c, int id, const Args& args, const std::function<bool(const Cursor&)>& row);
  // Reads the first row with `fill`; ErrNotFound when there is none.
  Error First(Conn& c, int id, const Args& args, const std::function<void(const Cursor&)>& fill);
  // Rows and First on a pool connection.
  Error RowsPool(int id, const Args& args, const std::function<bool(const Cursor&)>& row);
  Error FirstPool(int id, const Args& args, const std::function<void(const Cursor&)>& fill);
  // An iterator over statement `id` on the pool that keeps the frame's share.
  using RowFill = std::function<bool(const Cursor&, ScanDest)>;
  using DestCheck = bool (*)(const ScanDest&);
  Result<IterPtr> OpenIter(Frame& f, int id, const Args& args, DestCheck accepts, RowFill fill);
  // A transaction token for a statement prepared inside txn.
  Result<StmtToken> PrepareIn(const TxnToken& txn, int id);
  // Two of them; when the first fails the second is not prepared.
  Result<std::pair<StmtToken, StmtToken>> PrepareTwo(const TxnToken& txn, int first, int second);
  // Begins a transaction and records it; `ctx` bounds the wait for a
  // connection.
  Result<TxnToken> Begin(const Context& ctx, const TxnOptions& opts, std::string caller);

 private:
  friend class detail::Txn;
  mysqlHandle(std::unique_ptr<ConnPool> pool, std::string schema);
  Error prepareStmts() override;
  Error learnSessionIsolation(Conn& conn);
  void Forget(detail::Txn* t);

  std::unique_ptr<ConnPool> pool_;
  std::string schema_;
  // The level every connection of the pool starts its transactions at (its
  // session's, learnt once at the open): a transaction asking for it needs
  // no statement of its own.
  IsolationLevel sessionIsolation_ = IsolationLevel::Default;
  std::mutex txnMutex_;
  std::unordered_map<detail::Txn*, DbTxnDesc> TxnMap_;
  // Installed once, never removed: operations read it without a lock.
  std::atomic<TableAccess*> access_{nullptr};
  std::mutex launchMu_;
  std::unique_ptr<::jorv::db::TableOptimizer> tableOptimizer_;
  std::unique_ptr<SharedTableGate> gate_;
  std::jthread optimizerThread_;
};

// The pool bounds of the store.
inline constexpr int kMaxOpenConns = 300;
inline constexpr int kMaxIdleConns = 300;
inline constexpr std::chrono::seconds kConnMaxIdleTime{300};

// Test hook: runs on a new transaction's connection between its SET
// TRANSACTION ISOLATION LEVEL and its START TRANSACTION; none by default.
using BeginHook = void (*)(Conn&);
void SetBeginHook(BeginHook hook);

// Runs the schema statements over `open` connections: the reset list when
// resetCache, then the table and index lists, leaving the tables of a
// queue the previous run left (then KeepStmts run last); found, when given,
// says whether it did.
Error InitSchema(const ConnPool::Opener& open, bool resetCache, StartState* found = nullptr);

}  // namespace jorv::mountagent::db
