// The chunk-cache write path's prepared transactions: store transactions
// begun and given their two chunk-cache insert statements ahead of time, so
// that a write path only adds rows and commits.
//
// ChunkCacheTxnService keeps the ready queue (ChunkCacheInsertTxnChan, 5
// records) filled with generator threads and, every ChunkTxnRefreshDelay
// seconds, has a refresher hand five idle ready records back for renewal,
// so that no prepared transaction stays open for long. A write path takes
// a ready record (Take) and hands every record it took back (GiveBack),
// which aborts a transaction the record still holds.
//
// The write paths themselves are StorePath's (store_path.h;
// processCacheChunkWrites, writeObjToContainerPool,
// processReconOrderInsertions, reconcileReconOrderFromPending, in
// cache_chunk_writes.cpp).
//
// Lifecycle: made by StartChunkCacheTxnService once the journal exists;
// destroying it closes both queues, joins the threads and aborts the
// transactions of the records it still holds. The owner's journal must
// outlive it. Thread safety: every operation may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "common/errors/errors.h"
#include "common/sync/queue.h"
#include "mount-agent/db/dbhandle.h"

namespace jorv::mountagent::jorv {

class StorePathOwner;

inline constexpr size_t kChunkCacheInsertTxnChanCap = 5;
inline constexpr size_t kChunkCacheInsertTxnFreeChanCap = 1024;
inline constexpr int kChunkCacheTxnGenerators = 5;
// Tries of one chunk-cache entry that meets deadlocks or lock-wait time-outs.
inline constexpr int kChunkCacheInsertTries = 10;
inline constexpr std::chrono::milliseconds kChunkCacheDeadlockPause{500};
inline constexpr std::chrono::seconds kChunkCacheGeneratorPause{5};
inline constexpr std::chrono::seconds kDefaultChunkTxnRefreshDelay{60};

// One store transaction prepared for chunk-cache inserts.
struct ChunkCacheInsertTxn {
  db::TxnToken dbChunkCacheTxnToken;  // empty once committed or aborted
  db::StmtToken ccInsertBatchStmt;    // the 5-row insert, in that transaction
  db::StmtToken ccInsertFlushStmt;    // the 1-row insert
};

class ChunkCacheTxnService {
 public:
  // owner (with its journal) must outlive the service.
  ChunkCacheTxnService(StorePathOwner* owner, int generators);
  ~ChunkCacheTxnService();
  ChunkCacheTxnService(const ChunkCacheTxnService&) = delete;
  ChunkCacheTxnService& operator=(const ChunkCacheTxnService&) = delete;

  // A ready record, waiting while none is; none once the service stops.
  std::unique_ptr<ChunkCacheInsertTxn> Take();
  // Aborts the transaction rec still holds, clears its tokens and offers it
  // to the free queue (dropped when full).
  void GiveBack(std::unique_ptr<ChunkCacheInsertTxn> rec);

  size_t ready() const { return ChunkCacheInsertTxnChan.size(); }

 private:
  void chunkCacheInsertTxnGenerator(std::stop_token st);
  void chunkCacheInsertTxnRefresher(std::stop_token st);
  void abortHeld(ChunkCacheInsertTxn& rec);

  StorePathOwner* const owner_;
  sync::BoundedQueue<std::unique_ptr<ChunkCacheInsertTxn>> ChunkCacheInsertTxnChan{kChunkCacheInsertTxnChanCap};
  sync::BoundedQueue<std::unique_ptr<ChunkCacheInsertTxn>> ChunkCacheInsertTxnFreeChan{
      kChunkCacheInsertTxnFreeChanCap};
  std::stop_source stop_;
  std::vector<std::jthread> threads_;
};

// Starts the five generators and the refresher (the owner's journal set).
Result<std::unique_ptr<ChunkCacheTxnService>> StartChunkCacheTxnService(StorePathOwner* owner);

}  // namespace jorv::mountagent::jorv
