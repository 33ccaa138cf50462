// The mount agent's tables and statements.
//
// Every table is dropped and created empty at each start, except when the
// previous run left uploads queued (upload-cache rows or recon orders): then
// the tables of that queue (KeptTables) stay, KeepStmts bring them to a new
// run, and only the others are made afresh. The statement lists below are
// run in order by the schema initialisation. PreparedStmts
// holds the 86 statements prepared on the pool, addressed by the index
// constants; TxnStmts holds the further texts that operations run only inside
// a caller's transaction.
//
// The column `offset` is a reserved word in MariaDB 10.6 and later and is
// back-quoted everywhere. Text columns that hold names and paths are utf8mb4.
#pragma once

#include <array>
#include <string_view>

namespace jorv::mountagent::db {

inline constexpr int kTableCount = 13;
inline constexpr int kIndexCount = 14;

// 26 statements: a DROP TABLE IF EXISTS and a CREATE TABLE per table.
extern const std::array<std::string_view, 2 * kTableCount> TableStmts;
extern const std::array<std::string_view, kIndexCount> IndexStmts;
// Every table but eventrecords.
extern const std::array<std::string_view, 12> ResetStmts;
extern const std::array<std::string_view, 12> MonitoredTables;
// All 13 tables, in creation order; the 14 index names.
extern const std::array<std::string_view, kTableCount> TableNames;
extern const std::array<std::string_view, kIndexCount> IndexNames;

// Whether the previous run left uploads queued: one row, a count.
extern const std::string_view QueuedUploadsStmt;
// The tables a start keeps while they hold queued uploads.
extern const std::array<std::string_view, 6> KeptTables;
// Run, in order, on the kept tables: clone containers go with the clone
// pages; every queued row and container is offered again from the start
// (retries 0, due at once); open dedup containers are closed at the fill
// offset their committed chunks reach; inode numbers continue past every
// number the kept rows use.
extern const std::array<std::string_view, 5> KeepStmts;

enum StmtIndex : int {
  UploadCacheQueryInodeSqlStmt = 0,
  UploadCacheQueryMbListForInodeSqlStmt,
  UploadCacheInsertInodeSqlStmt,
  UploadCacheDeleteInodeSqlStmt,
  UploadCacheQueryFsListSqlStmt,
  UploadCacheQueryByFsSimpleSqlStmt,
  UploadCacheQueryByFsChunksSqlStmt,
  UploadCacheUpdateRetriesSqlStmt,
  GetInodeHwmSqlStmt,
  SetInodeHwmSqlSmt,
  SnapInodeSetSqlStmt,  // 10
  SnapInodeGetSqlStmt,
  SnapInodeUpdateSqlStmt,
  SnapInodeGetForSnapSqlStmt,
  SnapInodeGetChildrenSqlStmt,
  SnapInodeDeleteSqlStmt,
  SnapInodeDeleteAllSqlStmt,
  SnapInodeMarkDamageForCntrSqlStmt,
  SnapPageSetSqlStmt,
  SnapPageGetSqlStmt,
  SnapPageForCntrSqlStmt,  // 20
  SnapPageGetForObjSqlStmt,
  SnapPageGetForObjRangeSqlStmt,
  SnapPageGetForSnapSqlStmt,
  SnapPageDelForObjSqlStmt,
  SnapPageDelExtAttrForObjSqlStmt,
  SnapPageDelForSnapSqlStmt,
  QueryCacheChunkSqlStmt,
  QueryReconOrderSqlStmt,
  GetReconChunksForRangeSqlStmt,
  InsertReconOrderEntrySqlStmt,  // 30
  InsertReconOrderBatchSqlStmt,
  QueryReconOrderChunksSqlStmt,
  InsertChunkCacheBatchSqlStmt,
  InsertChunkCacheFlushSqlStmt,
  InodeCacheSetSqlStmt,
  InodeCacheGetSqlStmt,
  InodeCacheDelSqlStmt,
  TempCntrSetSqlStmt,
  TempCntrGetAllSqlStmt,
  SnapMountCacheSetSqlStmt,  // 40
  SnapMountCacheDelSqlStmt,
  SnapMountCacheGetAllSqlStmt,
  GlobalAttrSetSqlStmt,
  GlobalAttrGetSqlStmt,
  CountChunksInCntrStmt,
  GetChunkBatchToRefresh,
  CheckUploadCacheForFsSqlStmt,
  UploadCacheDeleteInodeForceSqlStmt,
  DeleteReconOrderForceSqlStmt,
  ContainerInsertSqlStmt,  // 50
  ContainerUpdateSqlStmt,
  ContainerDeleteSqlStmt,
  ContainerQueryForUploadSqlSmt,
  ContainerQueryStmt,
  ContainerQueryForDeleteSqlSmt,
  ContainerCntrIDHwmQuerySqlStmt,
  ContainerRetryUpdateSqlStmt,
  ContainerQueryPoolStatusSqlSmt,
  ChunkCacheDeleteByCntrIDSqlStmt,
  ChunkCacheChunkIDHwmQuerySqlStmt,  // 60
  InodeMapInsertSqlStmt,
  InodeMapQueryInodeSqlStmt,
  InodeMapQueryObjidSqlStmt,
  SetReconOrderPendingForChunkSqlStmt,
  UnsetReconOrderPendingEntriesSqlStmt,
  DeleteReconObjectSqlStmt,
  DeleteReconRangeSqlStmt,
  DeleteReconAtTailSqlStmt,
  HasReconOroderForInodeSqlStmt,
  GetContainerRangeForChunkSqlStmt,  // 70
  DeleteInodeMapEntrySqlStmt,
  UcCountSQLStmt,
  RoCountSQLStmt,
  CcCountSQLStmt,
  CnCountSQLStmt,
  DbstatusSQLStmt,
  DeleteFilespaceInodeMapChildrenSqlStmt,
  GetFilespaceInodeMapChildrenSqlStmt,
  UploadCacheMarkDamagedByCntrIDSqlStmt,
  UploadCacheQueryInodeIDListByFsSqlSmt,  // 80
  DoesInodeExistInUploadCacheSqlStmt,
  InsertEventRecordSqlStmt,
  PruneEventRecordsSqlStmt,
  QueryChunkCacheBatchSql,
  ContainerQueryBacklogSqlStmt,
  kPreparedStmtCount  // 86
};
static_assert(kPreparedStmtCount == 86);

extern const std::array<std::string_view, kPreparedStmtCount> PreparedStmts;

// Texts run only inside a caller's transaction (ids follow the prepared ones
// in a connection's statement cache).
enum TxnStmtIndex : int {
  TxnUploadCacheInsertInode = kPreparedStmtCount,
  TxnInodeMapQueryObjid,
  TxnInodeMapInsert,
  TxnDeleteReconOrderCommitted,
  TxnUploadCacheDelete,
  TxnChunkCacheForCntr,
  TxnRefreshBatch,
  TxnUpdateLastRefresh,
  TxnSnapInodeRenameChildren,
  TxnChunkCacheHoldHit,
  TxnChunkCacheLockForCntr,
  TxnChunkCacheNamedForCntr,
  // Run on the pool, prepared on a connection's first use.
  UploadCacheQueryForCntrText,
  UploadCacheQueryFsInodesText,
  kStmtIdCount
};

std::string_view TxnStmtText(TxnStmtIndex i);
// The text of a prepared or transaction statement id.
std::string_view StmtText(int id);

}  // namespace jorv::mountagent::db
