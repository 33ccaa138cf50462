// Helpers shared by the operations that take, add, remove and move names
// (fsopsread.cpp, fsops_create.cpp, fsops_delete.cpp, fsops_rename.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/objects.h"
#include "common/errors/errors.h"
#include "mount-agent/jorv/namespace/snap_mount.h"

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

// The longest entry name, as statfs reports it. A longer name is refused
// before anything is sent: the server would keep such an object, and no
// listing could show it.
inline constexpr size_t kMaxNameLen = 255;
// ENAMETOOLONG, after one info line, when name is longer than kMaxNameLen;
// else no error. The refusal is the request's answer, not a fault.
Error refuseLongName(std::string_view name);

// A volume name as the REST service accepts it: 1 to 256 letters, digits,
// "-", "_" and ".", and neither "." nor "..".
bool validVolumeName(std::string_view name);

}  // namespace jorv::mountagent::jorv
