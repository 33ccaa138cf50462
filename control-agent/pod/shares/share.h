// The NFS share record of an account pod: Share with its serialised part
// ShareDPO, the options as the table keeps them (SharedOptionsRaw), and the
// share's chain locks.
//
// A share exports one volume over NFS version 4 from the proxy agent that
// serves the volume; one of type "mockup" exists on the primary only.
// Records are held by the pod's share cache (SharesHM2, share_cache.h); the
// volume's ShareId names its share, 0 when it has none.
//
// Chain: pool (read), the pool's primary credential (read), the proxy
// agent when given (read), the share's volume (read), then the share (read
// or write). Lookups first; a release frees what its lock took
// (chain_hold.h).
//
// Thread safety: the fields are written before the record is published and
// only read afterwards; the lock and holds are shared by the copies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "common/util/time.h"
#include "control-agent/pod/core/chain_hold.h"
#include "control-agent/pod/core/pool_lock.h"
#include "control-agent/util/records.h"

namespace jorv::controlagent::pod {

class Pod;
struct ProxyAgent;

struct ShareDPO {
  int64_t ID = 0;                 // "id", resource kind 5
  std::string Name;               // "name": the volume's name
  int64_t VolId = 0;              // "vol_id"
  std::string Type;               // "share_type": "nfs4" or "mockup"
  std::shared_ptr<util::SharedOptions> Options;  // "shared_options", null when none
  jorv::util::Time TimeCreated;   // "time_created"
  jorv::util::Time TimeUpdated;   // "time_updated"
  std::string path;               // the volume's path at creation; not serialised
  int64_t PAId = 0;               // the exporting proxy agent, 0 when none; not serialised
};

// The seven keys in field order; times as the volume's.
void to_json(nlohmann::ordered_json& j, const ShareDPO& s);

// The options column: {"permission": "ro" or "rw", "allowed_hosts": [...]}.
std::string EncodeSharedOptionsRaw(const util::SharedOptions& o);
// Read back: read-only exactly when the permission is "ro"; a text that is
// not such an object is code 2.
Result<util::SharedOptions> DecodeSharedOptionsRaw(const std::string& text);

struct Share : ShareDPO, ChainLockCalls<Share> {
  Share() = default;
  Share(const Share&) = default;  // shares the lock and holds

  std::shared_ptr<ChainRWMutex> rwMutex = std::make_shared<ChainRWMutex>();
  std::shared_ptr<ChainHolds> holds = std::make_shared<ChainHolds>();
  Pod* pod = nullptr;

  Pod* GetPod() const { return pod; }
  // The share cache no longer yields the id (read through to the table).
  bool IsDeleted();
  // The record the proxy gets.
  util::ShareReq Request() const;

 private:
  friend struct ChainLockCalls<Share>;
  bool chainLock(ProxyAgent* agent, bool write);
  void chainUnlock(ProxyAgent* agent, bool write);
};

}  // namespace jorv::controlagent::pod
