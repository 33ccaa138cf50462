/*
 * Binds volumes to proxy agents and unbinds them, keeping the volume's fields, the proxy and the
 * table rows in step. MakeAssignment reserves the pair, has PassOnCredential give the proxy the
 * right node, then locks the volume's chain, posts the volume and writes its row. DeleteAssignment
 * goes the other way, and DeleteAssignmentByProxyId repeats it over a sorted list of ids in one
 * shared transaction. The clean-up hangs on ScopeExit guards, which run in reverse order of
 * declaration, so moving a guard changes what is still locked when it runs.
 */
#include "control-agent/pod/shares/assignment.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_internal.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_rest.h"
#include "control-agent/pod/shares/shares_internal.h"
#include "control-agent/pod/volumes/snapshot.h"
#include "control-agent/pod/volumes/volume.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {

namespace {

using internal::CachedVolume;
using internal::Coded;
using internal::ScopeExit;
using internal::UsablePool;

// Prepared statements of the assignment rows.
constexpr int kStmtVolumeFsid = 3;
constexpr int kStmtInsertProxyNode = 12;
constexpr int kStmtInsertProxyVolume = 13;
constexpr int kStmtDeleteProxyVolume = 15;

// The pool's credential map is asked first and the primary credential is the fallback, taken only
// when its id matches. Null means neither knows the node; PassOnCredential reports that after its
// other checks.
std::shared_ptr<PoolCredential> CredentialOf(const Poolv1& pool, int32_t nodeId) {
  if (auto c = pool.Credentials.Load(nodeId)) return *c;
  if (pool.PrimaryCredential && pool.PrimaryCredential->ID == nodeId) return pool.PrimaryCredential;
  return nullptr;
}

// A delete that finds no row has already reached its goal, so "no row" does not count as a failure
// here.
bool IsRealDBError(const Error& e) { return e && !db::IsNoRowErr(e); }

}  // namespace

util::VolReq VolumeRequest(Pod& pod, const Volume& v) {
  util::VolReq r;
  r.VolId = v.ID;
  r.Name = v.Name;
  r.Type = v.Type;
  r.PoolId = v.PoolId;
  r.SnapID = v.SnapId;
  // The two file-space ids are filled only as far as the caches yield the snapshot and then its
  // parent. A miss leaves the field at its default and is not reported, while SnapID is set in
  // either case.
  if (v.SnapId > 0 && pod.SnapshotsHM2)
    if (auto s = pod.SnapshotsHM2->TimeoutGet(v.SnapId); s.ok() && s->has_value()) {
      r.SnapKuvoID = static_cast<int32_t>((**s)->KuvoId);
      if (auto parent = CachedVolume(pod, (**s)->ParentID)) r.ParentKuvoID = parent->KuvoId;
    }
  return r;
}

Error PassOnCredential(ProxyAgent& pa, int64_t poolId, int32_t nodeId, bool dryRun) {
  Pod* pod = pa.pod;
  if (!pod || !pod->DbHandle) return Coded("no database for the proxy agent", errors::GRC_DB_ERROR);
  std::shared_ptr<Poolv1> pool;
  if (auto p = pod->PoolsHM.Load(poolId)) pool = *p;
  // A missing pool or credential is not reported yet: the locks are taken on whatever was found,
  // and the check for a node already held comes first.
  std::shared_ptr<PoolCredential> cred = pool ? CredentialOf(*pool, nodeId) : nullptr;
  // Pool and credential before the agent, as every chain takes them.
  if (pool) pool->RChainLock(cred.get());
  // The guard that unlocks is not declared yet, so this exit has to release the pool and
  // credential by hand.
  if (!pa.ChainLock(nullptr)) {
    if (pool) pool->RUnChainLock(cred.get());
    return Coded(fmt::format("Write lock failed for agent {}", pa.ID), errors::GRC_INTERNAL_ERROR);
  }
  ScopeExit unlock{[&] {
    pa.UnChainLock(nullptr);
    if (pool) pool->RUnChainLock(cred.get());
  }};

  // The match is on the node id alone. It succeeds without a call to the proxy or a row write,
  // which makes a repeated MakeAssignment on the same node cheap.
  if (pa.Pool && pa.Node && pa.Node->ID == nodeId) return {};
  // An agent holds one node at a time, so changing it would pull the node from under the volumes
  // it serves. An agent on node 4 with two volumes is refused node 7; with no volumes it goes on.
  if (const size_t n = pa.Vols.Size(); n > 0) {
    logs::LogDebug(logs::TrApi, "There are still volumes assigned to this proxy",
                   {logs::Int("proxy agent id", pa.ID), logs::Int("amount of assigned volumes", static_cast<int64_t>(n))});
    return Coded(fmt::format("Proxy agent {} still has volumes assigned. Please unassign all volumes before repurposing "
                             "this proxy for another node",
                             pa.ID),
                 errors::GRC_INTERNAL_ERROR);
  }
  if (!pool) return Coded(fmt::format("Pool {} not found", poolId), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND);
  if (Error e = UsablePool(*pod, *pool)) return e;
  if (!cred) return Coded(fmt::format("Node {} not found", nodeId), errors::GRC_INTERNAL_ERROR);
  // The dry run ends after the last check and before the first step that changes the proxy, the
  // agent or a row.
  if (dryRun) {
    logs::LogDebug(logs::TrApi, pod->PodLog("Dry-run succeeded: passed node credential to proxy server"),
                   {logs::Int("agent id", pa.ID)});
    return {};
  }

  auto& dbh = *pod->DbHandle;
  if (pa.Pool && pa.Node) {
    // The ids are copied before the call, so the row's deletion does not depend on what pa.Pool
    // and pa.Node hold once the proxy has answered.
    const int64_t heldPool = pa.Pool->ID, heldNode = pa.Node->ID;
    if (Error e = proxies::DeletePoolRest(pa, heldPool, heldNode)) return e;
    // The proxy gave the node up: so does its row, at once.
    if (auto r = dbh.Exec(nullptr, db::WithSchema("delete from %s.proxynode where proxyid=? and nodeid=?", dbh.Schema),
                          {pa.ID, heldNode});
        !r.ok() && IsRealDBError(r.error()))
      return errors::WithCode(r.error(), errors::GRC_DB_ERROR, true);
  }
  bool ok = false;
  // If the hand-over or its row fails, the agent forgets its node, so the next call cannot take
  // the "already held" shortcut and sends the credential again. Declared after the unlock guard,
  // it runs before it, while the agent is still write-locked.
  ScopeExit forget{[&] {
    if (!ok) {
      pa.Pool.reset();
      pa.Node.reset();
    }
  }};
  if (Error e = proxies::AssignPoolRest(pa, pool, cred)) return e;
  // The proxy holds the node now: its row is committed at once.
  if (auto r = dbh.ExecStmt(nullptr, kStmtInsertProxyNode, {pa.ID, static_cast<int64_t>(cred->ID), ToDBTime(pod->StartTime)}); !r.ok())
    return errors::WithCode(r.error(), errors::GRC_DB_ERROR, true);
  ok = true;
  return {};
}

// Everything up to the dry-run exit only checks, apart from the credential hand-over, which a real
// run makes before the volume is locked. A failure later on therefore leaves the proxy holding the
// node; only the volume's part is undone.
Error MakeAssignment(Pod& pod, const Context* ctx, int64_t volId, int64_t paId, bool dryRun) {
  logs::LogDebug(logs::TrApi, "Starting to make assignment",
                 {logs::Int("vol id", volId), logs::Int("proxy agent id", paId), logs::Bool("dry run", dryRun)});
  auto vol = CachedVolume(pod, volId);
  if (!vol) return Coded(fmt::format("Volume {} not found", volId), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND);
  std::shared_ptr<ProxyAgent> agent;
  if (auto a = pod.ProxyAgentsHM.Load(paId)) agent = *a;
  if (!agent) return Coded(fmt::format("Proxy agent {} not found", paId), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND);

  // Proxy 3 and volume 42 give "/assignment/3/42", so a second request for that pair fails at Add.
  // A request for volume 42 on proxy 5 has another key and is settled by the PAId checks under the
  // volume's chain.
  const std::string key = fmt::format("/assignment/{}/{}", paId, volId);
  if (!pod.ongoingRes.Add(key))
    return Coded(pod.PodLog(fmt::format("Failed to assign volume {} to proxy server {}", volId, paId)), errors::GRC_OBJECT_EXISTS);
  // Declared only after Add succeeded, so a request that lost the race does not remove the
  // winner's key.
  ScopeExit removeKey{[&] {
    pod.ongoingRes.Delete(key);
    logs::LogDebug(logs::TrApi, pod.PodLog("Assignment removed from resource list"),
                   {logs::Int("volume id", volId), logs::Int("proxy id", paId)});
  }};
  if (!agent->IsHealthy())
    return Coded(fmt::format("Proxy agent {} cannot be used - unhealthy state", agent->Addr), errors::GRC_INTERNAL_ERROR);

  auto begun = internal::RequestTxn::Begin(*pod.DbHandle, ctx);
  if (!begun.ok()) return begun.error();
  internal::RequestTxn& txn = *begun;
  bool ok = false;

  // This has to come before the volume's chain is taken: it write-locks the agent, and that chain
  // covers the same agent.
  if (Error e = PassOnCredential(*agent, vol->PoolId, vol->nodeId, dryRun)) return e;
  std::shared_ptr<Poolv1> pool;
  // PassOnCredential released its locks on return, so the pool is looked up and checked again
  // here.
  if (auto p = pod.PoolsHM.Load(vol->PoolId)) pool = *p;
  if (!pool) return Coded(fmt::format("Pool {} not found", vol->PoolId), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND);
  if (Error e = UsablePool(pod, *pool)) return e;

  if (!vol->ChainLockAndVerify(agent.get())) return Coded(fmt::format("Failed to lock volume {}", volId), errors::GRC_INTERNAL_ERROR);
  ScopeExit unlock{[&] { vol->UnChainLock(agent.get()); }};
  // PAId can be judged only now that the write chain is held. With PAId 3, a request for proxy 3
  // gets GRC_OBJECT_EXISTS and one for proxy 5 gets GRC_INTERNAL_ERROR; 0 means the volume is free
  // and the request goes on.
  if (vol->PAId == paId)
    return Coded(pod.PodLog(fmt::format("Volume {} already assigned to proxy server {}", volId, paId)), errors::GRC_OBJECT_EXISTS,
                 false);
  if (vol->PAId != 0)
    return Coded(pod.PodLog(fmt::format("Volume {} already assigned to a different proxy server {}, delete assignment first "
                                        "before reassigning volume",
                                        volId, vol->PAId)),
                 errors::GRC_INTERNAL_ERROR);
  if (dryRun) {
    logs::LogDebug(logs::TrApi, pod.PodLog("Dry run succeeded"), {logs::Int("volume id", volId), logs::Int("agent id", paId)});
    return {};
  }

  // The file-space id from before the call serves twice: 0 means none is recorded yet, so the id
  // the proxy returns is written to the table, and on failure the old value is put back.
  const int32_t noted = vol->KuvoId;
  auto fsid = proxies::MakeVolumeRest(*agent, VolumeRequest(pod, *vol), noted, vol->nodeId, vol->SnapId > 0, false);
  if (!fsid.ok()) return fsid.error();
  vol->KuvoId = *fsid;
  vol->PAId = agent->ID;
  vol->ProxyAgentAddr = agent->Addr;
  // From here a failure must also be undone on the proxy. The guard asks it to drop the volume,
  // ignores the answer so that the first error is the one returned, and restores the three fields.
  // It runs before the unlock guard, so the next holder of the write chain does not see a
  // half-made assignment.
  ScopeExit dropOnProxy{[&] {
    if (ok) return;
    (void)proxies::DeleteVolumeRest(*agent, volId);
    vol->PAId = 0;
    vol->ProxyAgentAddr.clear();
    vol->KuvoId = noted;
  }};
  auto& dbh = *pod.DbHandle;
  if (noted == 0)
    if (auto r = dbh.ExecStmt(txn.get(), kStmtVolumeFsid, {static_cast<int64_t>(*fsid), volId}); !r.ok())
      return errors::WithCode(r.error(), errors::GRC_DB_ERROR, true);
  // Rows left for this volume are removed before the insert, so it ends with one proxyvolume row.
  // Finding none is fine.
  if (auto r = dbh.ExecStmt(txn.get(), kStmtDeleteProxyVolume, {volId}); !r.ok() && IsRealDBError(r.error()))
    return errors::WithCode(r.error(), errors::GRC_DB_ERROR, true);
  if (auto r = dbh.ExecStmt(txn.get(), kStmtInsertProxyVolume, {agent->ID, volId, ToDBTime(pod.StartTime)}); !r.ok())
    return errors::WithCode(r.error(), errors::GRC_DB_ERROR, true);
  if (Error e = txn.CommitOwn()) return errors::WithCode(e, errors::GRC_DB_ERROR, true);
  // Set only after the commit succeeded; any return before this makes dropOnProxy undo the
  // assignment.
  ok = true;
  txn.Keep();
  return {};
}

Error DeleteAssignment(Pod& pod, const Context* ctx, int64_t volId, bool isCommit) {
  logs::LogDebug(logs::TrApi, pod.PodLog("Deleting assignment for volume"), {logs::Int("volid", volId)});
  auto vol = CachedVolume(pod, volId);
  if (!vol) return Coded(fmt::format("Volume {} not found", volId), errors::GRC_DEPENDENT_VOL_NOT_FOUND);
  if (vol->ID != volId)
    return Coded(fmt::format("Unexpected volume {}, expected {}", vol->ID, volId), errors::GRC_INTERNAL_ERROR);
  // Read under the volume's read chain: it changes under the write chain.
  int64_t paId = 0;
  // If the read chain cannot be taken, paId stays 0 and the volume is reported as not assigned.
  if (vol->RChainLock(nullptr)) {
    paId = vol->PAId;
    vol->RUnChainLock(nullptr);
  }
  if (paId < 1)
    return Coded(fmt::format("Volume {} is currently not assigned to any proxy agent", volId),
                 errors::GRC_DEPENDENT_RELATION_NOT_FOUND);
  std::shared_ptr<ProxyAgent> agent;
  if (auto a = pod.ProxyAgentsHM.Load(paId)) agent = *a;
  if (!agent) return Coded(fmt::format("Proxy agent {} not found", paId), errors::GRC_INTERNAL_ERROR);
  if (!agent->IsHealthy())
    return Coded(fmt::format("Proxy agent {} cannot be used: unhealthy state", agent->Addr), errors::GRC_INTERNAL_ERROR);

  auto begun = internal::RequestTxn::Begin(*pod.DbHandle, ctx);
  if (!begun.ok()) return begun.error();
  internal::RequestTxn& txn = *begun;

  if (!vol->ChainLockAndVerify(agent.get())) return Coded(fmt::format("Failed to lock volume {}", volId), errors::GRC_INTERNAL_ERROR);
  ScopeExit unlock{[&] { vol->UnChainLock(agent.get()); }};
  // The agent had to be known before its chain could be locked, so PAId was read earlier and may
  // have changed in between. If it was 3 and is now 0 or 5, the request ends here rather than
  // asking proxy 3 to drop the volume.
  if (vol->PAId != paId)
    return Coded(fmt::format("Volume {} is currently not assigned to any proxy agent", volId),
                 errors::GRC_DEPENDENT_RELATION_NOT_FOUND);
  // An error up to this call leaves the volume's fields and rows as they were. After it the
  // function returns success whatever the table does, because the proxy no longer serves the
  // volume.
  if (Error e = proxies::UnassignVolume(*agent, volId)) return e;
  vol->PAId = 0;
  vol->ProxyAgentAddr.clear();
  txn.Keep();
  auto inconsistent = [&](const Error& e) {
    logs::LogErrorWithMsg(pod.PodLog("Volume in inconsistent state. It will be reconciled on the next startup"),
                          {logs::Int("volume id", volId), logs::Err(e)});
  };
  if (auto r = pod.DbHandle->ExecStmt(txn.get(), kStmtDeleteProxyVolume, {volId}); !r.ok() && IsRealDBError(r.error()))
    inconsistent(r.error());
  if (isCommit)
    if (Error e = (*txn).Commit()) inconsistent(e);
  return {};
}

Error DeleteAssignmentByProxyId(Pod& pod, const Context* ctx, int64_t paId) {
  logs::LogDebug(logs::TrApi, pod.PodLog("Deleting assignments for proxy agent"), {logs::Int("id", paId)});
  std::shared_ptr<ProxyAgent> agent;
  if (auto a = pod.ProxyAgentsHM.Load(paId)) agent = *a;
  if (!agent) return Coded(fmt::format("Proxy agent {} not found", paId), errors::GRC_INTERNAL_ERROR);
  const Context background = Context::Background();
  auto begun = pod.DbHandle->GetTxn(ctx ? ctx : &background);
  if (!begun.ok()) return begun.error();
  db::TxnPtr txn = begun->txn;
  // False when ctx already carries a transaction; then the commit below is skipped and left to the
  // caller.
  const bool ownTxn = !(ctx && db::TxnOf(*ctx));
  const Context* shared = &*begun->ctx;
  std::vector<int64_t> vols;
  // The ids are copied out first, so the deletions do not run inside the walk over the agent's
  // map.
  agent->Vols.Range([&](const int64_t& id, const bool&) {
    vols.push_back(id);
    return true;
  });
  std::sort(vols.begin(), vols.end());
  Error failed;
  // The assignment inside the condition keeps the first error and stops. With volumes 4, 7 and 9
  // and a failure at 7, the deletion of 4 is committed, 7 and 9 are left alone and the error of 7
  // is returned.
  for (int64_t v : vols)
    if ((failed = DeleteAssignment(pod, shared, v, false))) break;
  // The volumes the proxy dropped before a failure stay dropped: so do
  // their rows.
  if (!ownTxn) return failed;
  if (Error e = txn->Commit())
    logs::LogErrorWithMsg(pod.PodLog("Proxy agent in inconsistent state. It will be reconciled on the next startup"),
                          {logs::Int("proxy agent id", paId), logs::Err(e)});
  return failed;
}

}  // namespace jorv::controlagent::pod
