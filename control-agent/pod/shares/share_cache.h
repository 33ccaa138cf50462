// The pod's share cache (SharesHM2) and its functions: the read of one share
// row on a miss, the stream of every share row, the expiry of an idle entry
// through the central writer; the list of all shares; and the
// reconciliation of the share rows with the volumes at an account pod's
// start.
//
// Thread safety: every function may be called from any thread, but
// BuildSharesFromDB, which runs once in the pod's start before its threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/errors/errors.h"
#include "control-agent/pod/shares/share.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {

using ShareCache = hashmap::HashMap2<int64_t, std::shared_ptr<Share>>;

// Bound "pod.hm2_cache_size", "pod.hm2_expiration_interval" minutes; 1 and
// 30 minutes while caching is off.
std::shared_ptr<ShareCache> NewShareCache(Pod& pod, hashmap::HashMap2Options options = {});

// One share from its row: nothing for id 0 or no row; code 5 for a negative
// id, 2 for options that do not decode, 3 for a database failure.
Result<std::optional<ShareCache::Record>> ShareReadFromDB(Pod& pod, int64_t id);
// Every share row; a row that fails ends the stream (logged).
void ShareIterateFromDB(Pod& pod, ShareCache::Queue& ch);
// Queues the removal of an idle entry; false before the pod serves and for
// an id not cached.
bool ShareExpireAction(ShareCache& hm, Pod& pod, int64_t id);

// Every share row (presentation fields), in the stream's order.
std::vector<std::shared_ptr<Share>> ReturnShares(Pod& pod);

// Keeps, marks and caches the rows whose volume the volume cache yields
// (setting the volume's ShareId) and deletes the others; undecodable
// options end it with code 2, the database with code 3.
Error BuildSharesFromDB(Pod& pod);

}  // namespace jorv::controlagent::pod
