/*
 * Lays out one directory entry for a READDIR reply, checking the full padded size before it writes
 * a byte.
 */
#include "fuse/fuseutil/dirent.h"

#include <linux/fuse.h>

#include <cstring>

namespace jorv::fuse::fuseutil {

size_t WriteDirent(std::span<uint8_t> buf, const Dirent& d) {
  constexpr size_t kAlign = 8;
  // The outer modulus turns a pad of 8 into 0: a 5-byte name gets 3 bytes (32 in total), an 8-byte
  // name none.
  const size_t pad = (kAlign - d.Name.size() % kAlign) % kAlign;
  const size_t total = FUSE_NAME_OFFSET + d.Name.size() + pad;
  if (buf.size() < total) return 0;
  fuse_dirent de{};
  de.ino = d.Inode;
  de.off = d.Offset;
  de.namelen = static_cast<uint32_t>(d.Name.size());
  de.type = d.Type;
  std::memcpy(buf.data(), &de, FUSE_NAME_OFFSET);
  std::memcpy(buf.data() + FUSE_NAME_OFFSET, d.Name.data(), d.Name.size());
  std::memset(buf.data() + FUSE_NAME_OFFSET + d.Name.size(), 0, pad);
  return total;
}

}  // namespace jorv::fuse::fuseutil
