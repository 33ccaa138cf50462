/*
 * Keeps the pod's proxy agents in step between the map ProxyAgentsHM and the proxy tables. A
 * registration passes the in-progress keys and the duplicate search, commits its row and then
 * enters the map. A removal orders the shutdown and changes the status, and the record stays in
 * the map until the heartbeat clears it. At the pod's start the load rebuilds the map from the
 * rows, stamps the rows it keeps with the start time and deletes those with an older stamp. The
 * pools have to be in PoolsHM before that load, since node bindings are looked up there.
 */
#include "control-agent/pod/proxies/proxy_registry.h"

#include <charconv>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "common/logs/trace.h"
#include "control-agent/db/resource_hwm.h"
#include "control-agent/db/schema.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/proxies/heartbeat.h"
#include "control-agent/pod/proxies/proxies_internal.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_heartbeat.h"
#include "control-agent/pod/proxies/proxy_rest.h"

namespace jorv::controlagent::pod::proxies {

namespace {

// The whole text has to be a number: "8443" gives 8443, while "", "8443x" and a value too large
// for int64_t give 0. No error is raised, so 0 stands for an unreadable port in the caller's
// comparison and record.
int64_t PortOf(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

// Holds in-progress keys until it goes.
class OngoingKeys {
 public:
  explicit OngoingKeys(Pod& pod) : pod_(pod) {}
  ~OngoingKeys() {
    for (const auto& k : keys_) pod_.ongoingRes.Delete(k);
  }
  bool Add(const std::string& key) {
    // A refused key is held by another request. It is not noted in keys_, so the destructor does
    // not release it under that request's feet.
    if (!pod_.ongoingRes.Add(key)) return false;
    keys_.push_back(key);
    return true;
  }

 private:
  Pod& pod_;
  std::vector<std::string> keys_;
};

}  // namespace

std::pair<std::shared_ptr<ProxyAgent>, Error> RegisterProxyAgent(Pod& pod, const Context& ctx, const ProxyAgentReq& req) {
  const std::string user = pod.PUser ? pod.PUser->Name : "";
  logs::LogDebug(logs::TrApi, "registering proxy agent",
                 {logs::String("proxy agent addr", req.Addr), logs::String("proxy agent port", req.Port),
                  logs::String("pod", user)});
  OngoingKeys ongoing(pod);
  // The name is claimed first and the address is tried only if that worked. When the address is
  // refused, the destructor of ongoing gives the name back on return, so a failed attempt blocks
  // nobody afterwards.
  if (!ongoing.Add("/proxyagent/" + req.Name) || !ongoing.Add("/proxyagentaddr/" + req.Addr))
    return {nullptr, errors::WithCode(errors::Errorf("proxy agent {} is being created by another request", req.Name),
                                      errors::GRC_OBJECT_EXISTS, true)};
  logs::LogDebug(logs::TrApi, "proxy agent is added to ongoing resource list", {logs::String("name", req.Name)});
  struct Removed {
    const std::string& name;
    ~Removed() {
      logs::LogDebug(logs::TrApi, "proxy agent is removed off ongoing resource list", {logs::String("name", name)});
    }
  } removed{req.Name};

  const int64_t port = PortOf(req.Port);
  std::shared_ptr<ProxyAgent> found;
  // A match on either name or address is enough, since both have to be unique among the agents.
  // Returning false ends the walk, so found holds the first match.
  pod.ProxyAgentsHM.Range([&](const int64_t&, const std::shared_ptr<ProxyAgent>& pa) {
    if (pa && (pa->Name == req.Name || pa->Addr == req.Addr)) found = pa;
    return !found;
  });
  if (found) {
    if (found->Name == req.Name && found->Addr == req.Addr && found->Port == port)
      return {found, errors::WithCode(errors::New(pod.PodLog(fmt::format("proxy agent {},{},{} is already registered",
                                                                         req.Name, req.Addr, port))),
                                      errors::GRC_OBJECT_EXISTS, true)};
    return {nullptr,
            errors::WithCode(errors::New(pod.PodLog(fmt::format(
                                 "proxy agent {},{},{} is already registered but with a different setting {},{},{}",
                                 req.Name, req.Addr, port, found->Name, found->Addr, found->Port))),
                             errors::GRC_INTERNAL_ERROR, true)};
  }
  if (!pod.DbHandle || !pod.resHWM) return {nullptr, DbError(errors::New("the pod has no database"))};
  auto tx = pod.DbHandle->GetTxn(&ctx);
  if (!tx.ok()) return {nullptr, DbError(tx.error())};
  auto pa = std::make_shared<ProxyAgent>();
  pa->Name = req.Name;
  pa->Addr = req.Addr;
  pa->Port = port;
  pa->Status = kProxyRegistered;
  pa->CreatedTime = jorv::util::Time::Now();
  pa->LastSyncTime = NeverSyncedTime();
  pa->pod = &pod;
  // The id is drawn before the insert because the row and the map entry share it as their key.
  pa->ID = pod.resHWM->NextId(db::KindProxyAgent);
  auto ins = pod.DbHandle->ExecStmt(tx->txn.get(), db::StmtInsertProxyAttr,
                                    {db::Value(pa->ID), db::Value(pa->Name), db::Value(pa->Addr), db::Value(pa->Port),
                                     db::Value(pa->Status), db::Value(DbTime(pa->CreatedTime)),
                                     db::Value(DbTime(pod.StartTime))});
  // Until the commit the record is known to this call alone, so a failed insert or commit leaves
  // nothing in the map to undo.
  if (!ins.ok()) return {nullptr, DbError(ins.error())};
  if (Error err = tx->txn->Commit()) return {nullptr, DbError(err)};
  // Stored after the commit, so other threads find the agent only once its row is permanent, and
  // before the trigger, so the heartbeat round can already see it.
  pod.ProxyAgentsHM.Store(pa->ID, pa);
  TriggerProxyHeartbeat(pod);
  return {pa, {}};
}

std::vector<std::shared_ptr<ProxyAgent>> ListProxyAgents(Pod& pod, bool async) {
  if (async) {
    // TryPush does not wait: when the queue has no room the request is dropped, and the listing
    // goes on with the records as they stand.
    if (pod.HBPACh.TryPush(HBPARequest{}))
      logs::LogDebug(logs::TrDetail1, "queuing heartbeat signal");
    else
      logs::LogDebug(logs::TrDetail1, "skipped heartbeat trigger queuing");
  } else {
    TriggerProxyHeartbeat(pod, std::make_shared<sync::BoundedQueue<Signal>>(1));
  }
  std::vector<std::shared_ptr<ProxyAgent>> out;
  pod.ProxyAgentsHM.Range([&](const int64_t&, const std::shared_ptr<ProxyAgent>& pa) {
    // Deep copies let the caller read the result without sharing the live records, which the
    // heartbeat goes on changing.
    if (pa) out.push_back(pa->DeepCopy());
    return true;
  });
  return out;
}

// Finds the agent, checks for clones, then sends the shutdown and sets the status whatever the
// results of those two calls, so an unreachable proxy can still be removed. The map entry and the
// rows are not touched here.
Error RemoveProxyAgent(Pod& pod, int64_t id, const std::string& name) {
  std::shared_ptr<ProxyAgent> pa;
  if (id > 0) {
    if (auto p = pod.ProxyAgentsHM.Load(id)) pa = *p;
  } else {
    pod.ProxyAgentsHM.Range([&](const int64_t&, const std::shared_ptr<ProxyAgent>& p) {
      if (p && p->Name == name) pa = p;
      return !pa;
    });
  }
  if (!pa)
    return errors::WithCode(
        errors::New(pod.PodLog(fmt::format("proxy agent {} {} is not found on the registered list", name, id))),
        errors::GRC_OBJECT_NOT_FOUND, true);
  // Volumes on an agent that is not alive are not checked, so a dead proxy can be removed even if
  // it had clones.
  if (pa->GetStatus() == kProxyAlive) {
    Error clone;
    if (const auto& cloneName = ProxyVolumeOps().CloneName)
      pa->Vols.Range([&](const int64_t& volId, const bool&) {
        if (auto n = cloneName(pod, volId))
          clone = errors::WithCode(
              errors::New(pod.PodLog(fmt::format("proxy agent {} has clone volume {} on it", pa->Name, *n))),
              errors::GRC_INTERNAL_ERROR, true);
        return !clone;
      });
    if (clone) return clone;
  } else {
    logs::LogInfo("skipping volume clone check for proxy agent for it's not alive", {logs::String("agent name", pa->Name)});
  }
  (void)Shutdown(*pa);
  (void)pa->UpdateStatus(kProxyShutdown);
  TriggerProxyHeartbeat(pod);
  logs::LogDebug(logs::TrApi, "proxy agent was removed", {logs::Int("proxy agent id", pa->ID)});
  return {};
}

Error LoadProxyAgents(Pod& pod) {
  const logs::Fields trace = {logs::String("pod", pod.PUser ? pod.PUser->Name : "")};
  logs::LogDebug(logs::TrApi, "entry: LoadProxyAgents", trace);
  // Logs the exit on each return path. It refers to trace, which is declared before it and so is
  // destroyed after it.
  struct Exit {
    const logs::Fields& f;
    ~Exit() { logs::LogDebug(logs::TrApi, "exit: LoadProxyAgents", f); }
  } exit{trace};
  if (!pod.DbHandle) return DbError(errors::New("the pod has no database"));
  auto& dbh = *pod.DbHandle;
  auto tx = dbh.GetTxn(nullptr);
  if (!tx.ok()) return DbError(tx.error());
  db::Txn* txn = tx->txn.get();
  const db::Time start = DbTime(pod.StartTime);

  // The rows are collected first and worked on after the query has ended, so the further queries
  // and updates do not run inside its row callback.
  std::vector<std::shared_ptr<ProxyAgent>> loaded;
  Error qerr = dbh.Query(nullptr,
                         db::WithSchema("select id, name, addr, port, status, createtime from %s.proxyattr", dbh.Schema), {},
                         [&](const db::Cursor& c) {
                           auto pa = std::make_shared<ProxyAgent>();
                           pa->pod = &pod;
                           pa->unresponsiveTime = jorv::util::Time::Now();
                           pa->ID = c.Int(0);
                           pa->Name = c.Text(1);
                           pa->Addr = c.Text(2);
                           pa->Port = c.Int(3);
                           // A row without a status counts as registered, the state a new agent
                           // starts in.
                           pa->Status = c.IsNull(4) ? kProxyRegistered : c.Int(4);
                           pa->CreatedTime = c.IsNull(5) ? jorv::util::Time() : jorv::util::Time::FromSys(c.DateTime(5));
                           // Never synced by this run.
                           pa->LastSyncTime = NeverSyncedTime();
                           loaded.push_back(std::move(pa));
                           return true;
                         });
  if (qerr) return DbError(qerr);

  for (auto& pa : loaded) {
    // Alive was true for the previous run at best. The agent has to prove it again through the
    // heartbeat, so it starts as unresponsive.
    if (pa->Status == kProxyAlive) {
      (void)pa->UpdateStatus(kProxyUnresponsive);
      logs::LogInfo("changing proxy agent status from alive to unresponsive for reconciliatin purpose",
                    {logs::String("proxy addr", pa->Addr)});
    }
    std::vector<int64_t> nodes, vols;
    if (Error e = dbh.Query(nullptr, db::WithSchema("select nodeid from %s.proxynode where proxyid=?", dbh.Schema),
                            {db::Value(pa->ID)}, [&](const db::Cursor& c) {
                              nodes.push_back(c.Int(0));
                              return true;
                            }))
      return DbError(e);
    const std::string touchNode =
        db::WithSchema("update %s.proxynode set starttime=? where proxyid=? and nodeid=?", dbh.Schema);
    // A node id that matches no credential in any pool gets no new stamp, so its row falls to the
    // sweep below.
    for (int64_t nodeId : nodes) {
      Error err;
      pod.PoolsHM.Range([&](const int64_t&, const std::shared_ptr<Poolv1>& pool) {
        if (!pool) return true;
        std::shared_ptr<PoolCredential> cred;
        if (auto c = pool->Credentials.Load(static_cast<int32_t>(nodeId))) cred = *c;
        // The primary credential is looked at separately, for the case that the pool's Credentials
        // map does not hold it.
        if (!cred && pool->PrimaryCredential && pool->PrimaryCredential->ID == nodeId) cred = pool->PrimaryCredential;
        if (!cred) return true;
        pa->Node = cred;
        pa->Pool = pool;
        // The update runs inside the walk's callback, which cannot return from the load. The error
        // is therefore parked in err, ends the walk and is returned after it.
        if (auto r = dbh.Exec(txn, touchNode, {db::Value(start), db::Value(pa->ID), db::Value(nodeId)}); !r.ok())
          err = DbError(r.error());
        return !err;
      });
      if (err) return err;
    }
    if (Error e = dbh.Query(nullptr, db::WithSchema("select volid from %s.proxyvolume where proxyid=?", dbh.Schema),
                            {db::Value(pa->ID)}, [&](const db::Cursor& c) {
                              vols.push_back(c.Int(0));
                              return true;
                            }))
      return DbError(e);
    const std::string touchVol =
        db::WithSchema("update %s.proxyvolume set starttime=? where proxyid=? and volid=?", dbh.Schema);
    for (int64_t volId : vols) {
      // A volume gone since the last run leaves its row to the sweep
      // (without the volumes' side installed, rows are kept as they are).
      const auto& adopt = ProxyVolumeOps().Adopt;
      if (adopt && !adopt(*pa, volId)) continue;
      pa->Vols.Store(volId, true);
      if (auto r = dbh.Exec(txn, touchVol, {db::Value(start), db::Value(pa->ID), db::Value(volId)}); !r.ok())
        return DbError(r.error());
    }
    // Without this stamp the sweep at the end would delete the row of an agent that was just
    // loaded.
    if (auto r = dbh.Exec(txn, db::WithSchema("update %s.proxyattr set starttime=? where id=?", dbh.Schema),
                          {db::Value(start), db::Value(pa->ID)});
        !r.ok())
      return DbError(r.error());
    logs::LogInfo("Proxy agent is loaded into memory", {logs::String("name", pa->Name), logs::String("addr", pa->Addr)});
    pod.ProxyAgentsHM.Store(pa->ID, pa);
  }
  // A row stamped by this load stays even if its stored stamp is up to a second early. With a
  // start at 12:00:10 the cutoff is 12:00:09: a row stamped 12:00:10 is kept, one left at 11:30:00
  // is deleted.
  const db::Time cutoff = DbTime(jorv::util::Time::FromSys(pod.StartTime.ToSys() - std::chrono::seconds(1)));
  // The sweep has to follow all the stamping above, and it shares its transaction, so new stamps
  // and deletions take effect together at the commit.
  for (const char* sql : {"delete from %s.proxyattr where starttime<?", "delete from %s.proxynode where starttime<?",
                          "delete from %s.proxyvolume where starttime<?"})
    if (auto r = dbh.Exec(txn, db::WithSchema(sql, dbh.Schema), {db::Value(cutoff)}); !r.ok()) return DbError(r.error());
  if (Error err = txn->Commit()) return DbError(err);
  return {};
}

}  // namespace jorv::controlagent::pod::proxies
