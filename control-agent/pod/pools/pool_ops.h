// What the pool routes do, with their replies' data; the routes only map
// errors to statuses (errors::TranslateCodeToHTTPStatus) and write JSON.
//
//   ListPools       GET pool: a refresh, then copies of the pools it reported
//   ListPoolDirs    GET pool/{id}/stgdir
//   AddPool         POST pool/{id}: 200, or 201 when already added or being added
//   DeletePool      DELETE pool/{id}: unstage, or queue the hard reset
//
// An unknown id is code 7 (404) "Pool %d not found".
// Thread safety: any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "control-agent/pod/pools/pool.h"

namespace jorv::controlagent::pod {

Result<std::vector<std::shared_ptr<Poolv1>>> ListPools(Pod& pod);
Result<std::vector<PoolDirv1>> ListPoolDirs(Pod& pod, int64_t id);
// The status to answer (200 or 201) with a null body.
Result<int> AddPool(Pod& pod, int64_t id);
// Without hardreset: a usable pool is unstaged; any other is code 4 (400)
// "Pool %d cannot be deleted: unstaged %d". With it the hard reset is queued.
Error DeletePool(Pod& pod, int64_t id, bool hardreset);

// A query flag: on when its first value is exactly "yes" or "y".
bool QueryFlagOn(std::string_view firstValue);

}  // namespace jorv::controlagent::pod
