// StartServer: `jorvctl primary`. Prepares the common pod (configuration,
// secret store, administrator, storage server, certificates), starts it,
// then serves the primary REST API until a halt ends the process.
#pragma once

#include <chrono>

namespace jorv::controlagent::api {

// The signals that stop the agent are blocked on every thread: call on the
// main thread before any other thread exists; the signal task of
// StartServer then takes them.
void BlockStopSignals();

// Does not return: a failed step ends the process with status 1, a signal
// or a halt with status 3.
[[noreturn]] void StartServer();

// The pause between liveness probes of the storage server: 60 s, or the
// milliseconds the environment variable JORVCTL_TEST_LIVENESS_INTERVAL_MS
// names (for tests that should not wait minutes).
std::chrono::milliseconds LivenessInterval();

}  // namespace jorv::controlagent::api
