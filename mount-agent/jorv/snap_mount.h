// SnapMount: one mounted snapshot clone, and the records of the clone pages
// docked in memory for it.
//
// A mount is shared (std::shared_ptr) by SnapMountMap and by the file-space
// records of the clone's inodes, which may outlive its unmount. The mount's
// own Filespace leaves its SnapMount empty (a mount does not own itself);
// FilespaceRecord() gives the copy that points at the mount.
//
// Thread safety: InodeRangeCurrent and InodeCurrent are changed under
// snapLock; the other fields are set before the mount is shared. The page
// records are guarded by the locks beside their maps.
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

// ---- clone pages docked in memory (kept by the page stack)

// A page of a clone file held in memory for its mount.
class DockedPage {
 public:
  virtual ~DockedPage() = default;
  virtual int64_t PageIdx() const = 0;
  // Clears the page's handle and gives back the reference the mount holds.
  virtual void ReleaseDocked() = 0;
};

// The clone pages stored in containers, by page number.
struct SnapPageRegion {
  std::shared_mutex m;
  std::unordered_map<int64_t, db::SnapPage> snapPageMap;
};

struct SnapInodePages {
  std::shared_mutex m;
  std::map<int64_t, DockedPage*> dockedPageMap;  // page number -> page (one reference each)
  std::vector<std::shared_ptr<SnapPageRegion>> pageRegionArr;
};

struct SnapMountPages {
  std::shared_mutex m;
  uint32_t Fsid = 0;
  int64_t Snapid = 0;
  std::atomic<int32_t> SnapPageCount{0};
  std::unordered_map<uint64_t, std::shared_ptr<SnapInodePages>> inodePageMap;  // under m
};

// The clone containers of the container pool, as far as releasing a clone's
// pages needs them.
class CloneContainerSlots {
 public:
  virtual ~CloneContainerSlots() = default;
  // Gives the page at cntrOffset back to the free pages of container cntrID
  // when that is a known clone container; false otherwise.
  virtual bool FreeClonePage(int64_t cntrID, uint64_t cntrOffset) = 0;
};

}  // namespace jorv::mountagent::jorv
