// The target's side of a replication (replication_engine.h): the control
// routes through which another stand-in copies its file spaces here.
//
//   PUT    /replica/nodes/{node}            {"sourceServer"}: the node as a replica of that
//                                           server (REPL_MODE RECEIVE, no password), in the
//                                           domain derived from its name; 409 {"compCode": 12}
//                                           without that domain, {"compCode": 4} when the
//                                           node is an ordinary node here
//   PUT    /replica/filespaces/{fsid}       a file space (the state files' form) under its
//                                           own id; 409 when the id is another node's
//   GET    /replica/filespaces/{fsid}       {"objects": [ids], "snapshots": [{"snapId",
//                                           "sourceSnapId"}]}; 404 when unknown
//   POST   /replica/chunks/query            {"chunks": [{"sha1" (hex), "size"}]}: {"missing":
//                                           [positions of the chunks not held]}
//   PUT    /replica/chunks/{sha1}/{size}    the chunk's bytes as the body (checked)
//   PUT    /replica/objects/{id}            an object (the state files' form); 409 when its
//                                           file space or one of its chunks is missing
//   DELETE /replica/objects/{id}
//   POST   /replica/snapshotids             {"snapId"}: a new SNAPID of this server
//   PUT    /replica/filespaces/{fsid}/snapshots/{snapid}
//                                           {"sourceSnapId", "desc", "size", "crtDate",
//                                           "replDate"}: the JORVSNAPSHOTS row
//
// Replicated objects keep their ids and leave this server's next object id
// alone, so the two servers' ids stay apart.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jorv::platform::storageserver {

class StateStore;

// The COMP_CODE of a file space whose node's domain is missing on the
// target, and of any other failure.
inline constexpr int64_t kCompCodeNoDomain = 12;
inline constexpr int64_t kCompCodeFailed = 4;

// The domain a node's replica goes to.
std::string ReplicaDomainOf(const std::string& node);

// The routes above; false when the path is not one of them. `body` is the
// request's body as received (JSON but for a chunk's bytes).
bool ServeReplicaControl(StateStore& store, const std::string& method, const std::vector<std::string>& path,
                         const std::string& body, unsigned& status, nlohmann::json& reply);

}  // namespace jorv::platform::storageserver
