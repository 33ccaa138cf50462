// jorvRun: the mount agent's start, its life while mounted, and its stop.
//
// From the parsed command line to a served mount: logging and tracing, trust
// on first use of the storage server, the agent's identity and node
// credential, the guards against a second agent, the store, the REST
// server, the session pool, the file system and the FUSE mount. It returns
// once the file system is unmounted and everything it started has ended:
//   kExitStopped        unmounted (from outside, or by SIGINT/SIGTERM) with
//                       every acknowledged write uploaded
//   kExitStartFailed    a start step failed (logged first)
//   kExitDataLeft       stopped with data the server does not have yet
//
// SIGINT and SIGTERM must be blocked in every thread before the first
// thread starts (blockStopSignals): one waiter of jorvRun takes them.
#pragma once

#include "configstore/setlore.h"
#include "mount-agent/jorvmnt/command.h"

namespace jorv::mountagent::jorvmnt {

inline constexpr int kExitStopped = 0;
inline constexpr int kExitStartFailed = 1;
inline constexpr int kExitDataLeft = 3;

// Blocks SIGINT, SIGTERM and the waiter's wake-up signal in the calling
// thread (and so in every thread it starts), and ignores SIGPIPE.
void blockStopSignals();

int jorvRun(JorvCommand& cmd, configstore::Setlore& store);

}  // namespace jorv::mountagent::jorvmnt
