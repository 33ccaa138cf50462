// TargetPool: the storage pool a file system writes to: its id and name and
// the figures the server reports for it (capacity, used and free space,
// access, compression).
//
// Owns every field below. The assembly sets the id and the name once before
// the first use; refreshStgpoolStats (the assembly, then the heartbeat)
// replaces the figures. Readers are the write paths (poolRefusesWrites), the
// fingerprinters (compression, through DedupOwner) and the REST view.
//
// Thread safety: the id and name are only read once set; the five figures
// are read and written under targetPoolStateMutex.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {
class SessionPool;
}  // namespace jorv::api

namespace jorv::mountagent::jorv {

class TargetPool {
 public:
  // Reads the pool's figures through a session of sessions (none: an
  // error). A failed query leaves the figures as they were.
  Error refreshStgpoolStats(api::SessionPool* sessions, const Context& ctx);
  // Whether the pool takes no writes (its access as the server said last);
  // a refusal is logged at error level, what names the refused write.
  bool poolRefusesWrites(std::string_view what = {});

  int32_t targetPoolID = 0;  // the storage pool written to
  std::string targetPoolName;
  std::shared_mutex targetPoolStateMutex;  // guards the five figures below
  uint8_t targetPoolAccess = 0;            // 0: writable; else no writes
  uint8_t targetPoolCompression = 0;       // not 0: chunks are stored compressed
  uint64_t targetPoolCapacity = 0;         // as the server reports them
  uint64_t targetPoolUsedSpace = 0;
  uint64_t targetPoolFreeSpace = 0;
};

}  // namespace jorv::mountagent::jorv
