/*
 * Alternates sleeps and rotation cycles on the calling thread: the next sleep starts once the
 * cycle has returned, so its cycles cannot overlap, and a stop is looked at only in the sleeps.
 */
#include "control-agent/pod/credentials/rotator.h"

#include <condition_variable>
#include <mutex>

#include "common/logs/logs.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/pod_timings.h"

namespace jorv::controlagent::pod {
namespace {

// Sleeps `seconds` of the rotation settings; false when stopped meanwhile.
bool Sleep(std::stop_token& stop, int64_t seconds) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  const auto until = std::chrono::steady_clock::now() + FixedTimes().RotationSecond * seconds;
  // The predicate is constantly false, so the wait ends at the deadline or on a stop;
  // stop_requested() tells which.
  return !cv.wait_until(l, stop, until, [] { return false; }) && !stop.stop_requested();
}

void Rotate(Pod& pod) {
  logs::LogInfo("Rotating credentials");
  if (const RotationCycle& cycle = NodeRotationCycle()) cycle(pod);
}

}  // namespace

RotationCycle& NodeRotationCycle() {
  static RotationCycle c;
  return c;
}

void credentialRotator(Pod& pod, std::stop_token stop) {
  if (!Sleep(stop, pod.S.PWDRotationInitialDelay)) return;
  Rotate(pod);
  while (Sleep(stop, pod.S.PWDRotationInterval)) Rotate(pod);
}

}  // namespace jorv::controlagent::pod
