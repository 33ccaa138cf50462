// The job of a pool on the pod's central writer queue (Pod::RWCh): the
// writer runs the structural jobs one at a time while no REST request runs.
// Queuing is fire-and-forget: nobody waits on `result`.
#pragma once

#include <any>
#include <memory>

#include "common/errors/errors.h"
#include "common/sync/queue.h"

namespace jorv::controlagent::pod {

struct resourceResult {
  Error err;
  std::any value;
};

struct resourceWrite {
  int kind = 0;      // 1: a pool (resource is its std::shared_ptr<Poolv1>)
  int action = 0;    // kind 1, action 1: the pool's hard reset
  std::any resource;
  std::shared_ptr<sync::BoundedQueue<resourceResult>> result;
};

inline constexpr int kResourceKindPool = 1;
inline constexpr int kPoolActionHardReset = 1;

}  // namespace jorv::controlagent::pod
