// The administrator commands and tables of file spaces and their snapshots:
//
//   FILESPACES     NODE_NAME, FILESPACE_NAME ("/name"), FILESPACE_ID,
//                  LAST_SNAPSHOT_COMPLETE (the newest snapshot's CRTDATE;
//                  null without one)
//   JORVSNAPSHOTS  NODEID, FSID, SNAPID, DESC (null when unset), SIZE,
//                  CRTDATE, REPLDATE (null when unset)
//
//   DELETE FILESPACE <node> <fsid> nametype=fsid wait=yes jorvdata=yes
//                  the file space with its objects and snapshots; 11 when
//                  the node has no file space of that id
//
// Values are text, as the server's SELECT output gives them; file-space ids
// are unsigned 32-bit numbers.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jorv::platform::storageserver {

class AdminEngine;
class StateStore;

void RegisterFilespaceCommands(AdminEngine& e);
void RegisterFilespaceTables(AdminEngine& e);

// The control interface's routes of file spaces; false when the path is not
// one of them:
//   POST   /filespaces                         {"node","name","type"}: a file space made
//                                              behind the agents' back; {"id"}
//   DELETE /filespaces/{id}                    gone with its objects and snapshots
//   PUT    /filespaces/nextid                  {"nextId"}: the id the next file space gets
//   GET    /filespaces/{id}/snapshots          the file space's snapshots
//   PUT    /filespaces/{id}/snapshots/{snapid} {"desc" (null: none), "size", "crtDate",
//                                              "replDate" (null: none)}: plant one
//   DELETE /filespaces/{id}/snapshots/{snapid} remove one
bool ServeFilespaceControl(StateStore& store, const std::string& method, const std::vector<std::string>& path,
                           const nlohmann::json& body, unsigned& status, nlohmann::json& reply);

}  // namespace jorv::platform::storageserver
