// The REST view's dump of one stored clone page.
#include "common/logs/logs.h"
#include "mount-agent/jorv/namespace/inode.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/pages/clone_pages.h"
#include "mount-agent/jorv/pages/page_stack.h"

namespace jorv::mountagent::jorv {

Result<std::pair<std::string, std::string>> ClonePageStore::DumpSnapPageContent(uint64_t inodeID, int64_t pageNum) {
  auto [info, ierr] = hooks_.getInodeFromWorkerPool(hooks_.recordContext(), inodeID, false);
  if (ierr || !info) {
    logs::LogError(ierr);
    return errors::Errorf("inode {} not found {}", inodeID, ierr.Message());
  }
  const std::shared_ptr<SnapMount> sm = snapMountOf(info->Filespace);
  return DumpSnapPageContent(sm ? sm->InodeID : 0, inodeID, pageNum);
}

}  // namespace jorv::mountagent::jorv
