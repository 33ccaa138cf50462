// Size cuts of clone files in the clone page index.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/logs/logs.h"
#include "common/sync/atomic_bounds.h"
#include "mount-agent/jorv/pages/clone_pages.h"
#include "mount-agent/jorv/pages/page_pool.h"
#include "mount-agent/jorv/pages/page_stack.h"

namespace jorv::mountagent::jorv {

void ClonePageStore::cutSnapInodePages(uint64_t snapMountInodeID, uint32_t fsID, int64_t snapID, uint64_t inodeID,
                                       uint64_t newSize, int64_t pageSize) {
  const auto P = static_cast<uint64_t>(std::max<int64_t>(pageSize, 1));
  const auto firstGone = static_cast<int64_t>((newSize + P - 1) / P);  // wholly past the new end
  std::shared_ptr<SnapInodePages> ip = snapInodePagesGet(snapMountInodeID, fsID, snapID, inodeID);
  std::shared_ptr<SnapMountPages> mp = ip->mount.lock();
  // Before the pages go: a read that misses them finds the snapshot's
  // bytes cut as well.
  sync::LowerTo(ip->serverStaleFrom, newSize);
  std::unique_lock il(ip->m);
  for (auto it = ip->dockedPageMap.begin(); it != ip->dockedPageMap.end();) {
    // Negative numbers are the extended attributes' pages.
    if (it->first < firstGone) {
      ++it;
      continue;
    }
    // The item keeps its page's reference and gives it back unwritten.
    if (it->second) ip->cutPages.insert(it->second);
    it = ip->dockedPageMap.erase(it);
  }
  const int32_t dropped = dropStoredPages(*ip, firstGone);
  if (mp) mp->SnapPageCount.fetch_sub(dropped);
  logs::LogDebug(logs::TrFsSnap, "clone pages past the new end dropped",
                 {logs::Uint("inodeID", inodeID), logs::Uint("newSize", newSize), logs::Int("stored", dropped)});
}

uint64_t ClonePageStore::serverStaleFrom(uint64_t snapMountInodeID, uint64_t inodeID) {
  std::shared_lock l(snapMountPageMapMutex);
  auto it = snapMountPageMap.find(snapMountInodeID);
  if (it == snapMountPageMap.end()) return UINT64_MAX;
  std::shared_lock ml(it->second->m);
  auto in = it->second->inodePageMap.find(inodeID);
  return in == it->second->inodePageMap.end() ? UINT64_MAX : in->second->serverStaleFrom.load();
}

}  // namespace jorv::mountagent::jorv
