/*
 * Creates and deletes volume groups by stepping through three places in turn: the partner over
 * HTTP, the storage server by admin commands, and the pod's own database and VGHM registry.
 * Creation works on the caller's object, and scope guards undo or release in reverse order on
 * every return, so the order in which they are declared matters. The group enters VGHM only after
 * its row is written and the commit has succeeded. Deletion runs the other way: checks that may
 * refuse come first, then the server commands, then the row and sessions, and the registry entry
 * goes last.
 */
#include "control-agent/pod/replication/volume_group_ops.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "common/logs/logs.h"
#include "control-agent/db/schema.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/sys_info.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/partners/partner_check.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/replication/repl_internal.h"
#include "control-agent/pod/replication/repl_session.h"
#include "control-agent/pod/replication/volume_group.h"
#include "control-agent/util/names.h"
#include "control-agent/util/translate_response.h"

namespace jorv::controlagent::pod {

namespace {

using Json = nlohmann::ordered_json;
using VGOut = std::pair<std::shared_ptr<VolumeGroup>, Error>;

// Empty when the partner has no SysPartner, so callers need no null check of their own.
std::string PartnerServer(const Partner& p) { return p.SysPartner ? p.SysPartner->KuvoServerName : ""; }

// The partner prepares its side; the name of the destination pool.
Result<std::string> PrepareOnPartner(Pod& pod, const Partner& partner, const VolumeGroup& vg, const std::string& node) {
  Result<http::ClientResponse> reply = PrepareVGOnPartner(
      pod, partner, vg, node, "Preparing HTTP request failed during internal volume group with central control agent");
  if (!reply.ok()) return reply.error();
  // With exceptions switched off, malformed text gives a discarded value, which the next test
  // turns into an error along with a missing or non-string pool_name.
  const Json j = Json::parse(reply->body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("pool_name") || !j["pool_name"].is_string())
    return internal::ReplCoded(pod, "Failed to decode the partner's volume group reply", errors::GRC_SYSTEM_ERROR, true);
  return j["pool_name"].get<std::string>();
}

}  // namespace

// Hands back the raw reply, so each caller decodes the body itself. Only a failure to build the
// client is logged here with failText; a failed request or a refusal is returned through
// TranslateResponse without that text.
Result<::jorv::http::ClientResponse> PrepareVGOnPartner(Pod& pod, const Partner& partner, const VolumeGroup& vg, const std::string& node,
                                                std::string_view failText) {
  const std::string url = PartnerURL(partner.RemoteAddr, partner.RemotePort, "internal/volumegroup", pod.PUser ? pod.PUser->Name : "");
  logs::LogDebug(logs::TrApi, pod.PodLog("Requesting target central control agent to prepare for volume group"),
                 {logs::String("url", url), logs::String("vg", vg.Name)});
  std::string serverName;
  {
    // The name is copied in its own scope so that the mutex is free again before the HTTP request,
    // which may take long.
    std::lock_guard<std::mutex> l(pod.KuvoS.Mutex);
    serverName = pod.KuvoS.ServerName;
  }
  const Json body{{"remote_pool_id", vg.RemotePoolId}, {"node_name", node}, {"server_name", serverName}};
  // The partner's own leaf, as its exchange filed it, and no other.
  auto pin = PartnerPin(pod, partner.RemoteAddr, partner.RemotePort);
  // A failed pin is carried over as the client's error, so one check below covers both, and no
  // request leaves without a pin.
  auto client = pin.ok() ? PartnerClient(*pin) : Result<http::Client>(pin.error());
  if (!client.ok()) {
    logs::LogErrorWithMsg(pod.PodLog(failText),
                          {logs::Err(client.error()), logs::String("target central control agent", partner.RemoteAddr)});
    return client.error();
  }
  // The replace handler substitutes invalid UTF-8 in the names; the default handler would throw
  // from dump.
  http::ClientRequest rq{"POST", url, {}, body.dump(-1, ' ', false, Json::error_handler_t::replace)};
  Result<http::ClientResponse> reply = client->Do(rq);
  if (Error e = util::TranslateResponse(reply, {201})) return e;
  return reply;
}

// The caller's vg becomes the registered record, so the caller must not reuse it for another
// group. After a failure it may be partly filled in and should be dropped.
VGOut CreateVolumeGroup(Pod& pod, const Context* ctx, std::shared_ptr<VolumeGroup> vg) {
  logs::LogDebug(logs::TrApi, pod.PodLog("Creating volume group"), {logs::String("name", vg->Name), logs::String("pod", pod.Label())});
  if (vg->Type != kVGTypeReplication)
    return VGOut{nullptr, internal::ReplCoded(pod, fmt::format("Bad type {}, only type {} supported", vg->Type, kVGTypeReplication),
                                errors::GRC_INTERNAL_ERROR)};
  // Partner and pool are looked up here without a chain lock, which gives early "not found"
  // answers. Either may go away before the locks below are taken, so those verify again.
  auto partnerE = pod.PartnerHM.Load(vg->PartnerId);
  if (!partnerE) return VGOut{nullptr, internal::ReplCoded(pod, fmt::format("Partner {} not found", vg->PartnerId), errors::GRC_OBJECT_NOT_FOUND)};
  auto poolE = pod.PoolsHM.Load(vg->PoolID);
  if (!poolE) return VGOut{nullptr, internal::ReplCoded(pod, fmt::format("Pool {} not found", vg->PoolID), errors::GRC_OBJECT_NOT_FOUND)};
  std::shared_ptr<Partner> partner = *partnerE;
  std::shared_ptr<Poolv1> pool = *poolE;
  if (Error e = internal::ReplPoolState(pod, *pool, vg->PoolID)) return VGOut{nullptr, e};

  const std::string key = "/vg/" + vg->Name;
  // The key must be taken before the scan of VGHM. Two creations of "g1" both want "/vg/g1": the
  // second fails here while the first runs, and once the first has registered and released the
  // key, the scan finds its group. Scanning first would let both pass.
  if (!pod.ongoingRes.Add(key))
    return VGOut{nullptr, internal::ReplCoded(pod, fmt::format("Failed to add volume group {} to list", vg->Name), errors::GRC_OBJECT_EXISTS)};
  internal::ScopeExit removeKey{[&] {
    pod.ongoingRes.Delete(key);
    logs::LogDebug(logs::TrApi, pod.PodLog("Volume group removed from resource list"), {logs::String("name", vg->Name)});
  }};

  std::shared_ptr<VolumeGroup> existing;
  // Names are not the map's key, so this is a linear scan; returning false ends it at the first
  // match.
  pod.VGHM.Range([&](const int64_t&, const std::shared_ptr<VolumeGroup>& g) {
    if (g->Name == vg->Name) existing = g;
    return !existing;
  });
  if (existing)
    return VGOut{existing, internal::ReplCoded(pod, fmt::format("Volume group {} already exists", vg->Name), errors::GRC_OBJECT_EXISTS)};

  // Partner before pool, and both stay read-locked until the function returns, across the
  // partner's request, the server commands and the commit. The guards release them in reverse
  // order, before the in-progress key goes.
  if (!partner->RChainLockAndVerify())
    return VGOut{nullptr, internal::ReplCoded(pod, fmt::format("Failed to lock partner {} for volume group creation", vg->PartnerId),
                                errors::GRC_DEPENDENT_OBJECT_NOT_FOUND)};
  internal::ScopeExit unlockPartner{[&] { partner->RUnChainLock(); }};
  if (!pool->RChainLockAndVerify(nullptr))
    return VGOut{nullptr, internal::ReplCoded(pod, fmt::format("Failed to lock pool {} for volume group creation", vg->PoolID),
                                errors::GRC_DEPENDENT_OBJECT_NOT_FOUND)};
  internal::ScopeExit unlockPool{[&] { pool->RUnChainLock(nullptr); }};

  const std::string node = pool->PrimaryCredential->User;
  // The partner is asked before anything changes on the local server, so a refusal can return here
  // without the rollback guard, which is declared further down.
  auto remotePool = PrepareOnPartner(pod, *partner, *vg, node);
  if (!remotePool.ok()) return VGOut{nullptr, remotePool.error()};
  vg->RemotePool = *remotePool;
  {
    std::lock_guard l(pool->mu);
    vg->PoolName = pool->Name;
  }
  vg->pod = &pod;
  // VolumeGroup::Rollback sends nothing while no rule was defined. A name left in by the caller
  // would make an early failure act on a rule this creation never defined.
  vg->stgruleName.clear();

  bool ok = false;
  // Declared ahead of the guard so that it still exists when the guard runs. It stays empty until
  // the database step, hence the test before its rollback.
  std::optional<internal::RequestTxn> txn;
  // On a failure: the transaction first, then the server side.
  internal::ScopeExit rollback{[&] {
    if (ok) return;
    if (txn) txn->Rollback();
    vg->Rollback();
  }};

  // The node may already be enabled, for instance through another group of the same pool, so
  // "already exists" counts as success.
  if (auto [r, e] = internal::ReplExec(pod, fmt::format("UPDATE NODE {} REPLSTATE=ENABLED", node), {api::ADMCMDRC_ITEM_ALREADY_EXISTS}); e)
    return VGOut{nullptr, e};
  const std::string rule = util::TranslateVGToStgrule(vg->Name, pod.PUser ? pod.PUser->Name : "");
  if (auto [r, e] = internal::ReplExec(pod,
                                       fmt::format("DEFINE STGRULE {} {} ACTION={} MAXSESSION={}", rule, PartnerServer(*partner),
                                                   kStgRuleAction, vg->MaxVolumes),
                                       {api::ADMCMDRC_ITEM_ALREADY_EXISTS});
      e)
    return VGOut{nullptr, e};
  // Set only after the server accepted the rule. From here on, a failure makes the guard remove
  // the rule as well.
  vg->stgruleName = rule;

  // Taken after the server steps, so a creation that fails there uses up no id.
  vg->ID = pod.resHWM->NextId(db::KindVolumeGroup);
  // The row keeps whole seconds: a group read back equals this one.
  vg->TimeCreated = vg->TimeUpdated = WholeSeconds(jorv::util::Time::Now());
  // Fresh lock, member map and mutex, with the count at zero: nothing the caller's object held or
  // shared gets into the registered group.
  vg->rwMutex = std::make_shared<ChainRWMutex>();
  vg->fsToRelHM = std::make_shared<hashmap::ConcurrentMap<int32_t, int64_t>>();
  vg->membersMu = std::make_shared<std::mutex>();
  vg->NumVolumes = 0;

  auto begun = internal::RequestTxn::Begin(*pod.DbHandle, ctx);
  if (!begun.ok()) return VGOut{nullptr, internal::DBErr(begun.error())};
  txn.emplace(std::move(*begun));
  // The last value stamps the row with the pod's current start time, the same stamp LoadVGs gives
  // to the rows it keeps.
  auto ins = pod.DbHandle->ExecStmt(txn->get(), db::StmtInsertVolumeGroup,
                                    {vg->Type, vg->PartnerId, vg->ID, vg->Name, vg->PoolID, vg->RemotePoolId, vg->RemotePool,
                                     vg->MaxVolumes, vg->stgruleName, ToDBTime(vg->TimeCreated), ToDBTime(vg->TimeUpdated),
                                     ToDBTime(pod.StartTime)});
  if (!ins.ok()) return VGOut{nullptr, internal::DBErr(ins.error())};
  if (Error e = txn->CommitOwn()) return VGOut{nullptr, internal::DBErr(e)};
  // Disarms the guard. It must not be set before the commit has succeeded, or a failed commit
  // would leave the rule on the server without a group.
  ok = true;
  // Storing publishes the group to other threads, so its identity fields must all be final by now.
  pod.VGHM.Store(vg->ID, vg);
  logs::LogDebug(logs::TrApi, pod.PodLog("Volume group was created successfully"), {logs::Int("id", vg->ID), logs::String("name", vg->Name)});
  return VGOut{vg, Error()};
}

// Up to and including the sub-rule step an error returns with the group still registered, so the
// deletion can be tried again. After that step errors are only logged and the function returns
// success. The context is not used: the row is deleted outside any request transaction.
Error DeleteVolumeGroup(Pod& pod, const Context*, int64_t id, bool isLock) {
  logs::LogDebug(logs::TrApi, pod.PodLog("Deleting volume group"), {logs::Int("id", id), logs::String("pod", pod.Label())});
  auto groupE = pod.VGHM.Load(id);
  if (!groupE) return internal::ReplCoded(pod, fmt::format("Volume group {} not found", id), errors::GRC_OBJECT_NOT_FOUND);
  // This reference keeps the group and its lock alive after the registry entry is gone.
  std::shared_ptr<VolumeGroup> g = *groupE;
  if (g->Type != kVGTypeReplication)
    return internal::ReplCoded(pod, fmt::format("Volume group type {} not supported", g->Type), errors::GRC_INTERNAL_ERROR);
  auto poolE = pod.PoolsHM.Load(g->PoolID);
  if (!poolE) return internal::ReplCoded(pod, fmt::format("Pool {} not found", g->PoolID), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND);
  if (Error e = internal::ReplPoolState(pod, **poolE, g->PoolID)) return e;
  auto partnerE = pod.PartnerHM.Load(g->PartnerId);
  if (!partnerE) return internal::ReplCoded(pod, fmt::format("Partner {} not found", g->PartnerId), errors::GRC_OBJECT_NOT_FOUND);

  // Stays empty when isLock is false. Otherwise it holds the write chain until return, so a thread
  // waiting for the group gets the lock only after the entry has left VGHM, and its verify step
  // then sees the deletion.
  ReplChain held;
  if (isLock) {
    held = g->ChainLockAndVerify();
    if (!held) return internal::ReplCoded(pod, fmt::format("Failed to lock volume group {}", id), errors::GRC_SYSTEM_ERROR, true);
  }
  // Tested under the write chain, which relationship creation also needs, so no member can be
  // added between this test and the removal of the rule.
  if (g->fsToRelHM->Size() != 0)
    return internal::ReplCoded(pod, fmt::format("Relationship attached to volume group {} still exists", id), errors::GRC_INTERNAL_ERROR, true);
  // The rule of a running session cannot go; a forced partner deletion has
  // cancelled its sessions first.
  if (isLock && HasUnfinishedSession(pod, id))
    return internal::ReplCoded(pod, fmt::format("Replication session of volume group {} not finished", id), errors::GRC_INTERNAL_ERROR, true);

  const std::string node = (*poolE)->PrimaryCredential->User;
  const std::string sub = util::TranslateUserToSubrule(node);
  // "Not found" is accepted so that a repeated deletion gets past a sub-rule that is already gone.
  if (auto [r, e] = internal::ReplExec(pod, fmt::format("DELETE SUBRULE {} {}", g->stgruleName, sub), {api::ADMCMDRC_ITEM_NOT_FOUND}); e)
    return e;
  constexpr const char* kLater = "Volume group in inconsistent state, it will be reconciled on the next startup";
  if (auto [r, e] = internal::ReplExec(pod, fmt::format("DELETE STGRULE {}", g->stgruleName), {api::ADMCMDRC_ITEM_NOT_FOUND}); e)
    logs::LogErrorWithMsg(pod.PodLog(kLater), {logs::Int("vg id", id), logs::Err(e)});

  std::shared_ptr<VolumeGroup> other;
  // The group being deleted is still in VGHM and has to be skipped by id. With groups 7 and 8 on
  // pool 3, deleting 7 finds 8 and keeps the node's replication definitions; deleting 8 afterwards
  // finds none and removes them.
  pod.VGHM.Range([&](const int64_t& oid, const std::shared_ptr<VolumeGroup>& o) {
    if (oid != id && o->PoolID == g->PoolID) other = o;
    return !other;
  });
  if (other) {
    logs::LogDebug(logs::TrApi, pod.PodLog("Volume group for this pool still exists, cannot remove replnode"),
                   {logs::Int("sla id", other->ID), logs::Int("pool id", g->PoolID)});
  } else {
    const std::vector<uint16_t> tolerated{api::ADMCMDRC_ITEM_ALREADY_EXISTS, api::ADMCMDRC_ITEM_NOT_FOUND};
    if (auto [r, e] = pod.Admc->ExecSync(false, fmt::format("REMOVE REPLNODE {} SERVER={}", node, PartnerServer(**partnerE)),
                                         true, false, tolerated);
        e)
      logs::LogErrorWithMsg(pod.PodLog("Volume group in inconsistent state by error, it will be reconciled on the next startup"),
                            {logs::Int("vg id", id), logs::Err(e)});
    if (auto [r, e] = pod.Admc->ExecSync(false, fmt::format("REMOVE REPLNODE {} SERVER=\"\"", node), true, false, tolerated); e)
      logs::LogErrorWithMsg(pod.PodLog(kLater), {logs::Int("vg id", id), logs::Err(e)});
  }
  // The null transaction makes this statement independent of the session cleanup that follows, so
  // a failure of one does not stop the other.
  if (auto n = pod.DbHandle->ExecStmt(nullptr, db::StmtDeleteVolumeGroup, {id}); !n.ok())
    logs::LogErrorWithMsg(pod.PodLog(kLater), {logs::Int("vg id", id), logs::Err(n.error())});
  if (Error e = DropGroupSessions(pod, id)) logs::LogErrorWithMsg(pod.PodLog(kLater), {logs::Int("vg id", id), logs::Err(e)});
  // Last on purpose: until now the name scan in CreateVolumeGroup still finds this group, so no
  // new group of the same name can define its rule while the old one is being removed.
  pod.VGHM.Delete(id);
  logs::LogDebug(logs::TrApi, pod.PodLog("Volume group was deleted successfully"), {logs::Int("id", id)});
  return {};
}

}  // namespace jorv::controlagent::pod
