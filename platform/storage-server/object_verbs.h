// The object store's verbs and control routes of the stand-in.
//
// Control routes (JSON, on the loopback control interface):
//   GET  /policy                 the policy handed out in VB_PSQryResp
//   PUT  /policy                 change it: {"domain", "domainType", "defaultClass",
//                                "classes": [{"name", "id", "copyGroup":
//                                {"id", "name", "destination", "containerStg"}}]}
//   GET  /stgpools/{id}          statistics of a storage pool
//   PUT  /stgpools/{id}          change them: {"numFiles", "capacity", "occupancy",
//                                "free", "access", "compress"}
//   GET  /nodes/{node}/inodehwm  the node's inode high-water mark
//   PUT  /nodes/{node}/inodehwm  set it: {"inodeHwm"}
//   GET  /filespaces             every file space, with its objects
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/verb.h"
#include "common/errors/errors.h"

namespace jorv::platform::storageserver {

class HandlerRegistry;
class StateStore;
struct StoredObject;

void RegisterObjectVerbs(HandlerRegistry& r);

// Serves one of the routes above; false when the path is none of them.
bool ServeObjectControl(StateStore& store, const std::string& method, const std::vector<std::string>& path,
                        const nlohmann::json& body, unsigned& status, nlohmann::json& reply);

// The VB_BackQryRespEnhanced3 that describes a stored object: the one reply
// form of every object query handler.
Result<api::VerbWrapper> ObjectQueryReply(const StoredObject& o);

}  // namespace jorv::platform::storageserver
