/*
 * Implements the in-memory record of a proxy agent: its locking, the copies made for replies, its
 * health and status, and its JSON form. A reply takes DeepCopy first and serialises the copy,
 * because to_json takes no lock. Where both locks are needed, rwMutex is taken before statusMutex,
 * as DeepCopy does. Status changes go to the database row first and reach the record only if that
 * succeeds.
 */
#include "control-agent/pod/proxies/proxy_agent.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "common/logs/trace.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/pools/pool.h"

namespace jorv::controlagent::pod {

std::string StatusString(Proxy_agent_status s) {
  switch (s) {
    case kProxyRegistered:
      return "registered";
    case kProxyAlive:
      return "alive";
    case kProxyUnresponsive:
      return "unresponsive";
    case kProxyShutdown:
      return "shutdown";
  }
  return "unknown";
}

jorv::util::Time NeverSyncedTime() {
  // Year 2000, month 0, day 0 normalised in the local zone.
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 100 and -1 mean December 1999, and day 0 is the
  // day before its first: 30 November 1999. The -1 in tm_isdst leaves daylight saving for mktime
  // to work out.
  tm.tm_year = 100;
  tm.tm_mon = -1;
  tm.tm_mday = 0;
  tm.tm_isdst = -1;
  return jorv::util::Time::FromUnix(static_cast<int64_t>(std::mktime(&tm)));
}

std::string FormatReplyTime(const jorv::util::Time& t) {
  std::string s = t.FormatRFC3339Local();  // "2006-01-02T15:04:05" + offset
  // The first 19 characters are the date and time up to the seconds; the fraction goes between
  // them and the offset.
  if (t.Nanosecond() == 0 || s.size() < 19) return s;
  // Nine digits, then trailing zeros go: 120000000 ns becomes ".12". The zero case has returned
  // above, so a non-zero digit ends the loop before the point is reached.
  std::string frac = fmt::format(".{:09d}", t.Nanosecond());
  while (frac.back() == '0') frac.pop_back();
  return s.substr(0, 19) + frac + s.substr(19);
}

// The pool comes before the agent, and only its read lock is taken although the agent is locked
// exclusive. The unlock call must get the same pool argument, or the pool's lock is left held or
// released without being held.
bool ProxyAgent::ChainLock(Poolv1* pool) {
  if (pool) {
    pool->RChainLock(nullptr);
    logs::LogDebug(logs::TrLock, "pool is locked with read mutex", {logs::String("pool name", pool->ResourceName())});
  }
  rwMutex.lock();
  logs::LogDebug(logs::TrLock, "pa is locked with write mutex", {logs::String("pa name", Name)});
  return true;
}

bool ProxyAgent::RChainLock(Poolv1* pool) {
  if (pool) {
    pool->RChainLock(nullptr);
    logs::LogDebug(logs::TrLock, "pool is locked with read mutex", {logs::String("pool name", pool->ResourceName())});
  }
  rwMutex.lock_shared();
  logs::LogDebug(logs::TrLock, "pa is locked with read mutex", {logs::String("pa name", Name)});
  return true;
}

// Pairs with ChainLock only; a shared lock must go through RUnChainLock. Name may still be read
// after the unlock because it is fixed once the agent is registered.
void ProxyAgent::UnChainLock(Poolv1* pool) {
  rwMutex.unlock();
  if (pool) {
    pool->RUnChainLock(nullptr);
    logs::LogDebug(logs::TrLock, "pool is unlocked with read mutex");
  }
  logs::LogDebug(logs::TrLock, "pa is unlocked with write mutex", {logs::String("pa name", Name)});
}

void ProxyAgent::RUnChainLock(Poolv1* pool) {
  rwMutex.unlock_shared();
  if (pool) {
    pool->RUnChainLock(nullptr);
    logs::LogDebug(logs::TrLock, "pool is unlocked with read mutex");
  }
  logs::LogDebug(logs::TrLock, "pa is unlocked with read mutex", {logs::String("pa name", Name)});
}

std::shared_ptr<ProxyAgent> ProxyAgent::DeepCopy() {
  auto c = std::make_shared<ProxyAgent>();
  // The caller must not already hold rwMutex, which cannot be taken twice by one thread.
  RChainLock(nullptr);
  {
    // The second lock makes status, flags, log path and version come from one moment. Pool and
    // Vols are not copied, so the copy is no substitute for the record.
    std::lock_guard<std::mutex> l(statusMutex);
    c->ID = ID;
    c->Name = Name;
    c->Addr = Addr;
    c->Port = Port;
    c->Status = Status;
    c->CreatedTime = CreatedTime;
    c->LastSyncTime = LastSyncTime;
    c->LogPath = LogPath;
    c->Version = Version;
    c->FailedMA = FailedMA;
    c->OutOfSync = OutOfSync;
    c->hbRunning = hbRunning;
    // The credential's name is all the copy shows of it; a copy of its own
    // keeps the reply independent of a later rename.
    if (Node) {
      auto n = std::make_shared<PoolCredential>();
      n->User = Node->User;
      n->ID = Node->ID;
      c->Node = std::move(n);
    }
    c->pod = pod;
  }
  RUnChainLock(nullptr);
  return c;
}

void ProxyAgent::FlagOnHBRunning() {
  {
    std::lock_guard<std::mutex> l(statusMutex);
    hbRunning = true;
  }
  logs::LogDebug(logs::TrDetail1, "heartbeat is on", {logs::String("proxy agent", Addr)});
}

void ProxyAgent::FlagOffHBRunning() {
  {
    std::lock_guard<std::mutex> l(statusMutex);
    hbRunning = false;
  }
  logs::LogDebug(logs::TrDetail1, "heartbeat is off", {logs::String("proxy agent", Addr)});
}

bool ProxyAgent::IsHBRunning() const {
  std::lock_guard<std::mutex> l(statusMutex);
  return hbRunning;
}

bool ProxyAgent::IsHealthy() const {
  Proxy_agent_status s;
  bool failed, outOfSync;
  {
    // The three values are read together, and the lock is released before logging.
    std::lock_guard<std::mutex> l(statusMutex);
    s = Status;
    failed = FailedMA;
    outOfSync = OutOfSync;
  }
  const bool healthy = s == kProxyAlive && !failed && !outOfSync;
  if (!healthy)
    logs::LogInfo("proxy agent is not in healthy state", {logs::String("proxy agent", Name), logs::Int("status", s),
                                                          logs::Bool("failed ma", failed),
                                                          logs::Bool("out of sync", outOfSync)});
  return healthy;
}

Error ProxyAgent::UpdateStatus(Proxy_agent_status status) {
  // Held across the statement, so two updates cannot leave the row and the record with different
  // statuses. The caller must not hold statusMutex.
  std::lock_guard<std::mutex> l(statusMutex);
  if (!pod || !pod->DbHandle) return errors::WithCode(errors::New("no database for the proxy agent"), errors::GRC_DB_ERROR, true);
  // Only the schema name is put into the text; status and id are bound as parameters.
  auto r = pod->DbHandle->Exec(nullptr, db::WithSchema("update %s.proxyattr set status=? where id=?", pod->DbHandle->Schema),
                               {db::Value(status), db::Value(ID)});
  if (!r.ok()) return errors::WithCode(r.error(), errors::GRC_DB_ERROR, true);
  // Set here but not cleared: returning to alive leaves OutOfSync as it was, so IsHealthy can
  // still say no.
  if (status != kProxyAlive) OutOfSync = true;
  Status = status;
  return {};
}

void to_json(nlohmann::ordered_json& j, const ProxyAgent& a) {
  j = nlohmann::ordered_json::object();
  j["id"] = a.ID;
  j["name"] = a.Name;
  j["addr"] = a.Addr;
  j["port"] = a.Port;
  j["status"] = a.Status;
  j["created_time"] = FormatReplyTime(a.CreatedTime);
  j["last_sync_time"] = FormatReplyTime(a.LastSyncTime);
  j["log_path"] = a.LogPath;
  j["version"] = a.Version;
  // The key is written in both cases, as null for an agent without a node, so the reply has the
  // same keys throughout.
  if (a.Node)
    j["node"] = nlohmann::ordered_json{{"kuvo_pool_node", a.Node->User}};
  else
    j["node"] = nullptr;
  j["offline_ma"] = a.FailedMA;
  j["out_of_sync"] = a.OutOfSync;
}

ProxyAgentCalls& ProxyAgentOps() {
  // Built on the first call and shared by the whole process. Callers get a reference, so assigning
  // to a member installs a hook.
  static ProxyAgentCalls c;
  return c;
}

}  // namespace jorv::controlagent::pod
