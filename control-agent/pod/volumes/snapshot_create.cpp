/*
 * Keeps three places in step when a snapshot is taken or deleted: the server, the database row and
 * the pod's maps. A creation makes its checks, locks the volume's chain, flushes through the proxy
 * agent, has the server take the snapshot, writes the row and publishes the record only after the
 * commit. A deletion goes to the server first, then to the row, then to the maps. Cleanup hangs on
 * ScopeExit guards, which run in reverse order of declaration, so the place where a guard is
 * declared decides when its work is undone.
 */
#include "control-agent/pod/volumes/snapshot_create.h"

#include <fmt/format.h>

#include "api/admin_command.h"
#include "common/logs/logs.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_internal.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/volumes/snapshot.h"
#include "control-agent/pod/volumes/snapshot_cache.h"
#include "control-agent/pod/volumes/snapshot_columns.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/util/names.h"
#include "control-agent/util/server_values.h"

namespace jorv::controlagent::pod {

namespace {

using internal::ScopeExit;

Error Coded(std::string text, int64_t code) { return errors::WithCode(errors::New(std::move(text)), code, true); }

// The staged and consistent checks of both operations; none when the pool
// may be used.
Error PoolUsable(Pod& pod, const Poolv1& pool) {
  // The unstaged test comes first, so a pool that is both unstaged and inconsistent is reported as
  // unstaged.
  if (pool.IsUnstaged()) return Coded(pod.PodLog(fmt::format("Pool {} unstaged", pool.ID)), errors::GRC_INTERNAL_ERROR);
  if (pool.IsInconsistent())
    return Coded(pod.PodLog(fmt::format("Pool {} in inconsistent state. Reissue hardreset or restart central control "
                                        "agent to resolve the issue",
                                        pool.ID)),
                 errors::GRC_INTERNAL_ERROR);
  return {};
}

// Null stands alike for no cache, a failed lookup and no such volume, so callers cannot tell a
// read error from a missing volume. The returned shared_ptr keeps the record alive even if the
// cache drops it meanwhile.
std::shared_ptr<Volume> CachedVolume(Pod& pod, int64_t id) {
  if (pod.VolumesHM2)
    if (auto v = pod.VolumesHM2->TimeoutGet(id); v.ok() && v->has_value()) return **v;
  return nullptr;
}

// Follows the same rule as CachedVolume: null covers a failed lookup as well as an unknown id.
std::shared_ptr<Snapshot> CachedSnapshot(Pod& pod, int64_t id) {
  if (pod.SnapshotsHM2)
    if (auto s = pod.SnapshotsHM2->TimeoutGet(id); s.ok() && s->has_value()) return **s;
  return nullptr;
}

// Shared by RollbackRest and DeleteSnapshot. The fsid is unsigned here, so callers pass KuvoFsid()
// and not the signed KuvoId.
std::string DeleteCommand(int32_t nodeId, uint32_t fsid, int64_t snapId) {
  return fmt::format("delete snapshot nodeid={} fsid={} snapid={}", nodeId, fsid, snapId);
}

// The server's id in the first raw line of the create reply, "~" removed.
Result<int64_t> CreatedId(const kuvo::AdmResponse& reply) {
  if (!reply.Res || reply.Res->RawTexts.empty())
    return errors::New("the create snapshot reply holds no text line");
  // Each "~" is dropped wherever it stands in the line, so "~42~" becomes "42" and gives 42. Other
  // characters stay in and are left for ParseDecimal to judge.
  std::string digits;
  for (char ch : reply.Res->RawTexts[0])
    if (ch != '~') digits += ch;
  return util::ParseDecimal(digits);
}

}  // namespace

// Undoes the server side of a creation that failed after the flush. It sends a delete only when
// KuvoId is above 0, that is once NewSnapshot has read an id from the reply. A snapshot the server
// does not know counts as removed, and any other failure is only logged, because the caller is
// already returning its own error.
void Snapshot::RollbackRest() {
  std::shared_ptr<Volume> parent = pod ? CachedVolume(*pod, ParentID) : nullptr;
  if (KuvoId > 0 && parent && pod->Admc) {
    auto [r, err] = pod->Admc->ExecSync(false, DeleteCommand(nodeId, parent->KuvoFsid(), KuvoId), true, true,
                                        {api::ADMCMDRC_ITEM_NOT_FOUND});
    if (err)
      logs::LogErrorWithMsg(
          internal::LabelOf(pod, "Failed to rollback Storage Strivel component for snapshot, potential inconsistent state"),
          {logs::Int("snapshot id", ID), logs::Err(err)});
  }
  // Cleared whatever the delete returned, so a second call sends no further command.
  KuvoId = 0;
  SizeUsed = 0;
}

std::pair<std::shared_ptr<Snapshot>, Error> NewSnapshot(Pod& pod, const Context* ctx, int64_t volId,
                                                        const std::string& name) {
  using Out = std::pair<std::shared_ptr<Snapshot>, Error>;
  logs::Entry(logs::TrApi, {logs::Int("vol id", volId), logs::String("name", name), logs::String("pod", pod.Label())});
  // Stays null until the creation has succeeded. The exit trace reads it by reference, and because
  // that guard is declared first it runs last, after every other cleanup.
  std::shared_ptr<Snapshot> made;
  ScopeExit exitTrace{[&] {
    logs::Exit(logs::TrApi, {logs::String("name", name), logs::String("parent name", made ? made->ParentName : ""),
                             logs::String("pod", pod.Label())});
  }};

  // Volume 7 and name "daily" give "/snapshot/7/daily". The same name on another volume has
  // another key and does not collide.
  const std::string key = fmt::format("/snapshot/{}/{}", volId, name);
  if (!pod.ongoingRes.Add(key))
    return Out{nullptr, Coded(pod.PodLog(fmt::format("snapshot {} is being created out of volume {}", name, volId)),
                              errors::GRC_OBJECT_EXISTS)};
  // Declared only after Add succeeded. Placed earlier, a refused second request would remove the
  // key of the creation still running.
  ScopeExit removeKey{[&] {
    pod.ongoingRes.Delete(key);
    logs::LogDebug(logs::TrApi, pod.PodLog("snapshot is removed"), {logs::String("key", key)});
  }};

  std::shared_ptr<Volume> vol = CachedVolume(pod, volId);
  if (!vol) return Out{nullptr, Coded(fmt::format("parent volume id {} not found", volId), errors::GRC_DEPENDENT_VOL_NOT_FOUND)};
  auto foundPool = pod.PoolsHM.Load(vol->PoolId);
  if (!foundPool)
    return Out{nullptr, Coded(fmt::format("pool id {} not found", vol->PoolId), errors::GRC_DEPENDENT_POOL_NOT_FOUND)};
  std::shared_ptr<Poolv1> pool = *foundPool;
  if (Error e = PoolUsable(pod, *pool)) return Out{nullptr, e};

  auto foundAgent = pod.ProxyAgentsHM.Load(vol->PAId);
  if (!foundAgent)
    return Out{nullptr, Coded(fmt::format("proxy agent {} working on volume id {} is not found", vol->PAId, volId),
                              errors::GRC_DEPENDENT_OBJECT_NOT_FOUND)};
  // This shared_ptr has to outlive the unlock guard below, since the chain works on the agent
  // through a raw pointer.
  std::shared_ptr<ProxyAgent> agent = *foundAgent;
  if (!agent->IsHealthy())
    return Out{nullptr, Coded(fmt::format("proxy agent {} can not be used as it's not in healthy state", agent->Addr),
                              errors::GRC_INTERNAL_ERROR)};

  // Matching ids are collected first and looked up after Range has ended, because a cache lookup
  // may read the database on a miss.
  std::vector<int64_t> sameName;
  vol->snapshotsHM->Range([&](const int64_t& id, const std::string& n) {
    if (n == name) sameName.push_back(id);
    return true;
  });
  // The loop returns on its first pass, so only the first match counts. A name known to the volume
  // whose record cannot be fetched is an internal error, not a reason to create it again.
  for (int64_t id : sameName) {
    if (auto existing = CachedSnapshot(pod, id))
      return Out{existing, Coded(fmt::format("snapshot {} on volume {} is already created", name, volId),
                                 errors::GRC_OBJECT_EXISTS)};
    return Out{nullptr, Coded(fmt::format("snapshot {} on volume {} does not exist in snapshot slice", name, volId),
                              errors::GRC_INTERNAL_ERROR)};
  }

  // Takes the chain with the volume locked for writing. Release must name the same agent, because
  // the hold is looked up by agent and mode.
  if (!vol->ChainLockAndVerify(agent.get()))
    return Out{nullptr, Coded(fmt::format("volume id {} can not be locked for snapshot creation", volId),
                              errors::GRC_DEPENDENT_VOL_NOT_FOUND)};
  // Declared before the transaction and the server rollback guard, so both of those are finished
  // before the chain is released.
  ScopeExit unlock{[&] { vol->UnChainLock(agent.get()); }};

  auto begun = internal::RequestTxn::Begin(*pod.DbHandle, ctx);
  if (!begun.ok()) return Out{nullptr, begun.error()};
  internal::RequestTxn& txn = *begun;
  // Set only after the commit. Until then each return makes the rollbackRest guard below call
  // RollbackRest.
  bool ok = false;

  auto snap = std::make_shared<Snapshot>();
  snap->Name = name;
  snap->ParentID = volId;
  snap->ParentName = vol->Name;
  snap->PoolId = vol->PoolId;
  snap->PoolName = vol->PoolName;
  snap->pod = &pod;
  // The id is drawn before the flush because the flush request carries it to the proxy agent. A
  // creation that fails later does not hand it back here.
  snap->ID = pod.resHWM->NextId(db::KindSnapshot);
  snap->nodeId = vol->nodeId;
  snap->VersionId = util::SythethizeVersionID(NodeNameOf(pod, vol->PoolId, vol->nodeId), snap->ParentName, name);

  const auto& flush = ProxyAgentOps().FlushVolume;
  if (!flush) return Out{nullptr, Coded("no proxy client to flush the volume", errors::GRC_SYSTEM_ERROR)};
  // Must come before the create command, or data still held by the proxy would be absent from the
  // snapshot.
  if (Error e = flush(*agent, volId, util::SnapReq{snap->ID, name})) return Out{nullptr, e};
  ScopeExit rollbackRest{[&] {
    if (!ok) snap->RollbackRest();
  }};

  if (!pod.Admc) return Out{nullptr, Coded("no administrator client", errors::GRC_KUVO_INTERNAL_ERROR)};
  auto [created, cerr] = pod.Admc->ExecSync(
      true,
      fmt::format("create snapshot nodeid={} fsid={} parentid=0 snaptype=0 desc=\"{}\"", vol->nodeId, vol->KuvoFsid(), name),
      true, true);
  if (cerr) return Out{nullptr, cerr};
  auto kuvoId = CreatedId(created);
  if (!kuvoId.ok()) {
    logs::LogErrorWithMsg(pod.PodLog("create snapshot reply not understood"), {logs::Err(kuvoId.error())});
    return Out{nullptr, kuvoId.error()};
  }
  // From here on a failure makes RollbackRest delete this snapshot on the server.
  snap->KuvoId = *kuvoId;

  // No row is no error: size and times stay zero.
  auto [sized, serr] = pod.Admc->ExecSync(
      false,
      fmt::format("select SIZE, CRTDATE from JORVSNAPSHOTS where NODEID={} AND FSID={} AND SNAPID={}", vol->nodeId,
                  vol->KuvoFsid(), snap->KuvoId),
      true, true, {api::ADMCMDRC_ITEM_NOT_FOUND});
  if (serr) return Out{nullptr, serr};
  if (sized.Res)
    for (const auto& table : sized.Res->Tables)
      for (const auto& row : table.Rows) {
        // The test matters because IntCol returns 0 for a cell without text, which would overwrite
        // a size already read from an earlier row.
        if (internal::TextCell(row, "SIZE")) snap->SizeUsed = internal::IntCol(row, "SIZE");
        if (internal::TextCell(row, "CRTDATE")) {
          auto t = internal::TimeCol(row, "CRTDATE");
          // A malformed date fails the whole creation, and the guard then removes the server's
          // snapshot again.
          if (!t.ok()) return Out{nullptr, t.error()};
          snap->TimeCreated = *t;
        }
        snap->TimeUpdated = snap->TimeCreated;
      }

  // The values must keep the order the statement expects. The file space goes in as the signed
  // KuvoId, while the commands above use KuvoFsid(): fsid 4294967295 is written here as -1. A zero
  // replication time becomes NULL, and the pod's start time ties the row to the current run.
  auto r = pod.DbHandle->ExecStmt(txn.get(), 1,
                                  {snap->ID, volId, vol->nodeId, vol->KuvoId, snap->KuvoId, snap->Name, snap->SizeUsed,
                                   ToDBTime(snap->TimeCreated), internal::RTime(snap->TimeReplicated),
                                   ToDBTime(pod.StartTime)});
  if (!r.ok()) return Out{nullptr, internal::DBErr(r.error())};
  if (Error e = txn.CommitOwn()) return Out{nullptr, internal::DBErr(e)};
  ok = true;
  // Publishing waits for the commit, so no other thread finds a snapshot whose row could still be
  // rolled back. The chain is still held here.
  vol->snapshotsHM->Store(snap->ID, snap->Name);
  pod.SnapshotsHM2->Insert(snap->ID, snap);
  logs::LogDebug(logs::TrApi, pod.PodLog("Snapshot was created successfully"), {logs::Int("snapshot id", snap->ID)});
  made = snap;
  return Out{snap, Error()};
}

Error DeleteSnapshot(Pod& pod, const Context* ctx, int64_t id, bool lockChain, bool isSelfCleanup) {
  logs::Entry(logs::TrApi, {logs::Int("snapshot id", id), logs::String("pod", pod.Label())});
  ScopeExit exitTrace{[&] { logs::Exit(logs::TrApi, {logs::Int("snapshot id", id), logs::String("pod", pod.Label())}); }};

  std::shared_ptr<Snapshot> snap = CachedSnapshot(pod, id);
  if (!snap) return Coded(fmt::format("snapshot {} is not valid", id), errors::GRC_SNAPSHOT_NOT_FOUND);
  auto pool = pod.PoolsHM.Load(snap->PoolId);
  if (!pool) return Coded(fmt::format("pool {} not found", snap->PoolId), errors::GRC_SYSTEM_ERROR);
  // A self cleanup touches only the pod's own record, so the state of the pool does not matter to
  // it.
  if (!isSelfCleanup)
    if (Error e = PoolUsable(pod, **pool)) return e;
  std::shared_ptr<Volume> parent = CachedVolume(pod, snap->ParentID);
  if (!parent) return Coded(fmt::format("Volume not found for snapshot {}", id), errors::GRC_SYSTEM_ERROR);

  // With lockChain false the caller already holds the parent's write chain, so nothing is locked
  // here and the guard below releases nothing.
  if (lockChain && !snap->ChainLockAndVerify(nullptr))
    return Coded(fmt::format("locking for snapshot {} failed", id), errors::GRC_SYSTEM_ERROR);
  ScopeExit unlock{[&] {
    if (lockChain) snap->UnChainLock(nullptr);
  }};
  // Checked under the lock: a clone's chain takes its snapshot's mutex for reading, so it cannot
  // run beside a holder of the write lock.
  if (snap->cloneVolsHM->Size() > 0)
    return Coded(fmt::format("snapshot {} has volume clone attached", id), errors::GRC_INTERNAL_ERROR);

  auto begun = internal::RequestTxn::Begin(*pod.DbHandle, ctx);
  if (!begun.ok()) return begun.error();
  internal::RequestTxn& txn = *begun;

  // The server goes first. If its delete fails, the row and the maps are untouched and the call
  // can be repeated.
  if (!isSelfCleanup) {
    if (!pod.Admc) return Coded("no administrator client", errors::GRC_KUVO_INTERNAL_ERROR);
    // A snapshot the server no longer has (an earlier answer lost) is gone
    // as asked: otherwise it could never be forgotten.
    auto [r, err] = pod.Admc->ExecSync(false, DeleteCommand(snap->nodeId, parent->KuvoFsid(), snap->KuvoId), true, true,
                                       {api::ADMCMDRC_ITEM_NOT_FOUND});
    if (err) return err;
  }
  // Holds the first failure of either the row delete or the commit. It is logged and not returned,
  // because the snapshot is already given up and keeping it in the maps would offer something that
  // cannot be used.
  Error dbErr;
  if (auto r = pod.DbHandle->ExecStmt(txn.get(), 10, {id}); !r.ok()) dbErr = r.error();
  else dbErr = txn.CommitOwn();
  if (dbErr) {
    txn.Rollback();
    logs::LogErrorWithMsg(pod.PodLog("Snapshot in inconsistent state, it will be reconciled on the next startup"),
                          {logs::Int("snapshot id", id), logs::Err(dbErr)});
  }
  // Runs after a database failure too. Both maps must lose the id, since the volume's map supplies
  // the ids and the cache the records.
  parent->snapshotsHM->Delete(id);
  pod.SnapshotsHM2->Del(id);
  logs::LogDebug(logs::TrApi, pod.PodLog("Snapshot was DELETED successfully"), {logs::Int("snapshot id", id)});
  return {};
}

}  // namespace jorv::controlagent::pod
