/*
 * Prepares this server as the destination of a partner's replication and later takes over the
 * replica nodes that appear on it. CheckVGOnTgt refreshes the pool list, vets the node name and
 * defines the node's domain towards the pool. The node-to-server map is filled and emptied by two
 * functions of its own, which CheckVGOnTgt does not call. RefreshReplicaNode decides whether a
 * node may be taken over, has the pool give it a new password if one is due, and only then reads
 * its volumes. No mutex locked here is held across a server command.
 */
#include "control-agent/pod/replication/vg_target.h"

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/kuvo/lookups.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_discovery.h"
#include "control-agent/pod/volumes/volume_fetch.h"
#include "control-agent/user/pod_user.h"
#include "control-agent/util/alphanumplus.h"
#include "control-agent/util/names.h"

namespace jorv::controlagent::pod {

namespace {

// Puts a refusal under one code, so that a caller can tell it from a failing command, which keeps
// the code the client gave it.
Error TargetRefused(Error e) { return errors::WithCode(e, errors::GRC_INTERNAL_ERROR, true); }

std::string TargetServerName(Pod& pod) {
  std::lock_guard<std::mutex> l(pod.KuvoS.Mutex);
  return pod.KuvoS.ServerName;
}

}  // namespace

Result<std::string> CheckVGOnTgt(Pod& pod, int64_t poolid, const std::string& nodename) {
  logs::LogDebug(logs::TrApi, pod.PodLog("Checking volume group on target"),
                 {logs::Int("pool id", poolid), logs::String("node name", nodename), logs::String("pod", pod.Label())});
  // The destructor writes the closing record on each return below, refusals and errors included,
  // so that record is no sign of success.
  struct Exit {
    Pod& pod;
    ~Exit() { logs::LogDebug(logs::TrApi, pod.PodLog("Checked volume group on target"), {logs::String("pod", pod.Label())}); }
  } exitRecord{pod};

  // Comes before the lookup because a pool just made on the server is not yet in PoolsHM and would
  // be refused as undefined.
  if (Error e = RefreshForNewPools(pod)) return e;
  auto pool = pod.PoolsHM.Load(poolid);
  if (!pool)
    return TargetRefused(errors::Errorf("Pool {} is not defined on target Storage Strivel server {}", poolid, TargetServerName(pod)));
  std::string poolName;
  {
    std::lock_guard<std::mutex> l((*pool)->mu);
    poolName = (*pool)->Name;
  }

  if (!pod.Admc) return errors::WithCode(errors::New(pod.PodLog("no administrator client")), errors::GRC_KUVO_INTERNAL_ERROR, true);
  auto node = kuvo::FindHuxNode(*pod.Admc, nodename);
  if (!node.ok()) return node.error();
  // A node the server does not have yet passes, so its domain can be ready before it arrives; an
  // existing replica passes too.
  if (*node && !(*node)->IsReplica)
    return TargetRefused(
        errors::Errorf("Node {} is already defined on target Storage Strivel server {}", nodename, TargetServerName(pod)));

  if (!kuvo::DoesDomainExist(*pod.Admc, nodename, poolName)) {
    // Both names go into the command as words: the domain is derived (hex),
    // the pool name is the server's own, refused unless plain.
    if (!util::ValidateAlphanumplus(poolName))
      return TargetRefused(errors::Errorf("storage pool name {} is not alphanumplus", poolName));
    // No return code is tolerated, so of two preparations racing on one node the later define
    // comes back as an error.
    auto [r, e] = pod.Admc->ExecSync(
        false, fmt::format("define jorvdomain {} destpool={}", util::ConvertNodeToDomain(nodename), poolName), true,
        true, {});
    if (e) return e;
  }
  return poolName;
}

Error AddNodeServerMapping(Pod& pod, const std::string& servername, const std::string& nodename) {
  // Checked before the store, so a refused name such as "SRV A" leaves an earlier entry for the
  // node as it was.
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
  if (isDelete) pod.NodeServerMap.Delete(nodename);
  return *found;
}

RefreshOutcome RefreshReplicaNode(Pod& pod, Poolv1& pool, const std::string& nodename, jorv::util::Time benchmark) {
  auto failed = [](const Error& e) { return RefreshOutcome{errors::TranslateCodeToHTTPStatus(e), e.Message()}; };
  std::string poolName;
  {
    std::lock_guard<std::mutex> l(pool.mu);
    poolName = pool.Name;
  }
  const RefreshOutcome notReplica{
      400, fmt::format("Node {} is not a replica node of this account in pool {}", nodename, pool.ID)};
  const std::string account = pod.PUser ? pod.PUser->Name : std::string();
  // The name is the partner's input, so its form is settled before it reaches a lookup or a
  // command.
  if (!AccountNode(nodename, account) || !util::ValidateAlphanumplus(nodename)) return notReplica;

  std::shared_ptr<PoolCredential> cred;
  // Credentials are keyed by id, not by node name, hence the walk; returning false ends it at the
  // first match.
  pool.Credentials.Range([&](const int32_t&, const std::shared_ptr<PoolCredential>& c) {
    if (c->User == nodename) cred = c;
    return !cred;
  });
  bool takeOver = false;
  if (cred) {
    if (!cred->IsReplica) return notReplica;
    takeOver = !CredentialHasPwSet(cred.get());
  } else {
    if (!pod.Admc) return RefreshOutcome{500, pod.PodLog("no administrator client")};
    auto node = kuvo::FindHuxNode(*pod.Admc, nodename);
    // Outside its own domain a node is nobody's replica of ours.
    if (!node.ok() && errors::Code(node.error()) == errors::GRC_INTERNAL_ERROR) return RefreshOutcome{400, node.error().Message()};
    if (!node.ok()) return failed(node.error());
    // 425 is HTTP's Too Early: the same request may succeed later, unlike the 400 refusals.
    if (!*node) {
      const std::string text = fmt::format("Node {} not created, setting status to 425", nodename);
      logs::LogWarning(pod.PodLog(text));
      return RefreshOutcome{425, text};
    }
    if (!(*node)->IsReplica) return notReplica;
    cred = std::make_shared<PoolCredential>();
    cred->User = nodename;
    cred->ID = static_cast<int32_t>((*node)->ID);
    cred->IsReplica = true;
    takeOver = true;
  }
  if (takeOver) {
    if (!pod.Admc) return RefreshOutcome{500, pod.PodLog("no administrator client")};
    // The last check before the password changes; a refusal here leaves the node and the pool's
    // credentials untouched.
    if (!kuvo::DoesDomainExist(*pod.Admc, nodename, poolName))
      return RefreshOutcome{400, fmt::format("Node {} does not replicate to pool {}", nodename, poolName)};
    if (Error e = pool.CreateReplNodeCredential(cred, benchmark)) return failed(e);
    pool.Credentials.Store(cred->ID, cred);
  }
  // Noted before the read, so a change made while the volumes are being read counts as later than
  // this refresh. It is recorded only when the read succeeds.
  const jorv::util::Time noted = jorv::util::Time::Now();
  if (Error e = FetchVolumes(pool, *cred, jorv::util::Time(), true, true)) return failed(e);
  cred->SetLastRefreshTime(noted);
  return {};
}

}  // namespace jorv::controlagent::pod
