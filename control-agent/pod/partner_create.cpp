/*
 * Keeps four things in step for each partner of a pod: the row in the partners table, the record
 * in PartnerHM, the partner's certificate pinned here, and our certificate filed at the partner.
 * Creation and update exchange certificates and check the partnership first, then write row and
 * pin, commit, and change the registered record last. Deletion clears volume groups and
 * relationships, then row, record and pin, and leaves the request to the partner to a background
 * thread. Unfinished work is undone by OwnTxn and ScopeExit objects, so the order in which they
 * are declared is part of the logic.
 */
#include "control-agent/pod/partner_create.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/db/handle.h"
#include "control-agent/db/resource_hwm.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/kuvo/lookups.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/partners/partner_check.h"
#include "control-agent/pod/partners/partner_exchange.h"
#include "control-agent/pod/pools/pool_internal.h"
#include "control-agent/pod/replication/relationship.h"
#include "control-agent/pod/replication/relationship_ops.h"
#include "control-agent/pod/replication/repl_session.h"
#include "control-agent/pod/replication/volume_group.h"
#include "control-agent/pod/replication/volume_group_ops.h"
#include "control-agent/util/alphanumplus.h"

namespace jorv::controlagent::pod {

namespace {

using internal::ScopeExit;

// Statement numbers for ExecStmt. The values at the two calls are positional, ten for the insert
// and the id alone for the delete, so a change to either statement has to be made in its list as
// well.
constexpr int kInsertPartnerStmt = 16;
constexpr int kDeletePartnerStmt = 20;

Error Coded(const Pod& pod, const std::string& msg, int64_t code) {
  return errors::WithCode(errors::New(pod.PodLog(msg)), code, true);
}
Error DBError(const Error& e) { return errors::WithCode(e, errors::GRC_DB_ERROR, true); }

// A transaction of the context's or our own; ours rolls back unless committed.
struct OwnTxn {
  // Empty until Begin has filled it, which the destructor allows for: after a failed Begin there
  // is nothing to roll back.
  db::TxnPtr txn;
  // False when the transaction came with the context; commit and rollback then stay with whoever
  // opened it.
  bool own = true;
  bool committed = false;
  ~OwnTxn() {
    if (txn && own && !committed && !txn->Done()) (void)txn->Rollback();
  }
  // For a borrowed transaction this sends nothing to the database and just marks the work as
  // finished. If our own commit fails, committed stays false and the destructor still rolls back
  // whatever is open.
  Error Commit() {
    if (own)
      if (Error e = txn->Commit()) return DBError(e);
    committed = true;
    return {};
  }
};

Error Begin(Pod& pod, const Context* ctx, OwnTxn& t) {
  if (!pod.DbHandle) return Coded(pod, "no database handle", errors::GRC_DB_ERROR);
  auto begun = pod.DbHandle->GetTxn(ctx);
  if (!begun.ok()) return DBError(begun.error());
  t.txn = begun->txn;
  // Worked out from the same context that GetTxn was given, so that ownership matches the
  // transaction it returned.
  t.own = !(ctx && db::TxnOf(*ctx));
  return {};
}

// The background removals: each a thread of its own, joined at exit (every
// wait ends at the stop request; a call in flight is bounded by its time-out).
class Removals {
 public:
  static Removals& Get() {
    static Removals r;
    return r;
  }
  // mu_ is held until the task is in the list, so a thread that finishes at once waits at its
  // final lock and is not marked done before its entry exists. Reaping here keeps finished threads
  // from piling up between deletions.
  void Start(std::function<void(std::stop_token)> fn) {
    std::lock_guard<std::mutex> l(mu_);
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::jthread([fn = std::move(fn), done, this](std::stop_token st) {
                          fn(st);
                          // Under the lock: once Reap sees it done, the
                          // thread takes no lock again and can be joined.
                          std::lock_guard<std::mutex> g(mu_);
                          done->store(true);
                          cv_.notify_all();
                        }),
                        done});
  }
  void WaitAll() {
    std::unique_lock<std::mutex> l(mu_);
    // The wait releases mu_, which the threads need to report that they are done. The predicate
    // scans the whole list each time, so a task added meanwhile is waited for too.
    cv_.wait(l, [&] {
      for (auto& t : threads_)
        if (!t.done->load()) return false;
      return true;
    });
    Reap();
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // The caller holds mu_. erase returns the following entry, so the iterator is advanced by hand
  // only past a task that is still running.
  void Reap() {
    for (auto it = threads_.begin(); it != threads_.end();)
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Declared last and so destroyed first: each jthread is asked to stop and joined while mu_ and
  // cv_, which it uses on its way out, still exist.
  std::list<Task> threads_;
};

// Asks the partner to drop our certificate: at once, then after each delay;
// the last failure is logged with what the partner keeps.
void RemoveInBackground(PartnerCaller caller, std::string addr, int64_t port, std::string hostname, std::string pin) {
  // A copy, so a later change to the shared vector does not reach a removal already under way.
  const auto delays = PartnerRemovalRetryDelays();
  Removals::Get().Start([=](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    Error last;
    // One try more than there are delays. With 1, 5 and 25 seconds that makes four, starting about
    // 0, 1, 6 and 31 seconds in, plus the time the calls take; an empty list gives a single try.
    for (size_t attempt = 0; attempt <= delays.size(); ++attempt) {
      if (attempt > 0) {
        std::unique_lock<std::mutex> l(m);
        // Nothing notifies cv and the predicate stays false, so the wait ends by time-out or by
        // the stop request. A stop during the 25-second delay therefore takes effect at once and
        // skips both the next call and the final error entry.
        cv.wait_for(l, st, delays[attempt - 1], [] { return false; });
        if (st.stop_requested()) return;
      }
      last = SendCertRemoval(caller, addr, port, hostname, pin);
      if (!last) {
        logs::LogDebug(logs::TrApi, caller.Log("Partner removed this agent's certificate"),
                       {logs::String("remote addr", addr), logs::Int("remote port", port)});
        return;
      }
      logs::LogWarning(caller.Log("Removing this agent's certificate at the partner failed"),
                       {logs::String("remote addr", addr), logs::Int("remote port", port),
                        logs::Int("attempt", static_cast<int64_t>(attempt + 1)), logs::Err(last)});
    }
    logs::LogErrorWithMsg(caller.Log("Partner keeps this agent's certificate"),
                          {logs::String("remote addr", addr), logs::Int("remote port", port),
                           logs::String("host name", hostname), logs::Int("host port", caller.apiPort),
                           logs::Err(last)});
  });
}

}  // namespace

// Hands out the one static vector itself. It is read without a lock when a removal starts, so it
// must not be changed while a deletion may be running.
std::vector<std::chrono::milliseconds>& PartnerRemovalRetryDelays() {
  static std::vector<std::chrono::milliseconds> d{std::chrono::seconds(1), std::chrono::seconds(5),
                                                  std::chrono::seconds(25)};
  return d;
}

void WaitForPartnerRemovals() { Removals::Get().WaitAll(); }

std::pair<std::shared_ptr<Partner>, Error> CreatePartner(Pod& pod, const Context* ctx, std::shared_ptr<Partner> per,
                                                         const std::string& hostname) {
  using Out = std::pair<std::shared_ptr<Partner>, Error>;
  logs::LogDebug(logs::TrApi, "CreatePartner entry",
                 {logs::String("partner addr", per->RemoteAddr), logs::String("pod", pod.Label())});
  ScopeExit exitRecord{[&] { logs::LogDebug(logs::TrApi, "CreatePartner exit", {logs::String("pod", pod.Label())}); }};

  // The key leaves out the port, so two partners at one address with different ports also take
  // turns.
  const std::string key = "/partner/" + per->RemoteAddr;
  if (!pod.ongoingRes.Add(key))
    return Out{nullptr, Coded(pod, fmt::format("Failed to add partner {} to list", per->RemoteAddr),
                              errors::GRC_OBJECT_EXISTS)};
  // Declared before undoExchange and the transaction, hence run after them: the address stays
  // reserved until a failed creation has been cleaned up here and at the partner.
  ScopeExit removeKey{[&] {
    pod.ongoingRes.Delete(key);
    logs::LogDebug(logs::TrApi, "Partner removed from resource list", {logs::String("partner", per->RemoteAddr)});
  }};

  std::shared_ptr<Partner> existing;
  // Searched while the key is held, so no other creation for this address can register a record
  // between this look and the Store at the end. Address and port must both match.
  pod.PartnerHM.Range([&](const int64_t&, const std::shared_ptr<Partner>& p) {
    if (p->RemoteAddr == per->RemoteAddr && p->RemotePort == per->RemotePort) existing = p;
    return !existing;
  });
  if (existing)
    return Out{existing, Coded(pod, fmt::format("Remote address {} already partnered", per->RemoteAddr),
                               errors::GRC_OBJECT_EXISTS)};

  auto pin = ExchangeCertWithPartner(pod, per->RemoteAddr, per->RemotePort, per->APIKey, per->APISecret, hostname);
  // The secret has done its work; it is kept nowhere.
  per->APISecret.clear();
  if (!pin.ok()) return Out{nullptr, pin.error()};
  // filed turns true once the partner's pin is stored here, ok once the row is committed. The
  // cleanup below is set up only after a successful exchange, so a refused exchange sends no
  // removal.
  bool ok = false, filed = false;
  ScopeExit undoExchange{[&] {
    if (ok) return;
    // The partner filed our certificate; ask it to drop it again.
    (void)SendCertRemoval(CallerOf(pod), per->RemoteAddr, per->RemotePort, hostname, *pin);
    if (filed) (void)RemovePartnerPin(pod, per->RemoteAddr, per->RemotePort);
  }};

  auto sys = verifyPartnershipWithTarget(pod, *per, *pin);
  if (!sys.ok()) return Out{nullptr, sys.error()};
  const std::string& server = (*sys)->KuvoServerName;
  // The name goes into this site's commands later on (replication to it).
  if (!util::ValidServerName(server))
    return Out{nullptr, Coded(pod, fmt::format("Invalid target server name \"{}\"", server), errors::GRC_INTERNAL_ERROR)};
  // A missing client, a failed query and an undefined server all end in the same refusal.
  auto defined = pod.Admc ? kuvo::ServerDefined(*pod.Admc, server) : Result<bool>(errors::New("no administrator client"));
  if (!defined.ok() || !*defined)
    return Out{nullptr, Coded(pod,
                              fmt::format("Target server {} not found. Define server to set up Storage Strivel "
                                          "server-to-server communications and retry the operation.",
                                          server),
                              errors::GRC_TARGET_SERVER_NOT_FOUND)};
  const std::string account = pod.PUser ? pod.PUser->Name : std::string();
  if ((*sys)->HuxIdentifier != account)
    return Out{nullptr, Coded(pod,
                              fmt::format("Supplied credential belongs to a different Storage Strivel Plus account {}, "
                                          "current Storage Strivel Plus account {}",
                                          (*sys)->HuxIdentifier, account),
                              errors::GRC_OBJECT_NOT_FOUND)};
  // Refused before anything is stored: the column holds no more.
  auto sysText = SysInfoRowText(**sys);
  if (!sysText.ok()) return Out{nullptr, sysText.error()};

  // per is not in PartnerHM yet, so other requests cannot find it there and its fields are filled
  // without its lock.
  per->SysPartner = *sys;
  per->TimeCreated = per->TimeUpdated = WholeSeconds(jorv::util::Time::Now());
  per->rwMutex = std::make_shared<ChainRWMutex>();
  per->pod = &pod;
  per->HostName = hostname;
  // Drawn after the checks, so a refused partner uses up no id.
  per->ID = pod.resHWM->NextId(db::KindPartner);

  // On a failure t is destroyed before undoExchange runs: the insert is rolled back first, then
  // the certificate and the pin are withdrawn.
  OwnTxn t;
  if (Error e = Begin(pod, ctx, t)) return Out{nullptr, e};
  if (Error e = FilePartnerPin(pod, per->RemoteAddr, per->RemotePort, *pin)) return Out{nullptr, e};
  filed = true;
  // The pod's start time goes into the column that LoadPartners sweeps by, which marks the row as
  // belonging to the current run.
  auto n = pod.DbHandle->ExecStmt(t.txn.get(), kInsertPartnerStmt,
                                  {per->Type, per->ID, per->RemoteAddr, per->RemotePort, ToDBTime(per->TimeCreated),
                                   ToDBTime(per->TimeUpdated), ToDBTime(pod.StartTime), per->APIKey, *sysText,
                                   per->HostName});
  if (!n.ok()) return Out{nullptr, DBError(n.error())};
  if (Error e = t.Commit()) return Out{nullptr, e};
  // Set only after the commit: from here on, undoing the exchange would leave a stored partner
  // without its certificates. Other requests can find the record from the Store that follows.
  ok = true;
  pod.PartnerHM.Store(per->ID, per);
  logs::LogDebug(logs::TrApi, pod.PodLog("Partner was created successfully"),
                 {logs::Int("id", per->ID), logs::String("partner addr", per->RemoteAddr)});
  return Out{per, Error()};
}

Error UpdatePartner(Pod& pod, const Context* ctx, const util::UpdatePartner& upd, int64_t id,
                    const std::string& hostname) {
  auto found = pod.PartnerHM.Load(id);
  if (!found) return Coded(pod, fmt::format("Partner {} not found", id), errors::GRC_OBJECT_NOT_FOUND);
  std::shared_ptr<Partner> per = *found;
  // Address, port and host name never change after registration.
  const std::string key = "/partner/" + per->RemoteAddr;
  if (!pod.ongoingRes.Add(key))
    // Not code 12: an update has nothing to answer "already there" with.
    return Coded(pod, fmt::format("Partner {} is being changed by another request", id), errors::GRC_INTERNAL_ERROR);
  ScopeExit removeKey{[&] { pod.ongoingRes.Delete(key); }};
  // An early answer that saves a needless exchange. No lock is held, so the check that counts is
  // ChainLockAndVerify further down.
  if (per->IsDeleted()) return Coded(pod, fmt::format("Failed to lock partner {}", id), errors::GRC_INTERNAL_ERROR);
  const std::string host = per->HostName.empty() ? hostname : per->HostName;

  // Exchange and check against the new certificate before it replaces the
  // filed one: a refused update leaves the partnership working.
  auto pin = ExchangeCertWithPartner(pod, per->RemoteAddr, per->RemotePort, upd.APIKey, upd.APISecret, host);
  if (!pin.ok()) return pin.error();
  // A scratch record with the fields that identify the partner, so the check runs without the
  // shared record or its lock. The system record it returns is not kept; SysPartner stays as it
  // was.
  Partner work;
  work.pod = &pod;
  work.Type = per->Type;
  work.ID = per->ID;
  work.RemoteAddr = per->RemoteAddr;
  work.RemotePort = per->RemotePort;
  auto sys = verifyPartnershipWithTarget(pod, work, *pin);
  if (!sys.ok()) return sys.error();
  const jorv::util::Time now = WholeSeconds(jorv::util::Time::Now());

  // The partner may have been deleted during the exchange; the update then ends here, with row and
  // pin untouched.
  if (!per->ChainLockAndVerify()) return Coded(pod, fmt::format("Failed to lock partner {}", id), errors::GRC_INTERNAL_ERROR);
  ScopeExit unlock{[&] { per->UnChainLock(); }};
  // Read before the new pin is filed, because the pin is not part of the transaction: if the
  // commit fails, it has to be put back by hand.
  auto old = PartnerPin(pod, per->RemoteAddr, per->RemotePort);
  OwnTxn t;
  if (Error e = Begin(pod, ctx, t)) return e;
  // The row is changed before the pin. If the statement fails, the filed pin has not been touched;
  // if the filing fails, t takes the row change back.
  auto n = pod.DbHandle->Exec(t.txn.get(),
                              db::WithSchema("update %s.partners set apikey=?, utime=? where id=?", pod.DbHandle->Schema),
                              {upd.APIKey, ToDBTime(now), per->ID});
  if (!n.ok()) return DBError(n.error());
  if (Error e = FilePartnerPin(pod, per->RemoteAddr, per->RemotePort, *pin)) return e;
  if (Error e = t.Commit()) {
    if (old.ok()) (void)FilePartnerPin(pod, per->RemoteAddr, per->RemotePort, *old);
    return e;
  }
  // Memory follows the commit and changes under the exclusive lock, so a DeepCopy sees the old key
  // and time or the new ones, not a mixture.
  per->APIKey = upd.APIKey;
  per->APISecret.clear();
  per->TimeUpdated = now;
  logs::LogDebug(logs::TrApi, pod.PodLog("Partner was updated successfully"), {logs::Int("id", id)});
  return {};
}

Error DeletePartner(Pod& pod, const Context* ctx, int64_t id, bool forceful, const std::string& hostname) {
  auto found = pod.PartnerHM.Load(id);
  if (!found) return Coded(pod, fmt::format("Partner {} not found", id), errors::GRC_OBJECT_NOT_FOUND);
  std::shared_ptr<Partner> per = *found;
  // Collects ids instead of acting inside the walk, so groups are cancelled and deleted after the
  // range over VGHM has ended. Each call reads the map anew.
  auto groupsOf = [&] {
    std::vector<int64_t> ids;
    pod.VGHM.Range([&](const int64_t& gid, const std::shared_ptr<VolumeGroup>& g) {
      if (g->PartnerId == id) ids.push_back(gid);
      return true;
    });
    return ids;
  };
  // Checked before any session is cancelled, so this refusal changes nothing.
  if (!forceful && !groupsOf().empty())
    return Coded(pod, fmt::format("Volume group attached to partner {} still exists", id), errors::GRC_INTERNAL_ERROR);
  // A running rule cannot be deleted: its runs are cancelled first.
  for (int64_t gid : groupsOf())
    if (Error e = CancelGroupSessions(pod, ctx, gid)) return e;
  if (!per->ChainLockAndVerify()) return Coded(pod, fmt::format("Failed to lock partner {}", id), errors::GRC_INTERNAL_ERROR);
  ScopeExit unlock{[&] { per->UnChainLock(); }};
  // Under the partner's exclusive lock no chain of its groups can be taken:
  // relationships, then their group, go without chain locks.
  for (int64_t gid : groupsOf()) {
    // The first failure ends the deletion before the partner's own row is touched; the partner
    // stays registered and pinned.
    for (const auto& rel : GetRelationships(pod, gid))
      if (Error e = DeleteRelationship(pod, ctx, rel->ID, false, false)) return e;
    if (Error e = DeleteVolumeGroup(pod, ctx, gid, false)) return e;
  }
  // The partner filed our certificate under the creation's host name.
  const std::string host = per->HostName.empty() ? hostname : per->HostName;

  OwnTxn t;
  if (Error e = Begin(pod, ctx, t)) return e;
  auto n = pod.DbHandle->ExecStmt(t.txn.get(), kDeletePartnerStmt, {per->ID});
  if (!n.ok()) return DBError(n.error());
  if (Error e = t.Commit()) return e;
  // Done after the commit and before the lock is released: a thread waiting in one of the
  // AndVerify methods then finds the id gone and gives up.
  pod.PartnerHM.Delete(id);

  // Trust in the partner ends with its record; the pin stays in memory only
  // to authenticate the removal request.
  auto pin = PartnerPin(pod, per->RemoteAddr, per->RemotePort);
  (void)RemovePartnerPin(pod, per->RemoteAddr, per->RemotePort);
  // The thread works on its own copies, so the deletion returns without waiting for the partner.
  // Without a pin no request is sent, and the log entry is all that remains.
  if (pin.ok())
    RemoveInBackground(CallerOf(pod), per->RemoteAddr, per->RemotePort, host, *pin);
  else
    logs::LogErrorWithMsg(pod.PodLog("Partner keeps this agent's certificate"),
                          {logs::String("remote addr", per->RemoteAddr), logs::Int("remote port", per->RemotePort),
                           logs::Err(pin.error())});
  logs::LogDebug(logs::TrApi, pod.PodLog("Partner was deleted successfully"), {logs::Int("id", id)});
  return {};
}

}  // namespace jorv::controlagent::pod
