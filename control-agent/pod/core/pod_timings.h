// PodTimings: the fixed times of an account pod's threads and start, in one
// place so that tests can shorten them. Production never changes them.
//
// Thread safety: set before any account pod starts; read-only afterwards.
#pragma once

#include <chrono>

#include "control-agent/db/handle.h"

namespace jorv::controlagent::pod {

struct PodTimings {
  // The storage-server heartbeat's ticker.
  std::chrono::milliseconds KuvoHeartbeat{std::chrono::seconds(60)};
  // The proxy heartbeat's ticker, reset after every cycle.
  std::chrono::milliseconds ProxyHeartbeat{std::chrono::seconds(60)};
  // How long one second of "pwd_rotation_delay" and "pwd_rotation_interval" lasts.
  std::chrono::milliseconds RotationSecond{std::chrono::seconds(1)};
  // How an account pod's start reaches MariaDB.
  db::DBStartSettings DBStart;
};

// The process's timings (tests: change before starting pods).
PodTimings& FixedTimes();

}  // namespace jorv::controlagent::pod
