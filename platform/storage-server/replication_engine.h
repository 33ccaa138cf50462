// The stand-in's replication of file spaces to another stand-in: what a
// storage rule's run ("START STGRULE") does on a real server.
//
// A run copies the file spaces it is given, up to MAXSESSION at once, to the
// target server through that server's control interface (its SERVERS row's
// controlUrl; the routes of replication_target.h). For each file space:
//   1. the node, as a replica of this server, in the domain derived from its
//      name ("JORV." and the upper-cased hexadecimal xxHash64 of the name);
//      the domain missing there fails the file space with COMP_CODE 12;
//   2. the file space, under its own id;
//   3. its objects as they are (same ids; the ones gone here deleted there),
//      each after the chunks of its data that the target lacks (asked by
//      SHA-1 and size; a chunk missing there goes once per run);
//   4. each snapshot the target does not hold yet, oldest first: its
//      objects, then its JORVSNAPSHOTS row there under a SNAPID of the
//      target's, with this server's DESC, SIZE and CRTDATE and REPLDATE the
//      time of the copy.
// Progress shows in the JOBS, PROCESSES and REPLICATIONVIEW rows
// (replication_jobs.h); at the end the job reads COMPLETED, INCOMPLETE (a
// file space failed) or CANCELLED, its process is gone and an
// ACTIVITY_SUMMARY row is written.
//
// Each StandinServer owns one engine; Of() finds it from the server's
// store, which is all an administrator command is handed.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jorv::platform::storageserver {

class StateStore;

struct ReplicationFilespace {
  std::string node;
  uint32_t fsid = 0;
};

// What a run is given: the rule it runs and what that rule names.
struct ReplicationRunSpec {
  std::string rule;          // upper-cased
  std::string targetServer;  // its SERVERS name, upper-cased
  int maxSessions = 1;       // MAXSESSION
  std::vector<ReplicationFilespace> filespaces;
};

// Settings of the engine for tests (PUT /replication):
struct ReplicationOptions {
  bool hold = false;               // runs wait before each step until released
  // Runs wait, as held, before each object once they have copied this many.
  std::optional<uint64_t> holdAfterObjects;
  bool instant = false;            // START STGRULE answers once its run has ended
  bool noActivitySummary = false;  // ended runs write no ACTIVITY_SUMMARY row
  std::optional<uint32_t> failFsid;  // this file space fails at its start
};

// A run's result code and message, as the command answers them.
struct ReplicationAnswer {
  uint16_t resultCode = 0;
  std::string message;
};

class ReplicationEngine {
 public:
  explicit ReplicationEngine(StateStore& store);
  // Stop()s it.
  ~ReplicationEngine();
  ReplicationEngine(const ReplicationEngine&) = delete;
  ReplicationEngine& operator=(const ReplicationEngine&) = delete;

  // The engine of the server whose store this is; null when none.
  static ReplicationEngine* Of(const StateStore& store);

  // Starts a run: 10 while a run of the rule is going, 11 when its target
  // server is unknown; with the instant option it has ended when this
  // returns.
  ReplicationAnswer Start(const ReplicationRunSpec& spec);
  // 11 when no run of this process is going; else the run stops before its
  // next object, and this returns once it has ended (CANCELLED).
  ReplicationAnswer Cancel(int64_t processNum);

  ReplicationOptions options() const;
  void SetOptions(const ReplicationOptions& o);
  // Every run since start: {"runs": [{"jobId", "processNum", "rule",
  // "targetServer", "status", "running", "objects", "deletedObjects",
  // "chunks", "bytes"}]}, where the last four count what went to the target.
  nlohmann::json Runs() const;

  // Cancels every run and waits for their ends; later starts are refused.
  void Stop();

  struct Run;

 private:
  void execute(Run& run);
  void copyFilespace(Run& run, size_t index);
  // Waits while the run is held; false when the run is to stop.
  bool waitWhileHeld(Run& run);
  void finish(Run& run);

  StateStore& store_;
  mutable std::mutex mu_;
  std::condition_variable cv_;     // hold released, a run ended, stop
  ReplicationOptions options_;     // guarded by mu_
  std::list<std::unique_ptr<Run>> runs_;  // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
};

}  // namespace jorv::platform::storageserver
