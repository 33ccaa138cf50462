// CreateVol: a new base volume of a pool, its file space made on the
// storage server through the pool's primary node, its row and its cache
// entry; every failure after the record is built deletes the file space
// again (Volume::rollback). A clone of a snapshot (snapId > 0) gets no file
// space: it lives in the pool and on the node of the snapshot's parent
// volume and is entered in the snapshot's clone set.
//
// Thread safety: runs on the request's thread; two creations of one name on
// one node exclude each other through the in-progress key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::controlagent::pod {

class Pod;
struct Volume;

// The new volume and no error; with code 15 the volume of that name on the
// node, with code 12 none (the same creation in progress); otherwise no
// volume. A clone of a snapshot not found, or whose parent volume is gone,
// is refused with code 20.
std::pair<std::shared_ptr<Volume>, Error> CreateVol(Pod& pod, const Context* ctx, const std::string& name,
                                                    int64_t poolId, int64_t snapId, const std::string& type);

}  // namespace jorv::controlagent::pod
