/*
 * Holds the volume groups' locking, copying and undo, and rebuilds their registry from the
 * database at start. A group is reached through a chain that locks its partner first and the
 * group's own mutex second; readers outside get copies made under that chain. LoadVGs fills VGHM,
 * and the verifying locks later treat absence from VGHM as deletion. Pools and partners must be
 * registered before LoadVGs runs, because a row whose pool or partner is not found is dropped from
 * the table.
 */
#include "control-agent/pod/replication/volume_group.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "control-agent/db/schema.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/sys_info.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/replication/repl_internal.h"
#include "control-agent/util/names.h"

namespace jorv::controlagent::pod {

// ---- locks ----

ReplChain VolumeGroup::chain(bool write) {
  // Stays empty when the group has no pod or its partner is not registered; callers test for that
  // before they rely on the lock.
  ReplChain held;
  std::shared_ptr<Partner> partner;
  if (pod)
    if (auto p = pod->PartnerHM.Load(PartnerId)) partner = *p;
  if (!partner) {
    logs::LogDebug(logs::TrLock, internal::LabelOf(pod, "Partner not found"), {logs::Int("id", PartnerId)});
    return held;
  }
  // The partner is locked the same way for both modes; write decides only how the group's own
  // mutex is taken. Keep this order, partner before group, wherever both are needed.
  partner->RChainLock();
  // The callback owns a reference to the partner, so the partner outlives the lock even if it
  // leaves PartnerHM meanwhile.
  held.Add([partner] { partner->RUnChainLock(); });
  // The pod and id are captured by value instead of this, so the unlock record does not depend on
  // the group object.
  AddLink(held, rwMutex, write, [pod = pod, id = ID, write](bool locked) {
    const char* msg = locked ? (write ? "Volume group locked with write mutex" : "Volume group is locked with read mutex")
                             : (write ? "Volume group unlocked write mutex" : "Volume group unlocked read mutex");
    logs::LogDebug(logs::TrLock, internal::LabelOf(pod, msg), {logs::Int("id", id)});
  });
  return held;
}

// Neither of these two notices a group deleted during the wait for the lock; the verifying forms
// below do.
ReplChain VolumeGroup::RChainLock() { return chain(false); }
ReplChain VolumeGroup::ChainLock() { return chain(true); }

// There is no deleted flag: the registry decides, by id, so a copy gets the same answer as its
// original. A group without a pod counts as deleted.
bool VolumeGroup::IsDeleted() const {
  if (pod && pod->VGHM.Contains(ID)) return false;
  logs::LogInfo(internal::LabelOf(pod, "Volume group already deleted"), {logs::Int("vg id", ID)});
  return true;
}

// The check follows the locking because the group may be removed while this call waits; a check
// made before it could be out of date by the time the lock is held.
ReplChain VolumeGroup::RChainLockAndVerify() {
  ReplChain held = chain(false);
  if (held && IsDeleted()) held.Release();
  return held;
}

ReplChain VolumeGroup::ChainLockAndVerify() {
  ReplChain held = chain(true);
  if (held && IsDeleted()) held.Release();
  return held;
}

// The count has a mutex of its own, so it can be read both within DeepCopy's chain and by to_json,
// which takes no chain.
int32_t VolumeGroup::Members() const {
  std::lock_guard l(*membersMu);
  return NumVolumes;
}

// The copy has its own plain fields but points to the same mutexes, so locking the copy also locks
// the original.
std::shared_ptr<VolumeGroup> VolumeGroup::DeepCopy() {
  ReplChain held = RChainLock();
  // The result is never null: without the lock the caller gets the live group itself, so it must
  // not assume that the object is private to it.
  if (!held) {
    logs::LogError(errors::WithCode(errors::Errorf("Failed to lock source {}", ID), errors::GRC_INTERNAL_ERROR, false));
    return shared_from_this();
  }
  auto out = std::make_shared<VolumeGroup>();
  out->Type = Type;
  out->PartnerId = PartnerId;
  out->ID = ID;
  out->Name = Name;
  out->PoolID = PoolID;
  out->PoolName = PoolName;
  out->RemotePoolId = RemotePoolId;
  out->RemotePool = RemotePool;
  out->NumVolumes = Members();
  out->MaxVolumes = MaxVolumes;
  out->stgruleName = stgruleName;
  out->TimeCreated = TimeCreated;
  out->TimeUpdated = TimeUpdated;
  out->pod = pod;
  out->rwMutex = rwMutex;
  out->fsToRelHM = fsToRelHM;
  out->membersMu = membersMu;
  return out;
}

// The subrule's name is not kept in the group but derived from the user of the pool's primary
// credential, so it can be had only while the pool is registered.
std::string VolumeGroup::SubRuleName() const {
  if (!pod) return "";
  auto pool = pod->PoolsHM.Load(PoolID);
  if (!pool) return "";
  return util::TranslateUserToSubrule((*pool)->PrimaryCredential->User);
}

// Undoes the server side, the subrule before the rule that holds it. An item already gone counts
// as deleted, so a repeated rollback does no harm. Failures are only logged, and the rule's delete
// is tried even when the subrule's failed.
void VolumeGroup::Rollback() {
  constexpr const char* kFailed = "Failed to rollback Storage Strivel server component for volume group, potential inconsistent state";
  // Nothing to undo before the rule was defined.
  if (stgruleName.empty()) return;
  const std::string sub = SubRuleName();
  // This also covers a group without a pod, so the pod is set wherever it is dereferenced below.
  // With the pool unknown, neither delete is sent.
  if (sub.empty()) {
    logs::LogErrorWithMsg(internal::LabelOf(pod, kFailed), {logs::Int("vg id", ID)});
    return;
  }
  if (auto [r, e] = internal::ReplExec(*pod, fmt::format("DELETE SUBRULE {} {}", stgruleName, sub), {api::ADMCMDRC_ITEM_NOT_FOUND}); e)
    logs::LogErrorWithMsg(internal::LabelOf(pod, kFailed), {logs::Int("vg id", ID), logs::Err(e)});
  if (auto [r, e] = internal::ReplExec(*pod, fmt::format("DELETE STGRULE {}", stgruleName), {api::ADMCMDRC_ITEM_NOT_FOUND}); e)
    logs::LogErrorWithMsg(internal::LabelOf(pod, kFailed), {logs::Int("vg id", ID), logs::Err(e)});
}

// The ordered JSON type keeps the keys in the order written here. The rule's name is left out of
// the reply.
void to_json(nlohmann::ordered_json& j, const VolumeGroup& g) {
  j = nlohmann::ordered_json{{"volume_group_type", g.Type},
                             {"partner_id", g.PartnerId},
                             {"id", g.ID},
                             {"name", g.Name},
                             {"pool_id", g.PoolID},
                             {"pool_name", g.PoolName},
                             {"remote_pool_id", g.RemotePoolId},
                             {"remote_pool_name", g.RemotePool},
                             {"num_volumes", g.Members()},
                             {"max_parallel_volumes", g.MaxVolumes},
                             {"time_created", ReplyTime(g.TimeCreated)},
                             {"time_updated", ReplyTime(g.TimeUpdated)}};
}

// ---- the registry ----

std::vector<std::shared_ptr<VolumeGroup>> GetVolumeGroups(Pod& pod, int64_t id) {
  std::vector<std::shared_ptr<VolumeGroup>> out;
  // Id 0 asks for all groups; an unknown id gives an empty list, not an error.
  if (id != 0) {
    if (auto g = pod.VGHM.Load(id)) out.push_back((*g)->DeepCopy());
    return out;
  }
  std::vector<std::shared_ptr<VolumeGroup>> all;
  pod.VGHM.Range([&](const int64_t&, const std::shared_ptr<VolumeGroup>& g) {
    all.push_back(g);
    return true;
  });
  // Copied outside the map's shards: a copy waits on the group's chain.
  for (const auto& g : all) out.push_back(g->DeepCopy());
  return out;
}

// Works by mark and sweep: each row that passes the checks is stamped with this start's time, and
// the rows still carrying an older stamp are then deleted together. A failed stamp or sweep
// returns before the commit, so the table stays as it was.
Error LoadVGs(Pod& pod) {
  logs::LogDebug(logs::TrApi, pod.PodLog("Loading volume groups"), {logs::String("pod", pod.Label())});
  internal::ScopeExit exitRecord{
      [&] { logs::LogDebug(logs::TrApi, pod.PodLog("Loaded volume groups"), {logs::String("pod", pod.Label())}); }};
  if (!pod.DbHandle) return internal::DBErr(errors::New(pod.PodLog("no database handle")));
  db::DBHandle& h = *pod.DbHandle;
  // Covers the stamps and the sweep; the query below passes no transaction and runs outside it.
  auto tx = h.GetTxn(nullptr);
  if (!tx.ok()) return internal::DBErr(tx.error());
  db::TxnPtr txn = tx->txn;  // rolled back when dropped open

  // Rows are gathered first, so the query is finished before the loop sends server commands and
  // updates the same table.
  std::vector<std::shared_ptr<VolumeGroup>> rows;
  Error err = h.Query(nullptr,
                      db::WithSchema("select type, partnerid, id, name, poolid, remotepoolid, remotepoolname, "
                                     "maxpvolumes, stgrule, ctime, utime from %s.volumegroup",
                                     h.Schema),
                      {}, [&](const db::Cursor& c) {
                        auto g = std::make_shared<VolumeGroup>();
                        g->pod = &pod;
                        // Null columns become empty text, 0 or the zero time. A null partnerid,
                        // for instance, is looked up below as partner 0. The id is read without a
                        // null check, since it is the registry key.
                        g->Type = c.IsNull(0) ? "" : c.Text(0);
                        g->PartnerId = c.IsNull(1) ? 0 : c.Int(1);
                        g->ID = c.Int(2);
                        g->Name = c.IsNull(3) ? "" : c.Text(3);
                        g->PoolID = c.IsNull(4) ? 0 : c.Int(4);
                        g->RemotePoolId = c.IsNull(5) ? 0 : c.Int(5);
                        g->RemotePool = c.IsNull(6) ? "" : c.Text(6);
                        g->MaxVolumes = c.IsNull(7) ? 0 : static_cast<int32_t>(c.Int(7));
                        g->stgruleName = c.IsNull(8) ? "" : c.Text(8);
                        g->TimeCreated = c.IsNull(9) ? jorv::util::Time() : FromDBTime(c.DateTime(9));
                        g->TimeUpdated = c.IsNull(10) ? jorv::util::Time() : FromDBTime(c.DateTime(10));
                        rows.push_back(std::move(g));
                        return true;
                      });
  if (err) return internal::DBErr(err);

  // One value serves both the stamps and the sweep, so the two can be compared.
  const db::Time start = ToDBTime(pod.StartTime);
  for (auto& g : rows) {
    auto pool = pod.PoolsHM.Load(g->PoolID);
    if (!pool) {
      logs::LogErrorWithMsg(pod.PodLog("Pool for volume group not found, removing this invalid volume group"),
                            {logs::Int("pool id", g->PoolID), logs::String("vg name", g->Name)});
      // Skipping is what removes the row: it keeps its old starttime and falls to the sweep.
      continue;
    }
    auto partner = pod.PartnerHM.Load(g->PartnerId);
    if (!partner) {
      logs::LogErrorWithMsg(pod.PodLog("Partner for volume group not found, removing this invalid volume group"),
                            {logs::Int("partner id", g->PartnerId), logs::String("vg name", g->Name)});
      continue;
    }
    const std::string server = (*partner)->SysPartner ? (*partner)->SysPartner->KuvoServerName : "";
    // The rule must match in name, type and target server, so a rule of the same name aimed at
    // another server counts as missing. No return code is tolerated, which is why "not found"
    // arrives as an error.
    auto [r, e] = internal::ReplExec(
        pod, fmt::format("SELECT 1 FROM STGRULES WHERE RULENAME='{}' and TYPE='{}' and TGTSRV='{}'",
                         internal::SqlLiteral(internal::Upper(g->stgruleName)), kStgRuleAction, internal::SqlLiteral(server)),
        {});
    if (internal::IsNotFound(e)) {
      logs::LogErrorWithMsg(pod.PodLog("Stgrule for volume group not found, removing this invalid volume group"),
                            {logs::String("stgrule", g->stgruleName), logs::String("vg name", g->Name)});
      continue;
    }
    if (e)
      // One outage at start must not delete what it could not check.
      logs::LogWarning(pod.PodLog("Stgrule for volume group could not be checked, keeping it until the next start"),
                       {logs::String("stgrule", g->stgruleName), logs::String("vg name", g->Name), logs::Err(e)});
    {
      // The pool's name is not among the columns read, so it is taken from the pool. It is set
      // before the store below, after which other threads can reach the group.
      std::lock_guard l((*pool)->mu);
      g->PoolName = (*pool)->Name;
    }
    pod.VGHM.Store(g->ID, g);
    auto n = h.Exec(txn.get(), db::WithSchema("update %s.volumegroup set starttime=? where id=?", h.Schema), {start, g->ID});
    if (!n.ok()) return internal::DBErr(n.error());
    logs::LogDebug(logs::TrApi, pod.PodLog("Loaded volume group into memory"), {logs::Int("id", g->ID)});
  }
  // The second of slack spares fresh stamps if the database keeps coarser times: with a start of
  // 12:00:10.4 stored as 12:00:10, the limit is 12:00:09.4 and the row stays.
  auto swept = h.Exec(txn.get(), db::WithSchema("delete from %s.volumegroup where starttime<?", h.Schema),
                      {start - std::chrono::seconds(1)});
  if (!swept.ok()) return internal::DBErr(swept.error());
  if (Error e = txn->Commit()) return internal::DBErr(e);
  return {};
}

}  // namespace jorv::controlagent::pod
