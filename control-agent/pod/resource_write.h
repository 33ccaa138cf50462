// resourceWrite: one job for an account pod's central writer (RWCh), and
// resourceResult, what a job's result queue carries.
//
// Queuing is fire-and-forget: every queuer makes a new result queue that
// nobody waits on; the outcome shows only in the log and in the resource's
// state.
//
// Thread safety: a job is made by one thread and then handed over whole.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>

#include "common/errors/errors.h"
#include "common/sync/queue.h"

namespace jorv::controlagent::pod {

struct resourceResult {
  Error err;
  std::any value;
  // The text of the error.
  std::string Text() const { return err ? err.Message() : std::string(); }
};

struct resourceWrite {
  int64_t kind = 0;    // job family: 1 pool hard reset, 8 cache entry removal, 9 database restart
  int64_t action = 0;  // operation within the family
  std::any resource;   // the object of the job, or empty
  std::shared_ptr<sync::BoundedQueue<resourceResult>> result;
};

// A job with a new result queue without buffer.
inline std::shared_ptr<resourceWrite> NewResourceWrite(int64_t kind, int64_t action, std::any resource = {}) {
  auto job = std::make_shared<resourceWrite>();
  job->kind = kind;
  job->action = action;
  job->resource = std::move(resource);
  job->result = std::make_shared<sync::BoundedQueue<resourceResult>>(0);
  return job;
}

}  // namespace jorv::controlagent::pod
