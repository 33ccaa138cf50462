/*
 * Supplies the four callbacks through which the proxy side reaches volumes and shares, and
 * registers them in the table ProxyVolumeOps returns. Each one starts from a volume id looked up
 * in the pod's cache, and they differ on a miss: Replay fails, Release has nothing to do,
 * CloneName yields no name and Adopt returns false.
 */
#include "control-agent/pod/shares/proxy_volume_ops.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_heartbeat.h"
#include "control-agent/pod/proxies/proxy_rest.h"
#include "control-agent/pod/shares/assignment.h"
#include "control-agent/pod/shares/share.h"
#include "control-agent/pod/shares/share_ops.h"
#include "control-agent/pod/shares/shares_internal.h"
#include "control-agent/pod/volumes/volume.h"

namespace jorv::controlagent::pod {

namespace {

using internal::CachedShare;
using internal::CachedVolume;
using internal::Coded;

Error Replay(ProxyAgent& pa, int64_t volId) {
  Pod& pod = *pa.pod;
  auto vol = CachedVolume(pod, volId);
  if (!vol) return Coded(fmt::format("can not find volume {}", volId), errors::GRC_SYSTEM_ERROR);
  util::VolReq req;
  int64_t shareId = 0;
  {
    // ShareId changes under the volume's write chain.
    std::shared_lock<ChainRWMutex> l(*vol->rwMutex);
    // The request and the share id are copied under the lock, which ends before the calls to the
    // proxy, so a slow proxy does not hold up the volume's writers.
    req = VolumeRequest(pod, *vol);
    shareId = vol->ShareId;
  }
  // The volume is posted before its share, and an error here keeps the share from being sent.
  auto fsid = proxies::MakeVolumeRest(pa, req, vol->KuvoId, vol->nodeId, vol->SnapId > 0, true);
  if (!fsid.ok()) return fsid.error();
  if (shareId == 0) return {};
  auto share = CachedShare(pod, shareId);
  if (!share) return Coded(fmt::format("share can not be found {}", shareId), errors::GRC_SYSTEM_ERROR);
  return proxies::MakeShareRest(pa, volId, share->Request());
}

Error Release(ProxyAgent& pa, int64_t volId) {
  Pod& pod = *pa.pod;
  auto vol = CachedVolume(pod, volId);
  if (!vol) return {};
  std::unique_lock<ChainRWMutex> l(*vol->rwMutex);
  // The share goes first: if its deletion fails, PAId is left as it is and the volume still names
  // its proxy.
  if (vol->ShareId > 0)
    if (Error e = DeleteShare(pod, nullptr, 0, vol->ShareId, false, true)) return e;
  // A volume that names another proxy keeps it: releasing proxy 3 leaves a volume with PAId 5
  // unchanged.
  if (vol->PAId == pa.ID) {
    vol->PAId = 0;
    vol->ProxyAgentAddr.clear();
  }
  return {};
}

std::optional<std::string> CloneName(Pod& pod, int64_t volId) {
  auto vol = CachedVolume(pod, volId);
  if (!vol || !vol->IsClone) return std::nullopt;
  return vol->Name;
}

bool Adopt(ProxyAgent& pa, int64_t volId) {
  Pod& pod = *pa.pod;
  auto vol = CachedVolume(pod, volId);
  if (!vol) return false;
  vol->PAId = pa.ID;
  vol->ProxyAgentAddr = pa.Addr;
  // The share is reached only through ShareId, so that field must be set before this runs for the
  // share to learn its proxy.
  if (vol->ShareId != 0)
    if (auto share = CachedShare(pod, vol->ShareId)) share->PAId = pa.ID;
  return true;
}

}  // namespace

void InstallProxyVolumeOps() {
  auto& ops = proxies::ProxyVolumeOps();
  ops.Replay = Replay;
  ops.Release = Release;
  ops.CloneName = CloneName;
  ops.Adopt = Adopt;
}

}  // namespace jorv::controlagent::pod
