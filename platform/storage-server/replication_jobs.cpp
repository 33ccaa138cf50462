/*
 * Shows the replication jobs held in memory as four administrator tables, saves them as JSON text
 * and reads that text back. The table functions build their rows afresh from the State they are
 * given, and RegisterReplicationTables ties them to the names that queries use. Add numbers each
 * new job and process from two counters, which Save writes beside the rows so that numbering goes
 * on after a Load. Load also closes runs that were still live when the text was saved.
 */
#include "platform/storage-server/replication_jobs.h"

#include <nlohmann/json.hpp>

#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/json_text.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {

namespace {

using json = nlohmann::json;

// Empty text becomes a default cell, so a job without an end date shows null instead of an empty
// string.
api::CellValue JobCell(const std::string& s) { return s.empty() ? api::CellValue{} : api::CellValue{s}; }

AdminTable JobsTable(const State& s) {
  AdminTable t;
  t.columns = {"JOBID", "TYPE", "RULENAME", "TARGET_SERVER", "STATUS", "STARTDATE", "ENDDATE"};
  // The map is keyed by job id, so rows come out in ascending job order without a sort.
  for (const auto& [id, j] : s.jobs.jobs)
    t.rows.push_back({std::to_string(id), std::string("START_REPLRULE"), j.rule, j.targetServer, j.status,
                      j.startDate, JobCell(j.endDate)});
  return t;
}

AdminTable ProcessesTable(const State& s) {
  AdminTable t;
  t.columns = {"PROCESS_NUM", "PROCESS", "JOBID", "START_TIME"};
  // The processLive flag decides, not the status text: a job whose status was set to other words
  // keeps its row while live, and one still marked RUNNING has none once the flag is false.
  for (const auto& [id, j] : s.jobs.jobs)
    if (j.processLive)
      t.rows.push_back({std::to_string(j.processNum), std::string("START STGRULE"), std::to_string(id), j.startDate});
  return t;
}

AdminTable ReplicationViewTable(const State& s) {
  AdminTable t;
  t.columns = {"PROC_ID",    "JOBID",       "RULENAME",    "NODE_NAME", "FSID",
               "START_TIME", "END_TIME",    "STATE",       "COMP_STATE", "COMP_REASON",
               "COMP_CODE",  "SNAPSHOTS_TO_REPL", "SNAPSHOTS_REPLICATED"};
  // Job values repeat on each of its file space rows; a job with three file spaces gives three
  // rows with one PROC_ID, and a job without any gives none.
  for (const auto& [id, j] : s.jobs.jobs)
    for (const auto& f : j.filespaces)
      t.rows.push_back({std::to_string(j.processNum), std::to_string(id), j.rule, f.node, std::to_string(f.fsid),
                        f.startTime, JobCell(f.endTime), f.state, f.compState, JobCell(f.compReason),
                        std::to_string(f.compCode), std::to_string(f.snapshotsToRepl),
                        std::to_string(f.snapshotsReplicated)});
  return t;
}

AdminTable ActivitySummaryTable(const State& s) {
  AdminTable t;
  t.columns = {"START_TIME", "END_TIME", "ACTIVITY", "NUMBER", "SCHEDULE_NAME", "ADDRESS", "SUCCESSFUL"};
  // Rows keep the order in which they were appended. A query that wants the latest run has to
  // order by START_TIME itself.
  for (const auto& a : s.jobs.activity)
    t.rows.push_back({a.startTime, a.endTime, a.activity, std::to_string(a.number), a.scheduleName, a.address,
                      a.successful});
  return t;
}

// The keys must stay the same as those ViewOfJSON reads, since that function accepts no missing
// key.
json ViewJSON(const ReplicationViewRow& f) {
  return {{"node", f.node},           {"fsid", f.fsid},
          {"startTime", f.startTime}, {"endTime", f.endTime},
          {"state", f.state},         {"compState", f.compState},
          {"compReason", f.compReason}, {"compCode", f.compCode},
          {"snapshotsToRepl", f.snapshotsToRepl}, {"snapshotsReplicated", f.snapshotsReplicated}};
}

// Every key is required: at() throws on a missing one, and Load turns the exception into an error.
// The defaults of ReplicationViewRow are therefore not used for loaded rows.
ReplicationViewRow ViewOfJSON(const json& x) {
  ReplicationViewRow f;
  f.node = x.at("node");
  f.fsid = x.at("fsid");
  f.startTime = x.at("startTime");
  f.endTime = x.at("endTime");
  f.state = x.at("state");
  f.compState = x.at("compState");
  f.compReason = x.at("compReason");
  f.compCode = x.at("compCode");
  f.snapshotsToRepl = x.at("snapshotsToRepl");
  f.snapshotsReplicated = x.at("snapshotsReplicated");
  return f;
}

}  // namespace

// Both counters are written as well as the rows, because the highest id in the map may be lower
// than the last one given out once a job has been erased.
std::string ReplicationJobs::Save() const {
  json js = json::array();
  for (const auto& [id, j] : jobs) {
    json fs = json::array();
    for (const auto& f : j.filespaces) fs.push_back(ViewJSON(f));
    js.push_back({{"jobId", id},
                  {"processNum", j.processNum},
                  {"rule", j.rule},
                  {"targetServer", j.targetServer},
                  {"status", j.status},
                  {"startDate", j.startDate},
                  {"endDate", j.endDate},
                  {"processLive", j.processLive},
                  {"filespaces", fs}});
  }
  json as = json::array();
  for (const auto& a : activity)
    as.push_back({{"startTime", a.startTime}, {"endTime", a.endTime}, {"activity", a.activity},
                  {"number", a.number}, {"scheduleName", a.scheduleName}, {"address", a.address},
                  {"successful", a.successful}});
  return StateText(json{{"jobs", js}, {"activity", as}, {"nextJobId", nextJobId_}, {"nextProcess", nextProcess_}});
}

// An empty Error means success. Wrongly typed or missing fields throw inside the try block and
// come back as an error text.
Error ReplicationJobs::Load(const std::string& text) {
  json j = ParseStateText(text);
  if (j.is_discarded() || !j.is_object()) return errors::New("replication: not a JSON object");
  try {
    // Collected aside, so that a job or activity row that cannot be read leaves the present rows
    // as they were.
    std::map<int64_t, JobRow> nextJobs;
    for (const auto& x : j.at("jobs")) {
      JobRow r;
      r.jobId = x.at("jobId");
      r.processNum = x.at("processNum");
      r.rule = x.at("rule");
      r.targetServer = x.at("targetServer");
      r.status = x.at("status");
      r.startDate = x.at("startDate");
      r.endDate = x.at("endDate");
      r.processLive = x.at("processLive");
      for (const auto& f : x.at("filespaces")) r.filespaces.push_back(ViewOfJSON(f));
      // Nothing runs across a stop: a run cut short ended with it.
      if (r.processLive) {
        r.processLive = false;
        // Text set through the control interface, such as SLEEPING, survives; just the plain
        // RUNNING is replaced.
        if (r.status == kJobRunning) r.status = "INTERRUPTED";
        // The real end is unknown, so a run started at 10:00:00 is shown as ended at 10:00:00, and
        // its end date is no longer null.
        if (r.endDate.empty()) r.endDate = r.startDate;
      }
      // If a job id appears twice in the text, the later row wins.
      nextJobs[r.jobId] = std::move(r);
    }
    std::vector<ActivitySummaryRow> nextActivity;
    for (const auto& x : j.at("activity"))
      nextActivity.push_back({x.at("startTime"), x.at("endTime"), x.at("activity"), x.at("number"),
                              x.at("scheduleName"), x.at("address"), x.at("successful")});
    jobs = std::move(nextJobs);
    activity = std::move(nextActivity);
    nextJobId_ = j.at("nextJobId");
    nextProcess_ = j.at("nextProcess");
  } catch (const json::exception& e) {
    return errors::Errorf("replication: {}", JsonErrorText(e));
  }
  return {};
}

// The pointer leads into the map, whose elements do not move when others are added. It stays good
// until this job is erased or the map is replaced, as Load does.
JobRow* ReplicationJobs::Find(int64_t jobId) {
  auto it = jobs.find(jobId);
  return it == jobs.end() ? nullptr : &it->second;
}

// Compares the rule exactly, so the name must be passed in upper case as it is stored. Ended jobs
// of the same rule are skipped.
const JobRow* ReplicationJobs::RunningFor(const std::string& rule) const {
  for (const auto& [id, j] : jobs)
    if (j.processLive && j.rule == rule) return &j;
  return nullptr;
}

// Ended jobs match too; a caller that needs a running process has to look at processLive itself.
const JobRow* ReplicationJobs::ByProcess(int64_t processNum) const {
  for (const auto& [id, j] : jobs)
    if (j.processNum == processNum) return &j;
  return nullptr;
}

// Status RUNNING, a live process and the empty end date come from JobRow's defaults. Names are
// stored as given, without upper-casing. The reference is to the element in the map, so the caller
// can go on filling in file spaces, even after further calls of Add.
JobRow& ReplicationJobs::Add(std::string rule, std::string targetServer, std::string startDate) {
  JobRow r;
  r.jobId = nextJobId_++;
  r.processNum = nextProcess_++;
  r.rule = std::move(rule);
  r.targetServer = std::move(targetServer);
  r.startDate = std::move(startDate);
  const int64_t id = r.jobId;
  return jobs[id] = std::move(r);
}

void RegisterReplicationTables(AdminEngine& e) {
  e.AddTable("JOBS", JobsTable);
  e.AddTable("PROCESSES", ProcessesTable);
  e.AddTable("REPLICATIONVIEW", ReplicationViewTable);
  e.AddTable("ACTIVITY_SUMMARY", ActivitySummaryTable);
}

}  // namespace jorv::platform::storageserver
