// The administrator commands and tables of nodes, policy domains and
// storage pools (the model of pool_model.h):
//
//   NODES        NODE_NAME, NODE_ID, DOMAIN_NAME, REPL_MODE, CONTACT, NODETYPE,
//                REPLICATION_PRIMARY_SERVER (null when unset)
//   DOMAINS      DOMAIN_NAME, DOMAINTYPE
//   STGPOOLS     STGPOOL_NAME and the columns of StgPoolColumnDefaults
//   STGPOOL_DIRS STGPOOL_NAME, DIR_NAME, ACCESS, FREE_SPACE_MB, TOTAL_SPACE_MB,
//                FILE_SYSTEM, ABS_PATH (the last two null when unset)
//
//   define jorvdomain <d> destpool=<p>   a JORV domain whose active STANDARD
//                                        copy group writes to p; 10 when defined
//   delete domain <d>                    11 unknown, 13 while nodes are in it
//   REGISTER NODE <n> <pw> [PASSExp=k] domain=<d> [type=<t>] [contact="<c>"]
//                                        a node that signs on with pw; 10 when
//                                        it exists, 11 without its domain
//   UPDATE NODE <n> contact="<c>"        11 unknown
//   REMOVE NODE <n>                      11 unknown
//   SHOW SSP                             raw lines (PoolModel::ShowSSP)
//   synchronize volume nodeid=<n> fsid=<f>
//                                        one raw line, the return code set with
//                                        PUT /poolmodel/synchronize (0), or none
//
// Node and domain names are upper-cased, as the server keeps them. Values
// are text, as the server's SELECT output gives them.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jorv::platform::storageserver {

class AdminEngine;
class StateStore;

// Called by the engine's constructor: the commands before the account
// commands (so "UPDATE NODE <n> contact=..." is not read as a password
// change), the tables after them (so NODES shows the model's columns).
void RegisterPoolCommands(AdminEngine& e);
void RegisterPoolTables(AdminEngine& e);

// The control interface's routes of the model; false when the path is not
// one of them:
//   GET    /poolmodel                       the whole model
//   PUT    /poolmodel/pools/{name}          add or replace a pool (PoolModel::PoolFrom)
//   DELETE /poolmodel/pools/{name}          the pool is gone from STGPOOLS
//   PUT    /poolmodel/domains/{name}        {"destination"}: a JORV domain writing there
//   PUT    /poolmodel/nodes/{name}          {"contact", "nodeType", "replicationPrimaryServer"}
//   PUT    /poolmodel/ssp                   {"lines": [...] or null}: SHOW SSP's answer
//   PUT    /poolmodel/synchronize           {"rc": n, "noLine": bool}: "synchronize volume"'s answer
// A replica node is planted with PUT /accounts/node/{name} (password, domain,
// replMode "RECEIVE") and PUT /poolmodel/nodes/{name}.
bool ServePoolControl(StateStore& store, const std::string& method, const std::vector<std::string>& path,
                      const nlohmann::json& body, unsigned& status, nlohmann::json& reply);

}  // namespace jorv::platform::storageserver
