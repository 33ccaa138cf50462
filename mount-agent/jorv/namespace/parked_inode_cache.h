// Tests: holds the inode cache's thread, so that the offers queued meanwhile
// are not yet shown by the cache.
#pragma once

#include <future>
#include <memory>

#include "mount-agent/jorv/namespace/namespace.h"

namespace jorv::mountagent::jorv::testing {

// Parks the thread in the refusal of an offer too costly to admit; the
// destructor (or release) lets it go and waits until what was queued
// before is applied.
class ParkedInodeCache {
 public:
  static constexpr uint64_t kParkID = 7000;

  explicit ParkedInodeCache(Namespace& ns) : ns_(ns) {
    ns_.inodeCacheEvictHook = [this](const inodeInfo& r) {
      if (r.ID == kParkID) {
        parked_.set_value();
        go_.wait();
      }
    };
    auto rec = std::make_shared<inodeInfo>();
    rec->ID = kParkID;
    ns_.setWithInstr(cacheTypeInode, api::InstInodeCacheSet, kParkID, rec, ns_.nsSettings.InodeCacheMaxCost + 1);
    parked_.get_future().wait();
  }
  ~ParkedInodeCache() { release(); }
  ParkedInodeCache(const ParkedInodeCache&) = delete;
  ParkedInodeCache& operator=(const ParkedInodeCache&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    goSet_.set_value();
    ns_.inodeCache->Wait();
    ns_.inodeCacheEvictHook = nullptr;
  }

 private:
  Namespace& ns_;
  std::promise<void> parked_;
  std::promise<void> goSet_;
  std::shared_future<void> go_ = goSet_.get_future().share();
  bool released_ = false;
};

}  // namespace jorv::mountagent::jorv::testing
