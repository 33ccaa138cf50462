// The snapshot record of an account pod: Snapshot with its presentation
// part SnapshotDPO, its chain locks and copies.
//
// A snapshot is a point-in-time copy of a base volume kept by the storage
// server. Records live in the pod's snapshot cache (SnapshotsHM2); each
// base volume's snapshotsHM maps the ids of its snapshots to their names.
//
// Chain: pool (read), the pool's primary credential (read), the proxy agent
// when given (read), the parent volume (read), then the snapshot (read or
// write). Lookups first; a release frees what its lock took (chain_hold.h).
//
// Thread safety: the record's fields are written before it is published; a
// refresh publishes a new record that shares the clone set, lock and holds.
// The clone set is a concurrent map; HasClones is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/util/time.h"
#include "control-agent/pod/core/chain_hold.h"
#include "control-agent/pod/core/pool_lock.h"
#include "hashmap/concurrent_map.h"

namespace jorv::controlagent::pod {

class Pod;
struct ProxyAgent;

struct SnapshotDPO {
  SnapshotDPO() = default;
  SnapshotDPO(const SnapshotDPO& o) { *this = o; }
  SnapshotDPO& operator=(const SnapshotDPO& o);

  int64_t ID = 0;                    // "id"
  std::string Name;                  // "name"
  std::atomic<bool> HasClones{false};  // "has_clones"
  int64_t ParentID = 0;              // "parent_id"
  std::string ParentName;            // "parent_name"
  int64_t PoolId = 0;                // "pool_id"
  std::string PoolName;              // "pool_name"
  int64_t SizeUsed = 0;              // "size_used"
  jorv::util::Time TimeCreated;      // "time_created"
  jorv::util::Time TimeUpdated;      // "time_updated"
  jorv::util::Time TimeReplicated;   // "time_replicated"; zero for one taken here
  std::string VersionId;             // "version_id"
  int64_t KuvoId = 0;                // the server's SNAPID
  int32_t nodeId = 0;
};

// The 12 keys of a snapshot.
void to_json(nlohmann::ordered_json& j, const SnapshotDPO& s);

struct Snapshot : SnapshotDPO, ChainLockCalls<Snapshot> {
  Snapshot() = default;
  Snapshot(const Snapshot&) = default;  // shares the clone set, lock and holds

  std::shared_ptr<hashmap::ConcurrentMap<int64_t, bool>> cloneVolsHM =
      std::make_shared<hashmap::ConcurrentMap<int64_t, bool>>();
  std::shared_ptr<ChainRWMutex> rwMutex = std::make_shared<ChainRWMutex>();
  std::shared_ptr<ChainHolds> holds = std::make_shared<ChainHolds>();
  Pod* pod = nullptr;

  // Gone from the cache and the table.
  bool IsDeleted();
  // A copy for a reply under the read chain; the snapshot itself when the
  // lock fails.
  std::shared_ptr<Snapshot> DeepCopy();
  // The ids of the clones made from it, in the map's order.
  std::vector<int64_t> ReturnAssociatedClones() const;
  // Undoes the server side of a creation (snapshot_create.cpp): deletes the
  // server's snapshot when it has an id (a failure only logged), then
  // KuvoId and SizeUsed are 0.
  void RollbackRest();

 private:
  friend struct ChainLockCalls<Snapshot>;
  bool chainLock(ProxyAgent* agent, bool write);
  void chainUnlock(ProxyAgent* agent, bool write);
};

// The snapshot keys followed by "clone_volumes" (always a list).
nlohmann::ordered_json SnapshotDetail(const Snapshot& s, const std::vector<int64_t>& clones);

}  // namespace jorv::controlagent::pod
