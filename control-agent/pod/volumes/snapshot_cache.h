// The pod's snapshot cache (SnapshotsHM2) and its functions: the read of one
// snapshot row on a miss, the stream of every snapshot of the current run,
// the expiry of an idle entry through the central writer; and the snapshot
// listings of a volume and of the pod.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "control-agent/pod/volumes/snapshot.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {

struct Volume;
using SnapshotCache = hashmap::HashMap2<int64_t, std::shared_ptr<Snapshot>>;

// Ten times the volume cache's bound; 1 and 30 minutes while caching is off.
std::shared_ptr<SnapshotCache> NewSnapshotCache(Pod& pod, hashmap::HashMap2Options options = {});

// One snapshot from its row: nothing for id 0 or no row; code 5 for a
// negative id, a parent volume or pool not found; 3 for a database failure.
Result<std::optional<SnapshotCache::Record>> SnapshotReadFromDB(Pod& pod, int64_t id);
// The snapshot rows of the current run joined with their volumes; a row
// whose pool is gone is logged and left out.
void SnapshotIterateFromDB(Pod& pod, SnapshotCache::Queue& ch);
// Queues the removal of an idle snapshot without clones; false before the
// pod serves, for one with clones, and for one not cached.
bool SnapshotExpireAction(SnapshotCache& hm, Pod& pod, int64_t id);

// Copies of the volume's snapshots that the cache yields, in the map's order.
std::vector<std::shared_ptr<Snapshot>> ReturnSnapshots(Volume& v);
// Every snapshot of the current run (presentation fields), in row order.
std::vector<std::shared_ptr<Snapshot>> ReturnSnapshots(Pod& pod);

// The node name of nodeId in the pool's credentials; empty (logged) when
// the pool or node is unknown.
std::string NodeNameOf(Pod& pod, int64_t poolId, int32_t nodeId);

}  // namespace jorv::controlagent::pod
