// SnapMount: one mounted snapshot clone (its clone pages: clone_pages.h).
//
// A mount is shared (std::shared_ptr) by SnapMountMap and by the file-space
// records of the clone's inodes, which may outlive its unmount. The mount's
// own Filespace leaves its SnapMount empty (a mount does not own itself);
// FilespaceRecord() gives the copy that points at the mount.
//
// Thread safety: InodeRangeCurrent and InodeCurrent are changed under
// snapLock; the other fields are set before the mount is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/objects.h"
#include "common/errors/errors.h"
#include "mount-agent/db/records.h"

namespace jorv::mountagent::jorv {

struct SnapMount final : api::SnapMountRecord, std::enable_shared_from_this<SnapMount> {
  std::mutex snapLock;  // the two range counters, while ranges are recycled
  // The origin file space with SnapID the snapshot's; SnapMount left empty.
  api::Filespace Filespace;
  int64_t SnapID = 0;
  uint64_t InodeID = 0;            // the clone's directory under the clones directory
  uint64_t InodeRangeCurrent = 0;  // top of the mount's fake inode range
  uint64_t InodeCurrent = 0;
  bool ReadOnly = false;

  // A copy of Filespace whose SnapMount is this mount.
  api::Filespace FilespaceRecord() {
    api::Filespace fs = Filespace;
    fs.SnapMount = shared_from_this();
    return fs;
  }
};

// The mount a file-space record lies in, or null.
inline std::shared_ptr<SnapMount> snapMountOf(const api::Filespace& fs) {
  return std::dynamic_pointer_cast<SnapMount>(fs.SnapMount);
}

// The stored form: {"Filespace":{"Node","Name","ID","PaType","SnapID",
// "FsInodeID"},"SnapID","InodeID","InodeRangeCurrent","InodeCurrent",
// "ReadOnly"}; missing members keep their zero values.
std::string snapMountJSON(const SnapMount& m);
Result<std::shared_ptr<SnapMount>> parseSnapMount(std::string_view json);

}  // namespace jorv::mountagent::jorv
