/*
 * Builds the shared directory attributes during static initialisation and the block of zeros on
 * first use.
 */
#include "mount-agent/jorv/base/consts.h"

#include <unistd.h>

#include <chrono>
#include <vector>

namespace jorv::mountagent::jorv {

namespace fo = fuse::fuseops;

namespace {
fo::InodeAttributes DirectoryAttributes(fo::Time t) {
  fo::InodeAttributes a;
  a.Size = 0;
  a.Nlink = 1;
  a.Mode = fo::ModeDir | 0755;
  a.Atime = a.Mtime = a.Ctime = t;
  a.Uid = static_cast<uint32_t>(getuid());
  a.Gid = static_cast<uint32_t>(getgid());
  return a;
}
}  // namespace

const fo::InodeAttributes RootAttributes = DirectoryAttributes(fo::Time{});
const fo::InodeAttributes FilesystemAttributes = DirectoryAttributes(std::chrono::system_clock::now());

std::span<const std::byte> zeroRun() {
  // Being static, the buffer outlives every span handed out, so callers may keep them; it is
  // filled once, on the first call.
  static const std::vector<std::byte> zeros(size_t{1} << 20);
  return zeros;
}

}  // namespace jorv::mountagent::jorv
