/*
 * Runs the administrator commands that create a pool's node and domain on the storage server, mark
 * the node staged or unstaged, and replace node passwords. The commands built here pass through
 * Exec to the pod's administrator client, while passwords also go to the secret store, so the
 * server, the store and the in-memory PoolCredential have to be kept in step. Apart from
 * RepairNodeCredential, the operations that change a node hold the pool's chain lock, and isDone
 * is set only after server and store have both accepted. A hard reset is just queued here;
 * hardreset later hands the pool to the function kept in PoolHardResetOp.
 */
#include "control-agent/pod/pools/node_credential.h"

#include <optional>
#include <set>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/kuvo/command_text.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/kuvo/kuvo_nodec.h"
#include "control-agent/pod/central/central_server.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/credentials/pending_credential.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_internal.h"
#include "control-agent/util/alphanumplus.h"
#include "control-agent/util/names.h"
#include "control-agent/util/server_values.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::pod {

namespace {

using internal::ScopeExit;
using internal::TextCell;

constexpr int kPassExp = 15;
constexpr const char* kNodeType = "JorvClient";
// Callers pass this to Exec as tolerated and can then test for it with ResultCode. That is how
// CreateCredential tells a domain or node it made from one that was there before.
constexpr uint16_t kAlreadyExists = 10;


Error Coded(Error e, int64_t code) { return errors::WithCode(e, code, false); }

// A value that goes into a command between double quotes.
bool QuotableValue(std::string_view v) { return v.find_first_of("\"\r\n") == std::string_view::npos; }

// The text of a column of a result row; none when it is not text.

std::pair<kuvo::AdmResponse, Error> Exec(Pod& pod, const std::string& cmd, bool confirm,
                                         const std::vector<uint16_t>& tolerated = {}) {
  // A pod without an administrator client fails with code 24, the same code as a failed command,
  // so callers need only one error path.
  if (!pod.Admc) return {{}, Coded(errors::New("no administrator client"), 24)};
  // A result code listed in tolerated comes back without an error; a caller that cares which
  // result it got must read ResultCode.
  return pod.Admc->ExecSync(false, cmd, true, confirm, tolerated);
}

// A reply without a result counts as 0, so it cannot be mistaken for kAlreadyExists.
uint16_t ResultCode(const kuvo::AdmResponse& r) { return r.Res ? r.Res->ResultCode : 0; }

// A node name goes into a command as a word: only an alphanumplus one.
Error CheckNodeName(const std::string& name) {
  if (util::ValidateAlphanumplus(name)) return {};
  return Coded(errors::Errorf("node name \"{}\" is not alphanumplus", name), 5);
}

// The signed-on clients of the pod's server; an error of the query is
// returned as it is.
Result<std::set<std::string>> ActiveNodes(Pod& pod) {
  auto [r, e] = Exec(pod, "SELECT CLIENT_NAME FROM SESSIONS", true);
  if (e) return e;
  std::set<std::string> out;
  // Several sessions of one client collapse into one entry of the set. A reply without a table
  // leaves the set empty, and RepairPool then skips no node.
  if (r.Res && !r.Res->Tables.empty())
    for (const auto& row : r.Res->Tables.front().Rows)
      if (auto name = TextCell(row, "CLIENT_NAME")) out.insert(*name);
  return out;
}

// The repair of one pool's nodes, up to the first failure.
void RepairPool(Poolv1& pool, const std::set<std::string>& active) {
  // The credentials are gathered first, so that the chain locks and the server commands below run
  // outside Range.
  std::vector<std::shared_ptr<PoolCredential>> creds;
  pool.Credentials.Range([&](const int32_t&, const std::shared_ptr<PoolCredential>& c) {
    creds.push_back(c);
    return true;
  });
  for (const auto& c : creds) {
    // A node with a session keeps its password and the loop goes on to the next node, unlike the
    // failures below, which leave the pool. The set is the one RepairCredentials read once for the
    // whole pod.
    if (active.count(c->User)) {
      logs::LogWarning("Node has active session with server, skipping update", {logs::String("nodeName", c->User)});
      continue;
    }
    if (Error e = CheckNodeName(c->User)) {
      logs::LogErrorWithMsg("Failed to update password on server", {logs::String("user", c->User), logs::Err(e)});
      return;
    }
    auto pw = GenerateNodePassword();
    if (!pw.ok()) {
      logs::LogErrorWithMsg("Failed to generate password", {logs::Err(pw.error())});
      return;
    }
    // Takes the pool shared and this node exclusively, so other nodes of the pool stay usable
    // during the change. The guard is local to the loop body: it unlocks after each node, on
    // continue as well as on return.
    pool.ChainLock(c.get());
    ScopeExit unlock{[&] { pool.UnChainLock(c.get()); }};
    const std::shared_ptr<api::StrivelClient> client = c->nodeC ? c->nodeC->client() : nullptr;
    // From here on each path must end in UpdateCredential or CancelCredentialUpdate, or the
    // client's new sign-ons stay held back. A node without a client needs neither, hence the null
    // checks.
    if (client) client->PrepareUpdateCredential(true);
    auto failed = ChangeNodePassword(*pool.GetPod(), c->User, *pw);
    if (!failed) {
      if (client) client->UpdateCredential(c->User, *pw);
      continue;
    }
    // The failed step decides which password the client goes on with: the old one while the server
    // has not accepted the new one, the new one once it has.
    switch (failed->step) {
      // The server has not been asked yet at this step, so the old password still holds
      // everywhere.
      case ChangeStep::InProgress:
        logs::LogErrorWithMsg("Failed to save new password", {logs::String("user", c->User), logs::Err(failed->err)});
        if (client) client->CancelCredentialUpdate();
        break;
      case ChangeStep::Server:
        logs::LogErrorWithMsg("Failed to update password on server", {logs::String("user", c->User), logs::Err(failed->err)});
        if (client) client->CancelCredentialUpdate();
        break;
      case ChangeStep::Store:
        // The server took it: the client signs on with it (the store keeps
        // it as in progress).
        logs::LogErrorWithMsg("Failed to save new password", {logs::String("user", c->User), logs::Err(failed->err)});
        if (client) client->UpdateCredential(c->User, *pw);
        break;
    }
    // Ends this pool only. RepairCredentials learns nothing of the failure and moves on to the
    // next pool.
    return;
  }
}

}  // namespace

// Unlike RepairPool, this neither looks at SESSIONS nor takes the chain lock, so a caller has to
// consider both before using it on a node in use.
Error RepairNodeCredential(Pod& pod, const std::string& nodeName) {
  if (Error e = CheckNodeName(nodeName)) return e;
  auto pw = GenerateNodePassword();
  if (!pw.ok()) return pw.error();
  if (auto failed = ChangeNodePassword(pod, nodeName, *pw)) return failed->err;
  return {};
}

// An empty return means that each session query worked, not that each password was changed:
// RepairPool reports node failures only in the log.
Error RepairCredentials(const std::vector<std::shared_ptr<Pod>>& pods) {
  for (const auto& pod : pods) {
    auto active = ActiveNodes(*pod);
    if (!active.ok()) {
      logs::LogErrorWithMsg("Failed to look up sessions", {logs::Err(active.error())});
      return active.error();
    }
    // One session lookup serves all pools of the pod. The shared pointers collected here keep each
    // pool alive while it is repaired, even if it leaves PoolsHM meanwhile.
    std::vector<std::shared_ptr<Poolv1>> pools;
    pod->PoolsHM.Range([&](const int64_t&, const std::shared_ptr<Poolv1>& p) {
      pools.push_back(p);
      return true;
    });
    for (const auto& pool : pools) RepairPool(*pool, *active);
  }
  return {};
}

// Makes the pool usable: domain, node, stored password, node ID, then the node's client. Each step
// needs what the one before it produced, and from the domain on a failure goes through fail, which
// rolls back before returning the error. A pool that is merely unstaged is staged again instead of
// being registered anew.
Error Poolv1::CreateCredential() {
  Pod& p = *pod;
  logs::Entry(logs::TrApi, {logs::Int("pool id", ID), logs::String("pod", p.Label())});
  ScopeExit exit{[&] { logs::Exit(logs::TrApi, {logs::Int("pool id", ID)}); }};

  const std::string key = fmt::format("/pool/{}", ID);
  // The key, "/pool/3" for pool 3, admits one registration of a pool at a time; a second
  // concurrent call gets code 12. removeKey frees it on each later return, without which the pool
  // could not be added again.
  if (!p.ongoingRes.Add(key)) return Coded(errors::Errorf("pool {} is being added to list", ID), 12);
  ScopeExit removeKey{[&] {
    p.ongoingRes.Delete(key);
    logs::LogDebug(logs::TrApi, p.PodLog("pool is removed off ongoing resource list"), {logs::Int("id", ID)});
  }};

  // Looks for a different pool whose primary credential is done; the scan stops at the first one
  // found, as the callback then returns false.
  bool another = false;
  p.PoolsHM.Range([&](const int64_t& id, const std::shared_ptr<Poolv1>& q) {
    if (id != ID && q.get() != this && q->PrimaryCredential && q->PrimaryCredential->isDone.load() > 0) another = true;
    return !another;
  });
  if (another) return Coded(errors::New("only one pool is supported in this revision"), 5);
  if (IsPrimaryValid()) return Coded(errors::New("pool was already added to hux"), 12);
  // Must come before the lock below, since StageUnstagePool takes the pool's write lock itself. An
  // unstaged pool gets this far because IsPrimaryValid is false while Unstaged is above 0.
  if (Unstaged.load() != 0) return StageUnstagePool(0);

  ChainLock(nullptr);
  ScopeExit unlock{[&] { UnChainLock(nullptr); }};

  const std::string account = p.PUser ? p.PUser->Name : std::string();
  auto node = util::GenerateNodeName(account, ID, p.KuvoS.ServerGUID);
  if (!node.ok()) return Coded(node.error(), 5);
  // Discovery knows the account's nodes by a name of exactly four parts: a
  // "." in the identifier would make a node it never finds again.
  if (account.find('.') != std::string::npos)
    return Coded(errors::Errorf("account identifier {} cannot name a node: it holds a \".\"", account), 5);
  const std::string domain = util::ConvertNodeToDomain(*node);
  std::string poolName;
  {
    // mu is held just long enough to copy the name, not across the server commands that use it.
    std::lock_guard l(mu);
    poolName = Name;
  }
  if (!util::ValidateAlphanumplus(poolName))
    return Coded(errors::Errorf("storage pool name {} is not alphanumplus", poolName), 5);

  // What this call made on the server, so that a rollback removes only that.
  bool domainMade = false, nodeMaybeMade = false;
  // Removes the node first; if the server refuses with a code that is not tolerated, the rollback
  // stops there and leaves the credential and the domain as they are. Otherwise the credential is
  // emptied, so that IsPrimaryValid stays false and the pool can be added again.
  auto rollback = [&] {
    if (nodeMaybeMade) {
      if (auto [r, e] = Exec(p, "REMOVE NODE " + *node, false, {13, 12, 11}); e) return;
    }
    auto& c = PrimaryCredential;
    if (c) {
      Credentials.Delete(c->ID);
      c->ID = 0;
      c->isDone = 0;
      c->User.clear();
      if (auto nc = std::move(c->nodeC)) (void)nc->ExecSync("stop", {});
    }
    if (domainMade || nodeMaybeMade) (void)Exec(p, "delete domain " + domain, false, {13, 11, 12});
  };
  auto fail = [&](Error e) {
    rollback();
    return e;
  };

  {
    auto [r, e] = Exec(p, fmt::format("define jorvdomain {} destpool={}", domain, poolName), true, {kAlreadyExists});
    if (e) return fail(e);
    // A domain that already exists is used as it is, and domainMade then stays false.
    domainMade = ResultCode(r) != kAlreadyExists;
  }
  auto pw = GenerateNodePassword();
  if (!pw.ok()) return fail(pw.error());

  auto store = sec::GlobalAgentCommonConfig();
  if (!store) return fail(Coded(errors::New("secret store not prepared"), 5));
  auto rec = store->UnwrapInterface(p.PUser ? p.PUser->APIKey() : std::string(), sec::APIKeyType);
  if (!rec.ok()) return fail(Coded(rec.error(), 5));
  const auto* apiKey = std::get_if<sec::APIKeyPtr>(&*rec);
  if (!apiKey || !*apiKey) return fail(Coded(errors::New("API key record of the account not found"), 5));
  const std::string contact = (*apiKey)->Hostname;
  if (!QuotableValue(contact))
    return fail(Coded(errors::New("host name holds a double quote or a line break"), 5));

  {
    // Set before the command is sent, because an error can also reach us after the server has
    // registered the node; the rollback then tries to remove it.
    nodeMaybeMade = true;
    auto [r, e] = Exec(p,
                       fmt::format("REGISTER NODE {} {} PASSExp={} domain={} type={} contact=\"{}\"", *node, *pw,
                                   kPassExp, domain, kNodeType, contact),
                       true, {kAlreadyExists});
    if (!e && ResultCode(r) == kAlreadyExists) {
      // Not ours: it never got this password, and a rollback must leave it.
      nodeMaybeMade = false;
      return fail(Coded(errors::Errorf("node {} already exists on the server", *node), 5));
    }
    if (e) return fail(e);
  }
  PrimaryCredential->User = *node;
  // If the password cannot be stored, the node is removed again, since nothing could sign on with
  // it later.
  if (Error e = ProtectNodeCredential(*node, *pw, jorv::util::Time::Now())) return fail(Coded(e, 2));

  {
    // The server assigns the node's ID, so it has to be read back; it becomes the key in
    // Credentials, and StageUnstagePool selects the node by it.
    auto [r, e] = Exec(p, "SELECT NODE_ID FROM NODES WHERE NODE_NAME=" + kuvo::QuotedLiteral(*node), true);
    if (e) return fail(e);
    for (const auto& t : r.Res->Tables)
      for (const auto& row : t.Rows) {
        auto id = TextCell(row, "NODE_ID");
        auto n = id ? util::ParseDecimal(*id) : Result<int64_t>(errors::New("no NODE_ID"));
        PrimaryCredential->ID = n.ok() ? static_cast<int32_t>(*n) : 0;
      }
  }
  auto nc = kuvo::NewKuvoNodec(*node, *pw, p.KuvoS.ServerAddr, static_cast<int>(p.KuvoS.ServerPort), p.Secret,
                               p.IsCA, p.AgentHost, static_cast<int32_t>(ID));
  if (!nc.ok()) return fail(nc.error());
  PrimaryCredential->nodeC = std::shared_ptr<kuvo::KuvoNodec>(std::move(*nc));
  // IsPrimaryValid accepts the pool from here on, so the name, the stored password, the ID and the
  // client must already be in place.
  PrimaryCredential->isDone = 1;
  // RepairPool walks Credentials, so a node missing from it would not be repaired.
  Credentials.Store(PrimaryCredential->ID, PrimaryCredential);
  return {};
}

// Stage 1 marks the pool unstaged and stage 0 takes the mark away; it is kept in the node's
// contact on the server as well as in Unstaged. Takes the pool's write lock, so a caller must not
// hold it.
Error Poolv1::StageUnstagePool(int32_t stage) {
  Pod& p = *pod;
  if (stage != 0 && stage != 1) return Coded(errors::Errorf("unsupported stage value {}", stage), 5);
  if (Error e = CheckNodeName(PrimaryCredential->User)) return e;
  ChainLock(nullptr);
  ScopeExit unlock{[&] { UnChainLock(nullptr); }};

  auto [r, e] = Exec(p, fmt::format("SELECT CONTACT FROM NODES WHERE NODE_ID={}", PrimaryCredential->ID), true);
  if (e) return e;
  std::string contact;
  for (const auto& t : r.Res->Tables)
    for (const auto& row : t.Rows) contact = TextCell(row, "CONTACT").value_or("");
  static constexpr std::string_view kMarker = ";unstaged";
  if (stage == 1) {
    contact += kMarker;
  } else {
    // Removes each marker, not just one, because a repeated stage 1 appends another:
    // "hostA;unstaged;unstaged" becomes "hostA".
    for (size_t at; (at = contact.find(kMarker)) != std::string::npos;) contact.erase(at, kMarker.size());
  }
  if (!QuotableValue(contact)) return Coded(errors::New("contact holds a double quote or a line break"), 5);
  if (auto [r2, e2] = Exec(p, fmt::format("UPDATE NODE {} contact=\"{}\"", PrimaryCredential->User, contact), true);
      e2)
    return e2;
  // Changed only after the server took the new contact, so a failed command leaves flag and server
  // agreeing.
  Unstaged.exchange(stage);
  std::string poolName;
  {
    std::lock_guard l(mu);
    poolName = Name;
  }
  logs::LogInfo("storage pool is unstaged", {logs::String("pool name", poolName)});
  return {};
}

// Gives an existing replica node a password of this pod's own and marks the credential done. It
// does not add the credential to Credentials or create a client for it.
Error Poolv1::CreateReplNodeCredential(const std::shared_ptr<PoolCredential>& credential, jorv::util::Time benchmark) {
  Pod& p = *pod;
  logs::Entry(logs::TrApi, {logs::Int("pool id", ID), logs::String("pod", p.Label()),
                            logs::String("nodeName", credential->User)});
  ScopeExit exit{[&] { logs::Exit(logs::TrApi, {logs::Int("pool id", ID)}); }};
  if (Error e = CheckNodeName(credential->User)) return e;
  // The refresh time has its own mutex, so it needs no chain lock; it stays set even when a later
  // step fails.
  credential->SetLastRefreshTime(benchmark);
  ChainLock(credential.get());
  ScopeExit unlock{[&] { UnChainLock(credential.get()); }};

  auto pw = GenerateNodePassword();
  if (!pw.ok()) return pw.error();
  if (auto [r, e] = Exec(p, fmt::format("UPDATE NODE {} {}", credential->User, *pw), true, {kAlreadyExists}); e) {
    logs::LogErrorWithMsg("Failed to update password on server", {logs::String("user", credential->User), logs::Err(e)});
    if (credential->nodeC) credential->nodeC->client()->CancelCredentialUpdate();
    return e;
  }
  if (Error e = ProtectNodeCredential(credential->User, *pw, jorv::util::Time::Now())) return Coded(e, 2);
  // Reached only when server and store both hold the new password.
  credential->isDone = 1;
  return {};
}

// Returns once the job is queued, so an empty error says nothing about the reset itself.
// shared_from_this keeps the pool alive while the job waits, which requires that a shared_ptr
// already owns the pool.
Error Poolv1::ReqHardReset() {
  Pod& p = *pod;
  logs::Entry(logs::TrApi, {logs::Int("pool id", ID), logs::String("pod", p.Label())});
  QueueResourceWrite(p, NewResourceWrite(kRWKindAgent, kRWActionHardReset,
                                         std::static_pointer_cast<agentResource>(shared_from_this())));
  logs::LogInfo(p.PodLog("Pool was queued for credential deletion"), {logs::Int("pool id", ID)});
  logs::Exit(logs::TrApi, {logs::Int("pool id", ID)});
  return {};
}

}  // namespace jorv::controlagent::pod

namespace jorv::controlagent::pod {

std::string Poolv1::ResourceName() const {
  std::lock_guard l(mu);
  return Name;
}

// Holds the function that hardreset calls, empty until one is assigned through the returned
// reference. Access is not locked, so it has to be set before a reset can run.
std::function<Error(Poolv1&)>& PoolHardResetOp() {
  static std::function<Error(Poolv1&)> op;
  return op;
}

// Without an assigned function the pool is left untouched and the caller gets GRC_NOT_SUPPORTED.
Error Poolv1::hardreset() {
  if (const auto& op = PoolHardResetOp()) return op(*this);
  return errors::WithCode(errors::Errorf("hard reset of pool {} is not available in this build", ID),
                          errors::GRC_NOT_SUPPORTED, false);
}

}  // namespace jorv::controlagent::pod
