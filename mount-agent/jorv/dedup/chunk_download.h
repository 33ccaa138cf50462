// Chunk downloads, chunk refreshes and the recon-order downloads of a file
// system: the two request queues, the download worker pool they share and
// the threads that hand requests from the queues to the pool.
//
// DownloadService is made once per file system (StartDownloadService) and
// owned by its dedup engine; destroying it closes both queues, lets the
// requests already queued or handed to the pool be served, and joins its
// threads. The engine, the journal's store and the session pool its owner
// hands out must outlive it.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "api/chunk_verbs.h"
#include "api/wire.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "common/sync/pooled_worker_pool.h"
#include "common/sync/queue.h"
#include "mount-agent/db/records.h"
#include "mount-agent/jorv/dedup/recon_cache.h"

namespace jorv::api {
class Session;
}  // namespace jorv::api

namespace jorv::mountagent::jorv {

class DedupEngine;

inline constexpr size_t kChunkDownloadChanCap = 20;
inline constexpr size_t kReconOrderDownloadChanCap = 20;
inline constexpr int64_t kDownloadWorkerPoolSize = 20;

// One synchronous chunk download, served once: Err is set before Done is
// closed, and read only after.
struct ChunkDownloadRequest {
  api::Session* Sess = nullptr;  // the caller's; used by the worker while the caller waits
  int32_t PoolID = 0;
  uint16_t Chunktype = 0;
  std::vector<api::PaChunkRequestDesc> RequestedChunks;
  api::Bytes* RtrvBufWriter = nullptr;  // the caller's; receives the chunks' bytes
  Error Err;
  sync::BoundedQueue<int> Done{1};  // closed when served
};

class DownloadService {
 public:
  // The engine's owner must be fully built (store, sessions, target pool)
  // and, with the engine, outlive the service.
  explicit DownloadService(DedupEngine& dedup, std::unique_ptr<sync::PooledWorkerPool> workers);
  ~DownloadService();
  DownloadService(const DownloadService&) = delete;
  DownloadService& operator=(const DownloadService&) = delete;

  // Downloads the data of the chunks of the target pool, appended to buffer
  // in list order, on session (which the caller keeps and must not use
  // until this returns). Blocks until served. The bytes kept are at most
  // the sizes asked for. After the service is closed: an error.
  Error DownloadChunks(api::Session& session, uint16_t chunkType, std::vector<api::PaChunkRequestDesc> chunks,
                       api::Bytes* buffer);

  // Queues an asynchronous recon-order download (waiting while the queue
  // is full); the caller waits on req->done and then reads req->Err.
  Error QueueReconOrderDownload(std::shared_ptr<ReconOrderDownloadRequest> req);

  // Spare recon-order insert batches: empty at start, filled by the
  // batches given back (at most kReconInsertBatchPoolCap kept).
  std::unique_ptr<db::ReconOrderInsertBatch> AllocReconOrderInsertBatch();
  void ReleaseReconOrderInsertBatch(std::unique_ptr<db::ReconOrderInsertBatch> b);

 private:
  void ChunkDownloader();
  void ReconOrderDownloader();
  void serveReconOrder(ReconOrderDownloadRequest& req);

  DedupEngine& dedup_;
  sync::BoundedQueue<std::shared_ptr<ChunkDownloadRequest>> ChunkDownloadChan{kChunkDownloadChanCap};
  sync::BoundedQueue<std::shared_ptr<ReconOrderDownloadRequest>> ReconOrderDownloadChan{kReconOrderDownloadChanCap};
  sync::BoundedQueue<std::unique_ptr<db::ReconOrderInsertBatch>> roInsertBatchPool_{kReconInsertBatchPoolCap};
  // Runs the jobs of both kinds; reset before the threads end so that the
  // jobs handed to it are served first.
  std::unique_ptr<sync::PooledWorkerPool> downloadWorkerPool;
  std::jthread chunkDownloader_;
  std::jthread reconOrderDownloader_;
};

// Makes the service of the engine with a download worker pool of
// kDownloadWorkerPoolSize and starts its threads.
Result<std::unique_ptr<DownloadService>> StartDownloadService(DedupEngine& dedup);

// The download itself, on the calling thread: one chunk request for the
// whole list on session. No buffer: "Invalid rtrvBufWriter"; an empty list
// sends nothing. A failure names the first chunk whose result code is not
// 0 (or the first chunk) as "Failure downloading chunks: <cause>, first
// failing chunk at index ..."; the cause stays recognisable (Is<>). Bytes
// beyond the sum of the asked sizes are refused, and nothing is appended
// past it.
Error downloadChunkData(const Context& ctx, api::Session& session, int32_t poolID, uint16_t chunkType,
                        std::span<const api::PaChunkRequestDesc> chunks, api::Bytes* buffer);

// DedupEngine::refreshChunks asks the server, in one request on a session
// borrowed from its owner's pool, to refresh the chunks of pool poolID
// named by batch (digests truncated or zero-padded to 20 bytes). An empty
// batch succeeds without a session. A refusal (api::ChunkRefreshError) or
// any failure is logged and returned, and the session is closed rather than
// pooled; nothing in the store is changed. Callable from any thread; the
// caller sizes the batch (the journal sends at most 500 entries, far below
// the verb's limit).

}  // namespace jorv::mountagent::jorv
