// The follow-up of a replication session and the hourly retention.
//
// Server queries and partner calls run with no lock held; their results are
// applied under the relationship's chain, then the session's mutex, so that
// neither a read of the session nor a change of its group waits on the
// server or the partner.
#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "common/logs/logs.h"
#include "control-agent/db/handle.h"
#include "control-agent/db/schema.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/partners/partner_check.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/replication/relationship.h"
#include "control-agent/pod/replication/repl_session.h"
#include "control-agent/pod/replication/repl_session_internal.h"
#include "control-agent/pod/replication/volume_group.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/util/records.h"
#include "control-agent/util/translate_response.h"

namespace jorv::controlagent::pod {

namespace {

using Clock = std::chrono::steady_clock;

// Cycles in a row whose job or replication-view query failed before the
// session is given up as FAILED.
constexpr int kQueryFailuresToGiveUp = 3;
// A session without a job whose run never shows in the activity summary is
// given up after this many cycles and as many intervals.
constexpr int kIdleCyclesToGiveUp = 3;

struct CycleTotals {
  int64_t toProcess = 0;
  int64_t processed = 0;
};

// Lives for one AsyncQuery call, so its two counters need no lock; the session's fields are shared
// and change under structMutex. Where both locks are needed, the relationship's chain comes first
// and structMutex second, as in rowStep and updateRelationship; the other order could deadlock
// with them.
class FollowUp {
 public:
  FollowUp(ReplSession& s, std::stop_token st) : s_(s), pod_(*s.core->pod), st_(std::move(st)) {}

  void Run();

 private:
  bool followed() {
    std::lock_guard l(s_.core->structMutex);
    return IsFollowedStatus(s_.Status);
  }
  // Ends the run as FAILED now (given up), the row written at finishing.
  void giveUp(const char* why) {
    // The status is what ends the run: Run tests it through followed() before the next wait, then
    // goes on to finish() and end().
    std::lock_guard l(s_.core->structMutex);
    logs::LogErrorWithMsg(pod_.PodLog(why), {logs::Int("session id", s_.ID)});
    s_.Status = "FAILED";
    if (s_.TimeEnded.IsZero()) s_.TimeEnded = jorv::util::Time::Now();
  }
  bool jobCycle();
  bool jobStatusStep();
  void rowStep(const VolumeGroup& g, const internal::ServerRow& row, int64_t& fsNumber, CycleTotals& totals);
  void activityCycle(Clock::time_point taskStart, std::chrono::milliseconds interval);
  void updateRelationship(int64_t relId, const std::vector<SPMapping>& list);
  void finish();
  void end();

  ReplSession& s_;
  Pod& pod_;
  std::stop_token st_;
  // Counts cycles in a row, not queries: a cycle adds 1 even if both of its queries fail, and one
  // in which both succeed sets it back to 0.
  int failures_ = 0;
  int idleCycles_ = 0;
};

// There are three ways out. A stop returns without finish() and end(), so the database keeps the
// session as it was stored, for LoadSessions to pick up. A missing volume group skips finish() but
// not end(). A status that is no longer followed goes through both.
void FollowUp::Run() {
  const auto interval = ReplInterval(pod_);
  logs::LogDebug(logs::TrApi, pod_.PodLog("Executing asynchronous query for replication session"),
                 {logs::Int("session id", s_.ID), logs::Duration("interval", interval)});
  const auto taskStart = Clock::now();
  auto next = taskStart + interval;
  while (followed()) {
    const auto wake = s_.core->WaitForTrigger(next, st_);
    if (wake == ReplSessionCore::Wake::Stop) return;  // the row stays as stored
    // With an interval of 60 s, a cycle that runs from 60 to 200 leaves next at 120. The tick at
    // 120 is then overdue; next becomes 180, which is also past, and is set to 260. That makes one
    // late cycle, not one for each missed tick.
    if (wake == ReplSessionCore::Wake::Interval) {
      // A tick that fell due while a cycle ran counts at once, once.
      next += interval;
      if (next <= Clock::now()) next = Clock::now() + interval;
    }
    logs::LogDebug(logs::TrApi,
                   pod_.PodLog(wake == ReplSessionCore::Wake::Trigger ? "Trigger event received: refresh replication session"
                                                                      : "Interval time reached: querying Storage Strivel server for replication session"),
                   {logs::Int("session id", s_.ID), logs::Int("process id", s_.core->processId.load())});
    if (s_.core->jobId.load() != 0) {
      // False means the volume group is gone; end() then turns a status that is still followed
      // into FAILED.
      if (!jobCycle()) return end();
    } else {
      activityCycle(taskStart, interval);
    }
    if (st_.stop_requested()) return;
  }
  logs::LogDebug(logs::TrApi, pod_.PodLog("Query replication session done"),
                 {logs::Int("session id", s_.ID), logs::Int("process id", s_.core->processId.load()), logs::String("status", [&] {
                    std::lock_guard l(s_.core->structMutex);
                    return s_.Status;
                  }())});
  // finish() needs the mappings that end() drops. end() also sets IsDone, after which
  // PruneExcessSessions may delete the rows and CreateReplSession may start the group's next
  // session, so the rows are written first.
  finish();
  end();
}

// The job's status into the session; false when the query failed.
bool FollowUp::jobStatusStep() {
  const int64_t job = s_.core->jobId.load();
  logs::LogDebug(logs::TrApi, pod_.PodLog("Querying jobs for overall status"), {logs::Int("session id", s_.ID), logs::Int("job id", job)});
  auto [r, e] = internal::ReplExec(pod_, fmt::format("SELECT STARTDATE, ENDDATE, STATUS FROM JOBS  WHERE JOBID={}", job), {});
  std::lock_guard l(s_.core->structMutex);
  // A job the server no longer knows is an answer, not a failed query, so it does not add to
  // failures_.
  if (internal::IsNotFound(e)) {
    logs::LogDebug(logs::TrApi, pod_.PodLog("Session's job cannot be found, mark it completed"),
                   {logs::Int("session id", s_.ID), logs::Int("job id", job)});
    if (IsFollowedStatus(s_.Status)) s_.Status = "COMPLETED";
    // The job's end went with it: the time the agent saw it gone.
    if (s_.TimeEnded.IsZero()) s_.TimeEnded = jorv::util::Time::Now();
    return true;
  }
  if (e) {
    logs::LogErrorWithMsg(pod_.PodLog("Querying the job of replication session failed"), {logs::Int("session id", s_.ID), logs::Err(e)});
    return false;
  }
  for (const auto* row : internal::RowsOf(r)) {
    // Both dates are read into copies and stored together, so a row whose ENDDATE cannot be parsed
    // does not leave a new start beside an old end. A missing cell keeps the session's present
    // value.
    jorv::util::Time created = s_.TimeCreated, ended = s_.TimeEnded;
    Error pe = internal::ReadServerTime(*row, "STARTDATE", created);
    if (!pe) pe = internal::ReadServerTime(*row, "ENDDATE", ended);
    if (pe) {
      logs::LogErrorWithMsg(pod_.PodLog("Reading the job of replication session failed"), {logs::Int("session id", s_.ID), logs::Err(pe)});
      continue;
    }
    s_.TimeCreated = created;
    s_.TimeEnded = ended;
    if (auto st = internal::TextCell(*row, "STATUS")) s_.Status = *st;
  }
  return true;
}

// False when the task ends early.
bool FollowUp::jobCycle() {
  // The job is asked before the view. In the cycle where the job ends, rowStep then already sees a
  // session that is no longer followed and does the closing work for its rows. In the reverse
  // order that work could be missed, as no further cycle follows.
  bool failed = !jobStatusStep();
  CycleTotals totals;
  auto gE = pod_.VGHM.Load(s_.VGId);
  if (!gE) {
    logs::LogErrorWithMsg(pod_.PodLog(fmt::format("Volume group {} not found", s_.VGId)), {logs::Int("session id", s_.ID)});
    return false;
  }
  const VolumeGroup& g = **gE;
  const int64_t proc = s_.core->processId.load();
  logs::LogDebug(logs::TrApi, pod_.PodLog("Querying replicationview with process id for replication session"),
                 {logs::Int("proc id", proc), logs::Int("session id", s_.ID), logs::String("stgrule", g.stgruleName)});
  jorv::util::Time created;
  {
    std::lock_guard l(s_.core->structMutex);
    created = s_.TimeCreated;
  }
  // The start bound lies 60 seconds before the session's start: one created at 12:00:30 asks for
  // rows after 11:59:30. Older rows with the same process number stay out, while one that began
  // slightly before the recorded start still counts.
  auto [r, e] = internal::ReplExec(
      pod_,
      fmt::format("SELECT FSID,STATE,COMP_STATE,COMP_REASON, COMP_CODE, SNAPSHOTS_TO_REPL,SNAPSHOTS_REPLICATED FROM REPLICATIONVIEW "
                  "WHERE PROC_ID={} AND START_TIME>'{}' and RULENAME='{}'",
                  proc, internal::ServerTimeText(jorv::util::Time::FromUnix(created.Unix() - 60)), internal::SqlLiteral(g.stgruleName)),
      {api::ADMCMDRC_ITEM_NOT_FOUND});
  if (e) {
    logs::LogErrorWithMsg(pod_.PodLog("Querying replicationview failed"), {logs::Int("session id", s_.ID), logs::Err(e)});
    failed = true;
  }
  failures_ = failed ? failures_ + 1 : 0;
  if (failures_ >= kQueryFailuresToGiveUp) {
    giveUp("Replication session could not be queried, set to failed");
    // True, not false: Run then leaves its loop by the FAILED status and finish() writes it to the
    // row.
    return true;
  }
  if (e) return true;  // asked again next cycle
  // The partner refreshes its volume list before rowStep asks about remote volumes and snapshots.
  // If that fails, the rows of this cycle are dropped and the session's counters keep their last
  // values; failures_ does not grow.
  if (Error re = s_.RefreshReplSession()) {
    logs::LogErrorWithMsg(pod_.PodLog("Refreshing the partner's volumes failed"), {logs::Int("session id", s_.ID), logs::Err(re)});
    return true;
  }
  // Carried from row to row, because rowStep reuses the last file space number when a row has
  // none: cells 4, none, 7 give 4, 4, 7.
  int64_t fsNumber = 0;
  for (const auto* row : internal::RowsOf(r)) rowStep(g, *row, fsNumber, totals);
  // Locked after the loop, as rowStep takes structMutex itself. The totals replace the old
  // counters and are not added to them, so a row seen again in the next cycle does not count
  // twice.
  std::lock_guard l(s_.core->structMutex);
  s_.SnapshotsProcessed = totals.processed;
  s_.SnapshotsToProcess = totals.toProcess;
  return true;
}

// Parses and looks up with no lock held, asks the partner if the row is complete, then applies the
// result under both locks. A row that fails a lookup, a parse or the chain lock is logged and left
// out of the totals; the other rows go on.
void FollowUp::rowStep(const VolumeGroup& g, const internal::ServerRow& row, int64_t& fsNumber, CycleTotals& totals) {
  auto fs = internal::DecimalCell(row, "FSID");
  if (!fs.ok()) {
    logs::LogErrorWithMsg(pod_.PodLog("Reading the file space of a replicationview row failed"), {logs::Err(fs.error())});
    return;
  }
  if (*fs) fsNumber = **fs;
  // The number is cut to its low 32 bits and read as signed: 4294967295 looks up -1. An unmapped
  // file space gives relationship id 0.
  const int64_t relId = g.fsToRelHM->Load(static_cast<int32_t>(static_cast<uint32_t>(fsNumber))).value_or(0);
  std::shared_ptr<Relationship> rel = internal::CachedRelationship(pod_, relId);
  if (!rel) {
    logs::LogErrorWithMsg(pod_.PodLog("Relationship not found"), {logs::Int("relationship id", relId)});
    return;
  }
  std::shared_ptr<Volume> vol = internal::CachedVolume(pod_, rel->VolId);
  if (!vol) {
    logs::LogErrorWithMsg(pod_.PodLog("Volume not found"), {logs::Int("relationship id", relId)});
    return;
  }
  // The three numbers are checked before anything is changed, so one bad number leaves no partial
  // effect. A missing cell passes the check and counts as 0 below.
  auto toRepl = internal::DecimalCell(row, "SNAPSHOTS_TO_REPL");
  auto replicated = internal::DecimalCell(row, "SNAPSHOTS_REPLICATED");
  auto code = internal::DecimalCell(row, "COMP_CODE");
  for (const auto* c : {&toRepl, &replicated, &code})
    if (!c->ok()) {
      logs::LogErrorWithMsg(pod_.PodLog("Reading a replicationview row failed"), {logs::Int("relationship id", relId), logs::Err(c->error())});
      return;
    }
  const auto compState = internal::TextCell(row, "COMP_STATE");
  const auto state = internal::TextCell(row, "STATE");
  const auto reason = internal::TextCell(row, "COMP_REASON");
  // A row also counts as complete once the session itself has ended, since no later cycle would
  // handle it.
  const bool complete = (compState && *compState == "COMPLETE") || !followed();
  // The partner is asked before any lock is taken; the refreshes take the
  // relationship's chain themselves to apply what it answered.
  std::optional<util::RemoteCopies> copies;
  if (complete) {
    if (Error e = rel->RefreshVolume())
      logs::LogErrorWithMsg(pod_.PodLog("Refreshing the relationship's remote volume failed"),
                            {logs::Int("relationship id", relId), logs::Err(e)});
    auto got = rel->RefreshRemoteSnapshotsForVolume();
    if (!got.ok())
      logs::LogErrorWithMsg(pod_.PodLog("Refreshing the relationship's remote snapshots failed"),
                            {logs::Int("relationship id", relId), logs::Err(got.error())});
    else
      copies = std::move(*got);
  }

  ReplChain held = rel->ChainLockAndVerify();
  if (!held) {
    logs::LogErrorWithMsg(pod_.PodLog("Relationship lock cannot be acquired"), {logs::Int("relationship id", relId)});
    return;
  }
  std::lock_guard l(s_.core->structMutex);
  totals.toProcess += toRepl->value_or(0);
  totals.processed += replicated->value_or(0);
  // The first non-zero code is final: after it neither code nor reason changes, in this or a later
  // cycle. Until then a newer reason replaces the older one. Rows with "a" and 0, "b" and 12, "c"
  // and 4 leave "b" and 12.
  if (s_.Code == 0) {
    if (reason && !reason->empty()) {
      s_.Reason = *reason;
      logs::LogDebug(logs::TrDetail1, "Session reason", {logs::String("reason", *reason)});
    }
    if (code->value_or(0) != 0) s_.Code = **code;
  }
  // Rows still in progress have added their counts and reason by now; the rest is for complete
  // rows. The success flag needs the state ENDED, equal counts and code 0: 5 of 5 is a success, 4
  // of 5 is not. Without a STATE cell the earlier flag stays.
  if (!complete) return;
  // A file space that ended with a failure code did not replicate, however
  // many snapshots it had counted.
  if (state)
    rel->LastReplStatus = *state == "ENDED" && toRepl->value_or(0) == replicated->value_or(0) && code->value_or(0) == 0;
  logs::LogDebug(logs::TrApi, pod_.PodLog("Processing completed relationship"),
                 {logs::Int("relationship id", relId), logs::String("complete", compState.value_or("")),
                  logs::String("session status", s_.Status), logs::Int("snapshots to repl", toRepl->value_or(0)),
                  logs::Int("snapshot replicated", replicated->value_or(0)), logs::String("state", state.value_or("")),
                  logs::Bool("repl successful", rel->LastReplStatus)});
  // The partner's copies are matched to local snapshots by name. Id 0 stands for no match, and
  // Range stops at the first hit. A copy without a local snapshot of that name is left out.
  std::vector<SPMapping> list;
  if (copies)
    for (const auto& [name, copy] : *copies) {
      int64_t local = 0;
      vol->snapshotsHM->Range([&](const int64_t& id, const std::string& n) {
        if (n == name) local = id;
        return local == 0;
      });
      if (local != 0) list.push_back(SPMapping{rel->ID, rel->VolId, rel->RemoteVolId, local, copy.ID, copy.ReplTime});
    }
  // A first empty list is stored all the same: the entry makes finish() call updateRelationship,
  // which can still move the relationship's time up to the session's start. A list with entries
  // replaces the earlier one whole.
  if (!s_.SPM) return;
  // An empty answer keeps what an earlier cycle mapped.
  if (!list.empty() || !s_.SPM->contains(rel->ID)) (*s_.SPM)[rel->ID] = std::move(list);
}

void FollowUp::activityCycle(Clock::time_point taskStart, std::chrono::milliseconds interval) {
  logs::LogDebug(logs::TrApi, pod_.PodLog("Querying activity_summary for overall status"), {logs::Int("session id", s_.ID)});
  bool found = false;
  if (Error e = s_.ExtractStatusFromAS(&found))
    logs::LogErrorWithMsg(pod_.PodLog("Querying activity_summary failed"), {logs::Int("session id", s_.ID), logs::Err(e)});
  if (found) return;
  // A run the server never summarises would keep the task forever.
  ++idleCycles_;
  // Both limits must be met, because triggers can wake the task early. With a 60 s interval, three
  // triggers within 10 s do not end the session; 180 s since the task's start must have passed as
  // well.
  if (idleCycles_ >= kIdleCyclesToGiveUp && Clock::now() - taskStart >= kIdleCyclesToGiveUp * interval)
    giveUp("Replication session has no job and no activity summary, set to failed");
}

void FollowUp::updateRelationship(int64_t relId, const std::vector<SPMapping>& list) {
  std::shared_ptr<Relationship> rel = internal::CachedRelationship(pod_, relId);
  if (!rel) {
    logs::LogDebug(logs::TrApi, pod_.PodLog("Relationship not found"), {logs::Int("relationship id", relId), logs::Int("session id", s_.ID)});
    return;
  }
  ReplChain held = rel->ChainLock();
  if (!held) {
    logs::LogErrorWithMsg(pod_.PodLog("Relationship cannot be locked"), {logs::Int("relationship id", relId)});
    return;
  }
  // The session's start is the lowest time considered, so a relationship without a mapped snapshot
  // can still get a newer one.
  jorv::util::Time last;
  {
    std::lock_guard l(s_.core->structMutex);
    last = s_.TimeCreated;
  }
  int64_t lastSnapshot = rel->LastSnapshot;
  for (const auto& m : list) {
    last = std::max(last, m.ReplTime);
    lastSnapshot = std::max(lastSnapshot, m.LocalId);
  }
  logs::LogDebug(logs::TrApi, pod_.PodLog("Relationship being updated"),
                 {logs::String("update time", ReplyTime(rel->TimeUpdated)), logs::String("last repl time", ReplyTime(last))});
  // Mappings within the second of the last update still move the last
  // snapshot on: the server's replication times have whole seconds.
  if (!(last > rel->TimeUpdated) && lastSnapshot == rel->LastSnapshot) return;
  // When just the snapshot moved on, last may be the older time, and the stored one must not go
  // back. With 12:00:05 stored, a replication time of 12:00:03 and a higher snapshot id, it stays
  // 12:00:05.
  last = std::max(last, rel->TimeUpdated);
  logs::LogDebug(logs::TrApi, pod_.PodLog("Updating last repl time, last snapshot for relationship"),
                 {logs::Int("id", rel->ID), logs::Int("volume id", rel->VolId), logs::String("last repl time", ReplyTime(last)),
                  logs::Int("last snapshot", lastSnapshot), logs::Bool("last repl status", rel->LastReplStatus)});
  rel->TimeUpdated = last;
  rel->LastSnapshot = lastSnapshot;
  auto n = pod_.DbHandle->Exec(nullptr,
                               db::WithSchema("update %s.relationships set utime=?, lastsnapshot=?, lastreplstatus=? where id=?",
                                              pod_.DbHandle->Schema),
                               {ToDBTime(last), lastSnapshot, int64_t{rel->LastReplStatus ? 1 : 0}, rel->ID});
  if (!n.ok()) logs::LogErrorWithMsg(pod_.PodLog("Updating relationship failed"), {logs::Int("relationship id", rel->ID), logs::Err(n.error())});
}

// The relationships, then the mapping and the final row in one transaction.
void FollowUp::finish() {
  // The map is copied so that updateRelationship runs without structMutex. It waits for the chain
  // and then takes the mutex itself, so holding the mutex here would reverse the lock order.
  SPMap spm;
  {
    std::lock_guard l(s_.core->structMutex);
    if (s_.SPM) spm = *s_.SPM;
  }
  for (const auto& [relId, list] : spm) updateRelationship(relId, list);

  std::lock_guard l(s_.core->structMutex);
  // A session that left the registry (its group deleted) keeps no rows.
  auto registered = pod_.ReplSessionHM.Load(s_.ID);
  // The pointers are compared, not just the id: another object stored under the same id does not
  // count as this session.
  if (!registered || registered->get() != &s_) return;
  db::DBHandle& h = *pod_.DbHandle;
  auto begun = h.GetTxn(nullptr);
  if (!begun.ok()) {
    logs::LogErrorWithMsg(pod_.PodLog("Writing replication session failed"), {logs::Int("session id", s_.ID), logs::Err(begun.error())});
    return;
  }
  db::TxnPtr txn = begun->txn;  // rolled back when dropped open
  // The session's rows are replaced: a reloaded session brought its own.
  Error err;
  // Each step runs only if those before it succeeded. After an error Commit is not reached, and
  // the dropped transaction undoes the delete too, so the old mappings are not lost.
  if (auto n = h.ExecStmt(txn.get(), db::StmtDeleteSnapshotMappings, {s_.ID}); !n.ok()) err = internal::DBErr(n.error());
  if (!err && s_.SPM) err = insertIntoSPMTable(pod_, *s_.SPM, s_.ID, txn.get());
  if (!err) {
    auto n = h.Exec(txn.get(),
                    db::WithSchema("update %s.sessions set status=?, etime=?, snapshotsprocessed=?, snapshotstoprocess=? where id=?", h.Schema),
                    {s_.Status, ToDBTime(s_.TimeEnded), s_.SnapshotsProcessed, s_.SnapshotsToProcess, s_.ID});
    if (!n.ok()) err = internal::DBErr(n.error());
  }
  if (!err) err = txn->Commit();
  if (err) logs::LogErrorWithMsg(pod_.PodLog("Writing replication session failed"), {logs::Int("session id", s_.ID), logs::Err(err)});
}

void FollowUp::end() {
  std::lock_guard l(s_.core->structMutex);
  if (IsFollowedStatus(s_.Status)) {
    s_.Status = "FAILED";
    s_.TimeEnded = jorv::util::Time::Now();
    logs::LogWarning(pod_.PodLog("Force-set session status to failed"),
                     {logs::Int("session id", s_.ID), logs::Int("vg id", s_.VGId), logs::String("time created", ReplyTime(s_.TimeCreated)),
                      logs::String("time ended", ReplyTime(s_.TimeEnded))});
  }
  // The displayed values follow the real ones only now, after finish() has run, so they do not
  // announce the end while rows are still being written.
  s_.OutStatus = s_.Status;
  s_.OutTimeEnded = s_.TimeEnded;
  s_.SPM.reset();
  // Set last: other code tests it without structMutex and takes it to mean that the follow-up is
  // over.
  s_.IsDone.store(1);
}

}  // namespace

// Blocks until the follow-up ends or is stopped. FollowUp keeps a reference to the session, so the
// session must stay alive for the whole call.
void ReplSession::AsyncQuery(std::stop_token st) { FollowUp(*this, std::move(st)).Run(); }

Error ReplSession::RefreshReplSession() {
  Pod& pod = *core->pod;
  logs::LogDebug(logs::TrEntryExit, "RefreshReplSession", {logs::Int("repl session id", ID), logs::String("pod", pod.Label())});
  auto g = pod.VGHM.Load(VGId);
  if (!g) return internal::ReplCoded(pod, fmt::format("Volume group {} not found", VGId), errors::GRC_OBJECT_NOT_FOUND, true);
  auto per = pod.PartnerHM.Load((*g)->PartnerId);
  if (!per) return internal::ReplCoded(pod, fmt::format("Partner {} not found", (*g)->PartnerId), errors::GRC_OBJECT_NOT_FOUND, true);
  auto pool = pod.PoolsHM.Load((*g)->PoolID);
  if (!pool) return internal::ReplCoded(pod, fmt::format("Pool {} not found", (*g)->PoolID), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND, true);
  const Partner& p = **per;
  const std::string url = PartnerURL(p.RemoteAddr, p.RemotePort, "internal/refresh", pod.PUser ? pod.PUser->Name : "");
  logs::LogDebug(logs::TrApi, pod.PodLog("Requesting target central control agent to refresh its volume list"), {logs::String("url", url)});
  const nlohmann::ordered_json body{{"pool_id", (*g)->RemotePoolId}, {"node_name", (*pool)->PrimaryCredential->User}};
  // An error from PartnerPin is passed on as the client's error, so the one check below covers
  // both steps.
  auto pin = PartnerPin(pod, p.RemoteAddr, p.RemotePort);
  auto client = pin.ok() ? PartnerClient(*pin) : Result<http::Client>(pin.error());
  if (!client.ok()) {
    logs::LogErrorWithMsg(pod.PodLog("Preparing HTTP request failed during internal volume refresh with central control agent"),
                          {logs::Err(client.error()), logs::String("target central control agent", p.RemoteAddr)});
    return client.error();
  }
  // The replace handler turns invalid UTF-8 into a replacement character, where the default one
  // would make dump() throw.
  http::ClientRequest rq{"POST", url, {}, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  // 425: the replica node does not exist on the partner's server yet.
  return util::TranslateResponse(client->Do(rq), {201, 425});
}

// Runs until stopped, with the first pass a full period after the start. Each pass deletes
// finished sessions that are too old, then the oldest of the rest above the record limit, in one
// transaction.
void PruneExcessSessions(Pod& pod, std::stop_token st) {
  const auto period = ReplTimes().retention;
  logs::LogDebug(logs::TrApi, pod.PodLog("Daemon thread to prune off excessive session records"),
                 {logs::Duration("interval", period), logs::Int("max records", pod.MaxReplSessionRecords),
                  logs::Int("max days", pod.MaxReplSessionDays)});
  std::mutex m;
  std::condition_variable_any cv;
  auto next = Clock::now() + period;
  for (;;) {
    {
      std::unique_lock l(m);
      // Nothing notifies cv and the predicate is constant false, so the wait ends by time or by
      // stop, and stop_requested() tells which.
      if (cv.wait_until(l, st, next, [] { return false; }) || st.stop_requested()) return;
    }
    next += period;
    // The days are widened to 64 bits before the multiplication, which would pass the 32-bit range
    // from 24856 days on. A limit of 30 puts the benchmark 2592000 s back.
    const auto bench = jorv::util::Time::FromUnix(jorv::util::Time::Now().Unix() - int64_t{pod.MaxReplSessionDays} * 86400);
    logs::LogDebug(logs::TrDetail1, pod.PodLog("Interval time reached, start to prune excessive session records"),
                   {logs::String("benchmark time", ReplyTime(bench))});
    if (!pod.DbHandle) continue;
    db::DBHandle& h = *pod.DbHandle;
    auto begun = h.GetTxn(nullptr);
    if (!begun.ok()) continue;
    db::TxnPtr txn = begun->txn;
    std::vector<int64_t> removed;
    // A failed mapping delete is just a warning, but the id goes into removed only if the
    // session's own row was deleted.
    auto remove = [&](const std::shared_ptr<ReplSession>& s, const jorv::util::Time& created) {
      logs::LogDebug(logs::TrDetail1, pod.PodLog("Removing session record"),
                     {logs::Int("id", s->ID), logs::String("created time", ReplyTime(created))});
      if (auto n = h.ExecStmt(txn.get(), db::StmtDeleteSnapshotMappings, {s->ID}); !n.ok())
        logs::LogWarning(pod.PodLog("Failed removing snapshot mapping records for old session"),
                         {logs::Int("session id", s->ID), logs::Err(n.error())});
      if (auto n = h.ExecStmt(txn.get(), db::StmtDeleteSession, {s->ID}); n.ok()) removed.push_back(s->ID);
    };
    // Only finished sessions count and go: a running one keeps its task
    // and its rows.
    std::vector<std::pair<jorv::util::Time, std::shared_ptr<ReplSession>>> kept;
    // The registry is copied first, so that no session's mutex is taken inside Range.
    std::vector<std::shared_ptr<ReplSession>> all;
    pod.ReplSessionHM.Range([&](const int64_t&, const std::shared_ptr<ReplSession>& s) {
      all.push_back(s);
      return true;
    });
    for (const auto& s : all) {
      if (s->IsDone.load() == 0) continue;
      jorv::util::Time created;
      {
        std::lock_guard l(s->core->structMutex);
        created = s->TimeCreated;
      }
      if (created < bench)
        remove(s, created);
      else
        kept.emplace_back(created, s);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const size_t cap = static_cast<size_t>(std::max<int32_t>(pod.MaxReplSessionRecords, 0));
    // With 12 kept and a limit of 10, i takes 0 and 1, the two oldest. The size test comes first
    // because 3 - 10 would wrap to a huge unsigned number.
    for (size_t i = 0; kept.size() > cap && i < kept.size() - cap; ++i) remove(kept[i].second, kept[i].first);
    // The registry follows the rows: a pass whose commit failed is
    // repeated whole next time.
    if (!txn->Commit())
      for (int64_t id : removed) pod.ReplSessionHM.Delete(id);
  }
}

}  // namespace jorv::controlagent::pod
