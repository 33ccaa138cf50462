// The replication runs as the server's tables show them, and the
// administrator's view of them:
//
//   JOBS              JOBID, TYPE ("START_REPLRULE"), RULENAME, TARGET_SERVER,
//                     STATUS ("RUNNING", then "COMPLETED", "INCOMPLETE" or
//                     "CANCELLED", or a text set through the control
//                     interface), STARTDATE, ENDDATE (null while running)
//   PROCESSES         PROCESS_NUM, PROCESS, JOBID, START_TIME: one row per
//                     run that is still going
//   REPLICATIONVIEW   PROC_ID, JOBID, RULENAME, NODE_NAME, FSID, START_TIME,
//                     END_TIME, STATE ("QUEUED", "RUNNING", "ENDED"),
//                     COMP_STATE ("COMPLETE" once the file space is copied,
//                     else "INCOMPLETE"), COMP_REASON, COMP_CODE,
//                     SNAPSHOTS_TO_REPL, SNAPSHOTS_REPLICATED: one row per
//                     file space of a run
//   ACTIVITY_SUMMARY  START_TIME, END_TIME, ACTIVITY ("REPLICATION STORAGE
//                     RULE"), NUMBER (the process), SCHEDULE_NAME (the
//                     rule), ADDRESS (the target server), SUCCESSFUL ("YES"
//                     or "NO"): one row per ended run
//
// Times are "YYYY-MM-DD hh:mm:ss" in UTC, every value is text, as the
// server's SELECT output gives them. Kept in the state directory as
// "replication.json"; a run cut short by a stop of the stand-in reads back
// as ended ("INTERRUPTED").
//
// Not thread-safe by itself: reached through StateStore's lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/storage-server/state_component.h"

namespace jorv::platform::storageserver {

class AdminEngine;

inline constexpr const char* kJobRunning = "RUNNING";

struct ReplicationViewRow {
  std::string node;
  uint32_t fsid = 0;
  std::string startTime, endTime;  // endTime empty shows null
  std::string state = "QUEUED";
  std::string compState = "INCOMPLETE";
  std::string compReason;  // empty shows null
  int64_t compCode = 0;
  int64_t snapshotsToRepl = 0, snapshotsReplicated = 0;
};

struct JobRow {
  int64_t jobId = 0;
  int64_t processNum = 0;
  std::string rule;          // upper-cased
  std::string targetServer;  // upper-cased
  std::string status = kJobRunning;
  std::string startDate, endDate;  // endDate empty shows null
  bool processLive = true;         // its PROCESSES row
  std::vector<ReplicationViewRow> filespaces;
};

struct ActivitySummaryRow {
  std::string startTime, endTime;
  std::string activity = "REPLICATION STORAGE RULE";
  int64_t number = 0;
  std::string scheduleName, address;
  std::string successful;
};

class ReplicationJobs final : public StateComponent {
 public:
  std::string Name() const override { return "replication"; }
  std::string Save() const override;
  Error Load(const std::string& json) override;

  JobRow* Find(int64_t jobId);
  // The job of the rule whose process is still going; null when none.
  const JobRow* RunningFor(const std::string& rule) const;
  const JobRow* ByProcess(int64_t processNum) const;
  // A new job with a process of its own, in the state RUNNING.
  JobRow& Add(std::string rule, std::string targetServer, std::string startDate);

  std::map<int64_t, JobRow> jobs;
  std::vector<ActivitySummaryRow> activity;

 private:
  int64_t nextJobId_ = 1;
  int64_t nextProcess_ = 1;
};

// Called by the engine's constructor.
void RegisterReplicationTables(AdminEngine& e);

}  // namespace jorv::platform::storageserver
