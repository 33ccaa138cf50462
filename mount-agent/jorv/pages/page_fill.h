// The result records of the read entry's page-fill jobs: 50 made at start
// and reused, so at most 50 reads are inside the entry at once and the read
// path allocates none.
//
// Thread safety: get and put may be called from any thread; a record is
// written by its job and read by its entry only after the hand-off on resp.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "common/errors/errors.h"
#include "common/sync/queue.h"
#include "mount-agent/jorv/pages/page_retrieve.h"

namespace jorv::mountagent::jorv {

inline constexpr int64_t kPagesRespPoolSize = 50;
inline constexpr int64_t kPagesWorkers = 20;

struct getPagesResp {
  sync::BoundedQueue<std::monostate> resp{1};  // the job's completion signal
  ::jorv::mountagent::jorv::pageMap pageMap;
  Error err;
};

class pagesRespPool {
 public:
  explicit pagesRespPool(int64_t maxObjects = kPagesRespPoolSize);
  pagesRespPool(const pagesRespPool&) = delete;
  pagesRespPool& operator=(const pagesRespPool&) = delete;

  // A free record, waiting while none is free.
  getPagesResp* get();
  // Clears the record, drains a pending signal and gives it back.
  void put(getPagesResp* r);
  size_t available() const { return pool.size(); }

  const int64_t maxObjects;

 private:
  std::vector<std::unique_ptr<getPagesResp>> slots_;
  sync::BoundedQueue<getPagesResp*> pool;
};

}  // namespace jorv::mountagent::jorv
