// ringBuffer: the access buffer. Readers append key hashes to stripes; a
// stripe holding `capa` keys hands them to its consumer as one batch, and a
// refused batch is lost. Recording never waits for the consumer.
//
// Each thread keeps to one stripe (chosen once per thread), so stripes are
// rarely contended. Thread safety: Push may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "costcache/policy_internal.h"

namespace jorv::costcache::internal {

class ringBuffer {
 public:
  // cons must outlive the buffer. capa below 1 is taken as 1.
  ringBuffer(ringConsumer* cons, int64_t capa);

  void Push(uint64_t h);

 private:
  struct alignas(64) ringStripe {
    std::mutex mu;
    std::vector<uint64_t> data;
  };

  ringConsumer* const cons_;
  const size_t capa_;
  size_t mask_;
  std::unique_ptr<ringStripe[]> stripes_;
};

}  // namespace jorv::costcache::internal
