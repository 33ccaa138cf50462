/*
 * Builds the list in three stages: it resolves the volume's pool and node credential, lets
 * QuerySnapshots bring in what the pod lacks, then fetches each id of the volume's map from the
 * cache and filters by time.
 */
#include "control-agent/pod/volumes/snapshot_remote.h"

#include <vector>

#include "common/logs/logs.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/volumes/snapshot.h"
#include "control-agent/pod/volumes/volume.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {

util::RemoteCopies InternalReturnSnapshots(Volume& v, const jorv::util::Time& lastReplTime) {
  util::RemoteCopies out;
  if (!v.pod) return out;
  Pod& pod = *v.pod;
  auto pool = pod.PoolsHM.Load(v.PoolId);
  if (!pool) {
    logs::LogErrorWithMsg("pool not found", {logs::Int("pool id", v.PoolId), logs::Int("volume id", v.ID),
                                             logs::String("volume name", v.Name)});
    return out;
  }
  auto cred = (*pool)->Credentials.Load(v.nodeId);
  if (!cred) {
    logs::LogErrorWithMsg("credential not found", {logs::Int("node id", v.nodeId), logs::Int("volume id", v.ID),
                                                   logs::String("volume name", v.Name)});
    return out;
  }
  if (Error e = v.QuerySnapshots(**cred, true)) {
    logs::LogErrorWithMsg("refreshing snapshot for volume failed",
                          {logs::Int("volume id", v.ID), logs::String("volume name", v.Name), logs::Err(e)});
    return out;
  }
  // The comparison below is strict: with a threshold of 10:00:00, a snapshot replicated at
  // 10:00:00 is left out and one at 10:00:01 is listed.
  const jorv::util::Time threshold = pod.ReturnAllReplicaSnapshots ? jorv::util::Time() : lastReplTime;
  std::vector<int64_t> ids;
  // Ids are copied out first so that the cache lookups, which may read the database, run outside
  // Range.
  v.snapshotsHM->Range([&](const int64_t& id, const std::string&) {
    ids.push_back(id);
    return true;
  });
  for (int64_t id : ids) {
    if (!pod.SnapshotsHM2) break;
    auto s = pod.SnapshotsHM2->TimeoutGet(id);
    // A snapshot that is gone or cannot be read is skipped, and the rest of the list still goes
    // out.
    if (!s.ok() || !s->has_value()) continue;
    const Snapshot& snap = ***s;
    if (snap.TimeReplicated > threshold) out[snap.Name] = util::RemoteCopy{snap.ID, snap.TimeReplicated};
  }
  return out;
}

}  // namespace jorv::controlagent::pod
