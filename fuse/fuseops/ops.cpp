#include "fuse/fuseops/ops.h"

#include <fmt/format.h>

namespace jorv::fuse::fuseops {

std::string FileModeString(FileMode m) {
  // Kind and flag letters from the highest bit down, as `ls`-like listings
  // of this mode type show them.
  static constexpr const char kKinds[] = "dalTLDpSugct?";
  std::string out;
  for (int i = 0; i < 13; ++i)
    if (m & (1u << (31 - i))) out += kKinds[i];
  if (out.empty()) out.push_back('-');
  static constexpr const char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (m & (1u << (8 - i))) ? kRwx[i] : '-';
  return out;
}

std::string InodeAttributes::DebugString() const {
  return fmt::format("{} {} {} {} {}", Size, Nlink, FileModeString(Mode), Uid, Gid);
}

}  // namespace jorv::fuse::fuseops
