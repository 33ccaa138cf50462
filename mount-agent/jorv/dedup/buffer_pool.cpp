#include "mount-agent/jorv/dedup/buffer_pool.h"

namespace jorv::mountagent::jorv {

bufferPool::bufferPool(int maxBuffers, size_t bufSize, bool needReset)
    : bufferChan_(static_cast<size_t>(maxBuffers > 0 ? maxBuffers : 1)),
      maxBuffers_(maxBuffers),
      bufSize_(bufSize),
      needReset_(needReset) {}

poolBuffer bufferPool::getBuffer() {
  poolBuffer b;
  if (bufferChan_.TryPop(b) != sync::QueueStatus::Ok) {
    // Left uninitialised: every user writes what it reads.
    b.data = std::make_unique_for_overwrite<uint8_t[]>(bufSize_);
    b.cap = bufSize_;
  }
  b.len = needReset_ ? 0 : bufSize_;
  return b;
}

void bufferPool::returnBufferToPool(poolBuffer buf) {
  if (buf.cap == 0 || !buf.data) return;
  if (buf.cap != bufSize_) return;
  buf.len = needReset_ ? 0 : buf.cap;
  if (maxBuffers_ > 0) bufferChan_.TryPush(std::move(buf));
}

}  // namespace jorv::mountagent::jorv
