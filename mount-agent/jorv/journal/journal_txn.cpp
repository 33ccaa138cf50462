// Construction of the journal, its numbered transactions, the map of file
// spaces ready for upload and the batch-record pools.
#include <fmt/format.h>

#include "common/logs/logs.h"
#include "mount-agent/jorv/journal/journal.h"

namespace jorv::mountagent::jorv {

namespace {
// Rows retried more often, or retried more recently, wait.
constexpr int8_t kReadyMaxRetries = 2;
constexpr int64_t kReadyRetryInterval = 30;
}  // namespace

Result<std::unique_ptr<Journal>> NewJournal(JournalOwner* fs, std::unique_ptr<db::DbHandle> dbHandle,
                                            JournalConfig cfg) {
  std::unique_ptr<Journal> j(new Journal(fs, std::move(dbHandle), cfg));
  for (size_t i = 0; i < kEventRecordPoolCap; ++i) j->eventRecordPool.TryPush(std::make_unique<eventRecord>());
  Result<cachedFsMapType> m = j->buildCachedFsMap();
  if (!m.ok()) return errors::Wrap(m.error(), "failed to initialize journal");
  j->cachedFsMap = std::move(*m);
  j->inodeHwm = j->dbHandle->GetInodeHwm(db::InodeWMTypeInodeHWM);
  j->initInodeCacheWorkers(cfg.inodeCacheWorkers, cfg.inodeCacheChanCap);
  Result<std::unique_ptr<sync::PooledWorkerPool>> pool = sync::NewPooledWorkerPool(
      kUploadWorkers,
      sync::NewPooledWorkerPoolOptions().SetGrowOnDemand(true).SetKillWorkerProbability(0.25).SetNumShards(
          kUploadShards));
  if (!pool.ok()) return pool.error();
  j->workPool = std::move(*pool);
  j->ReconcileEventRecordWriters();
  return j;
}

std::pair<std::shared_ptr<journalTxnToken>, Error> Journal::StartTxn(const Context& ctx, const db::TxnOptions& opts,
                                                                     std::source_location loc) {
  Result<db::TxnToken> t = dbHandle->StartTxn(ctx, opts, loc);
  auto tok = std::make_shared<journalTxnToken>();
  tok->ctx = ctx;
  tok->opts = opts;
  if (t.ok()) tok->dbTxnToken = *t;
  tok->txnId = txnIdCounter.fetch_add(1) + 1;
  logs::LogDebug(logs::TrFsJournal, "Started main journal txn", {logs::Int("id", tok->txnId)});
  return {std::move(tok), t.ok() ? Error() : t.error()};
}

Result<db::TxnToken> Journal::StartDbTxnDirect(const Context& ctx, const db::TxnOptions& opts,
                                               std::source_location loc) {
  return dbHandle->StartTxn(ctx, opts, loc);
}

Error Journal::CommitTxn(const journalTxnToken& txn) { return dbHandle->CommitTxn(txn.dbTxnToken); }
Error Journal::AbortTxn(const journalTxnToken& txn) { return dbHandle->AbortTxn(txn.dbTxnToken); }
std::vector<db::DbTxnDesc> Journal::GetDBTxn() { return dbHandle->GetTxnList(); }
db::DbStats Journal::DBStats() { return dbHandle->Stats(); }
Error Journal::CheckDBConnection(const Context& ctx) { return dbHandle->CheckDBConnection(ctx); }

Result<bool> Journal::DoesInodeExistInUploadCache(uint32_t fsID, uint64_t inodeID) {
  return dbHandle->DoesInodeExistInUploadCache(fsID, inodeID);
}

uint64_t Journal::GetInodeHwm() {
  std::lock_guard<std::mutex> g(syncLock);
  return inodeHwm;
}

Result<cachedFsMapType> Journal::buildCachedFsMap() {
  dbHandle->RLockTableAccess();
  db::Partial<std::vector<uint32_t>> ids = dbHandle->UploadCacheQueryFsList(kReadyMaxRetries, kReadyRetryInterval);
  dbHandle->RUnLockTableAccess();
  cachedFsMapType out;
  if (ids.err) {
    if (db::IsNotFound(ids.err)) return out;
    return errors::Wrap(ids.err, "failed to query journal for candidate filespaces for cached counts");
  }
  const auto now = std::chrono::system_clock::now();
  for (uint32_t id : ids.value) out[id] = std::make_shared<fsItem>(fsItem{now});
  return out;
}

void Journal::setCachedFsMap(cachedFsMapType m) {
  std::lock_guard<std::mutex> g(fsMapLock);
  cachedFsMap.swap(m);
}

// ---- batch pools

namespace {
template <class T>
std::unique_ptr<T> take(sync::BoundedQueue<std::unique_ptr<T>>& pool) {
  std::unique_ptr<T> b;
  if (pool.TryPop(b) != sync::QueueStatus::Ok || !b) b = std::make_unique<T>();
  return b;
}
}  // namespace

std::unique_ptr<db::ChunkCacheInsertBatch> Journal::AllocChunkCacheInsertBatch() { return take(ccInsertBatchPool); }
std::unique_ptr<db::ChunkCacheQueryBatch> Journal::AllocChunkCacheQueryBatch() { return take(ccQueryBatchPool); }
std::unique_ptr<db::ReconOrderInsertBatch> Journal::AllocReconOrderInsertBatch() { return take(roInsertBatchPool); }

void Journal::ReleaseChunkCacheInsertBatch(std::unique_ptr<db::ChunkCacheInsertBatch> b) {
  if (!b) return;
  b->Count = 0;
  ccInsertBatchPool.TryPush(std::move(b));
}

void Journal::ReleaseReconOrderInsertBatch(std::unique_ptr<db::ReconOrderInsertBatch> b) {
  if (!b) return;
  b->Count = 0;
  roInsertBatchPool.TryPush(std::move(b));
}

void Journal::ReleaseChunkCacheQueryBatch(std::unique_ptr<db::ChunkCacheQueryBatch> b) {
  if (!b) return;
  b->Count = 0;
  for (db::ChunkCacheQueryItem& it : b->Items) {
    it.Found = false;
    it.CntrID = 0;
    it.Size = 0;
  }
  ccQueryBatchPool.TryPush(std::move(b));
}

}  // namespace jorv::mountagent::jorv
