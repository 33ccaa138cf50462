// DedupEngine: the dedup engine of one file system: the fingerprinters it
// makes, the chunk hashers and their queue, the in-flight chunk map, the
// dedup look-ups (server and chunk cache) with their batch pool, the chunk
// writes with their buffer pools, LZ4 writers and worker pools, and the
// chunk and recon-order downloads with the recon-order cache.
//
// Owns every field below. What it needs from the rooms above (the
// long-lived context, sessions, the target pool's id and figures, the
// options, the container pool, the journal's store, megablock lists) it
// asks of the DedupOwner it is made with, which outlives it. The file
// system starts the hashers (startChunkHashers) before the first
// fingerprinter is fed, the downloads (startDownloads) once the journal's
// store is open and the writers (startChunkWriters) once the container
// pool is set; it stops the downloads first, then the write pools and the
// hashers, before the container pool goes. The chunk-cache write path,
// the fingerprint jobs and the megablock completion are its callers.
//
// Thread safety: every operation may be called from any thread once
// started; a look-up or write works on a collection its caller alone
// writes (dedup_lookup.h, chunk_writes.h). The fields are set while
// starting and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "api/chunk_verbs.h"
#include "api/object_meta_ops.h"
#include "api/session.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "common/sync/pooled_worker_pool.h"
#include "common/sync/queue.h"
#include "lz4/writer.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/jorv/base/record_services.h"
#include "mount-agent/jorv/containers/container_pool.h"
#include "mount-agent/jorv/dedup/buffer_pool.h"
#include "mount-agent/jorv/dedup/chunk_download.h"
#include "mount-agent/jorv/dedup/chunk_hasher.h"
#include "mount-agent/jorv/dedup/chunk_writes.h"
#include "mount-agent/jorv/dedup/dedup_lookup.h"
#include "mount-agent/jorv/dedup/extent.h"
#include "mount-agent/jorv/dedup/fingerprinter.h"
#include "mount-agent/jorv/dedup/inflight_chunks.h"

namespace jorv::api {
class SessionPool;
}  // namespace jorv::api

namespace jorv::mountagent::jorv {

struct Handle;
struct inodeInfo;

// What the dedup engine asks of the file system above it beyond the record's
// services (the context, pool id, container pool, store and sessions of its
// look-ups, writes and downloads), at each use; each must be safe to call
// from any thread.
class DedupOwner : public virtual RecordServices {
 public:
  // The lowest chunker tier (OptMinDedupTier) as it is now; 0 without options.
  virtual int64_t dedupMinTier() = 0;
  // Whether the target pool stores chunks compressed, as the server said last.
  virtual bool dedupCompressChunks() = 0;
  // The inode's megablock list from the server (the page fill's hook).
  virtual std::pair<std::shared_ptr<api::MbList>, Error> queryMbForObjWithLock(const Context& ctx,
                                                                               api::Session* session, uint32_t fsID,
                                                                               int64_t snapID, uint64_t inodeID,
                                                                               uint64_t objID, bool needLock) = 0;

 protected:
  ~DedupOwner() = default;
};

class DedupEngine {
 public:
  explicit DedupEngine(DedupOwner& owner) : owner_(owner) {}
  DedupEngine(const DedupEngine&) = delete;
  DedupEngine& operator=(const DedupEngine&) = delete;

  DedupOwner& owner() const { return owner_; }

  // ---- fingerprinters (fingerprinter.cpp)
  // A fingerprinter of a stream of estSize bytes (the megablock size) of h's
  // megablock mbSeq whose first byte fed lies at startingOffset in it; the
  // chunker's tier follows OptMinDedupTier as it is now.
  std::unique_ptr<Fingerprinter> NewFingerprinter(uint64_t estSize, Handle* h, int32_t mbSeq,
                                                  uint64_t startingOffset, int nextReleasedPageNum);

  // ---- hashers and the in-flight chunk map
  // Makes HashRequestChan and the hashers' records and starts the hashers;
  // once, before the first fingerprinter is fed.
  void startChunkHashers() { startChunkHasherThreads(HashRequestChan, AsyncChunkHasherStats, chunkHashers); }
  // The in-flight chunk map's operations on inflightTracker (inflight_chunks.h).
  std::pair<int, uint64_t> CheckGlobalInflightChunks(const Context& ctx, bool retry,
                                                     const ExtentCollection& exts) {
    return inflightTracker.CheckGlobalInflightChunks(ctx, retry, exts);
  }
  void SignalChunkCompletion(const Context& ctx, bool fail, Extent& ext) {
    inflightTracker.SignalChunkCompletion(ctx, fail, ext);
  }
  inflightTwinOutcome WaitInflightTwin(const Extent& waiter) { return inflightTracker.WaitInflightTwin(waiter); }
  void ResetChunkForRetry(Extent& ext) { inflightTracker.ResetChunkForRetry(owner_.recordContext(), ext); }

  // ---- dedup lookups (dedup_lookup.cpp)
  // The server lookup of exts on querySess (held by the caller alone), in
  // batches of 64 of the extents neither linked nor settled; the counts of
  // the batches completed, and the first error (which ends the lookup).
  std::pair<chunkQueryCounts, Error> QueryForChunks(const Context& ctx, api::Session& querySess,
                                                    const ExtentCollection& exts);
  // Sends one batch (Seq: positions in exts) and applies its answers. An
  // answer naming a Seq that was not asked, or one asked twice, is a
  // protocol error and nothing of the batch is applied.
  std::pair<chunkQueryCounts, Error> QueryChunkBatch(const Context& ctx, api::Session& querySess,
                                                     const ExtentCollection& exts, api::ChunksQryBatch& batch);
  // The local lookup of exts' undecided extents the server lacks, 10 a
  // query, inside journalTxn (the store's token of the job's transaction).
  Error CheckForCacheChunks(const Context& ctx, const db::TxnToken& journalTxn, const ExtentCollection& exts);
  // Gives the next chunk ids to the extents of the write set, in order.
  int AssignChunkIDs(const Context& ctx, const ExtentCollection& exts);
  std::unique_ptr<api::ChunksQryBatch> AllocPaChunksQryDescBatch();
  void ReleasePaChunksQryDescBatch(std::unique_ptr<api::ChunksQryBatch> batch);

  // ---- chunk writes (chunk_writes.cpp)
  // Makes the four buffer pools, the LZ4 writers and the two chunk write
  // pools; once, after the container pool is set and before the first write.
  Error startChunkWriters();
  // Stores the extents of exts that are not Done as chunk images in dedup
  // containers, in batches of one post-process buffer each, run on
  // chunkWriteWorkerPool; waits for all and returns the first failure in
  // hand-over order (batches that succeeded stay written). sizeNeeded is
  // only traced.
  Error processChunkWrites(const Context& ctx, uint64_t sizeNeeded, const ExtentCollection& exts);
  // Builds and writes one batch (never empty) into one range of one dedup
  // container; the sum of the images' MediaSize.
  std::pair<int64_t, Error> WriteChunks(const Context& ctx, const ExtentCollection& exts);
  // Calls build(i) once for each i in [0, count), on this thread and on
  // helpers of chunkCompressWaitPool at once; returns when every call has
  // returned. count > 1.
  void buildImagesTogether(size_t count, const std::function<void(size_t)>& build);
  // Builds ext's image in buf, whose slot starts at thisCntrOffset of the
  // post-process buffer; sets compressed when the data went in as LZ4.
  Error PostProcessChunk(const Context& ctx, Extent& ext, compressWriter& buf, uint64_t thisCntrOffset,
                         std::atomic<bool>& compressed);
  // Puts ext's data after the header (buff at 128): one LZ4 block when
  // compression is asked for and shortens it; true when so.
  bool CompressExtentInLZ4(const Context& ctx, compressWriter& buff, lz4::Writer& compressor, Extent& ext);

  // ---- downloads and the recon-order cache (chunk_download.cpp, recon_cache.cpp)
  // Makes Downloads and starts its threads; once, after the journal's store
  // is open.
  Error startDownloads();
  // Downloads the recon order of megablock mbSeq of inode into the store
  // (recon_cache.h).
  Error CacheServerReconOrder(api::Session& session, inodeInfo& inode, int32_t mbSeq, bool forceServer);
  // Asks the server to refresh the chunks of batch (chunk_download.h).
  Error refreshChunks(const Context& ctx, int32_t poolID, std::span<const db::CacheChunkRefreshEntry> batch);

  // ---- hashers and the in-flight chunk map (fields)
  // Completed extents waiting for their SHA-1.
  std::unique_ptr<sync::BoundedQueue<std::shared_ptr<Extent>>> HashRequestChan;
  chunkHasherStatsMap AsyncChunkHasherStats;  // by hasher id; fixed once the hashers run
  InflightChunks inflightTracker;
  chunkHasherThreads chunkHashers;  // after what they use: they stop first

  // ---- dedup lookups and chunk writes (fields)
  sync::BoundedQueue<std::unique_ptr<api::ChunksQryBatch>> ChunksQueryBatchPool{api::ChunksQueryBatchPoolSize};
  int64_t PostProcessBufSize = 0;  // one batch of images
  std::unique_ptr<bufferPool> decompBufferPool;       // decoded chunk data
  std::unique_ptr<bufferPool> dataReadBufferPool;     // stored images read back
  std::unique_ptr<bufferPool> chunkBufferPool;        // a file's data written to the journal
  std::unique_ptr<bufferPool> postProcessBufferPool;  // batches of images
  // The idle LZ4 writers, one per processor, each lent to one image at a time.
  std::unique_ptr<sync::BoundedQueue<std::unique_ptr<lz4::Writer>>> compressors;
  std::unique_ptr<sync::PooledWorkerPool> chunkCompressWaitPool;  // image building
  // Batch writes; after the image pool so that it stops first (its jobs
  // wait for image jobs).
  std::unique_ptr<sync::PooledWorkerPool> chunkWriteWorkerPool;

  // Chunk and recon-order downloads; made by startDownloads when there is a
  // store, reset first by the file system's stop (its jobs use the journal).
  std::unique_ptr<DownloadService> Downloads;

 private:
  DedupOwner& owner_;
};

}  // namespace jorv::mountagent::jorv
