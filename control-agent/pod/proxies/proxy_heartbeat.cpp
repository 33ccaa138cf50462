/*
 * Runs one proxy agent's heartbeat round and the work it can lead to. Heartbeat pings the proxy,
 * lets actionOnPing react to the state it reports, then uses the agent's own status to choose
 * between waiting, syncup, a status change and cleanup. A round that fails part way leaves flags,
 * status or rows in place, and the next round works from them. OutOfSync, FailedMA, LogPath and
 * Version are written under statusMutex, which is released before a request goes out, while the
 * chain locks guard the agent's pool, node and volumes. Volume work goes through the hooks in
 * ProxyVolumeOps, and InstallProxyAgentOps publishes the entry points.
 */
#include "control-agent/pod/proxies/proxy_heartbeat.h"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "common/logs/logs.h"
#include "common/logs/trace.h"
#include "control-agent/kuvo/lookups.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/proxies/heartbeat.h"
#include "control-agent/pod/proxies/proxies_internal.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_registry.h"
#include "control-agent/pod/proxies/proxy_rest.h"
#include "control-agent/pod/proxies/proxy_tls.h"
#include "control-agent/util/translate_response.h"

namespace jorv::controlagent::pod::proxies {

namespace {

// Measured from CreatedTime and applied only to agents still in the registered state; an
// unresponsive agent has no such limit.
constexpr auto kAliveWindow = std::chrono::hours(24 * 30);

logs::Fields Who(const ProxyAgent& pa) {
  return {logs::String("proxy agent", pa.Addr), logs::Int("proxy agent id", pa.ID)};
}

}  // namespace

// The function-local static is built on first call, so code that installs hooks during start-up
// does not depend on initialisation order between source files. The reference is mutable and
// access to it takes no lock.
ProxyVolumeCalls& ProxyVolumeOps() {
  static ProxyVolumeCalls c;
  return c;
}

FailedMATimes& FailedMAWaits() {
  static FailedMATimes t;
  return t;
}

// Failures are told apart by status and err together. A client that cannot be prepared gives
// status 0 with an error, a missing reply gives 200 with an error, and a refusal gives the HTTP
// status with no error. Callers should therefore test good() and not the status alone.
PingResult ping(ProxyAgent& pa) {
  const std::string url = ProxyURL(pa, "system");
  logs::LogDebug(logs::TrDetail1, "heartbeat request", {logs::String("url", url)});
  auto client = ProxyClient(pa, CallKind::kShort);
  if (!client.ok()) {
    logs::LogErrorWithMsg("Preparing http request failed during heartbeat with proxy agent",
                          {logs::Err(client.error()), logs::String("proxy agent", pa.Addr)});
    return {std::nullopt, 0, client.error()};
  }
  auto reply = client->Get(url);
  if (!reply.ok()) return {std::nullopt, 200, reply.error()};
  if (reply->status != 200) return {std::nullopt, reply->status, {}};
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object,
  // so bad syntax and a wrong top-level type both end in the branch below.
  auto j = nlohmann::json::parse(reply->body, nullptr, false);
  if (!j.is_object()) {
    Error err = errors::WithCode(errors::New("cannot decode the proxy's system record"), errors::GRC_SYSTEM_ERROR, false);
    logs::LogError(err);
    return {std::nullopt, 200, err};
  }
  ProxySystem s;
  // A field that is absent or not a string becomes an empty string and the ping still counts as
  // good. An empty pod_status then matches no branch in actionOnPing.
  auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  s.PodStatus = text("pod_status");
  s.LogPath = text("log_path");
  s.Version = text("version");
  return {s, 200, {}};
}

// Blocks the calling thread until the storage server has been up long enough, then posts the
// restart. A heartbeat that meets "failedma" can thus last for minutes with the default waits.
Error dealWithFailedMA(ProxyAgent& pa) {
  Pod* pod = pa.pod;
  Result<std::chrono::sys_seconds> date =
      pod && pod->Admc ? kuvo::ExtractKuvoRestartDate(*pod->Admc)
                       : Result<std::chrono::sys_seconds>(errors::New("no administrator client"));
  // Without a restart date the uptime cannot be judged, so nothing is posted. The proxy is tried
  // again when a later ping still reports "failedma".
  if (!date.ok()) {
    if (pod) TriggerKuvoHeartbeat(*pod);
    return date.error();
  }
  // With the defaults of 120 s and 10 s, a server restarted 115 s ago causes one sleep, after
  // which 125 s have passed and the loop ends. One restarted 125 s ago causes none. The date is
  // read once, before the loop.
  while (std::chrono::system_clock::now() - *date < FailedMAWaits().uptime)
    std::this_thread::sleep_for(FailedMAWaits().step);
  const std::string url = ProxyURL(pa, "agent/0/restart");
  logs::LogDebug(logs::TrApi, "heartbeat request", {logs::String("url", url)});
  auto client = ProxyClient(pa, CallKind::kShort);
  if (!client.ok()) return errors::WithCode(client.error(), errors::GRC_INTERNAL_ERROR, true);
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  if (Error err = util::TranslateResponse(client->Do(req), {})) return err;
  logs::LogInfo("requested ma restarting on proxy agent", {logs::String("proxy agent", pa.Name)});
  return {};
}

// Only a failed initialise is reported as an error, which makes Heartbeat end the round. Pass
// lockRequired as false when the caller already holds the agent's chain lock.
Error actionOnPing(ProxyAgent& pa, const ProxySystem& sys, bool lockRequired) {
  if (lockRequired) pa.RChainLock(nullptr);
  // Releases the read lock on each return path, after the return value has been computed, so the
  // lock also covers the UpdateSys call.
  struct Unlock {
    ProxyAgent& pa;
    bool on;
    ~Unlock() {
      if (on) pa.RUnChainLock(nullptr);
    }
  } unlock{pa, lockRequired};
  if (sys.PodStatus == "init") {
    {
      // The flag is set before the request goes out. If the initialise fails, OutOfSync stays true
      // and a later round still knows that a sync-up is due.
      std::lock_guard<std::mutex> l(pa.statusMutex);
      pa.OutOfSync = true;
      pa.LogPath = sys.LogPath;
      pa.Version = sys.Version;
    }
    util::SysReq init;
    init.Init = true;
    init.BoundPath = pa.pod ? pa.pod->BoundPath : std::string();
    return UpdateSys(pa, init);
  }
  if (sys.PodStatus == "failedma") {
    {
      // FailedMA stays set after the restart request; it is cleared once a ping reports "running".
      // The outcome of the restart is dropped, so the round goes on to the status switch either
      // way.
      std::lock_guard<std::mutex> l(pa.statusMutex);
      pa.FailedMA = true;
    }
    (void)dealWithFailedMA(pa);
    return {};
  }
  if (sys.PodStatus == "running") {
    std::lock_guard<std::mutex> l(pa.statusMutex);
    pa.FailedMA = false;
    pa.Version = sys.Version;
  }
  return {};
}

namespace {

// The sync-up's body, with the agent's write lock (and, when the agent
// serves a pool, the pool's and credential's read locks) held.
Error syncupLocked(ProxyAgent& pa, bool poolLocked) {
  const jorv::util::Time t = jorv::util::Time::Now();
  util::SysReq stamp;
  stamp.Time = t;
  if (Error err = UpdateSys(pa, stamp)) return err;
  // Recorded as soon as the proxy accepts the stamp, so a recent LastSyncTime does not prove that
  // the later steps succeeded. OutOfSync tells that.
  pa.LastSyncTime = t;
  logs::LogDebug(logs::TrApi, "Starting to sync up with proxy agent",
                 {logs::String("proxy agent addr", pa.Addr), logs::String("sync up time", t.FormatRFC3339Nano())});
  // An agent without a node has no pool or volumes to replay and goes straight from the stamp to
  // the prune.
  if (pa.Node) {
    // Local shared_ptr copies keep the pool and credential alive through the REST calls and the
    // matching unlock.
    std::shared_ptr<Poolv1> pool = pa.Pool;
    std::shared_ptr<PoolCredential> node = pa.Node;
    if (!poolLocked && pool) pool->RChainLock(node.get());
    Error err = AssignPoolRest(pa, pool, node);
    if (!poolLocked && pool) pool->RUnChainLock(node.get());
    if (err) return err;
    // The volumes and their shares; a volume that cannot be replayed ends
    // the walk, so nothing is pruned.
    Error walk;
    pa.Vols.Range([&](const int64_t& volId, const bool&) {
      const auto& replay = ProxyVolumeOps().Replay;
      walk = replay ? replay(pa, volId)
                    : errors::WithCode(errors::Errorf("can not find volume {}", volId), errors::GRC_SYSTEM_ERROR, true);
      // Returning false stops Range, so walk keeps the first error instead of being overwritten by
      // the next volume's result.
      return !walk;
    });
    if (walk) return walk;
  }
  util::SysReq prune;
  prune.Cleanup = true;
  if (Error err = UpdateSys(pa, prune)) return err;
  {
    // Cleared as the last step, so an early return above leaves the flag as it was and an alive
    // agent that was out of sync is synced again next round.
    std::lock_guard<std::mutex> l(pa.statusMutex);
    pa.OutOfSync = false;
  }
  logs::LogInfo("sync-up is done", {logs::String("proxy agent addr", pa.Addr), logs::Int("proxy agent id", pa.ID),
                                    logs::String("sync up time", t.FormatRFC3339Nano())});
  return {};
}

}  // namespace

// With lockRequired false the caller must already hold the agent's write lock, and syncupLocked
// takes the pool's read lock itself.
Error syncup(ProxyAgent& pa, bool lockRequired) {
  if (!lockRequired) return syncupLocked(pa, false);
  // Pool and credential first, then the agent: the order of the chain, so
  // a credential writer waiting between them cannot close a cycle.
  for (;;) {
    std::shared_ptr<Poolv1> pool;
    std::shared_ptr<PoolCredential> node;
    {
      // Pool and Node are copied under a brief shared lock because the pool has to be locked
      // before the agent, yet is only known from the agent. The copies also keep both objects
      // alive if the agent drops them meanwhile.
      std::shared_lock<std::shared_mutex> l(pa.rwMutex);
      pool = pa.Pool;
      node = pa.Node;
    }
    if (pool) pool->RChainLock(node.get());
    pa.ChainLock(nullptr);
    // The assignment may have changed between the copy and the write lock. If pool A was copied
    // and the agent now has pool B, both locks are released and the next pass starts from B.
    if (pa.Pool == pool && pa.Node == node) {
      Error err = syncupLocked(pa, true);
      pa.UnChainLock(nullptr);
      if (pool) pool->RUnChainLock(node.get());
      return err;
    }
    pa.UnChainLock(nullptr);
    if (pool) pool->RUnChainLock(node.get());
  }
}

// Deletes the agent's rows in one transaction, then its in-memory state. An error before or at the
// commit returns with memory untouched and the agent still listed, so the next round can repeat
// the work.
Error cleanup(ProxyAgent& pa, bool lockRequired) {
  const logs::Fields trace = {logs::String("proxy agent addr", pa.Addr), logs::Int("proxy agent id", pa.ID),
                              logs::String("pod", pa.pod && pa.pod->PUser ? pa.pod->PUser->Name : "")};
  logs::LogDebug(logs::TrApi, "entry: cleanup", trace);
  // Unlocks only if the lock was really taken, then logs the exit. It refers to trace, which must
  // therefore be declared before it.
  struct Exit {
    ProxyAgent& pa;
    bool locked;
    const logs::Fields& f;
    ~Exit() {
      if (locked) pa.UnChainLock(nullptr);
      logs::LogDebug(logs::TrApi, "exit: cleanup", f);
    }
  } exit{pa, false, trace};
  if (lockRequired) {
    pa.ChainLock(nullptr);
    exit.locked = true;
  }
  Pod* pod = pa.pod;
  if (!pod || !pod->DbHandle) return DbError(errors::New("no database for the proxy agent"));
  auto& dbh = *pod->DbHandle;
  auto tx = dbh.GetTxn(nullptr);
  if (!tx.ok()) return DbError(tx.error());
  db::Txn* txn = tx->txn.get();
  std::vector<int64_t> vols;
  // The ids come from the table and not from pa.Vols, so the rows decide what is deleted and
  // released.
  Error qerr = dbh.Query(nullptr, db::WithSchema("select volid from %s.proxyvolume where proxyid=?", dbh.Schema),
                         {db::Value(pa.ID)}, [&](const db::Cursor& c) {
                           vols.push_back(c.Int(0));
                           return true;
                         });
  if (qerr) return DbError(qerr);
  const std::string delVol = db::WithSchema("delete from %s.proxyvolume where proxyid=? and volid=?", dbh.Schema);
  for (int64_t v : vols)
    if (auto r = dbh.Exec(txn, delVol, {db::Value(pa.ID), db::Value(v)}); !r.ok()) return DbError(r.error());
  if (pa.Node) {
    const int64_t nodeId = pa.Node->ID;
    if (auto r = dbh.Exec(txn, db::WithSchema("delete from %s.proxynode where proxyid=? and nodeid=?", dbh.Schema),
                          {db::Value(pa.ID), db::Value(nodeId)});
        !r.ok())
      return DbError(r.error());
  }
  for (const char* sql : {"delete from %s.proxyattr where id=?", "delete from %s.proxybundle where proxyid=?"})
    if (auto r = dbh.Exec(txn, db::WithSchema(sql, dbh.Schema), {db::Value(pa.ID)}); !r.ok()) return DbError(r.error());
  if (Error err = txn->Commit()) return DbError(err);

  // Memory follows the committed rows only, so a failed clean-up repeats on
  // the same rows.
  for (int64_t v : vols) {
    // The rows are already committed as gone, so a failed release is logged and the loop
    // continues; returning here would leave the remaining volumes in memory.
    if (const auto& release = ProxyVolumeOps().Release)
      if (Error err = release(pa, v))
        logs::LogWarning(WithPod(pa, "volume of a removed proxy agent was not released"),
                         {logs::Int("volume id", v), logs::Err(err)});
    pa.Vols.Delete(v);
  }
  pa.Pool.reset();
  pa.Node.reset();
  // The agent is still used after it leaves the map, by the log call and by the unlock in Exit, so
  // the caller must keep the object alive until cleanup returns.
  pod->ProxyAgentsHM.Delete(pa.ID);
  if (Error err = RemoveProxyPins(*pod, pa.ID))
    logs::LogWarning(WithPod(pa, "pinned certificate of a removed proxy agent stays"), {logs::Err(err)});
  logs::LogInfo("proxy agent is removed off registry list", {logs::String("proxy agent addr", pa.Addr)});
  return {};
}

void Heartbeat(ProxyAgent& pa) {
  if (pa.IsHBRunning()) {
    logs::LogDebug(logs::TrDetail1, "heartbeat is still running, skip this round", Who(pa));
    return;
  }
  pa.FlagOnHBRunning();
  // Clears the running flag on each return path; if it stayed set, later rounds would skip this
  // agent.
  struct Off {
    ProxyAgent& pa;
    ~Off() { pa.FlagOffHBRunning(); }
  } off{pa};
  // The result of cleanup is dropped because the shutdown status remains after a failure and leads
  // the next round back here.
  auto shutdown = [&] {
    logs::Fields f = Who(pa);
    f.push_back(logs::Int("proxy agent status", pa.GetStatus()));
    logs::LogInfo("proxy agent is being cleared out, remove it off registry", f);
    (void)cleanup(pa, true);
  };
  // Tested before the ping, so an agent being removed is not contacted again by the heartbeat.
  if (pa.GetStatus() == kProxyShutdown) return shutdown();

  pa.lastHeartBeat = jorv::util::Time::Now();
  PingResult p = ping(pa);
  const bool good = p.good();
  if (good)
    if (actionOnPing(pa, *p.sys, true)) return;

  // Read after the ping and its follow-up, which can take long. A removal requested in the
  // meantime is seen here and handled by the shutdown case.
  const Proxy_agent_status status = pa.GetStatus();
  switch (status) {
    case kProxyRegistered: {
      logs::Fields f = Who(pa);
      f.push_back(logs::String("created time", pa.CreatedTime.FormatRFC3339Nano()));
      if (!good) {
        // The limit is inclusive. An agent created 30 days less a minute ago keeps waiting, while
        // one created 30 days and a minute ago is removed.
        if (jorv::util::Time::Now().ToSys() - pa.CreatedTime.ToSys() <= kAliveWindow) {
          logs::LogDebug(logs::TrDetail1, "registered proxy agent is not responsive, waiting for it to become alive", f);
        } else {
          logs::LogErrorWithMsg(
              "registered proxy agent passed its threshold time window to become alive, remove it off registry", f);
          (void)cleanup(pa, true);
        }
        return;
      }
      (void)syncup(pa, true);
      // The agent becomes alive whatever syncup returned. If OutOfSync is still set, the alive
      // case repeats the sync-up in the next round.
      logs::LogInfo("proxy agent is alive", Who(pa));
      (void)pa.UpdateStatus(kProxyAlive);
      return;
    }
    case kProxyAlive: {
      if (!good) {
        pa.unresponsiveTime = jorv::util::Time::Now();
        if (pa.UpdateStatus(kProxyUnresponsive)) return;
        logs::Fields f = Who(pa);
        f.push_back(logs::String("unresponsive time", pa.unresponsiveTime.FormatRFC3339Nano()));
        logs::LogInfo("live proxy agent is not responsive, setting its unresponsive time", f);
        return;
      }
      bool outOfSync;
      {
        // The flag is copied and the mutex released before syncup, which locks the same
        // non-recursive mutex to clear it.
        std::lock_guard<std::mutex> l(pa.statusMutex);
        outOfSync = pa.OutOfSync;
      }
      if (p.sys->PodStatus == "init" || outOfSync) {
        logs::Fields f = Who(pa);
        f.push_back(logs::Bool("out of sync", outOfSync));
        logs::LogInfo("proxy agent is just started or out of sync, initiating sync-up", f);
        (void)syncup(pa, true);
      }
      return;
    }
    case kProxyUnresponsive: {
      if (!good) {
        logs::Fields f = Who(pa);
        f.push_back(logs::String("unresponsive time", pa.unresponsiveTime.FormatRFC3339Nano()));
        logs::LogDebug(logs::TrDetail1, "unresponsive proxy agent is not responsive, waiting for it to become alive", f);
        return;
      }
      // The time is reset before the sync-up, and a failed sync-up does not keep the agent
      // unresponsive.
      pa.unresponsiveTime = {};
      (void)syncup(pa, true);
      if (pa.UpdateStatus(kProxyAlive)) return;
      logs::LogInfo("proxy agent is alive", Who(pa));
      return;
    }
    case kProxyShutdown:
      return shutdown();
    default: {
      logs::Fields f = Who(pa);
      f.push_back(logs::String("status", StatusString(status)));
      logs::LogErrorWithMsg("unrecognized agent status", f);
    }
  }
}

// Failures are logged and not returned, so an empty result can mean either no traces or a failed
// request.
std::vector<util::TraceRecord> CollectTraces(ProxyAgent& pa) {
  std::vector<util::TraceRecord> out;
  const std::string url = ProxyURL(pa, "trace");
  logs::LogDebug(logs::TrDetail1, "trace request", {logs::String("url", url)});
  auto client = ProxyClient(pa, CallKind::kShort);
  if (!client.ok()) {
    logs::LogErrorWithMsg(WithPod(pa, "Preparing http request failed"),
                          {logs::Err(client.error()), logs::String("proxy agent", pa.Addr)});
    return out;
  }
  auto reply = client->Get(url);
  if (!reply.ok()) {
    logs::LogErrorWithMsg(WithPod(pa, "trace request to proxy agent got no reply"),
                          {logs::Err(reply.error()), logs::String("proxy agent", pa.Addr)});
    return out;
  }
  if (reply->status != 200) {
    auto j = nlohmann::ordered_json::parse(reply->body, nullptr, false);
    std::string text;
    // The proxy's own message is used when the body carries one. Otherwise the parse failure is
    // logged first, and the status error below follows with an empty message.
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
      text = j["error"].get<std::string>();
    } else {
      logs::LogError(errors::WithCode(
          errors::Errorf("parsing response body failed(http status: {}, url: {})", reply->status, url),
          errors::GRC_MA_INTERNAL_ERROR, false));
    }
    logs::LogError(errors::WithCode(errors::Errorf("http status: {}, url: {}, msg: {}", reply->status, url, text),
                                    errors::GRC_MA_INTERNAL_ERROR, false));
    return out;
  }
  auto j = nlohmann::ordered_json::parse(reply->body, nullptr, false);
  if (!j.is_array()) {
    logs::LogError(errors::WithCode(errors::New("cannot decode the proxy's trace records"), errors::GRC_SYSTEM_ERROR, false));
    return out;
  }
  for (const auto& e : j) {
    util::TraceRecord r;
    // A record that cannot be decoded ends the loop but keeps those before it: with three records
    // and a bad second one, the caller gets the first.
    if (Error err = util::FromJSON(e, r)) {
      logs::LogError(errors::WithCode(err, errors::GRC_SYSTEM_ERROR, false));
      return out;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The lambdas capture nothing, so the installed hooks depend on no object's lifetime. Installing
// again simply replaces these entries.
void InstallProxyAgentOps() {
  ApplyTestTimeouts();
  ProxyAgentOps().Heartbeat = [](ProxyAgent& pa) { Heartbeat(pa); };
  ProxyAgentOps().CollectTraces = [](ProxyAgent& pa) { return CollectTraces(pa); };
  ProxyAgentOps().LoadProxyAgents = [](Pod& pod) { return LoadProxyAgents(pod); };
  ProxyAgentOps().FlushVolume = [](ProxyAgent& pa, int64_t volId, const util::SnapReq& snap) {
    return FlushVolumeRest(pa, volId, snap);
  };
}

}  // namespace jorv::controlagent::pod::proxies
