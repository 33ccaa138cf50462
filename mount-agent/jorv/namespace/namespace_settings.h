// The settings of the inode table that are not options of the agent: the
// budgets of the three inode caches and the waits of a dismount. The
// defaults are the system's; tests and benchmarks shrink them.
#pragma once

#include <chrono>
#include <cstdint>

#include "mount-agent/jorv/namespace/inode.h"

namespace jorv::mountagent::jorv {

struct NamespaceSettings {
  int64_t InodeCacheNumCounters = 100000;
  int64_t InodeCacheMaxCost = 4640000;
  int64_t InodeMapCacheNumCounters = 43690660;
  int64_t InodeMapCacheMaxCost = InodeMapCacheSize;
  int64_t JournalInodeCacheNumCounters = 10000000;
  int64_t JournalInodeCacheMaxCost = 8000000;
  bool CacheMetrics = false;  // the agent turns them on with its instrumentation path

  // A dismount asks this often, BusyRetryInterval apart, whether a volume
  // still has open handles or uploads to do (a snapshot mount: open handles).
  int VolumeBusyTries = 60;
  int SnapMountBusyTries = 30;
  std::chrono::milliseconds BusyRetryInterval{5000};
};

}  // namespace jorv::mountagent::jorv
