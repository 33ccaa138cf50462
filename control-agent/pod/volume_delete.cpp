/*
 * Takes a volume apart in a fixed order. DeleteVol finds the volume, its pool and its proxy agent,
 * takes the lock chain when asked, and refuses while a snapshot of the volume still has clones. It
 * then deletes what hangs on the volume, asks the proxy and next the storage server to delete
 * their parts, and after that removes the database rows and the cache entry. Until the remote
 * parts are gone, a failure returns with the volume's own rows still in place; from then on errors
 * are logged and the removal runs to its end.
 */
#include "control-agent/pod/volume_delete.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/admin_command.h"
#include "common/logs/logs.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_internal.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_heartbeat.h"
#include "control-agent/pod/proxies/proxy_rest.h"
#include "control-agent/pod/replication/relationship_ops.h"
#include "control-agent/pod/shares/share_ops.h"
#include "control-agent/pod/shares/shares_internal.h"
#include "control-agent/pod/volumes/snapshot.h"
#include "control-agent/pod/volumes/snapshot_create.h"
#include "control-agent/pod/volumes/volume.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {

namespace {

// Statement numbers for ExecStmt; both statements take the volume id as their one parameter.
constexpr int kDelVolStmtVolume = 9;
constexpr int kDelVolStmtProxyVolume = 15;
// One hour for the file space command, which is sent with wait=yes.
constexpr std::chrono::seconds kDelVolFilespaceWait{3600};

// Null stands for three cases the callers do not tell apart: no snapshot cache, a failed read and
// a snapshot that does not exist.
std::shared_ptr<Snapshot> SnapshotForDeletion(Pod& pod, int64_t id) {
  if (!pod.SnapshotsHM2) return nullptr;
  auto s = pod.SnapshotsHM2->TimeoutGet(id);
  return s.ok() && s->has_value() ? **s : nullptr;
}

// The ids now in a set; the deletions walking them remove ids meanwhile.
template <typename V>
std::vector<int64_t> IdsNow(const hashmap::ConcurrentMap<int64_t, V>& set) {
  std::vector<int64_t> ids;
  set.Range([&](const int64_t& id, const V&) {
    ids.push_back(id);
    return true;
  });
  return ids;
}

// The volume forgets the agent that no longer answers for it.
void LeaveAgent(Volume& vol, ProxyAgent& agent) {
  logs::LogInfo("Proceed with delete volume as the proxy agent is down.",
                {logs::Int("volume id", vol.ID), logs::String("proxy agent addr", agent.Addr)});
  // Both directions of the link are cut: PAId 0 is what DeleteVol reads as a volume without an
  // agent, and the agent's own set loses the id.
  vol.PAId = 0;
  vol.ProxyAgentAddr.clear();
  agent.Vols.Delete(vol.ID);
}

}  // namespace

Error DeleteVol(Pod& pod, const Context* ctx, int64_t volId, bool lockChain, bool isSelfCleanup,
                const ForceDelete* force) {
  logs::Entry(logs::TrApi, {logs::Int("vol id", volId), logs::String("pod", pod.Label())});
  internal::ScopeExit exitTrace{[&] { logs::Exit(logs::TrApi, {logs::String("pod", pod.Label())}); }};
  const ForceDelete flags = force ? *force : ForceDelete{};

  std::shared_ptr<Volume> vol = internal::CachedVolume(pod, volId);
  if (!vol) return internal::Coded(pod.PodLog(fmt::format("Invalid volume {}", volId)), errors::GRC_VOLUME_NOT_FOUND);
  std::shared_ptr<Poolv1> pool;
  if (auto p = pod.PoolsHM.Load(vol->PoolId)) pool = *p;
  if (!pool)
    return internal::Coded(pod.PodLog(fmt::format("Pool {} not found", vol->PoolId)), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND);
  if (!isSelfCleanup) {
    if (pool->IsUnstaged()) return internal::Coded(pod.PodLog(fmt::format("Pool {} unstaged", pool->ID)), errors::GRC_INTERNAL_ERROR);
    if (pool->IsInconsistent())
      return internal::Coded(pod.PodLog(fmt::format("pool {} in inconsistent state", pool->ID)), errors::GRC_INTERNAL_ERROR);
  }
  // PAId changes under the volume's write chain: read under its read
  // chain, and found unchanged once the write chain is held.
  int64_t paId = 0;
  // If the read chain cannot be taken, paId stays 0. A volume that belongs to agent 4 is then
  // refused by the comparison after the write lock, because 4 differs from 0.
  if (!lockChain) {
    paId = vol->PAId;
  } else if (vol->RChainLock(nullptr)) {
    paId = vol->PAId;
    vol->RUnChainLock(nullptr);
  }
  std::shared_ptr<ProxyAgent> agent;
  if (auto a = pod.ProxyAgentsHM.Load(paId)) agent = *a;
  // An id of 0 is a volume without an agent and goes on with a null agent; an id above 0 must
  // resolve, or the proxy's part could not be deleted.
  if (!agent && paId > 0)
    return internal::Coded(pod.PodLog(fmt::format("Proxy agent {} not found", paId)), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND);

  if (lockChain && !vol->ChainLockAndVerify(agent.get()))
    return internal::Coded(pod.PodLog(fmt::format("Failed to lock volume {}", volId)), errors::GRC_INTERNAL_ERROR);
  // The chain is released with the same agent it was taken with. The local pointer is used for
  // that, since vol->PAId may have been set to 0 by the time this runs.
  internal::ScopeExit unlock{[&] {
    if (lockChain) vol->UnChainLock(agent.get());
  }};
  // The chain was built with the agent read earlier. If the volume moved from agent 4 to agent 7
  // in between, the lock covers agent 4 only, so the deletion is refused before anything is
  // changed.
  if (vol->PAId != paId)
    return internal::Coded(pod.PodLog(fmt::format("Failed to lock volume {}", volId)), errors::GRC_INTERNAL_ERROR);

  // For a clone the list is empty, so both the clone check and the snapshot deletion below do
  // nothing. The list is read once and serves both loops.
  const std::vector<int64_t> snapIds = vol->IsClone ? std::vector<int64_t>{} : IdsNow(*vol->snapshotsHM);
  // A snapshot no longer readable has no clone to protect: its own
  // deletion below reports it.
  for (int64_t id : snapIds)
    if (auto s = SnapshotForDeletion(pod, id); s && s->cloneVolsHM->Size() > 0)
      return internal::Coded(pod.PodLog(fmt::format("Volume deletion failed, active clone vols with snapshot {}", s->ID)),
                   errors::GRC_INTERNAL_ERROR);

  const std::vector<int64_t> relIds = IdsNow(*vol->relationshipsHM);
  if (!relIds.empty() && !flags.DelRelationships)
    return internal::Coded(pod.PodLog("Volume deletion failed, volume relationship still exists"), errors::GRC_INTERNAL_ERROR);
  // Reached with ids only when DelRelationships is set. The first failure ends the whole deletion,
  // with the volume still in the cache and the table.
  for (int64_t id : relIds)
    if (Error e = DeleteRelationship(pod, nullptr, id, isSelfCleanup, false)) return e;

  if (vol->ShareId > 0) {
    if (!flags.DelShares)
      return internal::Coded(pod.PodLog("Volume deletion failed, volume share is still attached"), errors::GRC_INTERNAL_ERROR);
    if (Error e = DeleteShare(pod, nullptr, 0, vol->ShareId, false, isSelfCleanup)) return e;
  }
  for (int64_t id : snapIds)
    if (Error e = DeleteSnapshot(pod, nullptr, id, false, isSelfCleanup)) return e;

  // Opened after the triggered deletions, which were given no context, so a rollback here covers
  // just the volume's own two rows.
  auto begun = internal::RequestTxn::Begin(*pod.DbHandle, ctx);
  if (!begun.ok()) return begun.error();
  internal::RequestTxn& txn = *begun;

  if (!isSelfCleanup) {
    if (agent) {
      // A failed proxy call has three outcomes. A healthy agent that answers the ping makes the
      // error final; a healthy agent that fails the ping is left behind; an agent already known as
      // unhealthy is left behind without a ping.
      if (Error err = proxies::DeleteVolumeRest(*agent, volId)) {
        logs::LogDebug(logs::TrApi, "DeleteVolumeRest failed", {logs::String("proxy status", StatusString(agent->GetStatus()))});
        if (agent->IsHealthy()) {
          proxies::PingResult pr = proxies::ping(*agent);
          // It answers: its refusal stands.
          if (!pr.err) return err;
          logs::LogDebug(logs::TrApi, "ping failed", {logs::Err(pr.err)});
        }
        LeaveAgent(*vol, *agent);
      } else {
        vol->PAId = 0;
        vol->ProxyAgentAddr.clear();
      }
    }
    // A clone, or a volume whose KuvoId is 0, sends no file space command. For the others the
    // credential of the volume's node supplies the node name in the command.
    if (!vol->IsClone && vol->KuvoId != 0) {
      std::shared_ptr<PoolCredential> cred;
      if (auto c = pool->Credentials.Load(vol->nodeId)) cred = *c;
      if (!cred) {
        // The volume has already left its agent here. While this record stays cached, a repeated
        // call reads PAId 0, skips the proxy and comes straight to the server step.
        Error err = errors::New(pod.PodLog(fmt::format("Credential {} not found", vol->nodeId)));
        logs::LogError(err);
        return err;
      }
      if (!pod.Admc) return internal::Coded("no administrator client", errors::GRC_KUVO_INTERNAL_ERROR);
      // The id is unsigned on the server: one above 2^31 is sent as it is.
      auto [r, err] = pod.Admc->ExecSync(
          false, fmt::format("DELETE FILESPACE {} {} nametype=fsid wait=yes jorvdata=yes", cred->User, vol->KuvoFsid()),
          true, false, {api::ADMCMDRC_ITEM_NOT_FOUND}, kDelVolFilespaceWait);
      // Returning here keeps both rows, so the volume remains known for another attempt.
      if (err) return err;
    }
  }

  // The proxy and the server have let go: the rows follow whatever happens,
  // a row left behind is swept at the next start-up.
  auto inconsistent = [&](const Error& e) {
    logs::LogErrorWithMsg(pod.PodLog("Volume in inconsisten state, it will be reconciled on the next startup"),
                          {logs::Int("volume id", volId), logs::Err(e)});
  };
  auto& dbh = *pod.DbHandle;
  // A missing proxyvolume row is normal and is not logged, whereas any error on the volumes row
  // is.
  if (auto r = dbh.ExecStmt(txn.get(), kDelVolStmtProxyVolume, {volId}); !r.ok() && !db::IsNoRowErr(r.error()))
    inconsistent(r.error());
  if (auto r = dbh.ExecStmt(txn.get(), kDelVolStmtVolume, {volId}); !r.ok()) inconsistent(r.error());
  // A failed commit is rolled back and logged, but the cache entry is still removed below and the
  // caller gets success, because the remote parts no longer exist.
  if (Error e = txn.CommitOwn()) {
    txn.Rollback();
    inconsistent(e);
  }
  txn.Keep();

  if (vol->IsClone) {
    if (auto s = SnapshotForDeletion(pod, vol->SnapId)) {
      // The flag falls with the last clone: with clones 30 and 31, deleting 30 leaves HasClones
      // true and deleting 31 clears it. SnapshotExpireAction keeps a snapshot in the cache as long
      // as the flag is set.
      s->cloneVolsHM->Delete(volId);
      if (s->cloneVolsHM->Empty()) s->HasClones = false;
      logs::LogDebug(logs::TrApi, pod.PodLog("Removed clone volume off snapshot"),
                     {logs::Int("snapshot id", vol->SnapId), logs::Int("volume id", volId)});
    } else {
      logs::LogInfo(pod.PodLog("Snapshot for clone volume not found"),
                    {logs::Int("snapshot id", vol->SnapId), logs::Int("volume id", volId)});
    }
  }
  // The local shared pointer keeps the record alive past this removal, for the log line and for
  // the unlock that runs on return.
  pod.VolumesHM2->Del(volId);
  logs::LogDebug(logs::TrApi, pod.PodLog("Volume was DELETED successfully"),
                 {logs::Int("volume id", volId), logs::String("volume name", vol->Name)});
  return {};
}

}  // namespace jorv::controlagent::pod
