/*
 * Keeps the live side of replication sessions: builds reply copies, cancels runs, drops a group's
 * history, owns the threads that follow runs, and moves snapshot mappings to and from their table.
 * A read goes from the pod's registry through DeepCopy, is completed from the table if the record
 * no longer holds its mapping, and ends in PrepareForHux and to_json; on the way it wakes the
 * session's waiting follow-up task. A copy shares its source's core, so both use one non-recursive
 * structMutex, which must be free before DeepCopy, PrepareForHux or CancelReplSession is called.
 */
#include "control-agent/pod/replication/repl_session.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "control-agent/db/handle.h"
#include "control-agent/db/schema.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/replication/repl_internal.h"

namespace jorv::controlagent::pod {

namespace {

using Json = nlohmann::ordered_json;

// The whole value must be a positive decimal number of seconds: "15" gives 15000 ms, while "15s",
// "0", "-3" and an empty value give the fallback.
std::chrono::milliseconds EnvSeconds(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const long long s = std::strtoll(v, &end, 10);
  if (end == v || *end != '\0' || s <= 0) return fallback;
  return std::chrono::seconds(s);
}

}  // namespace

// The match is exact and case-sensitive; any other text, including an empty status, counts as no
// longer followed.
bool IsFollowedStatus(const std::string& status) {
  return status == kSessionRunning || status == "SLEEPING" || status == "TERMINATING" || status == "INTERRUPTING";
}

// The environment is read once, on the first call; a later change to the variables has no effect.
// The reference is to the one shared object, so a value assigned through it applies to every later
// reader.
ReplSessionTimes& ReplTimes() {
  static ReplSessionTimes t = [] {
    ReplSessionTimes d;
    d.refresh = EnvSeconds("JORVCTL_TEST_REPL_REFRESH_SECONDS", d.refresh);
    d.retention = EnvSeconds("JORVCTL_TEST_REPL_RETENTION_SECONDS", d.retention);
    return d;
  }();
  return t;
}

// A refresh above zero wins over the pod's setting: with refresh at 2000 ms the result is 2 s
// whatever ReplRefreshInterval holds, and with refresh at 0 an interval of 5 gives 300000 ms.
std::chrono::milliseconds ReplInterval(const Pod& pod) {
  if (ReplTimes().refresh.count() > 0) return ReplTimes().refresh;
  return std::chrono::minutes(pod.ReplRefreshInterval);
}

// ---- the wake-up ----

bool ReplSessionCore::Trigger() {
  // waiting_ and woken_ change only under wakeMu_, so a wake-up cannot slip in between the task's
  // check and its sleep. A second call before the woken task has run returns false, as one wake-up
  // is already pending.
  std::lock_guard l(wakeMu_);
  if (!waiting_ || woken_) return false;
  woken_ = true;
  wakeCv_.notify_all();
  return true;
}

// Sleeps until the deadline, a Trigger or a stop, whichever is first. Each wait starts with woken_
// cleared, so a wake-up serves one wait and is not carried over to the next.
ReplSessionCore::Wake ReplSessionCore::WaitForTrigger(std::chrono::steady_clock::time_point until, std::stop_token st) {
  std::unique_lock l(wakeMu_);
  waiting_ = true;
  woken_ = false;
  // The result is the predicate's value at the end, so a trigger that arrives just as the deadline
  // passes still counts as a trigger.
  const bool woken = wakeCv_.wait_until(l, st, until, [&] { return woken_; });
  waiting_ = false;
  woken_ = false;
  // Stop is tested first: a task that was both woken and asked to stop must end rather than begin
  // another cycle.
  if (st.stop_requested()) return Wake::Stop;
  return woken ? Wake::Trigger : Wake::Interval;
}

// ---- records ----

void to_json(nlohmann::ordered_json& j, const SPMapping& m) {
  j = Json{{"relationship_id", m.RelId}, {"volume_id", m.VolId},   {"remote_volume_id", m.RemoteVolId},
           {"snapshot_id", m.LocalId},   {"remote_snapshot_id", m.RemoteId}, {"repl_time", ReplyTime(m.ReplTime)}};
}

// Writes the Out fields, not the working Status and TimeEnded, and takes no lock. It is therefore
// meant for a copy that went through PrepareForHux, not for the registered record.
void to_json(nlohmann::ordered_json& j, const ReplSession& s) {
  j = Json{{"id", s.ID},
           {"volume_group_id", s.VGId},
           {"time_created", ReplyTime(s.TimeCreated)},
           {"snapshots_processed", s.SnapshotsProcessed},
           {"snapshots_to_process", s.SnapshotsToProcess},
           {"status", s.OutStatus},
           {"reason", s.Reason},
           {"code", s.Code},
           {"message", s.Message},
           {"time_ended", ReplyTime(s.OutTimeEnded)}};
  // An absent list becomes null rather than an empty array; PrepareForHux leaves it absent when
  // there are no mappings.
  if (s.RemoteSPs) {
    Json list = Json::array();
    for (const auto& m : *s.RemoteSPs) list.push_back(Json(m));
    j["remote_snapshot_copies"] = std::move(list);
  } else {
    j["remote_snapshot_copies"] = nullptr;
  }
  j["count_remote_snapshot_copies"] = s.RemoteSPsLen;
}

ReplSession::ReplSession() : core(std::make_shared<ReplSessionCore>()) {}

// Fields are copied one by one under the mutex, so the copy is consistent even while the session
// is being updated. The caller must not hold structMutex, as the lock is taken here.
std::shared_ptr<ReplSession> ReplSession::DeepCopy() const {
  auto c = std::make_shared<ReplSession>();
  std::lock_guard l(core->structMutex);
  c->ID = ID;
  c->VGId = VGId;
  c->TimeCreated = TimeCreated;
  c->SnapshotsProcessed = SnapshotsProcessed;
  c->SnapshotsToProcess = SnapshotsToProcess;
  c->OutStatus = OutStatus;
  c->Reason = Reason;
  c->Code = Code;
  c->Message = Message;
  c->OutTimeEnded = OutTimeEnded;
  c->RemoteSPs = RemoteSPs;
  c->RemoteSPsLen = RemoteSPsLen;
  c->TimeEnded = TimeEnded;
  c->Status = Status;
  // The copy gets an empty map when the source has none, so a copy alone cannot tell whether its
  // mapping was dropped; ReplyCopy asks the source for that.
  c->SPM = SPM ? SPM : SPMap{};
  c->IsDone.store(IsDone.load());
  // Replaces the core made by the constructor, so the copy sees the same process, job and wake-up
  // as its source.
  c->core = core;
  return c;
}

// The map is walked by ascending relationship id: two mappings under id 7 and one under id 9 give
// a list of three, those of 7 first, and a count of 3. Only OutStatus is translated; Status keeps
// the working value.
void ReplSession::PrepareForHux() {
  std::lock_guard l(core->structMutex);
  RemoteSPs.reset();
  RemoteSPsLen = 0;
  if (SPM)
    for (const auto& [rel, list] : *SPM)
      for (const auto& m : list) {
        if (!RemoteSPs) RemoteSPs.emplace();
        RemoteSPs->push_back(m);
      }
  if (RemoteSPs) RemoteSPsLen = static_cast<int64_t>(RemoteSPs->size());
  static const std::pair<const char*, const char*> kShown[] = {
      {"SLEEPING", "RUNNING"},   {"TERMINATING", "RUNNING"}, {"INTERRUPTING", "RUNNING"},
      {"INCOMPLETE", "FAILED"},  {"TERMINATED", "FAILED"},   {"INTERRUPTED", "FAILED"},
  };
  for (const auto& [from, to] : kShown)
    if (OutStatus == from) {
      logs::LogDebug(logs::TrDetail1, "Converted session status", {logs::String("current", from), logs::String("next", to)});
      OutStatus = to;
      break;
    }
}

// The order is command, row, Message: an error at one step returns before the next, so Message
// never shows a cancel that was not stored. CANCELLED is accepted as well, which lets a cancel be
// repeated.
Error ReplSession::CancelReplSession(const Context* ctx, const std::string& action) {
  Pod& pod = *core->pod;
  {
    // The lock covers only the check and is dropped before the server call, so Status may have
    // changed by the time the command is sent.
    std::lock_guard l(core->structMutex);
    if (Status != kSessionRunning && Status != "CANCELLED")
      return internal::ReplCoded(pod, fmt::format("Session({}) cannot be cancelled", Status), errors::GRC_INTERNAL_ERROR);
  }
  // Without a process there is nothing the server could cancel: the run
  // ended before it was looked up, as when the process is gone.
  if (const int64_t proc = core->processId.load(); proc != 0) {
    // A process that is already gone is tolerated, so the cancel is still recorded below.
    if (auto [r, e] = internal::ReplExec(pod, fmt::format("CANCEL PROCESS {}", proc), {api::ADMCMDRC_ITEM_NOT_FOUND}); e)
      return e;
  }
  auto txn = internal::RequestTxn::Begin(*pod.DbHandle, ctx);
  if (!txn.ok()) return txn.error();
  auto n = pod.DbHandle->Exec(txn->get(), db::WithSchema("update %s.sessions set message=? where id=?", pod.DbHandle->Schema),
                              {action, ID});
  if (!n.ok()) return internal::DBErr(n.error());
  if (Error e = txn->CommitOwn()) return internal::DBErr(e);
  std::lock_guard l(core->structMutex);
  Message = action;
  return {};
}

// ---- tasks ----

void ReplSessionTasks::Start(std::shared_ptr<ReplSession> s) {
  std::lock_guard l(mu_);
  if (stopped_) return;
  // Tasks that ended on their own are joined here, so the list stays short.
  std::erase_if(tasks_, [](Task& t) { return t.ended->load(); });
  // The flag is shared with the thread because Task entries move within the vector; the thread
  // keeps its own reference, as it does to the session.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([s = std::move(s), ended](std::stop_token st) {
                          s->AsyncQuery(st);
                          ended->store(true);
                        }),
                        ended});
}

// Must not be called from a follow-up task, which would then join itself. Once it has run, Start
// silently ignores new sessions.
void ReplSessionTasks::Stop() {
  std::vector<Task> tasks;
  {
    // The list is taken out under the lock and joined outside it, so Start and Running are not
    // held up while threads finish.
    std::lock_guard l(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  // Every task is asked to stop before the first join, so they wind down side by side instead of
  // one after another.
  for (auto& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
}

size_t ReplSessionTasks::Running() {
  std::lock_guard l(mu_);
  return std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.ended->load(); });
}

void StopReplSessionTasks(Pod& pod) {
  if (pod.ReplTasks) pod.ReplTasks->Stop();
}

// ---- the registry ----

namespace {

// Collects the matches first, so callers can send server commands or delete registry entries after
// the iteration has ended.
std::vector<std::shared_ptr<ReplSession>> SessionsOf(Pod& pod, int64_t vgid) {
  std::vector<std::shared_ptr<ReplSession>> out;
  pod.ReplSessionHM.Range([&](const int64_t&, const std::shared_ptr<ReplSession>& s) {
    if (s->VGId == vgid) out.push_back(s);
    return true;
  });
  return out;
}

// A copy prepared for a reply; none when its mapping cannot be read.
std::shared_ptr<ReplSession> ReplyCopy(Pod& pod, const std::shared_ptr<ReplSession>& s) {
  std::shared_ptr<ReplSession> c;
  bool finished;
  {
    // Whether the record still has its mapping is decided with the copy.
    c = s->DeepCopy();
    // The check follows the copy on purpose: if the mapping is dropped between the two, the
    // session counts as finished here and is read from the table.
    std::lock_guard l(s->core->structMutex);
    finished = !s->SPM.has_value();
  }
  if (finished) {
    logs::LogDebug(logs::TrDetail1, pod.PodLog("Loading snapshot mapping from database"), {logs::Int("session id", s->ID)});
    // loadFromSPMTable appends, so the map is emptied first; otherwise mappings already copied
    // would appear twice.
    c->SPM = SPMap{};
    if (Error e = loadFromSPMTable(pod, s->ID, *c->SPM)) {
      logs::LogErrorWithMsg(pod.PodLog("Loading snapshot mapping failed"), {logs::Int("session id", s->ID), logs::Err(e)});
      return nullptr;
    }
  }
  c->PrepareForHux();
  // Asks the follow-up task for a fresh cycle without waiting for it; this reply still shows the
  // state copied above.
  if (s->IsDone.load() <= 0 && !s->core->Trigger())
    logs::LogDebug(logs::TrDetail1, pod.PodLog("Skipped replication session, trigger queuing"), {logs::Int("session id", s->ID)});
  return c;
}

}  // namespace

// An id of zero or below means every session. A session whose mapping cannot be read is left out
// and the rest are still returned.
std::vector<std::shared_ptr<ReplSession>> GetReplSession(Pod& pod, int64_t id) {
  std::vector<std::shared_ptr<ReplSession>> out;
  if (id > 0) {
    auto s = pod.ReplSessionHM.Load(id);
    if (!s) return out;
    if (auto c = ReplyCopy(pod, *s)) out.push_back(std::move(c));
    return out;
  }
  std::vector<std::shared_ptr<ReplSession>> all;
  pod.ReplSessionHM.Range([&](const int64_t&, const std::shared_ptr<ReplSession>& s) {
    all.push_back(s);
    return true;
  });
  for (const auto& s : all)
    if (auto c = ReplyCopy(pod, s)) out.push_back(std::move(c));
  return out;
}

bool HasUnfinishedSession(Pod& pod, int64_t vgid) {
  for (const auto& s : SessionsOf(pod, vgid))
    if (s->IsDone.load() == 0) return true;
  return false;
}

// Stops at the first failure: sessions cancelled before it stay cancelled, and those after it are
// not tried.
Error CancelGroupSessions(Pod& pod, const Context* ctx, int64_t vgid) {
  for (const auto& s : SessionsOf(pod, vgid)) {
    if (s->IsDone.load() != 0) continue;
    logs::LogInfo(pod.PodLog("Cancelling replication session of volume group"), {logs::Int("session id", s->ID), logs::Int("vg id", vgid)});
    if (Error e = s->CancelReplSession(ctx, "cancel")) return e;
  }
  return {};
}

// Goes on after a failure: if the second of three sessions fails, the first and third still leave
// the registry, the second stays, and its error is returned.
Error DropGroupSessions(Pod& pod, int64_t vgid, db::Txn* txn) {
  Error first;
  for (const auto& s : SessionsOf(pod, vgid)) {
    // The mapping rows go before the session row, so a failure here leaves the session row for
    // another attempt.
    if (auto n = pod.DbHandle->ExecStmt(txn, db::StmtDeleteSnapshotMappings, {s->ID}); !n.ok()) {
      if (!first) first = internal::DBErr(n.error());
      continue;
    }
    if (auto n = pod.DbHandle->ExecStmt(txn, db::StmtDeleteSession, {s->ID}); !n.ok()) {
      if (!first) first = internal::DBErr(n.error());
      continue;
    }
    pod.ReplSessionHM.Delete(s->ID);
    logs::LogDebug(logs::TrApi, pod.PodLog("Removed replication session of deleted volume group"),
                   {logs::Int("session id", s->ID), logs::Int("vg id", vgid)});
  }
  return first;
}

// ---- the mapping rows ----

Error insertIntoSPMTable(Pod& pod, const SPMap& spm, int64_t sessionid, db::Txn* txn) {
  const bool local = txn == nullptr;
  logs::LogDebug(logs::TrEntryExit, "insertIntoSPMTable",
                 {logs::String("pod", pod.Label()), logs::Int("session id", sessionid), logs::Bool("local txn", local)});
  db::TxnPtr own;
  if (local) {
    auto begun = pod.DbHandle->GetTxn(nullptr);
    if (!begun.ok()) return begun.error();
    own = begun->txn;  // rolled back when dropped open
    txn = own.get();
  }
  for (const auto& [rel, list] : spm)
    for (const auto& m : list) {
      auto n = pod.DbHandle->ExecStmt(txn, db::StmtInsertSnapshotMapping,
                                      {sessionid, m.RelId, m.VolId, m.LocalId, m.RemoteVolId, m.RemoteId, ToDBTime(m.ReplTime)});
      if (!n.ok()) return internal::DBErr(n.error());
    }
  if (local)
    if (Error e = own->Commit()) return internal::DBErr(e);
  return {};
}

// Adds to whatever spm already holds, keyed by each row's relationship id. A session without rows
// is no error and leaves spm as it was; after a failed read, spm may hold part of the rows.
Error loadFromSPMTable(Pod& pod, int64_t sessionid, SPMap& spm) {
  db::DBHandle& h = *pod.DbHandle;
  Error err = h.Query(nullptr,
                      fmt::format("select relationid, volid, snapshotid, remotevolid, remotesnapshotid, repltime from {}.snapshotmapping "
                                  "where sessionid=?",
                                  h.Schema),
                      {sessionid}, [&](const db::Cursor& c) {
                        SPMapping m;
                        m.RelId = c.Int(0);
                        m.VolId = c.Int(1);
                        m.LocalId = c.Int(2);
                        // Null remote ids are read as 0, and a null time leaves ReplTime at its
                        // default.
                        m.RemoteVolId = c.IsNull(3) ? 0 : c.Int(3);
                        m.RemoteId = c.IsNull(4) ? 0 : c.Int(4);
                        if (!c.IsNull(5)) m.ReplTime = FromDBTime(c.DateTime(5));
                        spm[m.RelId].push_back(m);
                        return true;
                      });
  if (err && !db::IsNoRowErr(err)) return internal::DBErr(err);
  return {};
}

}  // namespace jorv::controlagent::pod
