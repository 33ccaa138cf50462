// Helpers shared by the operations that add, remove and move names
// (fsops_create.cpp, fsops_delete.cpp, fsops_rename.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/objects.h"
#include "mount-agent/jorv/snap_mount.h"

namespace jorv::mountagent::jorv {

// Where an unlinked file that is still open waits for its last close: a
// high-level name no volume listing shows (a top listing keeps only "/").
inline constexpr std::string_view kUnlinkedHL = "/.jorv-unlinked/";

// The ids the event records carry for an inode of this file space: the
// file-space id and the inode of its volume (or of its clone mount).
struct fsEventIDs {
  uint32_t fsID = 0;
  uint64_t fsInodeID = 0;
};
inline fsEventIDs eventIDsOf(const api::Filespace& fs) {
  auto m = snapMountOf(fs);
  return {fs.ID, m ? m->InodeID : fs.FsInodeID};
}

// A volume name as the REST service accepts it: 1 to 256 letters, digits,
// "-", "_" and ".", and neither "." nor "..".
bool validVolumeName(std::string_view name);

}  // namespace jorv::mountagent::jorv
