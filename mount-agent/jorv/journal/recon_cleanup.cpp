// The recon-order cleanup thread.
#include "mount-agent/jorv/journal/recon_cleanup.h"

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "mount-agent/jorv/journal/store_path.h"

namespace jorv::mountagent::jorv {

ReconCleanupService::ReconCleanupService(StorePathOwner* owner) : owner_(owner) {
  thread_ = std::jthread([this] { CleanupCachedReconOrder(); });
}

ReconCleanupService::~ReconCleanupService() {
  needCachedReconCleanup.Close();
  if (thread_.joinable()) thread_.join();
}

void ReconCleanupService::Queue(uint64_t inodeID, ReconCleanupEntry e) {
  {
    std::lock_guard l(queuedMutex_);
    queuedReconCleanup[inodeID] = e;
  }
  needCachedReconCleanup.TryPush({});
}

size_t ReconCleanupService::queued() {
  std::lock_guard l(queuedMutex_);
  return queuedReconCleanup.size();
}

void ReconCleanupService::CleanupCachedReconOrder() {
  std::monostate signal;
  while (needCachedReconCleanup.Pop(signal) == sync::QueueStatus::Ok) {
    std::vector<std::pair<uint64_t, ReconCleanupEntry>> walk;
    {
      std::lock_guard l(queuedMutex_);
      walk.assign(queuedReconCleanup.begin(), queuedReconCleanup.end());
    }
    for (const auto& [id, e] : walk)
      if (!RemoveOneCachedRecon(id, e)) break;
  }
}

bool ReconCleanupService::RemoveOneCachedRecon(uint64_t key, const ReconCleanupEntry& value) {
  {
    std::lock_guard l(queuedMutex_);
    // A different entry queued since the walk began stays for its own pass.
    if (auto it = queuedReconCleanup.find(key); it != queuedReconCleanup.end() &&
                                                 it->second.fsID == value.fsID && it->second.mbID == value.mbID &&
                                                 it->second.allMegablocks == value.allMegablocks)
      queuedReconCleanup.erase(it);
  }
  Error err = owner_->journal()->DeleteInodeFromReconOrder(db::StmtToken{}, value.fsID, key, value.allMegablocks,
                                                      value.mbID);
  if (err && !db::IsNotFound(err)) {
    logs::LogError(errors::Wrap(err, fmt::format("failed to cleanup inode {}, mbID {}", key, value.mbID)));
    return false;
  }
  return true;
}

Result<std::unique_ptr<ReconCleanupService>> StartReconCleanupService(StorePathOwner* owner) {
  if (!owner->journal()) return errors::New("the recon-order cleanup needs the journal");
  return std::make_unique<ReconCleanupService>(owner);
}

}  // namespace jorv::mountagent::jorv
