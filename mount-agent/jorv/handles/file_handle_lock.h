// fileHandleLock: the handle lock (lock-manager category 5, key the decimal
// handle id), held exclusively by the calling thread for its scope. It
// guards a handle's fingerprint ranges, their Closing flags and
// fingerprinters, and its dirty-megablock map. locks is the file system's
// lock manager and must outlive the lock.
#pragma once

#include <string>

#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/namespace/lock_mgr.h"

namespace jorv::mountagent::jorv {

class fileHandleLock {
 public:
  fileHandleLock(LockManager& locks, const Handle& h, const std::string& location)
      : req_(locks, LockCategoryFpRange, std::to_string(h.HandleID), location) {
    (void)req_.Lock();
    held_ = true;
  }
  ~fileHandleLock() { unlock(); }
  fileHandleLock(const fileHandleLock&) = delete;
  fileHandleLock& operator=(const fileHandleLock&) = delete;

  void unlock() {
    if (held_) req_.Unlock();
    held_ = false;
  }
  void lock() {
    if (!held_) (void)req_.Lock();
    held_ = true;
  }

 private:
  LockRequest req_;
  bool held_ = false;
};

}  // namespace jorv::mountagent::jorv
