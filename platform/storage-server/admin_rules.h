// The administrator commands and tables of storage rules, their sub-rules
// and node replication (the model of rule_model.h):
//
//   STGRULES  RULENAME, TYPE, TGTSRV, MAXSESSION
//   SUBRULES  PARENTRULENAME, SUBRULENAME, SUBRULE_ID, NODE_NAME, NODEID,
//             FSID, ACTION: a row per member file space, one with FSID null
//             for a sub-rule left without any
//
//   DEFINE STGRULE <r> <server> ACTION=<a> MAXSESSION=<n>
//             10 when defined, 11 when the server is not in SERVERS, 3 for a
//             MAXSESSION below 1
//   DELETE STGRULE <r>                 11 unknown, 13 while it has sub-rules or
//             runs (START STGRULE, replication_commands.h)
//   DEFINE SUBRULE <r> <s> <node> filespace=<fsid> nametype=fsid ACTION=<a>
//             10 when defined, 11 without the rule, the node or the node's
//             file space
//   UPDATE SUBRULE <r> <s> addfilespace=<fsid> nametype=fsid
//             10 for a member, 11 without the sub-rule or the node's file space
//   UPDATE SUBRULE <r> <s> remfilespace=<fsid> nametype=fsid
//             11 without the sub-rule, 3 for a file space that is no member;
//             the last one leaves the sub-rule empty
//   DELETE SUBRULE <r> <s>             11 unknown, 13 while the rule runs
//   UPDATE NODE <n> REPLSTATE=ENABLED  REPL_MODE becomes "SEND"; 10 when
//             enabled, 11 unknown node
//   REMOVE REPLNODE <n> SERVER=<srv>   the node's replication with srv: a
//             replica forgets its primary server srv, a source node its
//             target; 11 when the node has none with srv
//   REMOVE REPLNODE <n> SERVER=""      the node's replication state reset
//             (REPL_MODE "NONE", disabled); 11 when it has none
//
// Names are upper-cased, as the server keeps them; file-space ids are
// unsigned 32-bit numbers.
#pragma once

namespace jorv::platform::storageserver {

class AdminEngine;

// Called by the engine's constructor: the commands before the account
// commands (so "UPDATE NODE <n> REPLSTATE=..." is not read as a password
// change).
void RegisterRuleCommands(AdminEngine& e);
void RegisterRuleTables(AdminEngine& e);

}  // namespace jorv::platform::storageserver
