// HardResetPool: a pool removed from its account pod with everything the
// pod built on it: the proxy agents serving it, its volume groups with their
// storage rules and rows, its nodes with their file spaces, replication
// entries and domains on the storage server, every volume, snapshot and
// share of the pool in the database and the caches; then the id counters are
// recomputed and the pool leaves PoolsHM. A failed step logs its warning,
// marks the pool inconsistent and returns its error; what earlier steps
// removed stays removed, and a later reset runs every step again.
//
// Thread safety: on the pod's central writer only (Poolv1::hardreset), with
// the admission gate closed. It holds the pool's write chain lock and the
// pod quiesced for its whole run (requests get 503, heartbeats skip).
#pragma once

#include <chrono>

#include "common/errors/errors.h"

namespace jorv::controlagent::pod {

struct Poolv1;

// How long the reset waits for a node's sessions to end: `polls` looks at
// SESSIONS, `step` apart. Tests shorten them before a reset runs.
struct HardResetWaits {
  int polls = 120;
  std::chrono::milliseconds step{std::chrono::seconds(1)};
};
HardResetWaits& NodeSessionWaits();

Error HardResetPool(Poolv1& p);

// Makes Poolv1::hardreset run HardResetPool. The program's start calls it
// once before any pod starts; tests before they queue a reset.
void InstallPoolHardReset();

}  // namespace jorv::controlagent::pod
