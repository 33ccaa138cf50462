// The pod's volume cache (VolumesHM2) and its functions: the read of one
// record from the tables on a miss, the stream of every volume of the
// current run, the expiry of an idle entry through the central writer; and
// the lookups of a volume's id by name and node.
//
// Thread safety: every function may be called from any thread; the read
// runs on the thread of the lookup that missed, the stream on the cache's
// iteration thread, the expiry on its sweeper.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "control-agent/db/handle.h"
#include "control-agent/pod/volumes/volume.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {

using VolumeCache = hashmap::HashMap2<int64_t, std::shared_ptr<Volume>>;

// The volume cache of an account pod with the functions below: bound
// "pod.hm2_cache_size" and "pod.hm2_expiration_interval" minutes, or 1 and
// 30 minutes while caching is off.
std::shared_ptr<VolumeCache> NewVolumeCache(Pod& pod, hashmap::HashMap2Options options = {});

// One record from the tables: nothing for id 0 or no row; code 5 for a
// negative id or a node the pool does not have, 6 for a pool not in the
// pool map, 3 for a database failure.
Result<std::optional<VolumeCache::Record>> VolumeReadFromDB(Pod& pod, int64_t id);
// Every volume row of the current run, one record (its serialised part) at
// a time, until the rows end, the consumer closes the exit, an item waits
// longer than IterationTimeoutHM2 minutes, or a row fails (logged).
void VolumeIterateFromDB(Pod& pod, VolumeCache::Queue& ch);
// Queues the removal of an idle base volume on the central writer; false
// for a clone, an entry not cached, and before the pod serves.
bool VolumeExpireAction(VolumeCache& hm, Pod& pod, int64_t id);

// The id of the volume of that name on that node; 0 when none or on a
// database failure (logged).
int64_t VolNameNodeToId(Pod& pod, const std::string& name, int32_t nodeid);
// The id of the volume of that name on the node of that name (a node of
// the pod's pools, else asked of the server); 0 when none.
int64_t ReturnVolId(Pod& pod, const std::string& nodename, const std::string& volname);
// The records of the volume stream, in the order received.
std::vector<std::shared_ptr<Volume>> ListOpenedVols(Pod& pod);

// The copies at partner sites and the relationships of the volume
// (relationships joined with their groups and partners), on txn or the pool.
Error LoadRemoteCopies(Pod& pod, db::Txn* txn, Volume& v, bool withRelationshipIds = true);

}  // namespace jorv::controlagent::pod
