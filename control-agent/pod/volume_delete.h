// DeleteVol: a volume of an account pod deleted with what hangs on it: its
// relationships, its share and its snapshots (each by its own operation,
// committed by it), the volume on its proxy agent, its file space on the
// storage server, its proxyvolume and volumes rows, its place in its
// snapshot's clone set and its cache entry. What is deleted before a later
// step fails stays deleted.
//
// A proxy agent that no longer answers does not stop the deletion: the
// volume leaves the agent here and the proxy drops its own record at the
// resynchronisation that follows.
//
// Thread safety: with lockChain the volume's write chain (with its agent) is
// held from the clone check to the end; without it (the pool hard reset on
// the central writer, the pod quiesced) nothing is locked here.
#pragma once

#include <cstdint>

#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::controlagent::pod {

class Pod;

// What a volume deletion deletes instead of refusing.
struct ForceDelete {
  bool DelShares = false;
  bool DelRelationships = false;
};

// ctx may be null (a background transaction); force null means both flags
// off. isSelfCleanup forgets the volume locally only: no pool state check,
// no proxy call, no server command, here or in the deletions it triggers.
// Refusals: 8 (no such volume), 17 (pool or proxy agent missing), 5 (pool
// state, lock, snapshot clones, relationships or share not forced); the
// errors of the triggered deletions, the proxy's and the server's as they
// came. Once the proxy and the server have deleted, row and commit failures
// are only logged.
Error DeleteVol(Pod& pod, const Context* ctx, int64_t volId, bool lockChain, bool isSelfCleanup,
                const ForceDelete* force);

}  // namespace jorv::controlagent::pod
