#include "costcache/ring_internal.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <thread>

namespace jorv::costcache::internal {

namespace {

// A small number per thread, handed out in order of first use.
size_t threadSlot() {
  static std::atomic<size_t> next{0};
  thread_local size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace

ringBuffer::ringBuffer(ringConsumer* cons, int64_t capa)
    : cons_(cons), capa_(capa < 1 ? 1 : static_cast<size_t>(capa)) {
  size_t n = std::bit_ceil(std::max<size_t>(4, 2 * std::thread::hardware_concurrency()));
  mask_ = n - 1;
  stripes_ = std::make_unique<ringStripe[]>(n);
}

void ringBuffer::Push(uint64_t h) {
  ringStripe& s = stripes_[threadSlot() & mask_];
  std::vector<uint64_t> batch;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.data.capacity() < capa_) s.data.reserve(capa_);
    s.data.push_back(h);
    if (s.data.size() < capa_) return;
    batch.swap(s.data);
  }
  cons_->Push(std::move(batch));  // refused: the keys are lost
}

}  // namespace jorv::costcache::internal
