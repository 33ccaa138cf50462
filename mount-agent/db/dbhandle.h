// DbHandle: the mount agent's metadata store.
//
// One handle is made at start (NewDbHandle) and shared by every thread; it
// must outlive every token, statement and iterator it hands out. Every
// operation runs without a deadline and, once the table optimizer is
// installed, holds a read share of its table-access lock (shares nest).
//
// Tokens:
// - TxnToken: empty = run on the pool; from StartTxn = run inside that
//   transaction; a token whose transaction has ended is refused with
//   ErrInvalidTxn. A transaction is used by one thread at a time; dropping
//   the last copy of an open token rolls it back.
// - StmtToken: a statement prepared inside a transaction by a Prepare
//   operation, valid until that transaction ends.
// - Iter: a row stream that holds a connection and a table-access share
//   until Close (also done by its destructor).
//
// Missing rows of single-row reads give ErrNotFound; deletes and updates
// that touch nothing succeed. Database errors come back as MysqlError; test
// them with ErrIsDeadlockOrTimeout to retry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/db/optimizer.h"
#include "common/db/pool.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "fuse/fuseutil/dirent.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/db/records.h"

namespace jorv::mountagent::db {

// The pool statistics record of Stats.
using ::jorv::db::DbStats;

namespace detail {
class Txn;
struct TxnStmt;
}  // namespace detail

class TxnToken {
 public:
  TxnToken() = default;  // no token: the operation runs on the pool
  bool empty() const { return txn_ == nullptr; }

 private:
  friend class mysqlHandle;
  explicit TxnToken(std::shared_ptr<detail::Txn> t) : txn_(std::move(t)) {}
  std::shared_ptr<detail::Txn> txn_;
};

class StmtToken {
 public:
  StmtToken() = default;  // no statement
  bool empty() const { return stmt_ == nullptr; }

 private:
  friend class mysqlHandle;
  explicit StmtToken(std::shared_ptr<detail::TxnStmt> s) : stmt_(std::move(s)) {}
  std::shared_ptr<detail::TxnStmt> stmt_;
};

// Destinations an iterator fills; each iterator accepts one kind.
using ScanDest = std::variant<DbUploadInode*, uint64_t*, SnapPage*>;

class Iter {
 public:
  virtual ~Iter() = default;
  // Closes the rows and releases the table-access share; never fails.
  virtual Error Close() = 0;
  // Fills dest with the next row: false at the end, on a read error, or when
  // dest is of the wrong kind (then no row is consumed).
  virtual bool Scan(ScanDest dest) = 0;
};
using IterPtr = std::unique_ptr<Iter>;

// A result that may come with the part read before an error.
template <class T>
struct Partial {
  T value{};
  Error err;
};

enum class IsolationLevel { Default, ReadUncommitted, ReadCommitted, RepeatableRead, Serializable };
struct TxnOptions {
  IsolationLevel Isolation = IsolationLevel::Default;
  bool ReadOnly = false;
};

using IsDbBusyFunc = ::jorv::db::IsDbBusyFunc;

// A directory entry of the kernel interface.
using Dirent = fuse::fuseutil::Dirent;

struct InodeDeleteStmts {
  StmtToken ReconOrderDelete;
  StmtToken UploadCacheDelete;
};
struct ChunkCacheInsertStmts {
  StmtToken Batch;
  StmtToken Flush;
};
struct ChunkRefreshStmts {
  StmtToken RefreshBatchStmt;
  StmtToken UpdateLastRefreshStmt;
};
struct ReconOrderInsertStmts {
  StmtToken Batch;
  StmtToken Flush;
};


class DbHandle {
 public:
  using Loc = std::source_location;
  virtual ~DbHandle() = default;

  // ---- handle and transactions ----
  virtual Error AbortTxn(const TxnToken& txn) = 0;
  virtual Error CheckDBConnection(const Context& ctx) = 0;
  virtual Error CommitTxn(const TxnToken& txn) = 0;
  virtual bool ErrIsDeadlockOrTimeout(const Error& err) = 0;
  virtual std::vector<DbTxnDesc> GetTxnList() = 0;
  virtual bool IsSupportSnapMount() = 0;
  virtual Error LaunchTableMonitoring(uint64_t tableRebuildThreshold, double tableRebuildRatio,
                                      uint64_t tableRebuildInterval, IsDbBusyFunc isDbBusyFunc) = 0;
  virtual void RLockTableAccess() = 0;
  virtual void RUnLockTableAccess() = 0;
  // `loc` names the code that asked for the transaction; a caller that
  // starts transactions for others passes its own caller's location.
  virtual Result<TxnToken> StartTxn(const Context& ctx, const TxnOptions& opts = {}, Loc loc = Loc::current()) = 0;
  virtual DbStats Stats() = 0;

  // ---- upload cache, inode map, watermarks, event records ----
  virtual Result<UploadCacheCounts> CheckUploadCacheForFs(uint32_t fsID) = 0;
  virtual Error DeleteFilespaceInodeMappingChildren(const TxnToken& txn, uint64_t fsInodeID) = 0;
  virtual Error DeleteInodeMapping(const TxnToken& txn, uint64_t inodeID, uint64_t fsInodeID, uint64_t objID) = 0;
  virtual Result<bool> DoesInodeExistInUploadCache(uint32_t fsID, uint64_t inodeID) = 0;
  virtual Partial<std::vector<uint64_t>> GetFilespaceInodeMapChildren(const TxnToken& txn, uint64_t fsInodeID) = 0;
  virtual uint64_t GetInodeHwm(InodeWMType wmType) = 0;
  virtual Result<uint64_t> GetInodeIdForObjID(const TxnToken& txn, uint64_t fsInodeID, uint64_t objID) = 0;
  virtual Result<InodeMapRow> GetObjIDForInode(const TxnToken& txn, uint64_t inodeID) = 0;
  virtual UploadStatus GetUploadStatus() = 0;
  virtual Error InsertEventRecord(std::string_view eventType, uint32_t pid, uint32_t fsID, Time eventDate,
                                  uint32_t randSeq, uint64_t fsInodeID, uint64_t parentInodeID, uint64_t inodeID,
                                  uint64_t handleID, std::string_view opString, std::string_view errString) = 0;
  virtual Error InsertInodeMapping(const TxnToken& txn, uint64_t inodeID, uint64_t fsInodeID, uint64_t objID,
                                   uint64_t parentInodeID) = 0;
  virtual Result<InodeDeleteStmts> PrepareInodeDelete(const TxnToken& txn) = 0;
  virtual Error PruneEventRecords() = 0;
  virtual Error SetInodeHwm(InodeWMType wmType, uint64_t hwm) = 0;
  virtual Result<bool> UploadCacheCheckUploadReady(uint32_t fsID, uint64_t inodeId, int32_t mbSeq, int maxRetries) = 0;
  virtual Error UploadCacheDeleteInode(const StmtToken& uploadCacheDeleteStmt, uint32_t fsID, uint64_t inodeID,
                                       int32_t mbSeq) = 0;
  virtual Error UploadCacheDeleteInodeDirect(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) = 0;
  virtual Error UploadCacheDeleteInodeForce(uint32_t fsID, uint64_t inodeID) = 0;
  // In one transaction, the rows of the inode's megablocks mbSeqs and their
  // committed recon orders: on any error none of them is deleted.
  virtual Error UploadCacheDropMegablocks(uint32_t fsID, uint64_t inodeID, const std::vector<int32_t>& mbSeqs) = 0;
  virtual Error UploadCacheInsertInode(const TxnToken& txn, const DbUploadInode& inode) = 0;
  virtual Error UploadCacheMarkDamagedByCntrID(int64_t cntrID) = 0;
  // The megablocks (FsID, InodeID, MbSeq, HL, LL) whose recon order names a
  // chunk of container cntrID, so that their loss can be named.
  virtual Partial<std::vector<DbUploadInode>> UploadCacheQueryForCntr(int64_t cntrID) = 0;
  // For each filespace with upload-cache rows, the directory inode its
  // files' inode-map rows name.
  virtual Partial<std::map<uint32_t, uint64_t>> UploadCacheQueryFsInodes() = 0;
  virtual Result<IterPtr> UploadCacheOpenQueryByFs(uint32_t fsID, int8_t maxRetries, int64_t retryInterval) = 0;
  virtual Result<DbUploadInode> UploadCacheQueryByID(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) = 0;
  virtual Partial<std::vector<uint32_t>> UploadCacheQueryFsList(int8_t maxRetries, int64_t retryInterval) = 0;
  virtual Partial<std::set<uint64_t>> UploadCacheQueryInodeIDListByFs(uint32_t fsID) = 0;
  virtual Partial<std::vector<DbUploadInode>> UploadCacheQueryMbListForInode(uint32_t fsID, uint64_t inodeID) = 0;
  virtual Error UploadCacheUpdateRetries(uint32_t fsID, uint64_t inodeID, uint8_t retries, int32_t mbSeq) = 0;

  // ---- inode cache, snapshot-mount rows, global attributes ----
  virtual Error InodeCacheDel(uint64_t inodeID) = 0;
  virtual Result<DbCacheInode> InodeCacheGet(uint64_t inodeID) = 0;
  virtual Error InodeCacheSet(const DbCacheInode& inode) = 0;
  virtual Error SnapMountCacheDel(uint64_t inodeID) = 0;
  virtual Result<std::vector<SnapMountCache>> SnapMountCacheGetAll() = 0;
  virtual Error SnapMountCacheSet(const SnapMountCache& row) = 0;
  virtual Result<std::string> GetGlobalAttr(std::string_view attrName) = 0;
  virtual Error SetGlobalAttr(std::string_view attrName, std::string_view attrValue) = 0;

  // ---- chunk cache ----
  virtual Result<int64_t> ChunkCacheChunkIDHwmQuery() = 0;
  virtual Error ChunkCacheDeleteByCntrID(int64_t cntrID) = 0;
  // For a container that was never uploaded: in one transaction, locks its
  // chunk-cache rows (waiting for a dedup lookup's transaction that holds
  // one of them) and deletes them and its row, unless a recon order names
  // one of its chunks: then nothing changes and the answer is false.
  virtual Result<bool> ContainerDeleteUnnamed(int64_t cntrID) = 0;
  virtual Result<int64_t> CountChunksInCntr(int64_t cntrID) = 0;
  virtual Partial<std::vector<CacheChunkRefreshEntry>> GetChunkBatchToRefresh(const StmtToken& refreshBatchToken,
                                                                             Time lastRefTime, int64_t batchSize) = 0;
  virtual Result<CntrRange> GetContainerRangeForChunk(const Digest& digestValue, uint32_t size) = 0;
  virtual Error InsertChunkCacheBatch(const StmtToken& ccInsertBatchStmt, const ChunkCacheInsertBatch& batch) = 0;
  virtual Error InsertChunkCacheEntry(const StmtToken& ccInsertFlushStmt, const ChunkCacheInsertItem& item) = 0;
  virtual Result<ChunkCacheInsertStmts> PrepareChunkCacheInsert(const TxnToken& txn) = 0;
  virtual Result<ChunkRefreshStmts> PrepareChunkRefreshBatchStmts(const TxnToken& txn) = 0;
  virtual Result<ChunkCacheHit> QueryChunkCache(const TxnToken& txn, const Digest& digestValue, int64_t size) = 0;
  // In a transaction, a hit's row is held shared until it ends (see
  // ContainerDeleteUnnamed); a row deleted meanwhile reads as a miss.
  virtual Error QueryChunkCacheBatch(const TxnToken& txn, ChunkCacheQueryBatch& batch) = 0;
  virtual Result<bool> QueryChunkCacheForCntr(int64_t cntrID, Loc loc = Loc::current()) = 0;
  virtual Error UpdateChunkLastRefresh(const StmtToken& updateToken, Time newLastRef, int64_t size,
                                       const Digest& digest) = 0;

  // ---- recon order ----
  virtual Error DeleteInodeFromReconOrder(const StmtToken& reconOrderDelStmt, uint32_t fsID, uint64_t inodeID,
                                          bool allMegablocks, int32_t mbSeq) = 0;
  virtual Error DeleteOverwrittenReconOrder(const TxnToken& txn, uint32_t fsID, uint64_t inodeID, int32_t mbSeq,
                                            uint64_t objSize) = 0;
  virtual Error DeleteReconOrderEntries(const TxnToken& txn, uint32_t fsID, uint64_t inodeID, int32_t mbSeq) = 0;
  virtual Result<std::vector<ReconChunk>> GetReconChunksForRange(uint32_t fsID, uint64_t inodeID, int32_t mbSeq,
                                                                 uint64_t offset, uint64_t length) = 0;
  virtual Result<bool> HasReconOroderForInode(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) = 0;
  virtual Error InsertReconOrderBatch(const StmtToken& roInsertBatchStmt, const ReconOrderInsertBatch& batch) = 0;
  virtual Error InsertReconOrderEntry(const StmtToken& roInsertStmt, const ReconOrderInsertItem& item) = 0;
  virtual Result<ReconOrderInsertStmts> PrepareReconOrderInsert(const TxnToken& txn) = 0;
  virtual Result<std::vector<ReconOrderEntry>> QueryReconOrder(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) = 0;
  virtual Result<std::vector<ReconOrderGap>> QueryReconOrderGaps(const TxnToken& txn, uint64_t handleID,
                                                                 uint32_t fsID, uint64_t inodeID, int32_t mbSeq,
                                                                 uint64_t mbSize, uint64_t objSize,
                                                                 bool isPending) = 0;
  virtual Error SetReconOrderPendingForChunk(const TxnToken& txn, uint32_t fsID, uint64_t inodeID, int32_t mbSeq,
                                             uint64_t offset) = 0;
  virtual Error UnsetReconOrderPendingEntries(const TxnToken& txn, uint32_t fsID, uint64_t inodeID,
                                              int32_t mbSeq) = 0;

  // ---- containers ----
  virtual Result<int32_t> ContainerCntrIDHwmQuery() = 0;
  virtual Error ContainerDelete(int64_t cntrID) = 0;
  virtual Error ContainerInsert(const CntrEntry& cntr) = 0;
  virtual Result<CntrEntry> ContainerQuery(int64_t cntrID) = 0;
  // Dedup rows uploaded before uploadTime, and closed rows of maxRetries or
  // more failed tries none of whose chunks a recon order names.
  virtual Result<std::vector<CntrEntry>> ContainerQueryForDelete(Time uploadTime, int64_t maxRetries) = 0;
  virtual Result<std::vector<CntrEntry>> ContainerQueryForUpload(int64_t maxRetries, Time retryDate) = 0;
  // The closed dedup rows, and those of them with failingRetries or more.
  virtual Result<CntrBacklog> ContainerQueryBacklog(int64_t failingRetries) = 0;
  virtual Partial<std::vector<CntrPoolStateEntry>> ContainerQueryPoolStatus() = 0;
  virtual Error ContainerRetryUpdate(int64_t cntrID, Time retryDate) = 0;
  virtual Error ContainerUpdate(const CntrEntry& cntr) = 0;
  virtual Error MakeDamageForTempCntr(int64_t cntrID) = 0;
  virtual Result<std::vector<ContainerCache>> TempCntrGetAll() = 0;
  virtual Error TempCntrSet(int64_t cntrID, std::string_view cntrInfo) = 0;

  // ---- snapshot inodes and pages ----
  virtual Error SnapInodeDel(const TxnToken& txn, uint64_t inodeID) = 0;
  virtual Error SnapInodeDelForSnap(uint64_t snapMountInodeID) = 0;
  virtual Result<DbSnapInode> SnapInodeGet(uint64_t inodeID) = 0;
  // The child entries at offsets 3, 4, ...; ErrNotFound when there are none.
  virtual Result<std::vector<Dirent>> SnapInodeChildrenGet(uint64_t parentInodeID) = 0;
  virtual Result<IterPtr> SnapInodeGetForSnap(uint64_t snapmountInodeID) = 0;
  virtual Error SnapInodeRenameChildren(const TxnToken& txn, uint64_t snapmountInodeID, std::string_view oldHl,
                                        std::string_view newHl) = 0;
  virtual Error SnapInodeSet(const TxnToken& txn, const DbSnapInode& inode) = 0;
  virtual Error SnapInodeUpdate(uint64_t inodeID, uint64_t objSize, Time mTime, Time aTime, uint32_t mode,
                                uint32_t extAttrSize) = 0;
  virtual Error SnapPageDelExtAttrForObj(uint64_t inodeID) = 0;
  virtual Error SnapPageDelForObj(uint64_t inodeID) = 0;
  virtual Error SnapPageDelForSnap(uint64_t snapmountInodeID) = 0;
  virtual Partial<std::map<uint64_t, int>> SnapPageForCntr(int64_t cntrID) = 0;
  virtual Result<SnapPage> SnapPageGet(uint64_t inodeID, int64_t pageNum) = 0;
  virtual Result<IterPtr> SnapPageGetForObj(uint64_t inodeID, uint64_t startPage, uint64_t endPage) = 0;
  virtual Result<IterPtr> SnapPageGetForSnap(uint64_t snapmountInodeID) = 0;
  virtual Error SnapPageSet(uint64_t inodeID, uint64_t snapmountInodeID, const SnapPage& snapPage) = 0;

 private:
  // Only the store implements the interface.
  friend class mysqlHandle;
  DbHandle() = default;
  virtual Error prepareStmts() = 0;
};

}  // namespace jorv::mountagent::db
