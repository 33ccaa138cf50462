/*
 * Holds the shared PodTimings object, built on the first FixedTimes call.
 */
#include "control-agent/pod/core/pod_timings.h"

namespace jorv::controlagent::pod {

PodTimings& FixedTimes() {
  static PodTimings t;
  return t;
}

}  // namespace jorv::controlagent::pod
