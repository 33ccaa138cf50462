// Batch records of chunk-cache and recon-order rows, and the journal's
// forwards of the chunk-cache and recon-order queries.
#include <algorithm>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "mount-agent/jorv/journal/journal.h"

namespace jorv::mountagent::jorv {

namespace {
db::Digest digestOf(std::span<const uint8_t> b) {
  db::Digest d{};
  std::copy_n(b.begin(), std::min(b.size(), d.size()), d.begin());
  return d;
}
db::TxnToken txnOf(const journalTxnToken* t) { return t ? t->dbTxnToken : db::TxnToken(); }
}  // namespace

std::pair<bool, Error> Journal::InsertCacheChunk(const db::StmtToken& batchStmt, db::ChunkCacheInsertBatch& batch,
                                                 int64_t chunkID, int64_t cType, std::span<const uint8_t> hash,
                                                 uint8_t digestType, int64_t chunkSize, int64_t cntrID,
                                                 int64_t offset, int64_t mediaSize, int64_t flags, int64_t poolID,
                                                 db::Time insdate) {
  db::ChunkCacheInsertItem& it = batch.Items[static_cast<size_t>(batch.Count)];
  it = {chunkID, cType, digestOf(hash), digestType, chunkSize, cntrID, offset, mediaSize, flags, poolID, insdate};
  if (++batch.Count < db::ChunkCacheInsertBatchCount) return {false, {}};
  Error err = dbHandle->InsertChunkCacheBatch(batchStmt, batch);
  batch.Count = 0;
  if (!err) return {false, {}};
  return {dbHandle->ErrIsDeadlockOrTimeout(err), err};
}

Error Journal::InsertChunkCacheFlush(const db::StmtToken& oneStmt, db::ChunkCacheInsertBatch& batch) {
  for (int i = 0; i < batch.Count; ++i)
    if (Error e = dbHandle->InsertChunkCacheEntry(oneStmt, batch.Items[static_cast<size_t>(i)])) return e;
  batch.Count = 0;
  return {};
}

Error Journal::InsertReconOrderEntry(const db::StmtToken& batchStmt, db::ReconOrderInsertBatch& batch, uint32_t fsID,
                                     uint64_t inodeID, int32_t mbSeq, int64_t pending, int64_t chunkID,
                                     uint64_t offset, uint32_t size, std::span<const uint8_t> digestValue,
                                     int64_t chunkType) {
  db::ReconOrderInsertItem& it = batch.Items[static_cast<size_t>(batch.Count)];
  it = {fsID, inodeID, mbSeq, pending, chunkID, offset, size, digestOf(digestValue), chunkType};
  if (++batch.Count < db::ReconOrderInsertBatchCount) return {};
  Error err = dbHandle->InsertReconOrderBatch(batchStmt, batch);
  batch.Count = 0;
  return err;
}

Error Journal::InsertReconOrderFlush(const db::StmtToken& oneStmt, db::ReconOrderInsertBatch& batch) {
  for (int i = 0; i < batch.Count; ++i)
    if (Error e = dbHandle->InsertReconOrderEntry(oneStmt, batch.Items[static_cast<size_t>(i)])) return e;
  batch.Count = 0;
  return {};
}

namespace {
Error queryResult(const Error& err) {
  if (!err || db::IsNotFound(err)) return {};
  logs::LogErrorWithMsg(fmt::format("error {} querying journal for chunks", err.Message()));
  return err;
}
}  // namespace

std::pair<bool, Error> Journal::QueryCacheChunkBatch(const journalTxnToken* journalTxn,
                                                     db::ChunkCacheQueryBatch& batch, int64_t chunkSize,
                                                     std::span<const uint8_t> digest) {
  db::ChunkCacheQueryItem& it = batch.Items[static_cast<size_t>(batch.Count)];
  it.Size = chunkSize;
  it.DigestValue = digestOf(digest);
  it.Found = false;
  it.CntrID = 0;
  if (++batch.Count < db::ChunkCacheQueryBatchCount) return {false, {}};
  Error err = dbHandle->QueryChunkCacheBatch(txnOf(journalTxn), batch);
  batch.Count = 0;
  return {true, queryResult(err)};
}

std::pair<int, Error> Journal::QueryCacheChunkBatchFlush(const journalTxnToken* journalTxn,
                                                         db::ChunkCacheQueryBatch& batch) {
  logs::LogDebug(logs::TrFsJournal, "Flushing chunk batch", {logs::Int("Batch size", batch.Count)});
  for (size_t i = static_cast<size_t>(batch.Count); i < db::ChunkCacheQueryBatchCount; ++i) {
    batch.Items[i].Size = -1;  // matches no row
    batch.Items[i].Found = false;
    batch.Items[i].CntrID = 0;
  }
  batch.Count = db::ChunkCacheQueryBatchCount;
  Error err = dbHandle->QueryChunkCacheBatch(txnOf(journalTxn), batch);
  batch.Count = 0;
  return {static_cast<int>(db::ChunkCacheQueryBatchCount), queryResult(err)};
}

void Journal::resolveChunkCacheMutexState(bool& held) {
  if (!held) return;
  held = false;
  chunkCacheMutex->unlock();
  if (++chunkCacheMutexCount >= 100) chunkCacheMutexMode.Store(0);
}

Result<db::ChunkCacheInsertStmts> Journal::PrepareChunkCacheInsert(const db::TxnToken& txn) {
  return dbHandle->PrepareChunkCacheInsert(txn);
}
Result<db::ReconOrderInsertStmts> Journal::PrepareReconOrderInsert(const db::TxnToken& txn) {
  return dbHandle->PrepareReconOrderInsert(txn);
}
Result<std::vector<db::ReconOrderEntry>> Journal::QueryReconOrder(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) {
  return dbHandle->QueryReconOrder(fsID, inodeID, mbSeq);
}
Error Journal::DeleteInodeFromReconOrder(const db::StmtToken& reconOrderDelStmt, uint32_t fsID, uint64_t inodeID,
                                         bool allMegablocks, int32_t mbSeq) {
  return dbHandle->DeleteInodeFromReconOrder(reconOrderDelStmt, fsID, inodeID, allMegablocks, mbSeq);
}
Result<std::vector<db::ReconChunk>> Journal::GetReconChunksForRange(uint32_t fsID, uint64_t inodeID, int32_t mbSeq,
                                                                    uint64_t offset, uint64_t length) {
  return dbHandle->GetReconChunksForRange(fsID, inodeID, mbSeq, offset, length);
}
Result<db::CntrRange> Journal::GetContainerRangeForChunk(std::span<const uint8_t> digest, uint32_t size) {
  return dbHandle->GetContainerRangeForChunk(digestOf(digest), size);
}
Result<db::ChunkCacheHit> Journal::QueryChunkCache(const journalTxnToken* journalTxn, std::span<const uint8_t> digest,
                                                   int64_t size) {
  return dbHandle->QueryChunkCache(txnOf(journalTxn), digestOf(digest), size);
}
Result<bool> Journal::IsContainerReferencedByChunkCache(int64_t cntrID) {
  return dbHandle->QueryChunkCacheForCntr(cntrID);
}

}  // namespace jorv::mountagent::jorv
