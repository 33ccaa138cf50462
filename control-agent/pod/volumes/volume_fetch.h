// FetchVolumes: the volumes of one node credential of a pool brought in line
// with the file spaces the storage server reports for that node, with their
// relationships and (unless volumeOnly) their snapshots.
//
// Thread safety: holds the pool's read lock and the credential's write lock
// for its whole run; snapshot threads take no chain lock.
#pragma once

#include "common/errors/errors.h"
#include "common/util/time.h"

namespace jorv::controlagent::pod {

struct Poolv1;
struct PoolCredential;

// Rows per transaction of the server pass and of the database passes.
inline constexpr int kServerPassBatch = 128;
inline constexpr int kDBPassBatch = 1024;

// hwm: the zero time for no lower bound. The start-up passes (zero, false,
// false), a partner's refresh (zero, true, true). A full pass also confirms
// the node's volumes without file space and its clones and deletes the
// node's rows it did not confirm.
Error FetchVolumes(Poolv1& pool, PoolCredential& credential, jorv::util::Time hwm, bool isIncrementalLoad,
                   bool volumeOnly);

}  // namespace jorv::controlagent::pod
