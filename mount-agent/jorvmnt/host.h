// Host-side helpers of the start-up: the default page-pool size, the kernel
// read-ahead of the mount, and running a program without a shell.
//
// Thread safety: the functions keep no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors/errors.h"

namespace jorv::mountagent::jorvmnt {

inline constexpr int64_t kDefaultCacheSize = 2147483648;  // 2 GiB

// The default main page pool for a host of totalBytes: 2 GiB up to 16 GiB,
// 12 % + 3.5 % per GiB above 16 up to 23 GiB, 40 % from 24 GiB; rounded
// down to a multiple of pageSize.
int64_t cacheSizeForMemory(uint64_t totalBytes, uint64_t pageSize);
// cacheSizeForMemory of this host (GetTotalMemory).
errors::Result<int64_t> CalculateDefaultCacheSize(uint64_t pageSize);

// Runs argv[0] (found on the search path) with argv, standard input fed from
// input, standard output discarded. The exit status (128 + signal when
// killed) and what it wrote to standard error.
struct CommandResult {
  int status = -1;
  std::string err;
};
errors::Result<CommandResult> runCommand(const std::vector<std::string>& argv, const std::string& input = "");

// The read_ahead_kb file of the backing device of the file system mounted
// at mountPoint; "" with the stat failure logged.
std::string readAheadFile(const std::string& mountPoint);
// Sets the kernel read-ahead of the FUSE file system at mountPoint to
// readAheadKB: writes the setting file, else through "sudo -n tee"; logs the
// value read back. Never fails: each failure is logged.
void setReadAhead(const std::string& mountPoint, int64_t readAheadKB);

}  // namespace jorv::mountagent::jorvmnt
