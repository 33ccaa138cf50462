// VolumeGroup: a set of volumes of one local pool replicated together to
// one partner. On the storage server it is a storage rule of action
// "JORVNOREPLICATING" toward the partner's server, whose one sub-rule (of
// the pool's primary node) holds the member file spaces. The pod keeps every
// group for its life in VGHM, backed by the table volumegroup.
//
// Chain: partner (read), group (read or write), then a relationship of the
// group (relationship.h). A chain lock returns a ReplChain that holds what
// it locked; empty when the partner is not registered (nothing held).
//
// NumVolumes and fsToRelHM change together under membersMu, taken after
// every chain lock: relationship creation and deletion hold the group's
// write chain, a volume deletion holds only the volume's chain and takes
// membersMu alone, so neither waits on the other's chain.
//
// Thread safety: the identity fields (Type, PartnerId, ID, Name, PoolID,
// RemotePoolId, RemotePool, MaxVolumes, stgruleName, times) are fixed once
// the group is registered; NumVolumes under membersMu; fsToRelHM is a
// concurrent map. DeepCopy results are detached and never locked.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "common/util/time.h"
#include "control-agent/pod/core/pool_lock.h"
#include "control-agent/pod/replication/repl_chain.h"
#include "hashmap/concurrent_map.h"

namespace jorv::controlagent::pod {

class Pod;

// The only group kind there is.
inline constexpr const char* kVGTypeReplication = "JORV_REPLICATION";
// The action of a group's storage rule and of its sub-rule.
inline constexpr const char* kStgRuleAction = "JORVNOREPLICATING";
inline constexpr const char* kSubRuleAction = "JORVREPLICATE";

struct VolumeGroup : std::enable_shared_from_this<VolumeGroup> {
  VolumeGroup() = default;
  VolumeGroup(const VolumeGroup&) = delete;
  VolumeGroup& operator=(const VolumeGroup&) = delete;

  std::string Type;              // "volume_group_type"
  int64_t PartnerId = 0;         // "partner_id"
  int64_t ID = 0;                // "id": resource kind 11
  std::string Name;              // "name": unique in the pod, byte for byte
  int64_t PoolID = 0;            // "pool_id"
  std::string PoolName;          // "pool_name": from the pool, not stored
  int64_t RemotePoolId = 0;      // "remote_pool_id"
  std::string RemotePool;        // "remote_pool_name"
  int32_t NumVolumes = 0;        // "num_volumes": relationships; under membersMu, not stored
  int32_t MaxVolumes = 0;        // "max_parallel_volumes": the rule's MAXSESSION
  std::string stgruleName;       // set once the rule exists on the server
  jorv::util::Time TimeCreated;  // "time_created"
  jorv::util::Time TimeUpdated;  // "time_updated"

  Pod* pod = nullptr;
  std::shared_ptr<ChainRWMutex> rwMutex = std::make_shared<ChainRWMutex>();
  // File-space id of a member volume -> its relationship id.
  std::shared_ptr<hashmap::ConcurrentMap<int32_t, int64_t>> fsToRelHM =
      std::make_shared<hashmap::ConcurrentMap<int32_t, int64_t>>();
  std::shared_ptr<std::mutex> membersMu = std::make_shared<std::mutex>();

  ReplChain RChainLock();
  ReplChain ChainLock();
  // True when VGHM no longer holds this id ("Volume group already deleted").
  bool IsDeleted() const;
  // The lock, then IsDeleted: a deleted group is released, nothing held.
  ReplChain RChainLockAndVerify();
  ReplChain ChainLockAndVerify();

  // NumVolumes read under membersMu.
  int32_t Members() const;

  // A detached copy for a reply, under the read chain; the group itself
  // when the lock fails ("Failed to lock source %d", code 5).
  std::shared_ptr<VolumeGroup> DeepCopy();

  // Undoes the storage-rule side of a failed creation (the sub-rule, then
  // the rule); sends nothing while no rule was defined. Failures are logged.
  void Rollback();

  // The group's sub-rule name: that of the pool's primary node; empty when
  // the pool is not registered.
  std::string SubRuleName() const;

 private:
  ReplChain chain(bool write);
};

// "volume_group_type", "partner_id", "id", "name", "pool_id", "pool_name",
// "remote_pool_id", "remote_pool_name", "num_volumes",
// "max_parallel_volumes", "time_created", "time_updated".
void to_json(nlohmann::ordered_json& j, const VolumeGroup& g);

// Copies of the registered groups: id 0 every one (order unspecified),
// another id that group's or none.
std::vector<std::shared_ptr<VolumeGroup>> GetVolumeGroups(Pod& pod, int64_t id);

// The account pod's start, after pools and partners: each row whose pool,
// partner and storage rule exist is registered and re-stamped with the
// pod's start time; rows left unstamped are deleted, in one transaction. A
// row is dropped only when its pool or partner is not registered or the
// rule check answers return code 11; after any other failure of the check
// it is kept and registered with a warning, and checked again at the next
// start. Database failures give code 3.
Error LoadVGs(Pod& pod);

}  // namespace jorv::controlagent::pod
