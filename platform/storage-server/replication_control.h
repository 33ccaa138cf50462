// The control routes of this server's replication runs
// (replication_engine.h, replication_jobs.h):
//
//   GET    /replication            the engine's options
//   PUT    /replication            {"hold", "instant", "noActivitySummary" (booleans),
//                                  "failFsid" (a file-space id, or null),
//                                  "holdAfterObjects" (a count, or null: runs are held
//                                  before each object once they copied that many)}: the keys given
//                                  change; the options read back
//   GET    /replication/runs       every run since start, with the objects, chunks and
//                                  bytes it sent (ReplicationEngine::Runs)
//   PUT    /jobs/{id}              {"status"}: the JOBS row's STATUS from now on (until
//                                  its run ends)
//   DELETE /jobs/{id}              the server forgets the job: its JOBS, PROCESSES and
//                                  REPLICATIONVIEW rows go; a run of it goes on unseen
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jorv::platform::storageserver {

class StateStore;

// False when the path is not one of the routes above.
bool ServeReplicationControl(StateStore& store, const std::string& method, const std::vector<std::string>& path,
                             const nlohmann::json& body, unsigned& status, nlohmann::json& reply);

}  // namespace jorv::platform::storageserver
