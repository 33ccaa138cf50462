/*
 * Finds the pool nodes whose stored password has outlived the pod's rotation interval, asks the
 * proxies serving each one, and takes the agreed nodes through pause, change and push. The set
 * gathered first, keyed by node name, drives the three later steps; its shared pointers keep pools
 * and credentials alive until the cycle ends. Pause and push take each agent's lock and release it
 * again, so this code holds no agent lock while a password changes. A failed pause ends the cycle
 * before any password is touched.
 */
#include "control-agent/pod/proxies/node_rotation.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/logs/logs.h"
#include "control-agent/kuvo/kuvo_nodec.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/credentials/pending_credential.h"
#include "control-agent/pod/credentials/rotator.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_rest.h"
#include "control-agent/util/alphanumplus.h"

namespace jorv::controlagent::pod {

namespace {

constexpr int64_t kOverrideMinutes = 60;

// What a change needs besides the node name: the pool supplies the chain lock, and the credential
// tells it which node to lock.
struct CredentialUpdate {
  std::shared_ptr<Poolv1> pool;
  std::shared_ptr<PoolCredential> credential;
};
using UpdateSet = std::map<std::string, CredentialUpdate>;

bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because this form of std::equal reads as many characters of b as
  // a has. The casts matter too: std::tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Collects owning pointers first, so the slow calls to proxies run after the walk over the map,
// and an agent removed meanwhile stays alive for the caller.
std::vector<std::shared_ptr<ProxyAgent>> AgentsOf(Pod& pod) {
  std::vector<std::shared_ptr<ProxyAgent>> out;
  pod.ProxyAgentsHM.Range([&](const int64_t&, const std::shared_ptr<ProxyAgent>& a) {
    if (a) out.push_back(a);
    return true;
  });
  return out;
}

// The agent's node name, read under its lock; empty without one.
std::string NodeNameOf(const ProxyAgent& pa) {
  std::shared_lock<std::shared_mutex> l(pa.rwMutex);
  return pa.Node ? pa.Node->User : std::string();
}

// Calls fn(agent, pool id, update) for each accessible agent (alive, with a
// pool and a node) and each node of the set it serves, under the agent's
// lock, until fn fails; the failure is returned.
template <class F>
Error ForServingAgents(Pod& pod, const UpdateSet& set, const char* skipped, F&& fn) {
  for (const auto& pa : AgentsOf(pod)) {
    // Taken exclusive and without a pool lock. std::shared_mutex is not recursive, so fn must not
    // lock the agent again.
    pa->ChainLock(nullptr);
    Error err;
    // Tested under the agent's lock, because Pool and Node change under it and are dereferenced
    // below. An agent that does not qualify is logged and skipped, which is not a failure.
    if (pa->GetStatus() != kProxyAlive || !pa->Pool || !pa->Node) {
      logs::LogDebug(logs::TrApi, pod.PodLog(skipped), {logs::Int("proxy agen id", pa->ID)});
    } else {
      for (const auto& [node, update] : set) {
        if (!SameNameIgnoringCase(node, pa->Node->User)) continue;
        // Leaves only the inner loop, so the agent is unlocked below before the failure is
        // returned.
        if ((err = fn(*pa, pa->Pool->ID, node, update))) break;
      }
    }
    pa->UnChainLock(nullptr);
    if (err) return err;
  }
  return {};
}

// One node's new password, under the pool's chain lock for it.
void RotateNode(Pod& pod, const std::string& node, const CredentialUpdate& u) {
  logs::LogDebug(logs::TrApi, pod.PodLog("Rotating"), {logs::String("User", node)});
  // The name check and the password generation come before the chain lock, so their early returns
  // have nothing to unlock or cancel.
  if (!util::ValidateAlphanumplus(node)) {
    logs::LogErrorWithMsg(pod.PodLog("Failed to update password on server"),
                          {logs::String("user", node), logs::Err(errors::New("node name is not alphanumplus"))});
    return;
  }
  auto pw = GenerateNodePassword();
  if (!pw.ok()) {
    logs::LogErrorWithMsg(pod.PodLog("Failed to generate password"), {logs::Err(pw.error())});
    return;
  }
  u.pool->ChainLock(u.credential.get());
  // A credential may have no node client; the password is then changed without one, and the client
  // steps are skipped.
  const std::shared_ptr<api::StrivelClient> client = u.credential->nodeC ? u.credential->nodeC->client() : nullptr;
  // Must come before the change. Each outcome below ends this prepared state, with
  // UpdateCredential or CancelCredentialUpdate, before the pool is unlocked.
  if (client) client->PrepareUpdateCredential(true);
  auto failed = ChangeNodePassword(pod, node, *pw);
  if (!failed) {
    if (client) client->UpdateCredential(node, *pw);
  } else if (failed->step == ChangeStep::Store) {
    // The server has it: so does the client (the store keeps it in
    // progress, and in memory under the node's name).
    logs::LogErrorWithMsg(pod.PodLog("Failed to save new password"), {logs::String("user", node), logs::Err(failed->err)});
    if (client) client->UpdateCredential(node, *pw);
  } else {
    logs::LogErrorWithMsg(pod.PodLog(failed->step == ChangeStep::Server ? "Failed to update password on server"
                                                                       : "Failed to save new password"),
                          {logs::String("user", node), logs::Err(failed->err)});
    // Ends the prepared state without handing the client the new password, since the change did
    // not go through.
    if (client) client->CancelCredentialUpdate();
  }
  u.pool->UnChainLock(u.credential.get());
}

}  // namespace

bool collectProxyCredUpdateVotesForNode(Pod& pod, const std::string& nodeName) {
  logs::Entry(logs::TrApi, {logs::String("Collecting proxy votes", nodeName)});
  // Starts as yes, so a node that no agent serves may rotate. The loop goes on only while votes
  // are yes; the first no decides.
  bool overall = true;
  // Logs the final vote on every way out. It holds a reference, so it sees the last value, and it
  // is declared after overall so that it is destroyed first.
  struct Exit {
    const bool& vote;
    ~Exit() { logs::Exit(logs::TrApi, {logs::Bool("Overall vote", vote)}); }
  } exit{overall};
  for (const auto& pa : AgentsOf(pod)) {
    if (NodeNameOf(*pa) != nodeName) continue;
    StoredCredential c = GetNodeCredential(nodeName);
    if (c.err) {
      logs::LogErrorWithMsg(pod.PodLog("Failed to lookup credential information"),
                            {logs::String("user", nodeName), logs::Err(c.err)});
      break;
    }
    const auto age = std::chrono::system_clock::now() - c.rotationTime.ToSys();
    proxies::CredUpdateVote v = proxies::GetCredUpdateVote(*pa);
    // An error other than a communication failure is a firm no, whatever the password's age; the
    // override below is not reached.
    if (v.err && !v.commFailure) {
      logs::LogError(errors::WithCode(v.err, errors::GRC_SYSTEM_ERROR, false));
      overall = false;
      break;
    }
    bool vote = v.vote;
    // A communication failure also counts as no at first, but stays open to the override.
    if (v.err) {
      logs::LogError(errors::WithCode(v.err, errors::GRC_SYSTEM_ERROR, false));
      vote = false;
    }
    if (v.commFailure && !vote) {
      const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(age).count();
      // The setting is in seconds and the age in whole minutes. With 7200 seconds the interval is
      // 120 minutes, so the override needs more than 180: at 180 the no stands, at 181 it becomes
      // a yes.
      const int64_t interval = pod.S.PWDRotationInterval / 60;
      if (minutes > interval + kOverrideMinutes) {
        logs::LogDebug(logs::TrApi, pod.PodLog("Overriding no vote from unresponsive proxy due to credential date"),
                       {logs::Int("minutesSinceCredDate", minutes), logs::Int("PWDRotationIntervalMinutes", interval),
                        logs::Int("unresponsiveProxyOverrideInterval", kOverrideMinutes)});
        vote = true;
      }
    }
    overall = vote;
    if (!vote) break;
  }
  return overall;
}

void rotateCredentials(Pod& pod) {
  logs::LogDebug(logs::TrApi, pod.PodLog("checking node credential for rotation"), {logs::Bool("init", false)});
  UpdateSet set;
  std::vector<std::shared_ptr<Poolv1>> pools;
  pod.PoolsHM.Range([&](const int64_t&, const std::shared_ptr<Poolv1>& p) {
    // Pools, and below their credentials, are copied out first, so store lookups and proxy votes
    // run outside the map walks.
    if (p) pools.push_back(p);
    return true;
  });
  const auto interval = std::chrono::seconds(pod.S.PWDRotationInterval);
  for (const auto& pool : pools) {
    std::vector<std::shared_ptr<PoolCredential>> creds;
    pool->Credentials.Range([&](const int32_t&, const std::shared_ptr<PoolCredential>& c) {
      if (c) creds.push_back(c);
      return true;
    });
    for (const auto& c : creds) {
      StoredCredential stored = GetNodeCredential(c->User);
      logs::LogDebug(logs::TrApi, pod.PodLog("Checking credential update time"),
                     {logs::String("User", c->User), logs::String("date", stored.rotationTime.FormatRFC3339Local())});
      if (stored.err) {
        logs::LogErrorWithMsg(pod.PodLog("Failed to lookup credential information"),
                              {logs::String("user", c->User), logs::Err(stored.err)});
        continue;
      }
      // The age must exceed the interval; a password exactly as old as the interval waits for a
      // later cycle.
      if (std::chrono::system_clock::now() - stored.rotationTime.ToSys() <= interval) continue;
      if (collectProxyCredUpdateVotesForNode(pod, c->User)) {
        // Keyed by node name, so a node found in several pools is changed once, with the pool and
        // credential seen last.
        set[c->User] = {pool, c};
        logs::LogDebug(logs::TrApi, pod.PodLog("rotating"),
                       {logs::String("User", c->User), logs::String("date", stored.rotationTime.FormatRFC3339Local())});
      } else {
        logs::LogDebug(logs::TrApi, pod.PodLog("Proxy vote failed"), {logs::String("User", c->User)});
      }
    }
  }
  if (set.empty()) return;

  // Pause: a failure resumes the proxies paused so far, and nothing changes.
  std::vector<std::pair<std::shared_ptr<ProxyAgent>, int64_t>> paused;
  // All agents are paused before the first change, so that a refusal can still be undone without
  // having touched a password.
  Error pauseErr = ForServingAgents(pod, set, "Proxy agent inaccessible, skipped node password pause",
                                    [&](ProxyAgent& pa, int64_t poolId, const std::string&, const CredentialUpdate&) {
                                      if (Error e = proxies::PausePoolCredentialRest(pa, poolId)) {
                                        logs::LogErrorWithMsg(pod.PodLog("Failed to pause credential use on proxy"),
                                                              {logs::String("proxy", pa.Name), logs::Err(e)});
                                        return e;
                                      }
                                      // The callback gets only a reference, so the owning pointer
                                      // is fetched from the registry to keep the agent alive for a
                                      // possible undo.
                                      if (auto self = pod.ProxyAgentsHM.Load(pa.ID)) paused.emplace_back(*self, poolId);
                                      return Error();
                                    });
  if (pauseErr) {
    for (const auto& [pa, poolId] : paused) {
      // ForServingAgents has released each agent by now, so the lock is taken again for the undo
      // call. Its result is dropped: the cycle ends either way.
      pa->ChainLock(nullptr);
      (void)proxies::UnpausePoolCredentialRest(*pa, poolId);
      pa->UnChainLock(nullptr);
    }
    return;
  }

  // One node's failure is logged inside RotateNode and does not stop the others.
  for (const auto& [node, update] : set) RotateNode(pod, node, update);

  // Push what the store holds: the new password, or the old one the server
  // kept when it refused the new.
  (void)ForServingAgents(pod, set, "Proxy agent inaccessible, skipped node password unpause",
                         [&](ProxyAgent& pa, int64_t, const std::string& node, const CredentialUpdate& u) {
                           util::PoolReq req;
                           req.PoolId = u.pool->ID;
                           req.NodeName = node;
                           // Read at push time because RotateNode returns no result; nodes whose
                           // change succeeded or failed thus take the same path.
                           req.NodePass = GetNodeCredential(node).password;
                           if (Error e = proxies::UpdatePoolRest(pa, req)) {
                             logs::LogErrorWithMsg(pod.PodLog("Failed to update credential on proxy"),
                                                   {logs::String("proxy", pa.Name), logs::Err(e)});
                             return e;
                           }
                           return Error();
                         });
}

void InstallNodeRotation() { NodeRotationCycle() = [](Pod& pod) { rotateCredentials(pod); }; }

}  // namespace jorv::controlagent::pod
