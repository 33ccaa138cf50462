// Relationship: one volume in one volume group. On the storage server the
// volume's file space is a member of the group's sub-rule. The live record
// is held by the pod's relationship cache (RelationHM2, backed by the table
// relationships); the group's fsToRelHM and the volume's relationshipsHM
// hold only ids.
//
// Chain: partner (read), group (read), relationship (read or write); the
// group and partner are looked up at the lock, and the returned ReplChain
// holds them, so a release reaches every lock it took whatever left its
// registry since.
//
// Thread safety: the identity fields (Type, ID, PartnerId, VGId, VolId,
// VolName, RemoteAddr, TimeCreated, fsId, nodeId) are fixed once the record
// is cached; RemoteVolId, LastReplStatus, LastSnapshot and TimeUpdated
// change under the write chain. DeepCopy results are detached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "common/util/time.h"
#include "control-agent/pod/core/pool_lock.h"
#include "control-agent/pod/replication/repl_chain.h"
#include "control-agent/util/records.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {

class Pod;
struct VolumeGroup;

struct Relationship : std::enable_shared_from_this<Relationship> {
  Relationship() = default;
  // DeepCopy only: pod and lock are shared.
  Relationship(const Relationship&) = default;
  Relationship& operator=(const Relationship&) = delete;

  std::string Type;              // "relationship_type": the group's
  int64_t ID = 0;                // "id": resource kind 12
  int64_t PartnerId = 0;         // "partner_id": the group's
  int64_t VGId = 0;              // "volume_group_id"
  int64_t VolId = 0;             // "volume_id"
  std::string VolName;           // "volume_name"
  jorv::util::Time TimeCreated;  // "time_created"
  std::string RemoteAddr;        // "remote_addr": the partner's
  int64_t RemoteVolId = 0;       // "remote_volume_id": 0 while unknown
  bool LastReplStatus = false;   // "last_replication_successful"
  int64_t LastSnapshot = 0;      // "last_success_snapshot_id"
  jorv::util::Time TimeUpdated;  // not serialised: the last replication seen

  Pod* pod = nullptr;
  std::shared_ptr<ChainRWMutex> rwMutex = std::make_shared<ChainRWMutex>();
  int32_t fsId = 0;    // the volume's file space (its KuvoId)
  int32_t nodeId = 0;  // the volume's node

  ReplChain RChainLock();
  ReplChain ChainLock();
  // True when the cache (reading the row through) has no such id.
  bool IsDeleted() const;
  ReplChain RChainLockAndVerify();
  ReplChain ChainLockAndVerify();

  // A detached copy for a reply, under the read chain; the record itself
  // when the lock fails ("Failed to lock source %d", code 5).
  std::shared_ptr<Relationship> DeepCopy();

  // Undoes the server side of a failed creation (relationship_ops.cpp): the
  // file space out of the sub-rule, or the sub-rule deleted when the group
  // has no relationship. The caller holds the group's membersMu. Failures
  // are logged.
  void Rollback();

  // What the partner holds of this volume (relationship_refresh.cpp).
  // Called without this relationship's chain: the partner is asked with no
  // lock held, then the chain is taken to apply what it answered.
  Error RefreshVolume();
  Result<std::optional<util::RemoteCopies>> RefreshRemoteSnapshotsForVolume();

 private:
  ReplChain chain(bool write);
};

// "relationship_type", "id", "partner_id", "volume_group_id", "volume_id",
// "volume_name", "time_created", "remote_addr", "remote_volume_id",
// "last_replication_successful", "last_success_snapshot_id".
void to_json(nlohmann::ordered_json& j, const Relationship& r);

using RelationshipCache = hashmap::HashMap2<int64_t, std::shared_ptr<Relationship>>;

// The relationship cache of an account pod with the functions below: bound
// "pod.hm2_cache_size" and "pod.hm2_expiration_interval" minutes, or 1 and
// 30 minutes while caching is off.
std::shared_ptr<RelationshipCache> NewRelationshipCache(Pod& pod, hashmap::HashMap2Options options = {});

// One record from the tables on a miss: nothing for id 0 or no row; code 5
// for a negative id, 6 for a group or partner not registered, 3 for a
// database failure (the volume row missing included). The stored
// "last_replication_successful" is kept.
Result<std::optional<RelationshipCache::Record>> RelationshipReadFromDB(Pod& pod, int64_t id);
// Every relationship row of this run, as new records, until the rows end,
// the consumer closes the exit, or an item waits longer than
// IterationTimeoutHM2 minutes. Rows whose volume, group or partner is gone
// are left out (logged).
void RelationshipIterateFromDB(Pod& pod, RelationshipCache::Queue& ch);
// Queues the removal of an idle entry on the central writer; false for an
// entry not cached and before the pod serves.
bool RelationshipExpireAction(RelationshipCache& hm, Pod& pod, int64_t id);

// With a group id, copies of the group's relationships (none for a group
// not registered); with 0, every relationship of this run read from the
// database.
std::vector<std::shared_ptr<Relationship>> GetRelationships(Pod& pod, int64_t vgid);
// Copies of one volume's relationships; none for a volume not found.
std::vector<std::shared_ptr<Relationship>> GetRelationshipsByVol(Pod& pod, int64_t volId);

// The account pod's start, after volumes, partners and groups: each row
// whose volume, group, pool and partner exist and whose file space the
// server lists in the group's sub-rule is cached, counted into its group
// and its volume, and re-stamped; rows left unstamped are deleted, in one
// transaction. A row is dropped only when its volume, group, pool or partner
// is gone or the sub-rule check answers return code 11 (its volume's cache
// entry goes too); after any other failure of the check it is kept with a
// warning and checked again at the next start. Scan, mark and sweep
// failures give code 3.
Error LoadRelationships(Pod& pod);

}  // namespace jorv::controlagent::pod
