// The start of a replication session, its activity-summary lookup and the
// reload of the sessions at an account pod's start.
#include <mutex>

#include <fmt/format.h>

#include "common/http/client.h"
#include "common/logs/logs.h"
#include "control-agent/db/handle.h"
#include "control-agent/db/schema.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/sys_info.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/partners/partner_check.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/replication/repl_session.h"
#include "control-agent/pod/replication/repl_session_internal.h"
#include "control-agent/pod/replication/volume_group.h"
#include "control-agent/pod/replication/volume_group_ops.h"
#include "control-agent/util/translate_response.h"

namespace jorv::controlagent::pod {

namespace {

using Out = std::pair<std::shared_ptr<ReplSession>, Error>;

std::mutex& tasksMu() {
  static std::mutex m;
  return m;
}

// Created on first use, under one mutex for all pods. The pod owns the holder, so the reference is
// good as long as the pod keeps it.
ReplSessionTasks& TasksOf(Pod& pod) {
  std::lock_guard l(tasksMu());
  if (!pod.ReplTasks) pod.ReplTasks = std::make_shared<ReplSessionTasks>();
  return *pod.ReplTasks;
}

std::string PartnerServerName(const Partner& p) { return p.SysPartner ? p.SysPartner->KuvoServerName : ""; }

// The process and job that carry out the rule's run; both 0 when the run
// has ended already.
Error FindProcess(Pod& pod, const VolumeGroup& vg, ReplSession& s) {
  auto [r, e] = internal::ReplExec(pod,
                                   fmt::format("SELECT PROCESS_NUM, JOBID FROM PROCESSES WHERE JOBID=(SELECT JOBID FROM JOBS WHERE "
                                               "RULENAME='{}' and STATUS='RUNNING' and TYPE='START_REPLRULE')",
                                               internal::SqlLiteral(internal::Upper(vg.stgruleName))),
                                   {api::ADMCMDRC_ITEM_NOT_FOUND});
  if (e) return e;
  // No row is not an error: the ids are left alone and the caller goes on with the activity
  // summary.
  if (!internal::HasRow(r)) {
    logs::LogWarning(pod.PodLog("Replication session for volume group was finished without running process"),
                     {logs::String("volume group", vg.stgruleName)});
    return {};
  }
  int64_t proc = 0, job = 0;
  for (const auto* row : internal::RowsOf(r)) {
    auto p = internal::DecimalCell(*row, "PROCESS_NUM");
    if (!p.ok()) return p.error();
    if (*p) proc = **p;
    auto j = internal::DecimalCell(*row, "JOBID");
    if (!j.ok()) return j.error();
    if (*j) job = **j;
  }
  // Both ids are stored after all rows have parsed, so an error return sets neither. With several
  // rows the last value read counts.
  s.core->processId = proc;
  s.core->jobId = job;
  return {};
}

// The job's start and end; its status is the follow-up's to read.
Error ReadJobTimes(Pod& pod, ReplSession& s) {
  // The times are written without structMutex, which works because CreateReplSession calls this
  // before the session is in the registry or has a task.
  auto [r, e] = internal::ReplExec(pod, fmt::format("SELECT STARTDATE, ENDDATE, STATUS FROM JOBS  WHERE JOBID={}", s.core->jobId.load()), {});
  if (e) return e;
  for (const auto* row : internal::RowsOf(r)) {
    if (Error pe = internal::ReadServerTime(*row, "STARTDATE", s.TimeCreated)) return pe;
    if (Error pe = internal::ReadServerTime(*row, "ENDDATE", s.TimeEnded)) return pe;
  }
  return {};
}

}  // namespace

// Serves both the session's start and activityCycle. Finding no summary yet is a success with
// found false; on an error found is false too and the session is unchanged.
Error ReplSession::ExtractStatusFromAS(bool* found) {
  Pod& pod = *core->pod;
  if (found) *found = false;
  auto g = pod.VGHM.Load(VGId);
  if (!g) return internal::ReplCoded(pod, fmt::format("Volume group {} not found", VGId), errors::GRC_OBJECT_NOT_FOUND);
  auto per = pod.PartnerHM.Load((*g)->PartnerId);
  if (!per) return internal::ReplCoded(pod, fmt::format("Partner {} not found", (*g)->PartnerId), errors::GRC_OBJECT_NOT_FOUND);
  const std::string server = PartnerServerName(**per);
  logs::LogDebug(logs::TrApi, pod.PodLog("Querying activity_summary for record"),
                 {logs::String("rulename", (*g)->stgruleName), logs::String("address", server)});
  // Of the rule's runs towards this partner, the newest that began no earlier than startedAt is
  // taken. Without the bound, the result of the previous run could be read as the end of the new
  // one. If startedAt is 0 the bound is left out and the newest run counts.
  auto [r, e] = internal::ReplExec(
      pod,
      fmt::format("SELECT START_TIME, END_TIME, SUCCESSFUL FROM ACTIVITY_SUMMARY WHERE ACTIVITY='REPLICATION STORAGE RULE' AND "
                  "SCHEDULE_NAME='{}' AND ADDRESS='{}'{} order by START_TIME desc fetch first row only",
                  internal::SqlLiteral(internal::Upper((*g)->stgruleName)), internal::SqlLiteral(internal::Upper(server)),
                  core->startedAt.load() == 0
                      ? std::string()
                      : fmt::format(" AND START_TIME>='{}'", internal::ServerTimeText(jorv::util::Time::FromUnix(core->startedAt.load())))),
      {});
  if (e) return e;
  const auto rows = internal::RowsOf(r);
  if (rows.empty()) return {};
  // The row's values go to locals and are applied together under the mutex, so a bad date leaves
  // times and status untouched.
  jorv::util::Time created, ended;
  std::string status;
  {
    std::lock_guard l(core->structMutex);
    created = TimeCreated;
    ended = TimeEnded;
  }
  for (const auto* row : rows) {
    if (Error pe = internal::ReadServerTime(*row, "START_TIME", created)) return pe;
    if (Error pe = internal::ReadServerTime(*row, "END_TIME", ended)) return pe;
    auto ok = internal::TextCell(*row, "SUCCESSFUL");
    // A text other than YES and a missing cell both count as FAILED.
    status = ok && *ok == "YES" ? "COMPLETED" : "FAILED";
  }
  std::lock_guard l(core->structMutex);
  TimeCreated = created;
  TimeEnded = ended;
  Status = status;
  if (found) *found = true;
  return {};
}

// Checks and partner calls come first, then the rule is started on the server, then the session is
// recorded and its follow-up task started. On an early return the scope guards run in reverse
// order: the run is cancelled while the pool, the group and the resource key are still held, so no
// other start for the group gets in between.
Out CreateReplSession(Pod& pod, const Context* ctx, std::shared_ptr<ReplSession> repl) {
  logs::LogDebug(logs::TrApi, "CreateReplSession", {logs::Int("vg id", repl->VGId), logs::String("pod", pod.Label())});
  internal::ScopeExit exitRecord{[&] { logs::LogDebug(logs::TrApi, "CreateReplSession done", {logs::String("pod", pod.Label())}); }};
  const int64_t vgid = repl->VGId;
  auto gE = pod.VGHM.Load(vgid);
  if (!gE) return {nullptr, internal::ReplCoded(pod, fmt::format("Volume group {} not found", vgid), errors::GRC_OBJECT_NOT_FOUND)};
  std::shared_ptr<VolumeGroup> g = *gE;
  auto poolE = pod.PoolsHM.Load(g->PoolID);
  if (!poolE) return {nullptr, internal::ReplCoded(pod, fmt::format("Pool {} not found", g->PoolID), errors::GRC_OBJECT_NOT_FOUND)};
  std::shared_ptr<Poolv1> pool = *poolE;

  // The key is taken before the search for an unfinished session. Otherwise two starts for one
  // group could both find none and both run the rule.
  const std::string key = fmt::format("/replsession/{}", vgid);
  if (!pod.ongoingRes.Add(key))
    return {nullptr, internal::ReplCoded(pod, fmt::format("Failed to add replication session for volume group {} to list", vgid),
                                         errors::GRC_OBJECT_EXISTS)};
  internal::ScopeExit removeKey{[&] {
    pod.ongoingRes.Delete(key);
    logs::LogDebug(logs::TrApi, pod.PodLog("Replication session removed from resource list"), {logs::Int("vg id", vgid)});
  }};

  std::shared_ptr<ReplSession> unfinished;
  // IsDone is tested rather than the status, because a session with a final status may still be
  // writing its rows in finish().
  pod.ReplSessionHM.Range([&](const int64_t&, const std::shared_ptr<ReplSession>& s) {
    if (s->VGId == vgid && s->IsDone.load() == 0) unfinished = s;
    return !unfinished;
  });
  if (unfinished) {
    std::string status;
    {
      std::lock_guard l(unfinished->core->structMutex);
      status = unfinished->Status;
    }
    // The caller gets the unfinished session along with the error; the one it passed in stays
    // unused.
    return {unfinished, internal::ReplCoded(pod,
                                            fmt::format("Replication session {} for volume group {} not finished({})", unfinished->ID,
                                                        vgid, status),
                                            errors::GRC_OBJECT_EXISTS)};
  }

  // groupHeld releases the group by itself at return, while the pool's lock has to be released by
  // unlockPool.
  ReplChain groupHeld = g->RChainLockAndVerify();
  if (!groupHeld)
    return {nullptr, internal::ReplCoded(pod, fmt::format("Volume group {} cannot be locked for relationship creation", vgid),
                                         errors::GRC_DEPENDENT_OBJECT_NOT_FOUND)};
  if (!pool->RChainLockAndVerify(nullptr))
    return {nullptr, internal::ReplCoded(pod, fmt::format("Read lock of pool {} failed", g->PoolID), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND)};
  internal::ScopeExit unlockPool{[&] { pool->RUnChainLock(nullptr); }};

  auto perE = pod.PartnerHM.Load(g->PartnerId);
  if (!perE) return {nullptr, internal::ReplCoded(pod, fmt::format("Partner {} not found", g->PartnerId), errors::GRC_OBJECT_NOT_FOUND)};
  std::shared_ptr<Partner> per = *perE;
  // The partner is checked and prepared before START STGRULE, so a failure up to here leaves no
  // run to cancel.
  if (auto sys = verifyPartnershipWithTarget(pod, *per); !sys.ok()) return {nullptr, sys.error()};
  // The reply's body is not needed here.
  if (auto r = PrepareVGOnPartner(pod, *per, *g, pool->PrimaryCredential->User,
                                  "Preparing HTTP request failed for internal volume group with central control agent");
      !r.ok())
    return {nullptr, r.error()};

  // Set before ExtractStatusFromAS, which reaches the pod through core.
  repl->core->pod = &pod;
  repl->ID = pod.resHWM->NextId(db::KindReplSession);
  // An empty map, not none: rowStep stores no mappings for a session whose SPM is unset.
  repl->SPM = SPMap{};
  repl->OutStatus = repl->Status = kSessionRunning;

  // Read before the rule is started, because ExtractStatusFromAS uses it as the earliest start a
  // summary may have; a time read afterwards could shut out the new run.
  repl->core->startedAt = jorv::util::Time::Now().Unix();
  if (auto [r, e] = internal::ReplExec(pod, fmt::format("START STGRULE {}", g->stgruleName), {api::ADMCMDRC_ITEM_ALREADY_EXISTS}); e)
    return {nullptr, e};
  // The rule runs now: a failed lookup still records the session, which
  // then learns the run's end from the activity summary.
  if (Error e = FindProcess(pod, *g, *repl)) {
    logs::LogErrorWithMsg(pod.PodLog("Process of replication session not found, following it by the activity summary"),
                          {logs::Int("session id", repl->ID), logs::Err(e)});
    repl->core->processId = 0;
    repl->core->jobId = 0;
  }
  // Without a job the run may have ended already. ExtractStatusFromAS then sets a final status,
  // the row is inserted with it, and the task started below goes straight to finish() and end().
  if (repl->core->jobId != 0) {
    if (Error e = ReadJobTimes(pod, *repl))
      logs::LogErrorWithMsg(pod.PodLog("Job of replication session could not be read"), {logs::Int("session id", repl->ID), logs::Err(e)});
  } else if (Error e = repl->ExtractStatusFromAS()) {
    logs::LogErrorWithMsg(pod.PodLog("Activity summary of replication session could not be read"),
                          {logs::Int("session id", repl->ID), logs::Err(e)});
  }

  bool recorded = false;
  // A session that cannot be recorded leaves no run behind.
  internal::ScopeExit cancelRun{[&] {
    // Applies to each return between here and the commit. With process id 0 there is no process to
    // cancel.
    if (recorded || repl->core->processId == 0) return;
    if (auto [r, e] = internal::ReplExec(pod, fmt::format("CANCEL PROCESS {}", repl->core->processId.load()), {api::ADMCMDRC_ITEM_NOT_FOUND}); e)
      logs::LogErrorWithMsg(pod.PodLog("Cancelling the run of an unrecorded replication session failed"),
                            {logs::Int("process id", repl->core->processId.load()), logs::Err(e)});
  }};
  auto txn = internal::RequestTxn::Begin(*pod.DbHandle, ctx);
  if (!txn.ok()) return {nullptr, txn.error()};
  if (Error e = insertIntoSPMTable(pod, *repl->SPM, repl->ID, txn->get())) return {nullptr, e};
  // The row carries the pod's start time. LoadSessions stamps the rows it keeps in the same way
  // and deletes those with an older stamp.
  auto n = pod.DbHandle->ExecStmt(txn->get(), db::StmtInsertSession,
                                  {repl->VGId, repl->ID, repl->Status, ToDBTime(repl->TimeCreated), ToDBTime(repl->TimeEnded),
                                   repl->core->processId.load(), repl->core->jobId.load(), repl->SnapshotsProcessed,
                                   repl->SnapshotsToProcess, ToDBTime(pod.StartTime)});
  if (!n.ok()) return {nullptr, internal::DBErr(n.error())};
  if (Error e = txn->CommitOwn()) return {nullptr, internal::DBErr(e)};
  recorded = true;

  // Stored before the task starts: finish() writes nothing for a session it does not find in the
  // registry, and a very short run could get there at once.
  pod.ReplSessionHM.Store(repl->ID, repl);
  TasksOf(pod).Start(repl);
  logs::LogDebug(logs::TrApi, pod.PodLog("Replication session was started"),
                 {logs::Int("id", repl->ID), logs::Int("process id", repl->core->processId.load()), logs::Int("job id", repl->core->jobId.load())});
  return {repl, Error()};
}

// Marks and sweeps: a row whose volume group exists is stamped with the pod's start time, then
// rows with an older stamp and mappings without a kept session are deleted. Stamps and deletes
// share one transaction, so an early return undoes them together. The volume groups must be loaded
// before, or their sessions would be swept.
Error LoadSessions(Pod& pod) {
  logs::LogDebug(logs::TrApi, "LoadSessions", {logs::String("pod", pod.Label())});
  internal::ScopeExit exitRecord{[&] { logs::LogDebug(logs::TrApi, "LoadSessions done", {logs::String("pod", pod.Label())}); }};
  ReplSessionTasks& tasks = TasksOf(pod);
  db::DBHandle& h = *pod.DbHandle;
  auto tx = h.GetTxn(nullptr);
  if (!tx.ok()) return tx.error();
  db::TxnPtr txn = tx->txn;  // rolled back when dropped open

  std::vector<std::shared_ptr<ReplSession>> rows;
  Error qerr = h.Query(nullptr,
                       fmt::format("select vgid, id, status, ctime, etime, processid, jobid, snapshotsprocessed, snapshotstoprocess "
                                   "from {}.sessions",
                                   h.Schema),
                       {}, [&](const db::Cursor& c) {
                         auto s = std::make_shared<ReplSession>();
                         s->core->pod = &pod;
                         s->VGId = c.IsNull(0) ? 0 : c.Int(0);
                         s->ID = c.Int(1);
                         s->Status = c.IsNull(2) ? "" : c.Text(2);
                         if (!c.IsNull(3)) s->TimeCreated = FromDBTime(c.DateTime(3));
                         if (!c.IsNull(4)) s->TimeEnded = FromDBTime(c.DateTime(4));
                         s->core->processId = c.IsNull(5) ? 0 : c.Int(5);
                         s->core->jobId = c.IsNull(6) ? 0 : c.Int(6);
                         s->SnapshotsProcessed = c.Int(7);
                         s->SnapshotsToProcess = c.Int(8);
                         rows.push_back(std::move(s));
                         return true;
                       });
  // An empty table is no error; the sweep below still runs.
  if (qerr && !db::IsNoRowErr(qerr)) return internal::DBErr(qerr);

  const db::Time start = ToDBTime(pod.StartTime);
  for (auto& s : rows) {
    s->OutStatus = s->Status;
    s->OutTimeEnded = s->TimeEnded;
    // Skipped before the stamp, so the row keeps its old start time and the sweep deletes it.
    if (!pod.VGHM.Load(s->VGId)) {
      logs::LogErrorWithMsg(pod.PodLog("Volume group for session not found, removing session"),
                            {logs::Int("session id", s->ID), logs::Int("vg id", s->VGId)});
      continue;
    }
    auto n = h.Exec(txn.get(), db::WithSchema("update %s.sessions set starttime=? where id=?", h.Schema), {start, s->ID});
    if (!n.ok()) return internal::DBErr(n.error());
    pod.ReplSessionHM.Store(s->ID, s);
    if (IsFollowedStatus(s->Status)) {
      s->SPM = SPMap{};
      // finish() replaces the session's mapping rows, so those found before the restart have to be
      // in memory or they would be lost.
      if (Error e = loadFromSPMTable(pod, s->ID, *s->SPM))
        return errors::WithCode(errors::Wrap(e, "Loading snapshot mapping of session failed"), errors::GRC_INTERNAL_ERROR, true);
      // The displayed status stays RUNNING while followed.
      s->OutStatus = kSessionRunning;
      s->OutTimeEnded = jorv::util::Time();
      tasks.Start(s);
    } else {
      // No task runs for it. With IsDone set it does not block a new start for its group, and the
      // retention may remove it.
      s->IsDone = 1;
      s->SPM.reset();
    }
    logs::LogDebug(logs::TrApi, pod.PodLog("Loaded replication session into memory"), {logs::Int("id", s->ID)});
  }
  // Leaves one second of slack: with a start at 1000 the cutoff is 999, so rows stamped 999 or
  // 1000 stay and 998 goes.
  const db::Time cutoff = ToDBTime(jorv::util::Time::FromUnix(pod.StartTime.Unix() - 1));
  if (auto n = h.Exec(txn.get(), db::WithSchema("delete from %s.sessions where starttime<?", h.Schema), {cutoff});
      !n.ok() && !db::IsNoRowErr(n.error()))
    return internal::DBErr(n.error());
  // The >= with the same cutoff is the opposite of the delete above, so mappings stay just for
  // sessions that stayed.
  if (auto n = h.Exec(txn.get(),
                      db::WithSchema("delete from %s.snapshotmapping where sessionid not in (select id from %s.sessions where starttime>=?)",
                                     h.Schema),
                      {cutoff});
      !n.ok() && !db::IsNoRowErr(n.error()))
    return internal::DBErr(n.error());
  if (Error e = txn->Commit()) return internal::DBErr(e);
  return {};
}

}  // namespace jorv::controlagent::pod
