// The start of the common pod and the halt of the whole control agent, with
// the checks the primary's start makes before them: the user it runs as,
// the storage server's liveness and the agent's TLS identity.
//
// Thread safety: everything here but HaltPod runs once, on the starting
// thread. HaltPod may be called from any thread (the signal task, a REST
// request); a second call waits until the first has ended the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/errors/errors.h"
#include "control-agent/pod/core/tracer.h"

namespace jorv::controlagent::pod {

class Pod;

// Refuses the superuser and members of its group (code 2: "User running
// this program cannot be root", "User %s running this program cannot
// belong to root group"); a user or group list that cannot be read is
// refused too. On success the pod user's name is the login name.
Error VerifyPermission(Pod& pod);

inline constexpr std::chrono::seconds kLivenessInterval{60};

// Returns once a TLS handshake with host:port succeeds (the certificate is
// not checked), trying again every `interval` and warning each time it
// fails.
void WaitForServerInitialization(const std::string& host, int64_t port,
                                 std::chrono::milliseconds interval = kLivenessInterval);

// Reads the storage server's chain (trust on first use), decides between a
// self-signed and a CA-signed server (pod.IsCA) and makes the agent's TLS
// identity in the secret directory the process's. Failures to read or
// fingerprint the chain come back with code 2; a failure to make the
// identity ends the process with a fatal record.
Error PrepareCertificates(Pod& pod);

// Starts the common pod: start time, the file logger ca.log, tracing, the
// permission check, the administrator client and its credential, the
// schema name ending in "COMMON" and the database handle. The first
// failing step's error is returned.
Error InitializeCommonPod(Pod& pod);

// Halts the agent and ends the process with status 3: quiesces the pod,
// holds every account pod against new requests and waits for their running
// ones (600 s in all), drops the tables when isPurgeDB, removes the log
// directory when isDeleteLogs, then shuts the HTTPS server down (requests
// in progress get its grace period, the rest are closed). Errors are
// logged and the halt goes on.
[[noreturn]] void HaltPod(Pod& pod, bool isDeleteLogs, bool isPurgeDB);

inline constexpr int kHaltExitStatus = 3;
inline constexpr std::chrono::seconds kHaltRequestWait{600};
inline constexpr std::chrono::seconds kHaltServerGrace{10};

}  // namespace jorv::controlagent::pod
