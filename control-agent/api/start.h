// StartServer: `jorvctl primary`. Prepares the common pod (configuration,
// secret store, administrator, storage server, certificates), starts it,
// then serves the primary REST API until a halt ends the process.
// StartServerForRepair: `jorvctl repair-credentials`, the same preparation
// then the node password repair.
#pragma once

#include <chrono>
#include <string>

namespace jorv::controlagent::api {

// The signals that stop the agent are blocked on every thread: call on the
// main thread before any other thread exists; the signal task of
// StartServer then takes them.
void BlockStopSignals();

// Does not return: a failed step ends the process with status 1, a signal
// or a halt with status 3.
[[noreturn]] void StartServer();

// `jorvctl repair-credentials`: the primary's start up to its account pods
// with configPath as the configuration file (no banner, the server built but
// not served), then the repair of every account's node passwords
// (RepairCredentials). Ends the process: status 0 after the repair, 1 when
// the repair failed (it logs why), a failed start step as the primary's.
[[noreturn]] void StartServerForRepair(const std::string& configPath);

// The pause between liveness probes of the storage server: 60 s, or the
// milliseconds the environment variable JORVCTL_TEST_LIVENESS_INTERVAL_MS
// names (for tests that should not wait minutes).
std::chrono::milliseconds LivenessInterval();

}  // namespace jorv::controlagent::api
