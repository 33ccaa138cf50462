// Dirent: one directory entry of a READDIR reply, and WriteDirent, which
// appends it in the kernel's layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuse/fuseops/ops.h"

namespace jorv::fuse::fuseutil {

// The kernel's directory-entry type code (DT_DIR 4, DT_REG 8, ...).
using DirentType = uint32_t;
inline constexpr DirentType DT_Unknown = 0, DT_FIFO = 1, DT_Char = 2, DT_Directory = 4,
                            DT_Block = 6, DT_File = 8, DT_Link = 10, DT_Socket = 12;

struct Dirent {
  fuseops::DirOffset Offset = 0;  // position of the entry after this one
  fuseops::InodeID Inode = 0;
  std::string Name;
  DirentType Type = DT_Unknown;
};

// Appends d to buf: the 24-byte entry header, the name and zero padding to a
// multiple of 8. Returns the bytes written, or 0 (writing nothing) when buf
// is too short; the caller ends the listing there.
size_t WriteDirent(std::span<uint8_t> buf, const Dirent& d);

}  // namespace jorv::fuse::fuseutil
