#include "lz4/writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

namespace jorv::lz4 {

namespace {

constexpr size_t kDefaultBlockSize = 4 << 20;

// Work buffers of one block size, shared by all writers. A new buffer is not
// zero-filled: its pages are committed as the writer first touches them.
// The pool holds at most as many buffers as were ever in use at once.
class BufferPool {
 public:
  explicit BufferPool(size_t bytes) : bytes_(bytes) {}
  std::unique_ptr<uint8_t[]> Get() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<uint8_t[]>(bytes_);
  }
  void Put(std::unique_ptr<uint8_t[]> b) {
    std::lock_guard<std::mutex> l(mu_);
    free_.push_back(std::move(b));
  }

 private:
  const size_t bytes_;
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

// One pool a block size: 64 KiB, 256 KiB, 1 MiB, 4 MiB blocks.
BufferPool& PoolFor(size_t blockSize) {
  static std::array<BufferPool, 4> pools = {BufferPool(2 << 16), BufferPool(2 << 18), BufferPool(2 << 20),
                                            BufferPool(2 << 22)};
  return pools[static_cast<size_t>(std::countr_zero(blockSize >> 16)) / 2];
}

bool ValidBlockSize(int size) {
  return size == 64 << 10 || size == 256 << 10 || size == 1 << 20 || size == 4 << 20;
}

}  // namespace

Writer::Writer(Header h) : header_(h) {}

Writer::~Writer() { releaseBuffer(); }

void Writer::releaseBuffer() {
  if (data_) PoolFor(blockSize_).Put(std::move(data_));
}

void Writer::Reset(Sink* dst) {
  releaseBuffer();
  done_ = false;
  dst_ = dst;
  idx_ = 0;
  hashtable_.Reset();
}

Error Writer::prepare() {
  if (!header_.Skip || header_.CompressionLevel != 0)
    return errors::New("lz4: only raw blocks of the fast compressor are supported");
  if (header_.BlockMaxSize == 0) header_.BlockMaxSize = static_cast<int>(kDefaultBlockSize);
  if (!ValidBlockSize(header_.BlockMaxSize))
    return errors::Errorf("lz4: invalid block size {}", header_.BlockMaxSize);
  blockSize_ = static_cast<size_t>(header_.BlockMaxSize);
  data_ = PoolFor(blockSize_).Get();
  idx_ = 0;
  done_ = true;
  return {};
}

Error Writer::writeBlock(std::span<const uint8_t> block) {
  if (!dst_) return errors::New("lz4: writer has no destination");
  // Anything but a shorter block (incompressible, or no room) is stored
  // unchanged. The compressed half, a block size long, holds the bound of a
  // chunk (chunks are shorter), so a chunk's scan checks no room and an
  // incompressible one is given up before its last literals are copied.
  Result<size_t> c = CompressBlockIfShorter(block, std::span(data_.get() + blockSize_, blockSize_), hashtable_);
  std::span<const uint8_t> out = block;
  if (c.ok() && *c > 0 && *c < block.size()) out = std::span(data_.get() + blockSize_, *c);
  return dst_->Write(out);
}

WriteResult Writer::Write(std::span<const uint8_t> buf) {
  if (!done_) {
    if (Error err = prepare()) return {0, err};
  }
  const size_t bs = blockSize_;
  size_t consumed = 0;
  while (!buf.empty()) {
    if (idx_ == 0 && buf.size() >= bs) {
      if (Error err = writeBlock(buf.first(bs))) return {consumed, err};
      buf = buf.subspan(bs);
      consumed += bs;
      continue;
    }
    const size_t m = std::min(bs - idx_, buf.size());
    std::memcpy(data_.get() + idx_, buf.data(), m);
    idx_ += m;
    consumed += m;
    buf = buf.subspan(m);
    if (idx_ < bs) break;
    idx_ = 0;
    if (Error err = writeBlock(std::span(data_.get(), bs))) return {consumed, err};
  }
  return {consumed, {}};
}

Error Writer::Flush() {
  if (idx_ == 0) return {};
  const size_t n = idx_;
  idx_ = 0;
  return writeBlock(std::span(data_.get(), n));
}

}  // namespace jorv::lz4
