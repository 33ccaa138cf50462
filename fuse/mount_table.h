// The kernel's mount table as this process sees it (/proc/self/mountinfo),
// read without a request to any mounted file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace jorv::fuse {

// One entry of /proc/self/mountinfo.
struct MountEntry {
  std::string device;  // "major:minor"; a FUSE mount's minor is its connection number
  std::string mountPoint;
  std::string fsType;
  std::string source;

  // The device's minor number, for a FUSE mount its connection number
  // (/sys/fs/fuse/connections/<n>); -1 if the device field is malformed.
  int deviceMinor() const;
};

// path made absolute and lexically normal, without a trailing slash: the
// form in which the table names mount points.
std::string mountPathOf(const std::string& path);

// The last entry mounted at path (absolute, normalised) in a mountinfo text:
// of mounts stacked on one path, the one the path reaches.
std::optional<MountEntry> mountEntryAt(std::string_view mountinfo, const std::string& path);
// The same for this process's mount table, at mountPathOf(path).
std::optional<MountEntry> currentMountAt(const std::string& path);

}  // namespace jorv::fuse
