// Chunk writes: the chunks no lookup found, stored as chunk images
// (chunk_image.h) in dedup containers.
//
// DedupEngine::processChunkWrites gives the extents chunk ids and cuts them
// into batches of one post-process buffer (PostProcessBufSize bytes); each
// batch (WriteChunks, on chunkWriteWorkerPool) builds its images side by
// side in the buffer (the batch's thread and helpers on
// chunkCompressWaitPool take the images one at a time in list order), moves
// them together when some were compressed, zeros every byte between and
// after them up to the block boundary, reserves one range of one dedup
// container and writes the batch there in one positioned write.
//
// An image slot is ChunkSize + 128 bytes at a block-aligned offset of the
// buffer; its data is one LZ4 block when the extent asks for compression
// (chunkFlagLZ4) and the block is shorter than the chunk, else unchanged
// (with chunkFlagRaw in place of chunkFlagLZ4 when compression was asked).
//
// Thread safety: an extent belongs to one batch, whose jobs alone write it;
// the slots of one buffer do not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/errors/errors.h"
#include "lz4/writer.h"
#include "mount-agent/jorv/containers/chunk_image.h"
#include "mount-agent/jorv/dedup/extent.h"

namespace jorv::mountagent::jorv {

// The block-aligned extent of the largest image (8 MiB + 256), four of
// which make one post-process buffer.
inline constexpr uint64_t postProcessSlotBase = 8388864;
inline constexpr int postProcessBufferCount = 63;
inline constexpr int chunkBufferCount = 31;
inline constexpr size_t chunkBufferSize = 8388736;  // 8 MiB + 128

// A bounded writer over one slot of a post-process buffer: the sink of an
// LZ4 writer and of the header bytes. The slot must outlive the writer.
class compressWriter final : public lz4::Sink {
 public:
  // realCap: the slot's size; buf may be shorter (the tail is then out of
  // reach).
  compressWriter(std::span<uint8_t> buf, size_t realCap) : cap_(realCap), buf_(buf) {}

  // Copies b at the position and moves past it; an error, and nothing
  // copied, when b would pass the slot's end.
  Error Write(std::span<const uint8_t> b) override;
  size_t Len() const { return idx_; }
  void Rewind() { idx_ = 0; }
  // Moving past the slot's end stops the process.
  void FastForward(size_t count);

 private:
  size_t idx_ = 0;
  const size_t cap_;
  std::span<uint8_t> buf_;
};

// A new header for ext's image, dated now (local wall-clock time).
ChunkHeader GetChunkHeader(const Extent& ext);

// Moves every image after the first to the first block boundary after the
// image before it, once some earlier image was compressed (batch offsets in
// CntrOffset, updated). buf holds the batch's slots.
void defragPostProcessBuffer(std::span<uint8_t> buf, const ExtentCollection& exts, uint64_t blockSize);
// Zeros every byte between two images and after the last up to the next
// block boundary; the batch's length.
size_t resizePostProcessBuffer(std::span<uint8_t> buf, const ExtentCollection& exts, uint64_t blockSize);

}  // namespace jorv::mountagent::jorv
