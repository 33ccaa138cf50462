// ReplSession: one run of a volume group's storage rule on the storage
// server, from "START STGRULE" to the end of its job, and SPMapping, one
// snapshot the run replicated paired with the partner's copy of it.
//
// Every session of an account stays in the pod's ReplSessionHM, finished or
// not, until the hourly retention removes it (finished ones only) or its
// group goes. While unfinished (IsDone 0) one follow-up task of the pod's
// ReplSessionTasks watches the server's job and builds SPM; once finished
// the mapping lives only in the table snapshotmapping.
//
// Thread safety: core->structMutex guards Status, the times, the totals,
// Reason, Code, Message, SPM, OutStatus, OutTimeEnded and RemoteSPs of the
// registered record; no storage-server or partner call waits under it.
// IsDone is atomic. Copies (DeepCopy) share core with their source, so a
// copy locks its source's mutex. Lock order: a relationship's chain before
// structMutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "common/util/time.h"

namespace jorv::controlagent::db {
class Txn;
}

namespace jorv::controlagent::pod {

class Pod;

// The working statuses that keep a session followed: the server's job is
// still on ("RUNNING"), or paused or winding down on its own.
inline constexpr const char* kSessionRunning = "RUNNING";
bool IsFollowedStatus(const std::string& status);

struct SPMapping {
  int64_t RelId = 0;        // "relationship_id"
  int64_t VolId = 0;        // "volume_id"
  int64_t RemoteVolId = 0;  // "remote_volume_id"
  int64_t LocalId = 0;      // "snapshot_id"
  int64_t RemoteId = 0;     // "remote_snapshot_id"
  jorv::util::Time ReplTime;  // "repl_time"
  bool operator==(const SPMapping&) const = default;
};
void to_json(nlohmann::ordered_json& j, const SPMapping& m);

// Relationship id -> its mappings in order.
using SPMap = std::map<int64_t, std::vector<SPMapping>>;

// What a session and its copies share: the owning pod, the server's
// process and job, the mutex, and the wake-up of its follow-up task.
struct ReplSessionCore {
  Pod* pod = nullptr;
  std::atomic<int64_t> processId{0};  // 0: none found
  std::atomic<int64_t> jobId{0};      // 0: none found
  // When this agent started the run (Unix seconds; 0 after a reload): the
  // activity summary of an earlier run of the rule is not this one's.
  std::atomic<int64_t> startedAt{0};
  std::mutex structMutex;

  // The wake-up queue of capacity 0: Trigger hands a wake-up to a task
  // that is waiting in WaitForTrigger and drops it otherwise; never blocks.
  // Returns whether it was taken.
  bool Trigger();
  enum class Wake { Interval, Trigger, Stop };
  Wake WaitForTrigger(std::chrono::steady_clock::time_point until, std::stop_token st);

 private:
  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool waiting_ = false;
  bool woken_ = false;
};

struct ReplSession {
  ReplSession();
  // Copies are made by DeepCopy.
  ReplSession(const ReplSession&) = delete;
  ReplSession& operator=(const ReplSession&) = delete;

  int64_t ID = 0;                 // "id": resource kind 13
  int64_t VGId = 0;               // "volume_group_id"
  jorv::util::Time TimeCreated;   // "time_created": zero until known
  int64_t SnapshotsProcessed = 0;  // "snapshots_processed"
  int64_t SnapshotsToProcess = 0;  // "snapshots_to_process"
  std::string OutStatus;          // "status": RUNNING while followed
  std::string Reason;             // "reason"
  int64_t Code = 0;               // "code"
  std::string Message;            // "message": the last accepted cancel's action
  jorv::util::Time OutTimeEnded;  // "time_ended": zero while followed
  std::optional<std::vector<SPMapping>> RemoteSPs;  // "remote_snapshot_copies"; null outside replies
  int64_t RemoteSPsLen = 0;       // "count_remote_snapshot_copies"
  jorv::util::Time TimeEnded;     // working end time
  std::string Status;             // working status
  std::optional<SPMap> SPM;       // absent once finished
  std::atomic<int32_t> IsDone{0};

  std::shared_ptr<ReplSessionCore> core;

  // A copy for a reply, under the mutex; the private part shared.
  std::shared_ptr<ReplSession> DeepCopy() const;
  // Turns a copy into the reply view: the mapping flattened into
  // RemoteSPs, the statuses a caller knows (SLEEPING, TERMINATING,
  // INTERRUPTING show RUNNING; INCOMPLETE, TERMINATED, INTERRUPTED FAILED).
  void PrepareForHux();

  // Asks the server to cancel the run's process and records action in the
  // row and Message. Code 5 unless Status is RUNNING or CANCELLED; the
  // server's error (code 24) with nothing recorded; code 3 for the row. A
  // session without a process sends nothing and records the cancel, as
  // when the process has gone (return code 11). The command is sent
  // outside the mutex.
  Error CancelReplSession(const Context* ctx, const std::string& action);

  // The follow-up task's body (repl_session_follow.cpp): cycles until the
  // job ends, then updates the relationships and writes the mapping and
  // the final row in one transaction. A stop ends it at once, the row left
  // as stored, so the next start follows the session again.
  void AsyncQuery(std::stop_token st);
  // The partner re-reads the replica node's file spaces (POST
  // "internal/refresh"); 200, 201 and 425 are success.
  Error RefreshReplSession();
  // The rule's latest run from the activity summary into TimeCreated,
  // TimeEnded and Status; no row changes nothing, *found false. The query
  // runs outside the mutex, which the call then takes to apply the row.
  Error ExtractStatusFromAS(bool* found = nullptr);
};
void to_json(nlohmann::ordered_json& j, const ReplSession& s);

// The pod's follow-up tasks. Stop wakes every task and joins it; a task
// that ended on its own is joined at the next Start or Stop.
class ReplSessionTasks {
 public:
  ReplSessionTasks() = default;
  ReplSessionTasks(const ReplSessionTasks&) = delete;
  ReplSessionTasks& operator=(const ReplSessionTasks&) = delete;
  ~ReplSessionTasks() { Stop(); }

  // Runs s->AsyncQuery on a thread of its own; nothing after Stop.
  void Start(std::shared_ptr<ReplSession> s);
  void Stop();
  size_t Running();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
  bool stopped_ = false;
};

// Times of the follow-up and the retention; tests and the environment
// ("JORVCTL_TEST_REPL_REFRESH_SECONDS", "JORVCTL_TEST_REPL_RETENTION_SECONDS")
// shorten them. Zero refresh: the pod's ReplRefreshInterval minutes.
struct ReplSessionTimes {
  std::chrono::milliseconds refresh{0};
  std::chrono::milliseconds retention{std::chrono::hours(1)};
};
ReplSessionTimes& ReplTimes();
// The interval of a follow-up task of pod.
std::chrono::milliseconds ReplInterval(const Pod& pod);

// Starts a session of the group (repl only carries VGId). The registered,
// followed session on success; with code 12 for an unfinished session of
// the group, that session; else none (codes 6, 12, 17, 2, 5, 24, 3 and the
// partner's errors).
std::pair<std::shared_ptr<ReplSession>, Error> CreateReplSession(Pod& pod, const Context* ctx,
                                                                 std::shared_ptr<ReplSession> repl);
// Copies prepared for replies: id > 0 that session (none when unknown or
// its mapping unreadable), else every session. A read of an unfinished
// session wakes its task if it is waiting.
std::vector<std::shared_ptr<ReplSession>> GetReplSession(Pod& pod, int64_t id);
// The account pod's start, after the relationships: registers every row
// whose group exists, follows the RUNNING ones again, deletes the rest and
// the mapping rows of no confirmed session. Code 3 (database), 5 (a
// mapping that cannot be loaded).
Error LoadSessions(Pod& pod);
// The retention task: every ReplTimes().retention, finished sessions older
// than MaxReplSessionDays, then the oldest finished beyond
// MaxReplSessionRecords, go with their mapping rows.
void PruneExcessSessions(Pod& pod, std::stop_token st);

// Whether the group has a session that is still followed.
bool HasUnfinishedSession(Pod& pod, int64_t vgid);
// Cancels every unfinished session of the group; the first error.
Error CancelGroupSessions(Pod& pod, const Context* ctx, int64_t vgid);
// Every session of the group leaves the tables (in txn when given) and the
// registry: a deleted group's history goes with it. Code 3; the registry
// keeps the sessions whose rows could not go.
Error DropGroupSessions(Pod& pod, int64_t vgid, db::Txn* txn = nullptr);
// Stops the pod's follow-up tasks and joins them (pod stop, halt).
void StopReplSessionTasks(Pod& pod);

// The mapping rows of a session: written in txn (or a transaction of its
// own), or appended to spm. Code 3.
Error insertIntoSPMTable(Pod& pod, const SPMap& spm, int64_t sessionid, db::Txn* txn);
Error loadFromSPMTable(Pod& pod, int64_t sessionid, SPMap& spm);

}  // namespace jorv::controlagent::pod
