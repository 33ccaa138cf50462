// The mount agent's REST server: HTTPS on 127.0.0.1 and ::1 at the agent
// port, with the TLS server configuration of the process's identity (TLS 1.2
// at least, the agents' ECDHE suites, a client certificate required and
// verified against the trusted pool), read and write time-outs of 300 s, and
// the pipeline access log -> timer -> recorder -> router over APIRoutes().
//
// Handlers run on a pool apart from the connections' I/O threads; the
// heartbeat runs on a lane of its own, so slow handlers never hold it up.
// Requests with a head above 8 KiB or a body above 64 KiB are answered 413.
//
// Thread safety: the functions may be called from any thread, except from a
// handler of this server.
#pragma once

#include <cstdint>
#include <functional>

#include "common/errors/errors.h"

namespace jorv::mountagent::api {

// Starts the server on port (0: one the system chooses) and returns once it
// listens, with a callable that runs ShutdownAPIServer. Fails when no
// identity is set (sec::GlobalAgentSecurityConfig), when the port cannot be
// listened on (for instance it is in use), or when a server runs already.
Result<std::function<void()>> StartAPIServer(int port);

// Stops listening, closes idle connections, lets requests in progress finish
// for up to 10 s, then cancels the rest. Does nothing when no server runs,
// also when called again.
void ShutdownAPIServer();

// The port the running server listens on; 0 when none runs.
uint16_t APIServerPort();

}  // namespace jorv::mountagent::api
