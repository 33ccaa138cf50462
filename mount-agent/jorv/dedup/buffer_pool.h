// bufferPool: reusable byte buffers of one capacity that never make their
// user wait.
//
// Taking from an empty pool makes a new buffer; a buffer given back to a
// full pool is dropped. The pool bounds the memory it keeps idle
// (maxBuffers buffers), not the memory in use. Buffers are made when first
// needed and kept once given back, so an idle file system holds none.
//
// Thread safety: getBuffer and returnBufferToPool may be called from any
// thread. A buffer belongs to whoever took it until it is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/sync/queue.h"

namespace jorv::mountagent::jorv {

// One buffer: cap bytes of storage, of which the first len are in use.
// The storage is not cleared between users.
struct poolBuffer {
  std::unique_ptr<uint8_t[]> data;
  size_t cap = 0;
  size_t len = 0;

  std::span<uint8_t> bytes() { return {data.get(), len}; }
  std::span<uint8_t> whole() { return {data.get(), cap}; }
};

class bufferPool {
 public:
  // needReset: buffers are handed out with len 0; otherwise with len bufSize.
  bufferPool(int maxBuffers, size_t bufSize, bool needReset);
  bufferPool(const bufferPool&) = delete;
  bufferPool& operator=(const bufferPool&) = delete;

  // An idle buffer, or a new one; never fails, never blocks.
  poolBuffer getBuffer();
  // A buffer of capacity 0 is ignored; one of another capacity than the
  // pool's is dropped.
  void returnBufferToPool(poolBuffer buf);

  size_t bufSize() const { return bufSize_; }
  size_t idle() const { return bufferChan_.size(); }

 private:
  sync::BoundedQueue<poolBuffer> bufferChan_;  // the idle buffers
  const int maxBuffers_;
  const size_t bufSize_;
  const bool needReset_;
};

// Takes a buffer on construction and gives it back on every way out.
class pooledBuffer {
 public:
  explicit pooledBuffer(bufferPool& pool) : pool_(pool), buf_(pool.getBuffer()) {}
  ~pooledBuffer() { pool_.returnBufferToPool(std::move(buf_)); }
  pooledBuffer(const pooledBuffer&) = delete;
  pooledBuffer& operator=(const pooledBuffer&) = delete;
  poolBuffer* operator->() { return &buf_; }
  poolBuffer& operator*() { return buf_; }

 private:
  bufferPool& pool_;
  poolBuffer buf_;
};

}  // namespace jorv::mountagent::jorv
