/*
 * Prepares this server as the target of a volume group and remembers which source server a node
 * belongs to. CheckVGOnTgt goes from the pool to the node to its domain and sends a define command
 * only when the domain check fails. The mapping functions work on NodeServerMap alone and do not
 * depend on that check having run.
 */
#include "control-agent/pod/vg_target.h"

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/kuvo/lookups.h"
#include "control-agent/pod/pod.h"
#include "control-agent/pod/pool.h"
#include "control-agent/pod/pool_discovery.h"
#include "control-agent/util/alphanumplus.h"
#include "control-agent/util/names.h"

namespace jorv::controlagent::pod {

namespace {

Error TargetRefused(Error e) { return errors::WithCode(e, errors::GRC_INTERNAL_ERROR, true); }

// Returns a copy, so the mutex is not held while the error text is built.
std::string TargetServerName(Pod& pod) {
  std::lock_guard<std::mutex> l(pod.KuvoS.Mutex);
  return pod.KuvoS.ServerName;
}

}  // namespace

Result<std::string> CheckVGOnTgt(Pod& pod, int64_t poolid, const std::string& nodename) {
  logs::LogDebug(logs::TrApi, pod.PodLog("Checking volume group on target"),
                 {logs::Int("pool id", poolid), logs::String("node name", nodename), logs::String("pod", pod.Label())});
  // Its destructor writes the closing record on every return path below, the failures included.
  struct Exit {
    Pod& pod;
    ~Exit() { logs::LogDebug(logs::TrApi, pod.PodLog("Checked volume group on target"), {logs::String("pod", pod.Label())}); }
  } exitRecord{pod};

  // Has to precede the lookup, or a pool newly defined on the server could be reported as unknown.
  if (Error e = RefreshForNewPools(pod)) return e;
  auto pool = pod.PoolsHM.Load(poolid);
  if (!pool)
    return TargetRefused(errors::Errorf("Pool {} is not defined on target Storage Strivel server {}", poolid, TargetServerName(pod)));
  std::string poolName;
  {
    // Only the name is taken under the pool's mutex; the server commands that follow run without
    // it.
    std::lock_guard<std::mutex> l((*pool)->mu);
    poolName = (*pool)->Name;
  }

  if (!pod.Admc) return errors::WithCode(errors::New(pod.PodLog("no administrator client")), errors::GRC_KUVO_INTERNAL_ERROR, true);
  auto node = kuvo::FindHuxNode(*pod.Admc, nodename);
  if (!node.ok()) return node.error();
  // A name that is not found passes, and so does a replica; only an ordinary node is refused.
  if (*node && !(*node)->IsReplica)
    return TargetRefused(
        errors::Errorf("Node {} is already defined on target Storage Strivel server {}", nodename, TargetServerName(pod)));

  // When the domain is already there nothing is sent, so a repeated request goes straight to
  // returning the pool name.
  if (!kuvo::DoesDomainExist(*pod.Admc, nodename, poolName)) {
    // Both names go into the command as words: the domain is derived (hex),
    // the pool name is the server's own, refused unless plain.
    if (!util::ValidateAlphanumplus(poolName))
      return TargetRefused(errors::Errorf("storage pool name {} is not alphanumplus", poolName));
    auto [r, e] = pod.Admc->ExecSync(
        false, fmt::format("define jorvdomain {} destpool={}", util::ConvertNodeToDomain(nodename), poolName), true,
        true, {});
    if (e) return e;
  }
  return poolName;
}

Error AddNodeServerMapping(Pod& pod, const std::string& servername, const std::string& nodename) {
  // Checked before the store, so a refused name leaves an earlier entry for the node as it was.
  if (!util::ValidServerName(servername))
    return TargetRefused(errors::Errorf("invalid source server name \"{}\" for node {}", servername, nodename));
  pod.NodeServerMap.Store(nodename, servername);
  return {};
}

std::string ReturnSourceSeverName(Pod& pod, const std::string& nodename, bool isDelete) {
  auto found = pod.NodeServerMap.Load(nodename);
  if (!found) {
    logs::LogDebug(logs::TrApi, pod.PodLog("No source server is found for node"), {logs::String("nodename", nodename)});
    return "";
  }
  logs::LogDebug(logs::TrApi, pod.PodLog("Source server is found for node"),
                 {logs::String("nodename", nodename), logs::String("source server", *found)});
  // `found` holds its own copy of the name, so it can still be returned after the entry is
  // removed.
  if (isDelete) pod.NodeServerMap.Delete(nodename);
  return *found;
}

}  // namespace jorv::controlagent::pod
