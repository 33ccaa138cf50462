// The REST view's dump of one stored clone page.
#include "common/logs/logs.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/namespace/snap_mount.h"

namespace jorv::mountagent::jorv {

Result<std::pair<std::string, std::string>> Filesystem::DumpSnapPageContent(uint64_t inodeID, int64_t pageNum) {
  auto [info, ierr] = ns.getInodeFromWorkerPool(Ctx, inodeID, false);
  if (ierr || !info) {
    logs::LogError(ierr);
    return errors::Errorf("inode {} not found {}", inodeID, ierr.Message());
  }
  const std::shared_ptr<SnapMount> sm = snapMountOf(info->Filespace);
  return pages.clones.DumpSnapPageContent(sm ? sm->InodeID : 0, inodeID, pageNum);
}

}  // namespace jorv::mountagent::jorv
