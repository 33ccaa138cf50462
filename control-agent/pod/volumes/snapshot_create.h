// Taking and deleting the snapshots of an account pod's volumes.
//
// NewSnapshot holds the volume's write chain (with the serving proxy agent
// in it) across the proxy's flush and both administrator commands, so that
// the snapshot is of a flushed volume nobody changes meanwhile; every step
// that succeeded is undone in reverse order when a later one fails.
//
// Thread safety: run on the request's thread; two creations of one name on
// one volume exclude each other through the in-progress key (the second
// fails at once with code 12).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::controlagent::pod {

class Pod;
struct Snapshot;

// The new snapshot and no error; with code 12 the snapshot of that name the
// volume already has (or none while the same creation is in progress);
// otherwise no snapshot.
std::pair<std::shared_ptr<Snapshot>, Error> NewSnapshot(Pod& pod, const Context* ctx, int64_t volId,
                                                        const std::string& name);

// Deletes a snapshot without clones. lockChain false: the caller holds the
// parent volume's write chain. isSelfCleanup: only the pod's record goes
// (no server command; an unstaged or inconsistent pool is no obstacle). A
// server snapshot already gone (code 11) counts as deleted. Once the server
// has deleted, a failed row delete is only logged.
Error DeleteSnapshot(Pod& pod, const Context* ctx, int64_t id, bool lockChain, bool isSelfCleanup);

}  // namespace jorv::controlagent::pod
