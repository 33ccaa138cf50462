// StorePath: where written bytes become stored chunks. It owns the
// chunk-cache write path (dedup look-ups, chunk writes and chunk-cache rows
// in prepared transactions), the server write path, the recon-order rows
// of stored extents, the fingerprint jobs over handle pages and the
// recon-order cleanup, with the services they run on.
//
// Callers: the handles' fingerprint ranges queue jobs (asyncFingerprintRange);
// megablock completion and queueing store extents through it; a write asks
// for its megablock's recon order (requestReconOrderOnWrite). It reaches
// the journal, the sessions, the options, the lock manager and the pool's
// figures through its StorePathOwner at each use, and the dedup engine it
// was given.
//
// Lifecycle: the assembly starts the services (startFingerprintJobs, then
// ChunkCacheTxns and ReconCleanup once the journal exists);
// stopStorePathServices ends them before the journal stops. The owner and
// the dedup engine must outlive it. Thread safety: every operation may be
// called from any thread; the service pointers are set before use and
// reset only by stopStorePathServices.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "common/sync/pooled_worker_pool.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/jorv/dedup/extent.h"
#include "mount-agent/jorv/journal/cache_chunk_writes.h"
#include "mount-agent/jorv/journal/journal.h"
#include "mount-agent/jorv/journal/journal_access.h"
#include "mount-agent/jorv/journal/recon_cleanup.h"

namespace jorv::api {
class Session;
}  // namespace jorv::api

namespace jorv::mountagent::jorv {

class DedupEngine;
class Fingerprinter;
struct Handle;
struct ReconOrderDownloadRequest;
struct fingerprintRange;

// What the store path asks of the file system above it: the journal's own
// view and the journal itself (JournalAccess), at each use; safe to call
// from any thread.
class StorePathOwner : public JournalOwner, public virtual JournalAccess {};

class StorePath {
 public:
  StorePath(StorePathOwner& owner, DedupEngine& dedup) : owner_(owner), dedup_(dedup) {}
  StorePath(const StorePath&) = delete;
  StorePath& operator=(const StorePath&) = delete;

  // ---- chunk-cache write path (cache_chunk_writes.cpp)
  // Settles every extent of exts (in offset order, and so again on return):
  // found in flight, on the server through querySess (held by the caller),
  // in the chunk cache inside journalTxn, or written and entered in the
  // chunk cache in a prepared transaction of its own (committed before the
  // extents are reported). skipChunkQuery: no lookup; every extent not
  // linked to a twin is written. On an error every extent this call
  // registered and had not reported is reported failed.
  Error processCacheChunkWrites(ExtentCollection& exts, api::Session* querySess, journalTxnToken& journalTxn,
                                bool skipChunkQuery);
  // The same passes without the chunk cache: the extents written (each
  // once), whose report is left to the caller; on an error all reported.
  std::pair<ExtentCollection, Error> writeObjToContainerPool(const Context& ctx, api::Session& querySess,
                                                             ExtentCollection& exts);
  // One recon-order row per extent into insertBatch (every fifth row sends
  // the batch); the caller flushes the rest with the 1-row statement.
  Error processReconOrderInsertions(const db::StmtToken& roInsertBatchStmt, db::ReconOrderInsertBatch& insertBatch,
                                    uint32_t fsID, uint64_t inodeID, int32_t mbSeq, const ExtentCollection& exts,
                                    bool isPending);
  // Drops the committed rows the pending rows overwrite or that lie at or
  // beyond objSize, then commits the pending rows; in journalTxn.
  Error reconcileReconOrderFromPending(journalTxnToken& journalTxn, uint64_t handleID, uint32_t fsID,
                                       uint64_t inodeID, int32_t mbSeq, uint64_t objSize);

  // ---- fingerprint jobs (fingerprint_job.cpp)
  // Makes fpWorkerPool; once, before the first job is queued.
  Error startFingerprintJobs();
  // Queues r's job (see fingerprint_job.h for the callers' contract); may
  // wait for room in the pool. A range whose Err is set runs no job.
  // onCaller runs the job before it returns, on this thread.
  void asyncFingerprintRange(const std::shared_ptr<fingerprintRange>& r, const std::string& location,
                             bool onCaller = false);
  void fingerprintRangeJob(const std::shared_ptr<fingerprintRange>& r, const std::string& location);
  // Releases the handle pages wholly before fp's chunk in progress.
  void releaseFedPages(const std::shared_ptr<fingerprintRange>& r, Fingerprinter& fp);

  // ---- recon-order download requests (recon_requests.cpp)
  // h's recon-order download request of megablock mbSeq: the one it holds,
  // or a new one queued to the recon-order downloader (waiting while the
  // queue is full). The requester waits on its done, then reads its Err.
  Result<std::shared_ptr<ReconOrderDownloadRequest>> reconOrderRequestFor(Handle& h, int32_t mbSeq);
  // The write side: the request of the megablock of a write's start offset,
  // not waited for; none for files of snapshot mounts or of inodes with
  // SkipAsyncRoDownload. Called once the handle's new object exists.
  void requestReconOrderOnWrite(Handle& h, uint64_t offset);

  // Ends the recon-order cleanup, the fingerprint jobs (queued ones run
  // first) and the prepared chunk-cache transactions, in that order; before
  // the journal stops. Safe when some never started.
  void stopStorePathServices();

  // The pause after a chunk-cache insert met a deadlock (tests shorten it).
  std::chrono::milliseconds chunkCacheDeadlockPause = kChunkCacheDeadlockPause;
  // Offers a megablock-flush request for the handle without waiting (the
  // request is dropped when the queue is full); unset: no flushes.
  std::function<void(Handle*)> offerMbFlush;
  // Test hook: runs as each fingerprint job starts, on the job's thread.
  std::function<void()> fingerprintJobHook;
  // Declared in the order they stop last to first.
  std::unique_ptr<ChunkCacheTxnService> ChunkCacheTxns;
  std::unique_ptr<sync::PooledWorkerPool> fpWorkerPool;
  std::unique_ptr<ReconCleanupService> ReconCleanup;

 private:
  StorePathOwner& owner_;
  DedupEngine& dedup_;
};

}  // namespace jorv::mountagent::jorv
