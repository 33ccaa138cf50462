// Chunk data of a megablock that is held locally: one chunk's bytes from
// its local container (or, when the container cannot be used, from the
// server by digest), and a range of a queued megablock rebuilt from its
// committed recon order.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/containers/container_pool.h"
#include "mount-agent/jorv/dedup/chunk_writes.h"
#include "mount-agent/jorv/dedup/dedup_engine.h"
#include "mount-agent/jorv/journal/megablock_store.h"
#include "mount-agent/jorv/pages/page_retrieve.h"

namespace jorv::mountagent::jorv {

using logs::Int;
using logs::Uint;

namespace {

constexpr uint32_t kChunkHeaderSize = 128;
constexpr uint32_t kChunkFlagLZ4 = 0x10;

std::string hexOf(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

logs::Field chunkField(const db::ReconChunk& c) {
  return logs::String("chunk", fmt::format("{{Offset:{} Size:{} ChunkID:{} ChunkType:{}}}", c.Offset, c.Size,
                                           c.ChunkID, c.ChunkType));
}

// Reads n bytes at off; the bytes read (short only at the file's end).
Result<size_t> preadBlock(int fd, uint8_t* dst, size_t n, off_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, dst + got, n - got, off + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fuse::Errno(errno);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

// The container row the previous chunk of a range was found in: the chunks
// of a range were mostly written together into one container, and each
// would otherwise query its row again. Only the row is kept: the lock and
// the open file are taken for each chunk, so a sweep waits for no more than
// one chunk's read.
struct keptContainer {
  int64_t id = -1;
  std::optional<db::CntrEntry> row;
};

namespace {

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The chunk's whole data appended to out from the local container; false
// when the container cannot be used (the caller downloads instead).
Result<bool> MegablockStore::readChunkFromContainer(const db::ReconChunk& chunk, std::vector<uint8_t>& out,
                                                keptContainer* kept) {
  Result<db::CntrRange> where = owner_.journal()->GetContainerRangeForChunk(chunk.DigestValue, chunk.Size);
  if (!where.ok()) {
    if (db::IsNotFound(where.error())) {
      logs::LogDebug(logs::TrFsDedup, "The chunk is not found in Journal", {chunkField(chunk)});
      return false;
    }
    logs::LogErrorWithMsg("GetContainerRangeForChunk failed", {logs::Err(where.error()), chunkField(chunk)});
    return where.error();
  }
  db::CntrRange r = *where;
  // Shared and never waiting: a container being swept is read from the server.
  LockRequest lock(*owner_.recordLocks(), LockCategoryCacheContainer, std::to_string(r.CntrID),
                   GetRegisteredLocation(retrieveRangeFromChunkLocation));
  if (!lock.TryRLock()) return false;
  struct unlocker {
    LockRequest& l;
    ~unlocker() { l.Unlock(); }
  } unlock{lock};
  keptContainer own;
  keptContainer& k = kept ? *kept : own;
  if (k.id != r.CntrID) {
    Result<db::CntrEntry> cntr = owner_.journal()->dbHandle->ContainerQuery(r.CntrID);
    if (!cntr.ok() && !db::IsNotFound(cntr.error())) {
      logs::LogErrorWithMsg("ContainerQuery failed", {logs::Err(cntr.error()), Int("CntrID", r.CntrID)});
      return cntr.error();
    }
    if (!cntr.ok()) {
      logs::LogDebug(logs::TrFsDedup, "The container is not found in Journal",
                     {Int("CntrID", r.CntrID), chunkField(chunk)});
      return false;
    }
    k.id = r.CntrID;
    k.row = *cntr;
  }
  ContainerPool* const pool = owner_.recordContainers();
  if (!pool) return false;
  // The stored path is trusted only as a plain file of the pool's own
  // directory, reached without a symbolic link; anything else is fetched
  // from the server by digest.
  Result<int> opened = pool->openRowFile(*k.row);
  if (!opened.ok()) {
    logs::LogErrorWithMsg(fmt::format("error opening journal cntr file {} : {}", k.row->Path, opened.error().Message()),
                          {chunkField(chunk)});
    return false;
  }
  fdCloser closer{*opened};
  const int fd = *opened;
  logs::LogDebug(logs::TrFsDedup, "read from container",
                 {Int("cntrID", r.CntrID), Int("offset", r.CntrOffset), chunkField(chunk)});
  if (r.Length < kChunkHeaderSize)
    return errors::Errorf("journal read error expect {} actual {}", kChunkHeaderSize, r.Length);
  r.CntrOffset += kChunkHeaderSize;
  r.Length -= kChunkHeaderSize;
  if (::lseek(fd, static_cast<off_t>(r.CntrOffset), SEEK_SET) < 0)
    return errors::Wrap(fuse::Errno(errno), "journal seek error");
  const size_t before = out.size();
  if (r.Flags & kChunkFlagLZ4) {
    std::vector<uint8_t> comp;
    comp.reserve(r.Length);
    std::vector<uint8_t> decomp(std::max<size_t>(r.LogSize, 1));
    Result<int64_t> n = decompressChunk(comp, out, decomp, r, fd);
    if (!n.ok()) return errors::Wrap(n.error(), "Decompression failed");
  } else {
    out.resize(before + r.Length);
    Result<size_t> got = preadBlock(fd, out.data() + before, r.Length, static_cast<off_t>(r.CntrOffset));
    if (!got.ok()) {
      out.resize(before);
      return errors::Wrap(got.error(), "journal read error");
    }
    if (*got != r.Length) {
      out.resize(before);
      return errors::Errorf("journal read error expect {} actual {}", r.Length, *got);
    }
  }
  logs::LogDebug(logs::TrFsDedup, "read from container", {Uint("amount", out.size() - before), chunkField(chunk)});
  return true;
}

Error MegablockStore::RetrieveRangeFromChunk(api::Session& session, const db::ReconChunk& chunk, int64_t offset,
                                         int64_t length, poolBuffer& dataBuf, keptContainer* kept) {
  logs::LogDebug(logs::TrFsDedup, "RetrieveRangeFromChunk", {chunkField(chunk)});
  if (offset < 0 || length < 0 || static_cast<uint64_t>(offset + length) > chunk.Size ||
      static_cast<size_t>(length) > dataBuf.cap)
    return errors::Errorf("range {} + {} lies outside chunk of {} bytes or its buffer", offset, length, chunk.Size);
  std::vector<uint8_t> whole;
  whole.reserve(chunk.Size);
  Result<bool> local = readChunkFromContainer(chunk, whole, kept);
  if (!local.ok()) return local.error();
  const bool fromServer = !*local;
  if (fromServer) {
    whole.clear();
    api::PaChunkRequestDesc req;
    std::copy_n(chunk.DigestValue.begin(), req.Digest.size(), req.Digest.begin());
    req.Size = chunk.Size;
    logs::LogDebug(logs::TrFsDedup, "DownloadChunks from server", {chunkField(chunk)});
    if (!dedup_.Downloads) return errors::New("no chunk download service");
    if (Error e = dedup_.Downloads->DownloadChunks(session, 0, {req}, &whole)) return e;
  }
  if (whole.size() < static_cast<size_t>(offset + length))
    return errors::Errorf("journal read error expect {} actual {}", offset + length, whole.size());
  std::memcpy(dataBuf.data.get(), whole.data() + offset, static_cast<size_t>(length));
  dataBuf.len = static_cast<size_t>(length);
  if (logs::DebugEnabled(logs::TrFsDedupDetail))
    logs::LogDebug(logs::TrFsDedupDetail, "RetrieveRangeFromChunk",
                   {chunkField(chunk), logs::String("chunk.DigestValue", hexOf(chunk.DigestValue)),
                    Int("offset", offset), Int("length", length), logs::Bool("rtrvFromServer", fromServer),
                    Uint("len(bufWriter.Bytes())", whole.size()), Uint("cap(bufWriter.Bytes())", whole.capacity()),
                    Uint("len(rtrvBuf)", dataBuf.len), Uint("cap(rtrvBuf)", dataBuf.cap),
                    logs::String("data[:32]",
                                 hexOf({dataBuf.data.get(), std::min<size_t>(dataBuf.len, 32)}))});
  return {};
}

Error MegablockStore::readLocalMegablockRange(api::Session& session, const inodeInfo& info, int32_t mbSeq,
                                          uint64_t mbOffset, uint64_t length, std::vector<std::byte>& out) {
  out.assign(length, std::byte{0});
  if (length == 0) return {};
  Result<std::vector<db::ReconChunk>> chunks =
      owner_.journal()->GetReconChunksForRange(info.Filespace.ID, info.ID, mbSeq, mbOffset, length);
  if (!chunks.ok()) {
    if (db::IsNotFound(chunks.error())) return {};  // nothing stored there: zeros
    logs::LogErrorWithMsg("GetReconChunksForRange failed",
                          {logs::Err(chunks.error()), Uint("Offset", mbOffset), Uint("Length", length)});
    return chunks.error();
  }
  poolBuffer buf = dedup_.chunkBufferPool ? dedup_.chunkBufferPool->getBuffer() : poolBuffer{};
  if (buf.cap == 0) buf = poolBuffer{std::make_unique<uint8_t[]>(chunkBufferSize), chunkBufferSize, 0};
  struct giveBack {
    DedupEngine& dedup;
    poolBuffer& b;
    ~giveBack() {
      if (dedup.chunkBufferPool) dedup.chunkBufferPool->returnBufferToPool(std::move(b));
    }
  } back{dedup_, buf};
  const uint64_t end = mbOffset + length;
  keptContainer kept;
  for (const db::ReconChunk& c : *chunks) {
    const uint64_t ce = c.Offset + c.Size;
    const uint64_t from = std::max(c.Offset, mbOffset), to = std::min(ce, end);
    if (from >= to) continue;
    if (Error e = RetrieveRangeFromChunk(session, c, static_cast<int64_t>(from - c.Offset),
                                         static_cast<int64_t>(to - from), buf, &kept))
      return e;
    std::memcpy(out.data() + (from - mbOffset), buf.data.get(), buf.len);
  }
  return {};
}

}  // namespace jorv::mountagent::jorv
