// One LZ4 block: the fast compressor and the decoder.
//
// A block is the published LZ4 block format (sequences of a token, literal
// bytes, a 2-byte little-endian match offset and length extension bytes),
// with nothing around it. The compressor is the fast scan with a 65,536-entry
// position table that probes three positions per step and skips ahead faster
// the longer no match is found. A match grows by 8-byte comparisons that end
// more than 14 bytes before the end of the input, so a block's last match
// ends at least 9 bytes before it.
//
// Thread safety: the functions keep no state between calls besides the table
// passed in; a HashTable is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/errors/errors.h"

namespace jorv::lz4 {

class InvalidSourceShortBufferError final : public errors::ErrorBase {
 public:
  std::string Message() const override { return "lz4: invalid source or destination buffer too short"; }
};
// Every decoding error, and a compressor destination that is too short.
extern const Error ErrInvalidSourceShortBuffer;

// The largest source CompressBlock takes (the largest block size).
inline constexpr size_t kMaxBlockSize = 4 << 20;

// The most bytes a block of n input bytes compresses to.
constexpr size_t CompressBlockBound(size_t n) { return n + n / 255 + 16; }

class TableAccess;

// The compressor's position table: 65,536 input positions by hash. Reset
// makes every entry read as 0 again without touching the memory (an entry
// carries the call that wrote it; the memory is cleared once in 15 calls),
// and the memory is committed by first use, so a table costs nothing until
// it compresses.
class HashTable {
 public:
  static constexpr size_t kEntries = 65536;

  HashTable();  // all entries 0; throws std::bad_alloc when no memory can be mapped
  ~HashTable();
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  void Reset();

 private:
  friend class TableAccess;  // the compressor's own way in
  // Readies the entries for a call on src (more than 14 bytes) and gives
  // the call's generation.
  uint32_t BeginCall(std::span<const uint8_t> src);

  uint32_t* entries_;
  uint32_t generation_ = 0;  // of the last call; entries of generation 0 are from no call
  uint32_t live_ = 1;        // entries of this generation and later are from calls since the last Reset
};

// Compresses src (at most kMaxBlockSize bytes) into dst as one block and
// gives its length. With dst at least CompressBlockBound(src.size()) long it
// always succeeds. With a shorter dst it gives 0 (no error) when the block
// would not be shorter than src or no match was found, and
// ErrInvalidSourceShortBuffer when the block does not fit. The table's
// entries from earlier calls since its last Reset steer the search (they are
// checked against src, so any content is safe). Bytes of dst past the block
// may be overwritten.
Result<size_t> CompressBlock(std::span<const uint8_t> src, std::span<uint8_t> dst, HashTable& table);

// The same blocks as CompressBlock, for a caller that stores src unchanged
// unless its block is shorter: gives the block only when it is shorter than
// src, else 0, and never an error for a dst at least
// CompressBlockBound(src.size()) long (such a dst is written without room
// checks, and an incompressible src is not copied into it). With a shorter
// dst it is CompressBlock.
Result<size_t> CompressBlockIfShorter(std::span<const uint8_t> src, std::span<uint8_t> dst, HashTable& table);

// Decodes one block into the start of dst and gives the bytes written. An
// empty src decodes to 0 bytes. A malformed block, a dst too short, a match
// before the start of dst or an offset of 0 give ErrInvalidSourceShortBuffer.
// Never reads outside src nor writes outside dst; bytes of dst past the
// decoded ones may be overwritten.
Result<size_t> UncompressBlock(std::span<const uint8_t> src, std::span<uint8_t> dst);

}  // namespace jorv::lz4
