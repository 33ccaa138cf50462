// The recon-order cleanup: a thread that deletes the cached recon orders of
// inodes queued for cleanup, one pass over the queue per wake-up.
//
// An entry leaves the queue before its deletion runs, so a failed deletion
// is not retried and an entry queued again meanwhile waits for the next
// wake-up; a failed deletion ends the pass.
//
// Lifecycle: made by StartReconCleanupService; destroying it closes the
// wake-up queue and joins the thread. The owner's journal must outlive
// it. Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "common/errors/errors.h"
#include "common/sync/queue.h"

namespace jorv::mountagent::jorv {

class StorePathOwner;

// One queued cleanup of an inode's cached recon order.
struct ReconCleanupEntry {
  uint32_t fsID = 0;
  int32_t mbID = 0;            // the megablock, unless allMegablocks
  bool allMegablocks = false;  // every row of the inode
};

class ReconCleanupService {
 public:
  explicit ReconCleanupService(StorePathOwner* owner);
  ~ReconCleanupService();
  ReconCleanupService(const ReconCleanupService&) = delete;
  ReconCleanupService& operator=(const ReconCleanupService&) = delete;

  // Queues (or replaces) the inode's cleanup and wakes the thread unless a
  // wake-up is pending.
  void Queue(uint64_t inodeID, ReconCleanupEntry e);
  size_t queued();

  // One cleanup; false when its deletion failed (the walk then stops).
  bool RemoveOneCachedRecon(uint64_t key, const ReconCleanupEntry& value);

 private:
  void CleanupCachedReconOrder();

  StorePathOwner* const owner_;
  sync::BoundedQueue<std::monostate> needCachedReconCleanup{1};
  std::mutex queuedMutex_;  // guards queuedReconCleanup
  std::unordered_map<uint64_t, ReconCleanupEntry> queuedReconCleanup;
  std::jthread thread_;
};

// Starts the cleanup thread (the owner's journal set).
Result<std::unique_ptr<ReconCleanupService>> StartReconCleanupService(StorePathOwner* owner);

}  // namespace jorv::mountagent::jorv
