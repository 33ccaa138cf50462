// The pools of an account pod and their node credentials.
//
// Poolv1 is one directory-container storage pool of the storage server in
// the pod's registry (Pod::PoolsHM, keyed by the pool's id); PoolCredential
// is one node of the account on that pool (the primary node the pod
// registers, and replica nodes taken over from a partner). Node passwords
// live only in the secret store (credentials.h).
//
// Locks: every operation on a pool or on anything below it begins with the
// pool's chain lock (ChainLock/RChainLock), pool before node, released in
// reverse order. The figures (Name ... PctEncrypted) and Dirs are rewritten
// by refreshes while other threads read them: they are guarded by the
// record's short lock `mu` (writers outside construction hold it), never by
// the chain lock, so a listing does not wait behind a long pool operation.
// Unstaged, Inconsistent and the done flags are atomics. User, ID and nodeC
// of a credential change only under the pool's write chain lock (or the
// node's write lock), or before the record is published.
//
// Records are shared (std::shared_ptr) and never copied but by DeepCopy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "common/util/time.h"
#include "control-agent/pod/central/central_server.h"
#include "control-agent/pod/core/pool_lock.h"
#include "hashmap/concurrent_map.h"

namespace jorv::controlagent::kuvo {
class KuvoNodec;
}

namespace jorv::controlagent::pod {

class Pod;

// One storage directory of a pool (STGPOOL_DIRS).
struct PoolDirv1 {
  std::string Directory;     // "directory"
  std::string PoolName;      // "pool_name"
  std::string Access;        // "access"
  std::string FreeCap;       // "free_capacity": FREE_SPACE_MB without "," and "M"
  std::string TotalCap;      // "total_capacity"
  std::string Filesystem;    // "file_system"
  std::string AbsolutePath;  // "absolute_path"
};
void to_json(nlohmann::ordered_json& j, const PoolDirv1& d);

struct PoolCredential {
  PoolCredential() = default;
  PoolCredential(const PoolCredential&) = delete;
  PoolCredential& operator=(const PoolCredential&) = delete;

  std::string User;        // "kuvo_pool_node": node name on the server
  int32_t ID = 0;          // NODE_ID; key in the pool's Credentials
  bool IsReplica = false;  // receives data from a partner site
  std::atomic<int32_t> isDone{0};  // 1 once the node is the pod's to use
  std::shared_ptr<ChainRWMutex> rwMutex = std::make_shared<ChainRWMutex>();
  std::shared_ptr<kuvo::KuvoNodec> nodeC;  // primary node only, once registered
  std::string contact;                     // CONTACT, read at start for non-replica nodes

  // A replica node's last volume refresh.
  jorv::util::Time LastRefreshTime() const;
  void SetLastRefreshTime(jorv::util::Time t);

  const std::string& Identifier() const { return User; }
  // The node's password from the secret store; its error (for a node not in
  // the store ErrCredentialNotProtected).
  Result<std::string> GetPWD() const;
  // Stores the password with the current time as its change time.
  Error SetPWD(std::string password) const;

 private:
  mutable std::mutex timeMu_;  // guards lastRefreshTime_
  jorv::util::Time lastRefreshTime_;
};

// True when c is set, the store holds its node and the password is not empty.
bool CredentialHasPwSet(const PoolCredential* c);

// A product domain found on the server during discovery.
struct HuxPool {
  std::string Domain;  // policy-domain name
  std::string Name;    // destination pool of its active standard copy group
  std::vector<std::shared_ptr<PoolCredential>> Credentials;  // this account's nodes there
};

struct Poolv1 : agentResource, std::enable_shared_from_this<Poolv1> {
  Poolv1() = default;
  Poolv1(const Poolv1&) = delete;
  Poolv1& operator=(const Poolv1&) = delete;

  int64_t ID = 0;  // "pool_id": from "SHOW SSP"; the registry key
  // Figures, guarded by mu.
  std::string Name;           // "pool_name"
  std::string Status;         // "pool_status": CRITICAL, WARNING or NORMAL
  std::string Type;           // "pool_type": DIRECTORY
  uint64_t EstCapMB = 0;      // "est_capacity_mb"
  double PctUtil = 0;         // "percent_utilized", cut to two decimals
  std::string Access;         // "access_state"
  bool IsCompress = false;    // "is_compression"
  bool IsDedup = false;       // "is_deduplication"
  bool IsEncrypt = false;     // "is_encrption"
  int64_t DedupSaving = 0;    // "dedup_saving", bytes
  int64_t CompSaving = 0;     // "compression_saving", bytes
  int64_t TotalSpaceSaving = 0;  // "total_space_saving", bytes
  int64_t NumAssignedDir = 0;    // "num_assigned_directories"
  int64_t PctEncrypted = 0;      // "percent_encrypted"
  std::vector<PoolDirv1> Dirs;   // guarded by mu
  std::atomic<int32_t> Unstaged{0};      // "unstaged"
  std::atomic<int32_t> Inconsistent{0};  // "inconsistent"
  // "node_credential": always set; an empty User until a primary is known.
  std::shared_ptr<PoolCredential> PrimaryCredential = std::make_shared<PoolCredential>();
  hashmap::ConcurrentMap<int32_t, std::shared_ptr<PoolCredential>> Credentials;
  Pod* pod = nullptr;  // the owner; outlives the record
  std::shared_ptr<ChainRWMutex> rwMutex = std::make_shared<ChainRWMutex>();
  mutable std::mutex mu;  // the short lock of the figures and Dirs

  // The last refresh that reported the pool; the zero time for pools loaded
  // at start and not refreshed since. Only moves forward.
  jorv::util::Time LastRefreshed() const;
  void StampRefreshed(jorv::util::Time t);

  // Chain locks (with a credential: pool shared and node exclusive or
  // shared; without: the pool alone). They block and always give true.
  bool RChainLock(PoolCredential* c);
  bool ChainLock(PoolCredential* c);
  void RUnChainLock(PoolCredential* c);
  void UnChainLock(PoolCredential* c);
  // RChainLock, then IsPrimaryValid; false holds nothing.
  bool RChainLockAndVerify(PoolCredential* c);

  bool IsPrimaryValid() const;
  bool IsUnstaged() const { return Unstaged.load() > 0; }
  bool IsInconsistent() const { return Inconsistent.load() > 0; }
  Pod* GetPod() const { return pod; }

  // A copy for presentation, taken under the read chain lock and the short
  // lock: figures, states, Dirs and the primary node's name.
  std::shared_ptr<Poolv1> DeepCopy();
  // Sets Status from EstCapMB and PctUtil; the caller holds mu or owns the
  // record alone.
  Error CalculateStatus();

  // Node operations on the server (node_credential.cpp).
  Error CreateCredential();
  Error StageUnstagePool(int32_t stage);
  Error CreateReplNodeCredential(const std::shared_ptr<PoolCredential>& credential, jorv::util::Time benchmark);
  Error ReqHardReset();

  // The central writer's view of the pool (central_server.h): its name, and
  // the hard reset the writer runs for a ReqHardReset (PoolHardResetOp).
  std::string ResourceName() const override;
  Error hardreset() override;

 private:
  std::atomic<int64_t> lastRefreshed_{0};  // nanoseconds since the epoch; 0 the zero time
};

// What Poolv1::hardreset runs. The reset lives with the volume and proxy
// operations it calls (pool_hardreset.h installs it); while none is
// installed hardreset refuses with code 4 and changes nothing.
std::function<Error(Poolv1&)>& PoolHardResetOp();

// The 18 keys of the pool list, "node_credential" as {"kuvo_pool_node": User}.
// Takes p.mu; the caller must not hold it.
void to_json(nlohmann::ordered_json& j, const Poolv1& p);

// "CRITICAL" below 1000 MB free, "WARNING" below 10000, else "NORMAL".
std::string PoolStatusFor(uint64_t estCapMB, double pctUtil);

// The registered pool of exactly that name (case counts), or null.
std::shared_ptr<Poolv1> PoolExists(Pod& pod, std::string_view name);
// The latest refresh time of the registered pools; zero when none.
jorv::util::Time GetLastestRefresh(Pod& pod);
// Deep copies of the pools the latest refresh reported, in no fixed order.
std::vector<std::shared_ptr<Poolv1>> GetPools(Pod& pod);

}  // namespace jorv::controlagent::pod
