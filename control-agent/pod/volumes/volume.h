// The volume record of an account pod: Volume, its serialised part
// VolumeDPO and RemoteCopy, with the chain locks every volume operation
// stands on.
//
// A base volume is a file space of a pool's node; a clone (SnapId > 0) is
// made from a snapshot and lives on the node of the snapshot's parent
// volume. Records are held by the pod's volume cache (VolumesHM2) as
// shared_ptr and shared by their readers.
//
// Chain: pool (read), the pool's primary credential (read), the proxy
// agent when given (read), for a clone the parent volume and the snapshot
// (read), then the volume (read or write). Every lookup comes before the
// first lock, so a false result holds nothing. A release frees the locks its
// lock took (chain_hold.h), whatever has left its map since.
//
// Thread safety: the identity fields (ID, Name, PoolId, SnapId, nodeId,
// KuvoId of a base volume) are fixed once the record is published; the
// others are changed by their owners' operations under the volume's write
// chain. The id sets are concurrent maps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "common/util/time.h"
#include "control-agent/pod/core/chain_hold.h"
#include "control-agent/pod/core/pool_lock.h"
#include "hashmap/concurrent_map.h"

namespace jorv::controlagent::pod {

class Pod;
struct PoolCredential;
struct ProxyAgent;

struct RemoteCopy {
  std::string RemoteAddr;  // "remote_addr"
  int64_t RemoteId = 0;    // "remote_id"
  bool operator==(const RemoteCopy&) const = default;
};

struct VolumeDPO {
  int64_t ID = 0;                 // "id"
  std::string Name;               // "name"
  std::string Path;               // "path"
  std::string Type;               // "volume_type"
  int64_t PoolId = 0;             // "pool_id"
  std::string PoolName;           // "pool_name"
  bool IsClone = false;           // "is_clone"
  jorv::util::Time TimeCreated;   // "time_created"
  jorv::util::Time TimeUpdated;   // "time_updated"
  int64_t ShareId = 0;            // "share_id"
  int64_t SnapId = 0;             // "snapshot_id"
  std::string ProxyAgentAddr;     // "proxy_addr"
  int64_t SizeTotal = 0, SizeFree = 0, SizeUsed = 0;
  // The file space's id on the server: an unsigned 32-bit number kept in
  // its 32 bits (KuvoFsid gives it back); 0 for none.
  int32_t KuvoId = 0;
  int64_t PAId = 0;
  bool IsReplica = false;                 // "is_replica"
  std::vector<RemoteCopy> RemoteCopiesA;  // "remote_copies", never null
  int32_t nodeId = 0;

  uint32_t KuvoFsid() const { return static_cast<uint32_t>(KuvoId); }
  bool HasFilespace() const { return KuvoId != 0; }
  // Adds the copy unless an equal one is there.
  void AddRemoteCopy(RemoteCopy c);
};

// The 14 keys in field order; times RFC 3339 in the local zone with the
// fraction, "remote_copies" always an array.
void to_json(nlohmann::ordered_json& j, const VolumeDPO& v);

struct Volume : VolumeDPO, ChainLockCalls<Volume>, std::enable_shared_from_this<Volume> {
  Volume() = default;
  // DeepCopy only: the sets, lock, holds and pod are shared.
  Volume(const Volume& o)
      : VolumeDPO(o), ChainLockCalls<Volume>(), std::enable_shared_from_this<Volume>(), snapshotsHM(o.snapshotsHM),
        relationshipsHM(o.relationshipsHM), rwMutex(o.rwMutex), holds(o.holds), pod(o.pod) {}
  Volume& operator=(const Volume&) = delete;

  std::shared_ptr<hashmap::ConcurrentMap<int64_t, std::string>> snapshotsHM =
      std::make_shared<hashmap::ConcurrentMap<int64_t, std::string>>();
  std::shared_ptr<hashmap::ConcurrentMap<int64_t, bool>> relationshipsHM =
      std::make_shared<hashmap::ConcurrentMap<int64_t, bool>>();
  std::shared_ptr<ChainRWMutex> rwMutex = std::make_shared<ChainRWMutex>();
  std::shared_ptr<ChainHolds> holds = std::make_shared<ChainHolds>();
  Pod* pod = nullptr;

  // Gone from the cache and the table.
  bool IsDeleted();
  // A copy for a reply, taken under the read chain; the source itself when
  // the lock fails.
  std::shared_ptr<Volume> DeepCopy();

  // Brings the volume's snapshots in line with the server
  // (query_snapshots.cpp).
  Error QuerySnapshots(PoolCredential& credential, bool isIncrementalLoad);
  // Undoes the server side and the cache entry of a failed creation.
  void rollback();

 private:
  friend struct ChainLockCalls<Volume>;
  bool chainLock(ProxyAgent* agent, bool write);
  void chainUnlock(ProxyAgent* agent, bool write);
};

// "<bound path>/<pool name>/<node id>/<name>".
std::string VolumePath(const Pod& pod, const std::string& poolName, int32_t nodeId, const std::string& name);

}  // namespace jorv::controlagent::pod
