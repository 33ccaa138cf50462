// InternalReturnSnapshots: on the target side of replication, the snapshots
// of a volume that arrived by replication after a given time, by name, for
// the partner that replicates into this site.
//
// Thread safety: may be called from any thread.
#pragma once

#include "common/util/time.h"
#include "control-agent/util/records.h"

namespace jorv::controlagent::pod {

struct Volume;

// Refreshes the volume's snapshots from the server first (incremental: adds
// what the pod does not know, removes nothing). Lists those whose
// replication time is strictly after lastReplTime (after the zero time when
// the pod's ReturnAllReplicaSnapshots is on); a snapshot taken here (zero
// replication time) never. Empty when the pool or node is unknown or the
// refresh fails (logged).
util::RemoteCopies InternalReturnSnapshots(Volume& v, const jorv::util::Time& lastReplTime);

}  // namespace jorv::controlagent::pod
