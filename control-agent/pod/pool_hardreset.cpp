/*
 * Purges one storage pool: its proxy agents, volume groups with their relationships, the pool's
 * nodes on the storage server and its volumes, and at the end its entry in the pod's pool list.
 * HardResetPool runs these steps in a fixed order under the pool's chain lock with the service
 * quiesced. The first error ends the run, nothing already done is undone, and the pool stays
 * listed but marked inconsistent. The helpers first collect the objects to remove and then act on
 * that list. Most server commands go through Command, whose tolerated return codes let a step pass
 * when its object is already absent.
 */
#include "control-agent/pod/pool_hardreset.h"

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/db/fatal.h"
#include "control-agent/db/schema.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/kuvo/kuvo_nodec.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_internal.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_heartbeat.h"
#include "control-agent/pod/proxies/proxy_rest.h"
#include "control-agent/pod/replication/relationship.h"
#include "control-agent/pod/replication/repl_session.h"
#include "control-agent/pod/replication/vg_target.h"
#include "control-agent/pod/replication/volume_group.h"
#include "control-agent/pod/volume_delete.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/util/alphanumplus.h"
#include "control-agent/util/names.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {

namespace {

using internal::ScopeExit;
using Tolerated = std::vector<uint16_t>;

// Applies to DELETE FILESPACE alone, which runs with wait=yes; the other commands give no timeout
// of their own.
constexpr std::chrono::seconds kDeleteFilespaceTimeout{3600};

Error Coded(Error e, int64_t code) { return errors::WithCode(e, code, false); }

// One command of the reset on the standard queue; a return code outside
// `tolerated` is an error.
Error Command(Pod& pod, const std::string& cmd, bool confirm, const Tolerated& tolerated,
              std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
  if (!pod.Admc) return Coded(errors::New(pod.PodLog("no administrator client")), errors::GRC_KUVO_INTERNAL_ERROR);
  // Only the error half of the result is kept, so a caller cannot tell a tolerated code from plain
  // success. AwaitSessionsSevered needs that difference and calls ExecSync itself.
  return pod.Admc->ExecSync(false, cmd, true, confirm, tolerated, timeout).second;
}

// Names go into the commands as words: only alphanumplus ones.
Error CheckWord(Pod& pod, const std::string& name) {
  // The names are formatted into command text without escaping, so a blank or quote inside one
  // would change the command. Callers check a node name before the first command that carries it.
  if (util::ValidateAlphanumplus(name)) return {};
  return Coded(errors::New(pod.PodLog(fmt::format("name \"{}\" is not alphanumplus", name))), errors::GRC_INTERNAL_ERROR);
}

// Step 4: every proxy agent serving the pool is told to shut down and
// removed with its rows.
Error ResetProxies(Pod& pod, const Poolv1& p) {
  // Each agent's lock is held only while its pool is compared. Shutdown and cleanup run after the
  // walk, outside both Range and that lock, and the shared pointers keep the agents alive until
  // then.
  std::vector<std::shared_ptr<ProxyAgent>> agents;
  pod.ProxyAgentsHM.Range([&](const int64_t&, const std::shared_ptr<ProxyAgent>& pa) {
    std::shared_lock l(pa->rwMutex);
    if (pa->Pool && pa->Pool->ID == p.ID) agents.push_back(pa);
    return true;
  });
  for (const auto& pa : agents) {
    // An agent that fails to shut down is not cleaned up, and the agents after it are left
    // untouched.
    if (Error e = proxies::Shutdown(*pa)) return e;
    if (Error e = proxies::cleanup(*pa, true)) return e;
  }
  return {};
}

// The ids of the cached relationships of a group; the whole stream is read
// before any entry goes.
std::vector<int64_t> CachedRelationshipsOf(Pod& pod, int64_t vgid) {
  std::vector<int64_t> ids;
  // Without a cache the list is empty, which is also what keeps ResetVolumeGroup from
  // dereferencing a null RelationHM2 in its loop.
  if (!pod.RelationHM2) return ids;
  auto q = pod.RelationHM2->IterCache();
  while (auto item = q->Pop())
    if (item->Value && item->Value->VGId == vgid) ids.push_back(item->Key);
  return ids;
}

// Step 5 for one group of the pool.
Error ResetVolumeGroup(Pod& pod, const Poolv1& p, const VolumeGroup& g) {
  // The primary credential must be set here; ResetVolumeGroups has already checked its user name
  // as a command word.
  const std::string node = p.PrimaryCredential->User;
  const Tolerated absent{api::ADMCMDRC_ITEM_NOT_FOUND, api::ADMCMDRC_SYNTAX_ERROR};
  if (Error e = Command(pod, fmt::format("DELETE SUBRULE {} {}", g.stgruleName, util::TranslateUserToSubrule(node)), true,
                        absent))
    return e;
  if (Error e = Command(pod, fmt::format("DELETE STGRULE {}", g.stgruleName), true, absent)) return e;

  if (!pod.DbHandle) return Coded(errors::New(pod.PodLog("no database")), errors::GRC_DB_ERROR);
  auto& dbh = *pod.DbHandle;
  // The dependent rows go before the group's own row. Each statement stands alone, so a failure at
  // the second leaves the sessions deleted and the group row in place.
  for (const char* sql : {"delete from %s.sessions where vgid=?", "delete from %s.relationships where vgid=?",
                          "delete from %s.volumegroup where id=?"})
    if (auto r = dbh.Exec(nullptr, db::WithSchema(sql, dbh.Schema), {g.ID}); !r.ok())
      return Coded(r.error(), errors::GRC_DB_ERROR);

  for (int64_t id : CachedRelationshipsOf(pod, g.ID)) pod.RelationHM2->Del(id);
  if (Error e = DropGroupSessions(pod, g.ID)) return e;

  // A group whose partner is no longer registered skips this command, since the server name comes
  // from the partner's system record.
  if (auto partner = pod.PartnerHM.Load(g.PartnerId)) {
    const std::string server = (*partner)->SysPartner ? (*partner)->SysPartner->KuvoServerName : "";
    if (Error e = Command(pod, fmt::format("REMOVE REPLNODE {} SERVER={}", node, server), false,
                          {api::ADMCMDRC_ITEM_ALREADY_EXISTS, api::ADMCMDRC_ITEM_NOT_FOUND}))
      return e;
  }
  // The registry entry goes last: after any earlier error the group is still in VGHM, where
  // another walk by pool id finds it.
  pod.VGHM.Delete(g.ID);
  return {};
}

Error ResetVolumeGroups(Pod& pod, const Poolv1& p) {
  std::vector<std::shared_ptr<VolumeGroup>> groups;
  pod.VGHM.Range([&](const int64_t&, const std::shared_ptr<VolumeGroup>& g) {
    if (g->PoolID == p.ID) groups.push_back(g);
    return true;
  });
  // One check serves all groups because they share the primary node's name. A pool without groups
  // does not need a primary credential at this step.
  if (!groups.empty())
    if (Error e = CheckWord(pod, p.PrimaryCredential->User)) return e;
  for (const auto& g : groups)
    if (Error e = ResetVolumeGroup(pod, p, *g)) return e;
  return {};
}

// Step 6.2: until the server holds no session of the node.
Error AwaitSessionsSevered(Pod& pod, const std::string& poolName, const std::string& node) {
  // Taken by value, so a change to the shared settings does not affect a wait already running.
  const HardResetWaits waits = NodeSessionWaits();
  const std::string query = fmt::format("SELECT 1 FROM SESSIONS WHERE CLIENT_NAME='{}'", node);
  for (int i = 0; i < waits.polls; ++i) {
    logs::LogInfo(pod.PodLog("Waiting for node sessions to be severed"),
                  {logs::String("pool name", poolName), logs::String("node name", node)});
    if (!pod.Admc) return Coded(errors::New(pod.PodLog("no administrator client")), errors::GRC_INTERNAL_ERROR);
    auto [r, e] = pod.Admc->ExecSync(false, query, true, true, {api::ADMCMDRC_ITEM_NOT_FOUND});
    if (e) return Coded(e, errors::GRC_INTERNAL_ERROR);
    // A SELECT that matches no row answers ITEM_NOT_FOUND, so here that code is the success being
    // waited for. Any other answer without an error, or one with no Res, counts as sessions still
    // present. With polls at 3, the query runs up to three times with a sleep after each before
    // the wait fails.
    if (r.Res && r.Res->ResultCode == api::ADMCMDRC_ITEM_NOT_FOUND) return {};
    std::this_thread::sleep_for(waits.step);
  }
  return Coded(errors::New(pod.PodLog(fmt::format(
                   "Node sessions with Storage Strivel server are still alive after {} seconds", waits.polls))),
               errors::GRC_INTERNAL_ERROR);
}

// Step 6 for one node of the pool.
Error ResetCredential(Pod& pod, Poolv1& p, const std::string& poolName, PoolCredential& c) {
  const std::string& node = c.User;
  if (Error e = CheckWord(pod, node)) return e;
  // The agent's own client for this node is closed before the wait, as a session it held open
  // would itself show up in the query. The exchange empties nodeC first, so the credential no
  // longer refers to a closed client.
  if (auto client = std::exchange(c.nodeC, nullptr)) client->Close();
  if (Error e = AwaitSessionsSevered(pod, poolName, node)) return e;
  if (Error e = Command(pod, fmt::format("DELETE FILESPACE {} * wait=yes jorvdata=yes", node), false,
                        {api::ADMCMDRC_ITEM_NOT_FOUND}, kDeleteFilespaceTimeout))
    return e;
  const Tolerated repl{api::ADMCMDRC_ITEM_ALREADY_EXISTS, api::ADMCMDRC_ITEM_NOT_FOUND};
  // A replica is detached from its source server by name and then with an empty server name. The
  // second ReturnSourceSeverName call, with true, is made for its effect alone and only once both
  // commands have passed. For any other node the command names the pool's primary node, which may
  // differ from this one and so gets its own check.
  if (c.IsReplica) {
    if (Error e = Command(pod, fmt::format("REMOVE REPLNODE {} SERVER={}", node, ReturnSourceSeverName(pod, node, false)),
                          false, repl))
      return e;
    if (Error e = Command(pod, fmt::format("REMOVE REPLNODE {} SERVER=\"\"", node), false, repl)) return e;
    ReturnSourceSeverName(pod, node, true);
  } else {
    const std::string primary = p.PrimaryCredential->User;
    if (Error e = CheckWord(pod, primary)) return e;
    if (Error e = Command(pod, fmt::format("REMOVE REPLNODE {} SERVER=\"\"", primary), false, repl)) return e;
  }
  // The node is removed only after its file spaces and replication are dealt with, and its domain
  // only after the node.
  if (Error e = Command(pod, fmt::format("REMOVE NODE {}", node), false, {api::ADMCMDRC_ITEM_NOT_FOUND})) return e;
  return Command(pod, fmt::format("DELETE DOMAIN {}", util::ConvertNodeToDomain(node)), false,
                 {api::ADMCMDRC_ITEM_NOT_FOUND, 13});
}

Error ResetCredentials(Pod& pod, Poolv1& p, const std::string& poolName) {
  std::vector<std::shared_ptr<PoolCredential>> creds;
  p.Credentials.Range([&](const int32_t&, const std::shared_ptr<PoolCredential>& c) {
    creds.push_back(c);
    return true;
  });
  for (const auto& c : creds)
    if (Error e = ResetCredential(pod, p, poolName, *c)) return e;
  return {};
}

// Steps 7 and 8: the pool's volumes of this run, clones or the rest, each
// forgotten locally (the node's file spaces are gone already). The whole
// stream is read before any row changes.
Error ResetVolumes(Pod& pod, const Poolv1& p, bool clones) {
  if (!pod.VolumesHM2) return {};
  std::vector<int64_t> ids;
  auto q = pod.VolumesHM2->IterSlow();
  // With clones true only clones match; with false every volume of the pool still listed matches,
  // clones included. The clone pass must therefore run first: for base volume 1 and clone 2, it
  // takes 2 and leaves 1 to the second pass.
  while (auto item = q->Pop())
    if (item->Value && item->Value->PoolId == p.ID && (!clones || item->Value->IsClone)) ids.push_back(item->Key);
  const ForceDelete force{true, true};
  for (int64_t id : ids)
    if (Error e = DeleteVol(pod, nullptr, id, false, true, &force)) return e;
  return {};
}

}  // namespace

// Returns a reference to one process-wide object, so the poll count and step can be changed before
// a reset starts. There is no lock around it.
HardResetWaits& NodeSessionWaits() {
  static HardResetWaits waits;
  return waits;
}

// The caller must keep p alive for the whole call: the pool is taken out of PoolsHM near the end,
// but its lock is released after that.
Error HardResetPool(Poolv1& p) {
  Pod& pod = *p.pod;
  const std::string poolName = p.ResourceName();
  logs::Entry(logs::TrApi, {logs::Int("pool id", p.ID), logs::String("pod", pod.Label())});
  ScopeExit exitRecord{[&] { logs::Exit(logs::TrApi, {logs::String("pod", pod.Label())}); }};
  p.ChainLock(nullptr);
  ScopeExit unlock{[&] { p.UnChainLock(nullptr); }};
  pod.S.Quiesce();
  logs::LogInfo(pod.PodLog("Service quiesced"));
  // Scope exits run in reverse order, so on every return the service comes back online first, then
  // the pool is unlocked, then the exit record is written.
  ScopeExit online{[&] {
    pod.S.Unquiesce();
    logs::LogInfo(pod.PodLog("Service online"));
  }};

  // Every failing step returns through here, which marks the pool inconsistent and passes the
  // error on unchanged.
  auto failed = [&](const char* warning, Error e) {
    logs::LogWarning(warning, {logs::Int("pool id", p.ID), logs::String("pool name", poolName)});
    p.Inconsistent.store(1);
    return e;
  };
  if (Error e = ResetProxies(pod, p))
    return failed("Error shutting down proxy agent, pool is now in inconsistent state", e);
  if (Error e = ResetVolumeGroups(pod, p))
    return failed("Error cleaning up volume groups and relationships, pool is now in inconsistent state", e);
  if (Error e = ResetCredentials(pod, p, poolName))
    return failed("Error removing pool credential, pool is now in inconsistent state", e);
  logs::LogInfo(pod.PodLog("Removing in-memory clone volumes and their shares"), {logs::String("pool name", poolName)});
  if (Error e = ResetVolumes(pod, p, true))
    return failed("Error deleting clone volumes, pool is now in inconsistent state", e);
  logs::LogInfo(pod.PodLog("Removing in-memory base volumes and their snapshots/shares"),
                {logs::String("pool name", poolName)});
  if (Error e = ResetVolumes(pod, p, false))
    return failed("Error deleting base volumes, pool is now in inconsistent state", e);
  // A pod without resHWM skips this step. ExitIfFatal sees the error before failed does, so if it
  // ends the process, neither the warning nor the inconsistent mark is made.
  if (Error e = pod.resHWM ? pod.resHWM->ResetHWM() : Error()) {
    db::ExitIfFatal(e);
    return failed("Error resetting HWM, pool is now in inconsistent state", e);
  }
  logs::LogInfo(pod.PodLog("Removing pool from added list"), {logs::String("pool name", poolName)});
  pod.PoolsHM.Delete(p.ID);
  logs::LogInfo(pod.PodLog("Storage pool purged and removed from pool list"), {logs::String("pool name", poolName)});
  return {};
}

// Fills the slot through which the hard reset is called, so this must run before the first call
// made that way.
void InstallPoolHardReset() { PoolHardResetOp() = HardResetPool; }

}  // namespace jorv::controlagent::pod
