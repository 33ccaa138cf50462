// The periodic refresh of chunks that queued megablocks reference on the
// server, in transactions of at most kChunkRefreshBatch chunks, each under
// the recon lock, which is only ever tried: a queueing that holds it wins.
#include <fmt/format.h>

#include "common/logs/logs.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/base/consts.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/journal/journal.h"
#include "mount-agent/jorv/namespace/lock_mgr.h"

namespace jorv::mountagent::jorv {

Error Journal::RefreshReconChunks() {
  const auto cutoff = std::chrono::time_point_cast<db::Time::duration>(
      std::chrono::system_clock::now() - std::chrono::seconds(fs->recordOptions()->ChunkRefreshDelay.load()));
  dbHandle->RLockTableAccess();
  LockRequest recon(*fs->recordLocks(), LockCategoryRecon, kReconLockKey,
                    GetRegisteredLocation(refreshReconChunksLocation));
  bool held = recon.TryLock();
  db::TxnToken txn;
  Error result;
  // A transaction still open is committed, or rolled back after an error.
  auto finish = [&]() -> Error {
    if (!txn.empty()) {
      if (result) dbHandle->AbortTxn(txn);
      else if (Error e = dbHandle->CommitTxn(txn)) result = e;
      txn = {};
    }
    if (held) recon.Unlock();
    dbHandle->RUnLockTableAccess();
    return result;
  };
  if (!held) return finish();

  // Begins a transaction and reads the next batch into `batch`.
  std::vector<db::CacheChunkRefreshEntry> batch;
  db::ChunkRefreshStmts stmts;
  auto nextBatch = [&](bool first) -> Error {
    Result<db::TxnToken> t = StartDbTxnDirect(fs->recordContext(), {db::IsolationLevel::ReadCommitted, false});
    if (!t.ok()) {
      if (first) {
        logs::LogErrorWithMsg(fmt::format("Error getting transaction: {}", t.error().Message()));
        return t.error();
      }
      return errors::Wrap(t.error(), "Error getting transaction");
    }
    txn = *t;
    Result<db::ChunkRefreshStmts> s = dbHandle->PrepareChunkRefreshBatchStmts(txn);
    if (!s.ok()) return s.error();
    stmts = *s;
    db::Partial<std::vector<db::CacheChunkRefreshEntry>> got =
        dbHandle->GetChunkBatchToRefresh(stmts.RefreshBatchStmt, cutoff, kChunkRefreshBatch);
    batch = std::move(got.value);
    if (db::IsNotFound(got.err)) {
      batch.clear();
      return {};
    }
    if (got.err) {
      logs::LogErrorWithMsg(fmt::format("Error getting chunk batch for cache refresh: {}", got.err.Message()));
      return got.err;
    }
    return {};
  };

  if ((result = nextBatch(true))) return finish();
  while (!batch.empty()) {
    if ((result = fs->refreshChunkBatch(fs->recordContext(), fs->recordPoolId(), batch))) return finish();
    const db::Time now = std::chrono::time_point_cast<db::Time::duration>(std::chrono::system_clock::now());
    for (const db::CacheChunkRefreshEntry& e : batch) {
      logs::LogDebug(logs::TrFsJournal, "Updating last ref",
                     {logs::String("entry", fmt::format("{{{} {:02x}}}", e.Size, fmt::join(e.Digest, "")))});
      if ((result = dbHandle->UpdateChunkLastRefresh(stmts.UpdateLastRefreshStmt, now, e.Size, e.Digest)))
        return finish();
    }
    result = dbHandle->CommitTxn(txn);
    txn = {};
    if (result) return finish();
    recon.Unlock();
    held = recon.TryLock();
    if (!held) return finish();
    if ((result = nextBatch(false))) return finish();
  }
  return finish();
}

}  // namespace jorv::mountagent::jorv
