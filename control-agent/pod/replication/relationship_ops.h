// Creation and deletion of relationships: a volume put into a volume
// group's sub-rule on the storage server (defining the sub-rule with the
// group's first volume, or reusing one left behind) and taken out again
// (deleting the sub-rule with the last).
//
// The group's NumVolumes and fsToRelHM, and the sub-rule command chosen
// from them, change under the group's membersMu, taken after every chain
// lock: creation and deletion over REST hold the group's write chain and the
// volume's read chain first; a volume's deletion, which holds the volume's
// chain but not the group's, takes membersMu alone.
//
// Thread safety: any thread; two creations of one pair are serialised by the
// in-progress key "/relationship/<group>/<volume>".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::controlagent::pod {

class Pod;
struct Relationship;
struct RemoteCopy;

// rel carries VGId, VolId, RemoteVolId and LastSnapshot. The cached record
// on success; the existing relationship with code 12 when the volume is in
// the group already; else no relationship: code 5 (pool state, a
// relationship id of the volume that does not load), 12 (the pair's
// creation in progress), 17 (group, partner, volume, file space or pool
// missing; locks), 3 (database), 24 (server commands).
std::pair<std::shared_ptr<Relationship>, Error> CreateRelationship(Pod& pod, const Context* ctx,
                                                                   std::shared_ptr<Relationship> rel);

// isSelfCleanup: no pool state check, an unknown id is success. lockChain:
// take the group's write chain and the volume's read chain here (false when
// the caller holds the partner's write lock, or the volume's chain).
Error DeleteRelationship(Pod& pod, const Context* ctx, int64_t id, bool isSelfCleanup, bool lockChain);

// Every relationship of the volume whose Type is reltype; code 6 when the
// volume or one of its relationships is not found, or none has that type.
Error DeleteRelationshipByVol(Pod& pod, const Context* ctx, int64_t volid, const std::string& reltype);

// Serialises the changes of volumes' remote-copy lists, each published as a
// new volume record so that readers of the old one never see it change.
std::mutex& RemoteCopiesMutex();
// Publishes the volume's cached record anew with its remote-copy list as
// change left it, under RemoteCopiesMutex; change answers whether it changed
// anything. False when the volume is not cached or nothing changed.
bool ChangeRemoteCopies(Pod& pod, int64_t volId, const std::function<bool(std::vector<RemoteCopy>&)>& change);

}  // namespace jorv::controlagent::pod
