// Creation and deletion of volume groups.
//
// Creation asks the partner to prepare its side (POST
// "internal/volumegroup", 60 s, 200 or 201), enables replication of the
// pool's primary node, defines the storage rule toward the partner's
// server, writes the row and registers the group; a failure after the
// partner's answer removes the rule again (VolumeGroup::Rollback).
// Deletion removes the sub-rule and the rule, and for the pool's last group
// the node's replication definitions, then the row and the registry entry.
//
// Thread safety: any thread; two creations of one name are serialised by
// the in-progress key "/vg/<name>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/errors.h"
#include "common/http/client.h"
#include "common/sync/context.h"

namespace jorv::controlagent::pod {

class Pod;
struct Partner;
struct VolumeGroup;

// POST "internal/volumegroup" of the partner through its pinned leaf (60 s):
// the partner prepares the group's destination pool and the replica node
// of `node`. The reply of 200 or 201; failText is logged when no client can
// be made.
Result<::jorv::http::ClientResponse> PrepareVGOnPartner(Pod& pod, const Partner& partner, const VolumeGroup& vg, const std::string& node,
                                                std::string_view failText);

// vg carries Type, PartnerId, Name, PoolID, RemotePoolId and MaxVolumes
// (the REST layer puts 60 for none); the registered record on success, the
// existing group with code 12 for a name taken; else no group: code 5 (bad
// type, pool unstaged or inconsistent, the partner's refusal), 6 (partner
// or pool not found), 12 (the name's creation in progress), 17 (locks), 2
// (the partner's body), 3 (database), 24 (server commands).
std::pair<std::shared_ptr<VolumeGroup>, Error> CreateVolumeGroup(Pod& pod, const Context* ctx,
                                                                 std::shared_ptr<VolumeGroup> vg);

// isLock: take the group's write chain here (REST); false when the caller
// holds the partner's write lock (forced partner deletion) and deleted the
// group's relationships first. Code 6 (group or partner not found), 5 (type,
// pool state, relationships remain), 17 (pool not found), 2 (lock), 24 (the
// sub-rule's deletion). Failures after the sub-rule step are logged and the
// deletion completes.
Error DeleteVolumeGroup(Pod& pod, const Context* ctx, int64_t id, bool isLock);

}  // namespace jorv::controlagent::pod
