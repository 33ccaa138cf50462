// The file system as the owner of its page pools: the flush they ask for
// when they run full, and the read-ahead allowance their pages give back.
#include <algorithm>
#include <mutex>

#include "common/logs/logs.h"
#include "mount-agent/jorv/filesystem.h"

namespace jorv::mountagent::jorv {

void Filesystem::flushHandlesForPages(int64_t openRangesAllow) {
  if (flushAllFileHandles) flushAllFileHandles(openRangesAllow);
}

// Called outside the page's lock: the read-ahead job holds readAheadMutex
// while it takes pages.
void Filesystem::returnReadAheadPages(uint64_t decr) {
  std::lock_guard<std::mutex> ra(readAheadMutex);
  logs::LogDebug(logs::TrFsPage, "decrementing read ahead allocation",
                 {logs::Uint("allocatedReadAheadPages", allocatedReadAheadPages), logs::Uint("decrAmount", decr)});
  // The counter is unsigned: giving back more than was allotted would wrap
  // it and close read-ahead for good.
  allocatedReadAheadPages -= std::min(decr, allocatedReadAheadPages);
}

}  // namespace jorv::mountagent::jorv
