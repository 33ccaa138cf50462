// The LZ4 block writer in raw-block mode.
//
// A Writer gathers input into blocks of BlockMaxSize bytes and hands each
// block to its destination in one write: LZ4-compressed, or unchanged when
// compression does not make it smaller; nothing around it (no frame header,
// size word, end mark or checksum). A chunk (at most 4,096,000 bytes) written
// and flushed leaves as exactly one block, never longer than the chunk: as
// many bytes as the chunk means it is stored unchanged, fewer are one block
// that decodes to it.
//
// Thread safety: a Writer is used by one thread at a time. Its work buffer
// (twice the block size) comes from a pool shared by all writers, which is
// safe for concurrent use; it is held from the first Write after a Reset
// until the next Reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/errors/errors.h"
#include "lz4/block.h"

namespace jorv::lz4 {

// Where a writer's blocks go.
class Sink {
 public:
  virtual ~Sink() = default;
  // Takes one whole block.
  virtual Error Write(std::span<const uint8_t> block) = 0;
};

// Writer settings. Only raw blocks (Skip, the default here) of the fast
// compressor (level 0) are built; a Write with other settings fails.
struct Header {
  // Bytes per block: 64 KiB, 256 KiB, 1 MiB or 4 MiB; 0 becomes 4 MiB at the
  // first Write.
  int BlockMaxSize = 0;
  int CompressionLevel = 0;
  bool Skip = true;  // raw blocks: no frame around them
};

struct WriteResult {
  size_t n = 0;  // bytes consumed
  Error err;     // why not all were
};

class Writer {
 public:
  // A reset writer with no destination.
  explicit Writer(Header h = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Header& header() { return header_; }

  // Readies the writer for dst (may be null: Writes then fail). dst must
  // outlive its use by this writer. The settings are kept.
  void Reset(Sink* dst);
  // Gathers buf and writes every block that fills up; a block of input that
  // arrives whole is compressed without a copy.
  WriteResult Write(std::span<const uint8_t> buf);
  // Writes the gathered bytes, if any, as one block.
  Error Flush();

 private:
  Error prepare();
  Error writeBlock(std::span<const uint8_t> block);
  void releaseBuffer();

  Header header_;
  Sink* dst_ = nullptr;
  bool done_ = false;                 // work buffer taken for the current destination
  std::unique_ptr<uint8_t[]> data_;  // work buffer: gathering area, then compressed block
  size_t blockSize_ = 0;              // block size of data_
  size_t idx_ = 0;                    // bytes gathered
  HashTable hashtable_;
};

}  // namespace jorv::lz4
