#include "mount-agent/jorv/base/trace_flag.h"

#include <mutex>
#include <shared_mutex>

namespace jorv::mountagent::jorv {

bool LogIsFlagEnabled(logs::TraceFlag flag) {
  if (!logs::TraceRunning()) return false;
  std::shared_lock<std::shared_mutex> lk(logs::TraceStatusMutex);
  return logs::TraceStatus.load() && logs::TraceFlags.EnabledLocked(flag);
}

}  // namespace jorv::mountagent::jorv
