/*
 * Creates a volume and undoes the work when a step fails. CreateVol first settles pool and node,
 * then reserves the name, locks the parent objects, makes the file space for a base volume, writes
 * the row, commits, and only then puts the record in the cache. What it acquires on the way is
 * released by scope guards, which run in reverse order, so a file space is deleted while the locks
 * and the reserved name are still held. The ok flag, set after the commit, turns that deletion
 * off.
 */
#include "control-agent/pod/volumes/volume_create.h"

#include <any>
#include <chrono>

#include <fmt/format.h>

#include "api/admin_command.h"
#include "api/objects.h"
#include "common/logs/logs.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/kuvo/kuvo_nodec.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_internal.h"
#include "control-agent/pod/volumes/snapshot.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/pod/volumes/volume_cache.h"

namespace jorv::controlagent::pod {

namespace {

using internal::ScopeExit;

// The deletion is sent with wait=yes, so this limit of one hour has to cover the server's work and
// not just the acceptance of the command.
constexpr std::chrono::seconds kDeleteFilespaceWait{3600};

Error Coded(Pod& pod, std::string text, int64_t code) {
  return errors::WithCode(errors::New(pod.PodLog(text)), code, true);
}

}  // namespace

// Works from whatever the record holds so far: without a known node name, a file space or an
// administrator client, the deletion on the server is skipped. The cache entry is removed in
// either case.
void Volume::rollback() {
  if (!pod) return;
  std::string node;
  if (PoolId != 0)
    if (auto pool = pod->PoolsHM.Load(PoolId))
      if (auto c = (*pool)->Credentials.Load(nodeId)) node = (*c)->User;
  // The id is unsigned on the server: one above 2^31 is sent as it is.
  if (HasFilespace() && !node.empty() && pod->Admc) {
    auto [r, err] = pod->Admc->ExecSync(
        false, fmt::format("DELETE FILESPACE {} {} nametype=fsid wait=yes jorvdata=yes", node, KuvoFsid()), true,
        false, {api::ADMCMDRC_ITEM_NOT_FOUND}, kDeleteFilespaceWait);
    // Only logged: CreateVol already has the error that led here and returns that one.
    if (err)
      logs::LogErrorWithMsg(pod->PodLog("Failed to delete the file space of a volume not created"),
                            {logs::String("node", node), logs::Uint("fsid", KuvoFsid()), logs::Err(err)});
  }
  if (pod->VolumesHM2) pod->VolumesHM2->Del(ID);
}

std::pair<std::shared_ptr<Volume>, Error> CreateVol(Pod& pod, const Context* ctx, const std::string& name,
                                                    int64_t poolId, int64_t snapId, const std::string& type) {
  using Out = std::pair<std::shared_ptr<Volume>, Error>;
  logs::Entry(logs::TrApi, {logs::String("name", name), logs::Int("pool id", poolId), logs::Int("snapshot id", snapId),
                            logs::String("type", type), logs::String("pod", pod.Label())});
  // Set only at the very end, so the exit trace prints name and path for a volume created here,
  // not for one that already existed.
  std::shared_ptr<Volume> made;
  ScopeExit exitTrace{[&] {
    if (made)
      logs::Exit(logs::TrApi, {logs::String("name", made->Name), logs::String("path", made->Path), logs::String("pod", pod.Label())});
    else
      logs::Exit(logs::TrApi, {logs::String("pod", pod.Label())});
  }};

  // A clone lives on the node and in the pool of its snapshot's parent
  // volume; a base volume on the pool's primary node.
  std::shared_ptr<Poolv1> pool;
  std::shared_ptr<Snapshot> snap;
  int32_t nodeId = 0;
  std::string poolName;
  // A snapshot id takes precedence and the caller's poolId is overwritten: pool 3 passed with a
  // snapshot of pool 5 creates the clone in pool 5.
  if (snapId > 0) {
    auto s = pod.SnapshotsHM2->TimeoutGet(snapId);
    if (!s.ok()) return Out{nullptr, s.error()};
    if (!s->has_value())
      return Out{nullptr, Coded(pod, fmt::format("Snapshot {} not found", snapId), errors::GRC_DEPENDENT_SNAPSHOT_NOT_FOUND)};
    snap = **s;
    poolId = snap->PoolId;
    poolName = snap->PoolName;
    auto found = pod.PoolsHM.Load(poolId);
    if (!found)
      return Out{nullptr, Coded(pod, fmt::format("Pool {} not added", poolId), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND)};
    pool = *found;
    // A snapshot whose parent volume is gone names no node to live on.
    auto parent = pod.VolumesHM2->TimeoutGet(snap->ParentID);
    if (!parent.ok()) return Out{nullptr, parent.error()};
    if (!parent->has_value())
      return Out{nullptr, Coded(pod, fmt::format("Snapshot {} not found", snapId), errors::GRC_DEPENDENT_SNAPSHOT_NOT_FOUND)};
    nodeId = (**parent)->nodeId;
  } else if (poolId > 0) {
    auto found = pod.PoolsHM.Load(poolId);
    if (!found)
      return Out{nullptr, Coded(pod, fmt::format("Pool {} not added", poolId), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND)};
    pool = *found;
  } else {
    return Out{nullptr, Coded(pod, fmt::format("Invalid snapshot id {} and pool id {}", snapId, poolId),
                              errors::GRC_INTERNAL_ERROR)};
  }
  // Both kinds of volume go through these pool checks, a clone too, although its node comes from
  // the parent volume.
  if (!pool->IsPrimaryValid())
    return Out{nullptr, Coded(pod, fmt::format("Pool {} not added", pool->ID), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND)};
  if (pool->IsInconsistent())
    return Out{nullptr, Coded(pod,
                              fmt::format("Pool {} in inconsistent state. Reissue hardreset or restart central control "
                                          "agent to resolve the issue",
                                          pool->ID),
                              errors::GRC_INTERNAL_ERROR)};
  // The shared copy keeps this credential alive and makes the unlock below use the very one that
  // was locked, whatever the pool holds by then. Only the base volume path uses it.
  std::shared_ptr<PoolCredential> cred = pool->PrimaryCredential;
  if (!snap) {
    nodeId = cred->ID;
    std::lock_guard l(pool->mu);
    poolName = pool->Name;
  }

  // Per node and name, taken before the name check: two creations of one
  // name on one node cannot both find it free.
  const std::string key = fmt::format("/volume/{}/{}", nodeId, name);
  if (!pod.ongoingRes.Add(key))
    return Out{nullptr, Coded(pod, fmt::format("Failed to create volume {} (pool {}, snapshot {})", name, poolId, snapId),
                              errors::GRC_OBJECT_EXISTS)};
  // Declared only after Add has succeeded: a refused request must not remove the key of the
  // creation still running.
  ScopeExit removeKey{[&] {
    pod.ongoingRes.Delete(key);
    logs::LogDebug(logs::TrApi, pod.PodLog("Volume removed from resource list"),
                   {logs::Int("snapshot id", snapId), logs::Int("pool id", poolId), logs::String("name", name)});
  }};

  // The one case that returns a volume and an error together. It needs both an id in the table and
  // a record that loads.
  if (int64_t existing = VolNameNodeToId(pod, name, nodeId))
    if (auto v = pod.VolumesHM2->TimeoutGet(existing); v.ok() && v->has_value())
      return Out{**v, errors::WithCode(errors::New(pod.PodLog(fmt::format("Volume {} already exists", name))),
                                       errors::GRC_VOLUME_EXISTS, false)};

  if (snap) {
    // The snapshot and its parent volume cannot be deleted meanwhile.
    if (!snap->RChainLockAndVerify(nullptr))
      return Out{nullptr, Coded(pod, fmt::format("Failed to lock snapshot {} for volume creation", snapId),
                                errors::GRC_DEPENDENT_SNAPSHOT_NOT_FOUND)};
  } else if (!pool->RChainLockAndVerify(cred.get())) {
    return Out{nullptr, Coded(pod, fmt::format("Failed to lock pool {} for volume creation", poolId),
                              errors::GRC_DEPENDENT_POOL_NOT_FOUND)};
  }
  // Picks the unlock by the same test on snap as the lock above. A failed lock returns before this
  // guard exists, so nothing is unlocked that was not locked.
  ScopeExit unlock{[&] {
    if (snap) snap->RUnChainLock(nullptr);
    else pool->RUnChainLock(cred.get());
  }};

  auto begun = internal::RequestTxn::Begin(*pod.DbHandle, ctx);
  if (!begun.ok()) return Out{nullptr, begun.error()};
  internal::RequestTxn& txn = *begun;
  bool ok = false;

  auto v = std::make_shared<Volume>();
  v->ID = pod.resHWM->NextId(db::KindVolume);
  v->Name = name;
  v->Type = type;
  v->PoolId = poolId;
  v->PoolName = poolName;
  // The row keeps whole seconds: a record read back equals this one.
  v->TimeCreated = v->TimeUpdated = WholeSeconds(jorv::util::Time::Now());
  v->nodeId = nodeId;
  v->IsClone = snap != nullptr;
  v->SnapId = snapId;
  if (!snap) v->IsReplica = cred->IsReplica;
  v->pod = &pod;
  // Declared after the transaction and the locks, so on failure it runs before any of them is
  // released.
  ScopeExit rollbackVolume{[&] {
    if (!ok) v->rollback();
  }};

  // A clone has no file space of its own here.
  if (!snap) {
    if (!cred->nodeC) return Out{nullptr, errors::WithCode(errors::New("error no node client, load <nil>"), errors::GRC_KUVO_INTERNAL_ERROR, true)};
    kuvo::NodeResponse resp = cred->nodeC->ExecSync("makefs", std::string(name));
    if (resp.Err || !resp.Load.has_value())
      return Out{nullptr, errors::WithCode(errors::Errorf("error {}, load {}", resp.Err ? resp.Err.Message() : "<nil>",
                                                          resp.Load.has_value() ? "<value>" : "<nil>"),
                                           errors::GRC_KUVO_INTERNAL_ERROR, true)};
    // The pointer form of any_cast gives null for another type instead of throwing, so a mismatch
    // can be returned as an error.
    const auto* fs = std::any_cast<api::Filespace>(&resp.Load);
    if (!fs)
      return Out{nullptr, Coded(pod, fmt::format("Unrecognized response from node session {}", resp.Load.type().name()),
                                errors::GRC_SYSTEM_ERROR)};
    // Stored at once because rollback takes the file space id from the record; a failure in any
    // later step finds it there.
    v->KuvoId = static_cast<int32_t>(fs->ID);
  }

  if (Error e = LoadRemoteCopies(pod, nullptr, *v)) return Out{nullptr, e};
  v->Path = VolumePath(pod, poolName, nodeId, name);

  // Statement 0 is also what FetchVolumes uses to add a row, with the values in the same order.
  // The fifth and sixth are 0 for a base volume; a clone with id 42 of snapshot 9 passes 42 and 9.
  // The last value, the pod's StartTime, marks the row as this run's, so the stream includes it
  // and the sweep of a full load spares it.
  auto r = pod.DbHandle->ExecStmt(txn.get(), 0,
                                  {v->ID, v->PoolId, nodeId, v->KuvoId, snap ? v->ID : 0, snap ? snapId : 0, v->Name, v->Type, ToDBTime(v->TimeCreated),
                                   ToDBTime(v->TimeUpdated), ToDBTime(pod.StartTime)});
  if (!r.ok()) return Out{nullptr, errors::WithCode(r.error(), errors::GRC_DB_ERROR, true)};
  if (Error e = txn.CommitOwn()) return Out{nullptr, errors::WithCode(e, errors::GRC_DB_ERROR, true)};
  // From here the row is committed, and leaving the function must no longer delete the file space.
  ok = true;
  txn.Keep();
  // Follows the commit, so that no lookup finds this record in the cache while its row could still
  // be rolled back.
  pod.VolumesHM2->Insert(v->ID, v);
  if (snap) {
    // Done while the snapshot is still locked, so it cannot be deleted before the clone is entered
    // in its set.
    snap->cloneVolsHM->Store(v->ID, true);
    snap->HasClones = true;
  }
  logs::LogDebug(logs::TrApi, pod.PodLog("Volume was created successfully"),
                 {logs::Int("volume id", v->ID), logs::String("volume name", v->Name)});
  made = v;
  return Out{v, Error()};
}

}  // namespace jorv::controlagent::pod
