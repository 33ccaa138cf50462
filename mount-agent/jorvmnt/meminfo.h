// The host's memory, from /proc/meminfo.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/errors/errors.h"

namespace jorv::mountagent::jorvmnt {

// Total memory of the host in bytes ("MemTotal" of /proc/meminfo).
errors::Result<uint64_t> GetTotalMemory();
// The "MemTotal:  <n> kB" line of a meminfo text, in bytes.
errors::Result<uint64_t> parseMemTotal(std::string_view meminfo);

}  // namespace jorv::mountagent::jorvmnt
