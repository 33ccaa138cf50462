#include "costcache/cache.h"

#include <cstdio>
#include <cstdlib>

namespace jorv::costcache::internal {

namespace {
thread_local const void* maintaining = nullptr;
}

Error checkConfig(int64_t numCounters, int64_t maxCost, int64_t bufferItems) {
  if (numCounters == 0) return errors::New("NumCounters can't be zero");
  if (maxCost == 0) return errors::New("MaxCost can't be zero");
  if (bufferItems == 0) return errors::New("BufferItems can't be zero");
  // The sketch and the doorkeeper are sized from it.
  if (numCounters < 0) return errors::New("NumCounters can't be negative");
  return Error();
}

void setMaintaining(const void* cache) { maintaining = cache; }

void failIfMaintaining(const void* cache, const char* op) {
  if (maintaining != cache) return;
  std::fprintf(stderr, "costcache: %s called from a callback of the same cache would wait for itself\n", op);
  std::abort();
}

}  // namespace jorv::costcache::internal
