/*
 * Turns hashed extents into chunk images, each a header followed by raw or LZ4 data, and writes
 * them to containers. processChunkWrites numbers the chunks, groups the extents not yet done into
 * batches that fit one post-process buffer, and runs WriteChunks on each. WriteChunks lays out one
 * slot per extent, has PostProcessChunk fill the slots on several threads, closes the gaps that
 * compression left, and writes the result as one container range. Until that write succeeds, an
 * extent's CntrOffset counts from the start of the buffer and Done stays unset. startChunkWriters
 * has to run first, as it makes the pools and LZ4 writers used here.
 */
#include "mount-agent/jorv/dedup/chunk_writes.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "mount-agent/jorv/containers/container_pool.h"
#include "mount-agent/jorv/dedup/dedup_engine.h"
#include "mount-agent/jorv/pages/page_pool.h"

namespace jorv::mountagent::jorv {

namespace {

// Rounds n up to a multiple of block, which must not be 0: with a block of 4096, 4096 stays 4096
// and 4097 becomes 8192.
uint64_t alignUp(uint64_t n, uint64_t block) { return (n + block - 1) / block * block; }

// Counts jobs handed out and waits for their ends.
class jobGroup {
 public:
  // Has to be called before the job is handed out. Otherwise the job's Done could come first and
  // the count would not match the open jobs.
  void Add(int64_t n = 1) {
    std::lock_guard l(mu_);
    open_ += n;
  }
  void Done(int64_t n = 1) {
    std::lock_guard l(mu_);
    // Notifying under the lock keeps a waiter from returning, and destroying the group, before
    // notify_all has finished.
    if ((open_ -= n) == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    // The condition is tested before sleeping, so a group whose jobs have all ended, or that never
    // had one, returns at once.
    cv_.wait(l, [&] { return open_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t open_ = 0;
};

// The first error of concurrent jobs; later ones are dropped.
class firstError {
 public:
  void Set(const Error& e) {
    std::lock_guard l(mu_);
    if (!err_) err_ = e;
  }
  Error Get() {
    std::lock_guard l(mu_);
    return err_;
  }

 private:
  std::mutex mu_;
  Error err_;
};

// The images of one batch, claimed one at a time in list order by the
// batch's own thread and by helpers on the image pool, so that a batch is
// built by as many threads as are free and its own thread never idles while
// an image waits in the pool's queue. A helper that starts after every image
// was claimed ends without touching the batch, and nobody waits for it.
struct imageClaims {
  imageClaims(size_t n, const std::function<void(size_t)>* b) : count(n), build(b) {
    unbuilt.Add(static_cast<int64_t>(n));
  }
  const size_t count;
  // Valid while an image is unclaimed or being built: the batch waits for
  // every claimed image.
  const std::function<void(size_t)>* const build;
  // Runs past count, because each thread also takes one number that finds no image: 3 images and 2
  // threads leave it at 5.
  std::atomic<size_t> next{0};
  jobGroup unbuilt;

  void claimAndBuild() {
    int64_t done = 0;
    // fetch_add gives each index to one thread only. The test against count comes before build is
    // used, which matters for a late helper whose batch is already gone.
    for (size_t i; (i = next.fetch_add(1)) < count; ++done) (*build)(i);
    // Reported once per thread, after its last image, so the lock is not taken for each image.
    if (done > 0) unbuilt.Done(done);
  }
  void waitAll() { unbuilt.Wait(); }
};

sync::PooledWorkerPoolOptions chunkPoolOptions() {
  return sync::NewPooledWorkerPoolOptions().SetGrowOnDemand(true).SetKillWorkerProbability(0.25).SetNumShards(20);
}

}  // namespace

// Checks two limits: cap_, beyond which nothing is copied, and the real length of buf_, up to
// which a part is copied. With idx_ 90 and cap_ 100, a write of 20 bytes fails as 10 bytes
// outside. idx_ moves only when the whole of b was copied.
Error compressWriter::Write(std::span<const uint8_t> b) {
  if (idx_ + b.size() > cap_) return errors::Errorf("write outside bounds of slice by {} bytes", idx_ + b.size() - cap_);
  // idx_ may lie past the end of buf_ when cap_ is larger, and the plain subtraction would then
  // wrap round.
  const size_t room = idx_ < buf_.size() ? buf_.size() - idx_ : 0;
  if (room < b.size()) {
    std::memcpy(buf_.data() + idx_, b.data(), room);
    return errors::Errorf("failed to copy entire buffer: {} of {} bytes copied", room, b.size());
  }
  std::memcpy(buf_.data() + idx_, b.data(), b.size());
  idx_ += b.size();
  return {};
}

// Moves the position without touching the bytes passed over. PostProcessChunk uses this to leave
// room for the header and later to step over data already in place.
void compressWriter::FastForward(size_t count) {
  if (idx_ + count > cap_)
    logs::LogFatal("fast forward past end of buffer", {logs::Uint("idx", idx_), logs::Uint("count", count),
                                                       logs::Uint("cap", cap_)});
  idx_ += count;
}

// Call this only once compression has settled Flags and MediaSize, as both are copied into the
// header. The time is that of building the header, not of the container write.
ChunkHeader GetChunkHeader(const Extent& ext) {
  ChunkHeader h;
  h.ChunkSize = static_cast<uint32_t>(ext.ChunkSize);
  h.MediaSize = static_cast<uint32_t>(ext.MediaSize);
  h.ChunkID = ext.ChunkID;
  h.Flags = ext.Flags;
  h.TimeWrittenGMT = CntrDateOf(std::chrono::system_clock::now());
  h.DigestType = static_cast<uint8_t>(ext.DigestType);
  h.DigestValue = ext.Hash;
  return h;
}

// Moves images down over the space their predecessors saved. With 4096-byte blocks, an image at 0
// with a MediaSize of 5000 lets the next one start at 8192, even if its slot began at 12288.
// CntrOffset has to hold buffer offsets here.
void defragPostProcessBuffer(std::span<uint8_t> buf, const ExtentCollection& exts, uint64_t blockSize) {
  bool force = false;
  for (size_t i = 1; i < exts.size(); ++i) {
    const Extent& prev = *exts[i - 1];
    Extent& cur = *exts[i];
    // Up to the first image that shrank, the offsets are right as laid out. After it, each offset
    // is worked out anew, even behind a raw image, because that image may itself have moved.
    if (!force && prev.MediaSize - chunkHeaderSize >= prev.ChunkSize) continue;
    // prev already has its new offset, so the shifts add up from front to back.
    const uint64_t to = alignUp(prev.CntrOffset + static_cast<uint64_t>(prev.MediaSize), blockSize);
    // A saving of less than a block can leave the target where the image already is. Otherwise the
    // image moves down, perhaps onto part of itself, hence memmove. Going front to back, no image
    // is overwritten before its turn.
    if (to != cur.CntrOffset)
      std::memmove(buf.data() + to, buf.data() + cur.CntrOffset, static_cast<size_t>(cur.MediaSize));
    cur.CntrOffset = to;
    force = true;
  }
}

size_t resizePostProcessBuffer(std::span<uint8_t> buf, const ExtentCollection& exts, uint64_t blockSize) {
  size_t n = 0;
  for (size_t i = 0; i < exts.size(); ++i) {
    const size_t end = static_cast<size_t>(exts[i]->CntrOffset) + static_cast<size_t>(exts[i]->MediaSize);
    // The value from the last extent is the one returned: a last image ending at 5000 gives 8192
    // with 4096-byte blocks. An empty list gives 0.
    n = static_cast<size_t>(alignUp(end, blockSize));
    // Every gap is cleared, not just the last: the buffer holds images of
    // earlier batches, other files' data.
    const size_t next = i + 1 < exts.size() ? static_cast<size_t>(exts[i + 1]->CntrOffset) : n;
    // With an image ending at 5000 and the next at 8192, bytes 5000 to 8191 are cleared.
    if (next > end) std::memset(buf.data() + end, 0, next - end);
  }
  return n;
}

Error DedupEngine::startChunkWriters() {
  if (!owner_.recordContainers()) return errors::New("chunk writers need the container pool");
  // hardware_concurrency may return 0 when the number is unknown, which would leave the queue
  // below without a writer.
  const int64_t ncpu = std::max<int64_t>(1, std::thread::hardware_concurrency());
  PostProcessBufSize = static_cast<int64_t>(4 * owner_.recordContainers()->BlockAlign(postProcessSlotBase));
  decompBufferPool = std::make_unique<bufferPool>(chunkBufferCount, chunkBufferSize, false);
  dataReadBufferPool = std::make_unique<bufferPool>(chunkBufferCount, chunkBufferSize, true);
  chunkBufferPool = std::make_unique<bufferPool>(chunkBufferCount, chunkBufferSize, true);
  postProcessBufferPool =
      std::make_unique<bufferPool>(postProcessBufferCount, static_cast<size_t>(PostProcessBufSize), true);
  // Holds as many writers as its capacity, so one that was taken out finds room when it comes
  // back. This also limits how many images are built at the same time.
  compressors = std::make_unique<sync::BoundedQueue<std::unique_ptr<lz4::Writer>>>(static_cast<size_t>(ncpu));
  for (int64_t i = 0; i < ncpu; ++i) compressors->TryPush(std::make_unique<lz4::Writer>(lz4::Header{}));
  // A quarter of the processors, but at least one: 16 give 4, and 2 give 1.
  const int64_t minWaitRoutines = std::max<int64_t>(1, ncpu / 4);
  auto cp = sync::NewPooledWorkerPool(minWaitRoutines, chunkPoolOptions().SetMaxGrowthFactor(4));
  if (!cp.ok()) logs::LogFatal("failed to create compress wait pool", {logs::Int("minWaitRoutines", minWaitRoutines)});
  chunkCompressWaitPool = std::move(*cp);
  auto wp = sync::NewPooledWorkerPool(ncpu, chunkPoolOptions());
  if (!wp.ok()) return wp.error();
  chunkWriteWorkerPool = std::move(*wp);
  return {};
}

// Shares the images between this thread and up to helpers pool jobs. For 8 images and 4 writers, 3
// helpers are started. The claims are shared because a helper may start after this has returned,
// whereas build is only borrowed from the caller.
void DedupEngine::buildImagesTogether(size_t count, const std::function<void(size_t)>& build) {
  auto claims = std::make_shared<imageClaims>(count, &build);
  // One helper fewer than the writers: the batch's thread holds one.
  const size_t helpers = std::min(count - 1, compressors->capacity() > 0 ? compressors->capacity() - 1 : 0);
  // Stops early once every image is claimed, as a further helper would find nothing to do.
  for (size_t i = 0; i < helpers && claims->next.load() < count; ++i)
    chunkCompressWaitPool->Go([claims] { claims->claimAndBuild(); });
  claims->claimAndBuild();
  // A helper may still be building an image it claimed, using the caller's buffer and build
  // function, so returning earlier would pull both away.
  claims->waitAll();
}

// Writes the extent's data at the current position of buff, which the caller has moved past the
// header. Returns true only if the data was kept in compressed form. In that case, and when
// compression saved nothing, MediaSize is set here; without the LZ4 flag, Flags and MediaSize stay
// as they were.
bool DedupEngine::CompressExtentInLZ4(const Context&, compressWriter& buff, lz4::Writer& compressor, Extent& ext) {
  if (!(ext.Flags & chunkFlagLZ4)) {
    for (std::span<const std::byte> v : ext.dataList)
      (void)buff.Write({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
    return false;
  }
  // The writer hands the chunk over as one block no longer than the chunk,
  // and the slot has room for the chunk after the header.
  compressor.Reset(&buff);
  for (std::span<const std::byte> v : ext.dataList)
    (void)compressor.Write({reinterpret_cast<const uint8_t*>(v.data()), v.size()});
  (void)compressor.Flush();
  // The writer goes back to the shared queue and must not keep a pointer to this caller's buffer.
  compressor.Reset(nullptr);
  const int64_t stored = static_cast<int64_t>(buff.Len()) - chunkHeaderSize;
  // Nothing was saved, so the chunk is marked raw instead of LZ4 and takes its full size plus the
  // header. The header is built afterwards and so carries the changed flag.
  if (stored == ext.ChunkSize) {
    ext.Flags = static_cast<uint16_t>((ext.Flags & ~(chunkFlagLZ4 | chunkFlagRaw)) | chunkFlagRaw);
    ext.MediaSize = ext.ChunkSize + chunkHeaderSize;
    return false;
  }
  if (stored > ext.ChunkSize)
    logs::LogFatal("compressor must not grow chunk",
                   {logs::Int("chunk size", ext.ChunkSize), logs::Int("compressed size", stored)});
  // A chunk of 8000 bytes stored in 3000 gets a MediaSize of 3000 plus the header.
  ext.MediaSize = static_cast<int>(chunkHeaderSize + stored);
  return true;
}

// Builds one image in its slot, data first and header second, because the header records the Flags
// and MediaSize that only compression settles. thisCntrOffset is the slot's place in the batch
// buffer, not yet in the container.
Error DedupEngine::PostProcessChunk(const Context& ctx, Extent& ext, compressWriter& buf, uint64_t thisCntrOffset,
                                   std::atomic<bool>& compressed) {
  std::unique_ptr<lz4::Writer> w;
  // Waits while all writers are in use.
  if (compressors->Pop(w) != sync::QueueStatus::Ok || !w) return errors::New("no LZ4 writer: the file system ends");
  // Returns the writer on each way out, the failed header write included. A writer lost here would
  // lower the number of images built at once for good.
  struct giveBack {
    DedupEngine* fs;
    std::unique_ptr<lz4::Writer>& w;
    ~giveBack() { fs->compressors->TryPush(std::move(w)); }
  } g{this, w};
  buf.FastForward(chunkHeaderSize);
  if (CompressExtentInLZ4(ctx, buf, *w, ext)) compressed.store(true);
  const auto hdr = GetChunkHeader(ext).GetBytes();
  buf.Rewind();
  if (Error e = buf.Write(hdr)) {
    ext.failed = true;
    return e;
  }
  buf.FastForward(static_cast<size_t>(ext.MediaSize - chunkHeaderSize));
  ext.CntrOffset = thisCntrOffset;
  for (const auto& [num, page] : ext.pageMap) {
    // A page written after the digest was taken may no longer match Hash, so the extent is marked.
    // One such page is enough, hence the break.
    if (page && page->LastWriteTime > ext.HashTime) {
      ext.ForceDigestValidate = true;
      if (logs::TraceRunning())
        logs::LogDebug(logs::TrFsDedupDetail, "Page changed after chunk digest, potentially premature page released",
                       [&] { return logs::Fields{logs::Uint("extent", ext.Offset), logs::Int("page", num)}; });
      break;
    }
  }
  return {};
}

// Writes one batch as a single range and returns the sum of the MediaSizes, without the padding
// between images. On a failure before or during the container write, no extent is marked Done, so
// a later processChunkWrites picks them up again.
std::pair<int64_t, Error> DedupEngine::WriteChunks(const Context& ctx, const ExtentCollection& exts) {
  if (logs::TraceRunning()) logs::LogDebug(logs::TrFsDedup, "WriteChunks", [&] { return logs::Fields{logs::Uint("Number of extents", exts.size())}; });
  pooledBuffer u(*postProcessBufferPool);
  const std::span<uint8_t> whole = u->whole();
  const uint64_t block = static_cast<uint64_t>(owner_.recordContainers()->blockSize);
  std::atomic<bool> anyCompressed{false};
  firstError failure;
  // The slots are laid out before any image is built: a batch that does not
  // fit is refused with none of its extents touched.
  std::vector<uint64_t> slotAt;
  slotAt.reserve(exts.size());
  uint64_t at = 0;
  for (const auto& e : exts) {
    // Each slot is sized for uncompressed data, as the compressed size is not known yet. With
    // 4096-byte blocks, a slot of 5000 bytes at 0 puts the next at 8192.
    const size_t slotLen = static_cast<size_t>(e->ChunkSize) + chunkHeaderSize;
    if (at + slotLen > whole.size())
      return {0, errors::Errorf("batch of {} extents does not fit a post-process buffer of {} bytes", exts.size(),
                                whole.size())};
    if (logs::TraceRunning())
      logs::LogDebug(logs::TrFsDedup, "Setting up compression",
                     [&] { return logs::Fields{logs::Uint("underlyingIdx", at), logs::Int("ext.ChunkSize", e->ChunkSize),
                      logs::Uint("subSliceLen", slotLen)}; });
    slotAt.push_back(at);
    at = alignUp(at + slotLen, block);
  }
  // Runs on several threads at once. Each call uses its own extent and its own slot, so only
  // failure and anyCompressed are shared, and these can be used concurrently.
  auto image = [&](size_t i) {
    // Once an image failed the batch is refused: the rest are not built.
    if (failure.Get()) return;
    Extent& e = *exts[i];
    const std::span<uint8_t> slot = whole.subspan(slotAt[i], static_cast<size_t>(e.ChunkSize) + chunkHeaderSize);
    compressWriter w(slot, slot.size());
    if (Error err = PostProcessChunk(ctx, e, w, slotAt[i], anyCompressed)) {
      logs::LogError(err);
      failure.Set(err);
    }
  };
  // A lone image is built here: handing it over would only add a wake-up
  // to the wait (a small file's flush is one image).
  if (exts.size() == 1) {
    image(0);
  } else {
    buildImagesTogether(exts.size(), image);
  }
  if (Error err = failure.Get()) return {0, err};
  // Needed only if an image shrank and another one follows it.
  if (anyCompressed.load() && exts.size() > 1) defragPostProcessBuffer(whole, exts, block);
  // Has to follow the compaction, since the gaps to clear and the length depend on the final
  // offsets.
  const size_t n = resizePostProcessBuffer(whole, exts, block);

  std::shared_ptr<Container> c;
  ContainerRange* r = nullptr;
  // Tries containers until one grants a range of n bytes.
  while (!r) {
    if (!c) {
      auto a = owner_.recordContainers()->AcquireContainer();
      if (!a.ok()) return {0, a.error()};
      c = std::move(*a);
    }
    r = c->AcquireRange(n);
    if (r) break;
    // Closed, not given back open: a container left with less room than the
    // batch would be handed out again at once, for ever.
    const bool empty = c->ChunkCount == 0;
    const uint64_t maxSize = c->MaxSize;
    Error e = c->Release(true);
    c.reset();
    if (e) return {0, e};
    if (empty)
      return {0, errors::Errorf("a batch of {} bytes does not fit an empty container of {} bytes", n, maxSize)};
  }
  if (logs::TraceRunning())
    logs::LogDebug(logs::TrFsDedup, "Writing to container",
                   [&] { return logs::Fields{logs::Int("CntrID", c->CntrID), logs::Uint("overAllDataLen", n), logs::Uint("r.Offset", r->Offset),
                    logs::String("container name", c->Path)}; });
  if (Error e = r->Write(whole.first(n))) {
    r->Abort();
    (void)c->Release(false);
    logs::LogErrorWithMsg("Error writing extents", {logs::Err(e)});
    return {0, e};
  }
  int64_t bytesWritten = 0;
  // Only now do the extents get their final place: a buffer offset of 8192 in a range at 1048576
  // becomes 1056768.
  for (const auto& e : exts) {
    e->CntrID = c->CntrID;
    e->CntrOffset += r->Offset;
    e->Done = true;
    bytesWritten += e->MediaSize;
  }
  r->Release(static_cast<int64_t>(exts.size()));
  Error e = c->Release(false);
  return {bytesWritten, e};
}

Error DedupEngine::processChunkWrites(const Context& ctx, uint64_t sizeNeeded, const ExtentCollection& exts) {
  if (logs::TraceRunning())
    logs::LogDebug(logs::TrFsDedup, "processChunkWrites",
                   [&] { return logs::Fields{logs::Uint("size needed", sizeNeeded), logs::Uint("number of extents", exts.size())}; });
  // Has to come before the batches, as GetChunkHeader copies ChunkID into each image.
  AssignChunkIDs(ctx, exts);
  struct writeChunksBatch {
    ExtentCollection exts;
    Error writeErr;
  };
  // Held by pointer, so the address a job was given stays valid when the vector grows.
  std::vector<std::unique_ptr<writeChunksBatch>> batches;
  std::atomic<int64_t> bytesWritten{0};
  jobGroup jobs;
  const uint64_t block = static_cast<uint64_t>(owner_.recordContainers()->blockSize);
  auto write = [this, &ctx, &bytesWritten](writeChunksBatch* p) {
    auto [n, err] = WriteChunks(ctx, p->exts);
    p->writeErr = err;
    if (err) logs::LogErrorWithMsg("WriteChunks failed", {logs::Err(err)});
    else bytesWritten += n;
  };
  auto handOver = [&](std::unique_ptr<writeChunksBatch> b) {
    writeChunksBatch* p = b.get();
    batches.push_back(std::move(b));
    jobs.Add();
    chunkWriteWorkerPool->Go([write, &jobs, p] {
      write(p);
      jobs.Done();
    });
  };
  auto cur = std::make_unique<writeChunksBatch>();
  uint64_t sizeLeft = static_cast<uint64_t>(PostProcessBufSize);
  for (const auto& e : exts) {
    // Already in a container, so writing it again would store it twice.
    if (e->Done) continue;
    // The same rounding as the slot layout in WriteChunks, so a batch filled by this count also
    // fits there.
    const uint64_t need = alignUp(static_cast<uint64_t>(e->ChunkSize) + chunkHeaderSize, block);
    // With a buffer of 32768 bytes and extents needing 12288 each, two leave 8192 free and the
    // third opens a new batch. An extent larger than the buffer gets a batch to itself, which
    // WriteChunks then refuses.
    if (need > sizeLeft && !cur->exts.empty()) {
      handOver(std::move(cur));
      cur = std::make_unique<writeChunksBatch>();
      sizeLeft = static_cast<uint64_t>(PostProcessBufSize);
    }
    cur->exts.push_back(e);
    // Taking the smaller value keeps the unsigned remainder from wrapping round for an extent
    // larger than the buffer.
    sizeLeft -= std::min(need, sizeLeft);
  }
  if (!cur->exts.empty()) {
    // The only batch is written here: the caller would just wait for it.
    if (batches.empty()) {
      batches.push_back(std::move(cur));
      write(batches.back().get());
    } else {
      handOver(std::move(cur));
    }
  }
  // The jobs refer to ctx, bytesWritten, jobs and the batches, so none may still run when this
  // function returns.
  jobs.Wait();
  Error err;
  // Picks the first failed batch in list order, not the first to fail in time. The other batches
  // have run to their end, and the extents they wrote stay Done.
  for (const auto& b : batches)
    if (b->writeErr) {
      err = b->writeErr;
      break;
    }
  if (logs::TraceRunning())
    logs::LogDebug(logs::TrFsDedup, "processChunkWrites done",
                   [&] { return logs::Fields{logs::Int("bytesWritten", bytesWritten.load()), logs::Uint("sizeNeeded", sizeNeeded),
                    logs::Err(err)}; });
  return err;
}

}  // namespace jorv::mountagent::jorv
