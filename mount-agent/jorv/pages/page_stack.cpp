// The page stack as its pools' owner, and the read-ahead keys and allowance.
#include "mount-agent/jorv/pages/page_stack.h"

#include <algorithm>
#include <shared_mutex>
#include <unordered_set>

#include "common/logs/logs.h"
#include "mount-agent/jorv/namespace/inode.h"

namespace jorv::mountagent::jorv {

using logs::Uint;

void PageStack::flushHandlesForPages(int64_t openRangesAllow) {
  if (flushAllFileHandles) flushAllFileHandles(openRangesAllow);
}

// Called outside the page's lock: the read-ahead job holds readAheadMutex
// while it takes pages.
void PageStack::returnReadAheadPages(uint64_t decr) {
  std::lock_guard<std::mutex> ra(readAheadMutex);
  logs::LogDebug(logs::TrFsPage, "decrementing read ahead allocation",
                 {Uint("allocatedReadAheadPages", allocatedReadAheadPages), Uint("decrAmount", decr)});
  // The counter is unsigned: giving back more than was allotted would wrap
  // it and close read-ahead for good.
  allocatedReadAheadPages -= std::min(decr, allocatedReadAheadPages);
}

void PageStack::releaseReadAheadPages(uint64_t n) {
  std::lock_guard<std::mutex> g(readAheadMutex);
  allocatedReadAheadPages -= std::min(n, allocatedReadAheadPages);
}

void PageStack::RegisterReadAheadPageKey(inodeInfo& info, const std::string& key) {
  logs::LogDebug(logs::TrFsInodeDetail, "RegisterReadAheadPageKey", {Uint("inodeID", info.ID), logs::String("key", key)});
  std::unique_lock<std::shared_mutex> l(info.raMutex);
  if (!info.raMap) info.raMap = std::make_unique<std::unordered_set<std::string>>();
  info.raMap->insert(key);
}

void PageStack::UnregisterReadAheadPageKey(inodeInfo& info, const std::string& key) {
  logs::LogDebug(logs::TrFsInodeDetail, "UnregisterReadAheadPageKey", {Uint("inodeID", info.ID), logs::String("key", key)});
  std::unique_lock<std::shared_mutex> l(info.raMutex);
  if (info.raMap) info.raMap->erase(key);
}

void PageStack::CheckAndAddtoReadAheadCache(inodeInfo& info, const std::string& key,
                                            const std::function<void()>& publish) {
  logs::LogDebug(logs::TrFsInodeDetail, "CheckAndAddtoReadAheadCache", {Uint("inodeID", info.ID), logs::String("key", key)});
  {
    std::shared_lock<std::shared_mutex> l(info.raMutex);
    if (!info.raMap) return;
    if (info.raMap->contains(key)) {
      publish();
      return;
    }
  }
  // Written while it was being filled: the page's share goes back.
  const JorvOptions* options = hooks_.recordOptions();
  const int64_t dataPageSize = options ? options->DataPageSize.load() : 0;
  const uint64_t decr = dataPageSize > 0 ? static_cast<uint64_t>(info.PageSize / dataPageSize) : 0;
  std::lock_guard<std::mutex> g(readAheadMutex);
  logs::LogDebug(logs::TrFsPage, "decrementing read ahead allocation",
                 {Uint("allocatedReadAheadPages", allocatedReadAheadPages), Uint("decrAmount", decr)});
  allocatedReadAheadPages -= std::min(decr, allocatedReadAheadPages);
}

}  // namespace jorv::mountagent::jorv
