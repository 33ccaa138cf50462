// What the container pool's files share: the store row of a container,
// whole-buffer file I/O and the fixed numbers of store writes and files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "common/errors/errors.h"
#include "mount-agent/db/records.h"

namespace jorv::mountagent::jorv {

class Container;

namespace internal {

// Tries of one store write that meets deadlocks or lock-wait timeouts.
inline constexpr int kStoreTries = 5;
// Container files are the agent's alone.
inline constexpr mode_t kCntrFileMode = 0600;

// The row of a new container: state 0, never uploaded, retry date 30 s
// before its creation, so that it is due as soon as it is closed.
db::CntrEntry RowOf(const Container& c);
// Writes all of data at offset, repeating short writes.
Error PwriteAll(int fd, std::span<const uint8_t> data, uint64_t offset, const std::string& path);
// Reads until buf is full or the file ends; the bytes read.
Result<size_t> PreadFull(int fd, std::span<uint8_t> buf, uint64_t offset, const std::string& path);

}  // namespace internal
}  // namespace jorv::mountagent::jorv
