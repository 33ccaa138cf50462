// The administrator commands and tables of accounts and policy domains:
//
//   NODES         NODE_NAME, NODE_ID, DOMAIN_NAME, REPL_MODE: one row a node account
//   ADMINS        ADMIN_NAME: one row an administrator account
//   BU_COPYGROUPS DOMAIN_NAME, DESTINATION, SET_NAME, CLASS_NAME, COPYGROUP_NAME
//                 (copy_groups.h)
//   UPDATE NODE <name> <password>, UPDATE ADMIN <name> <password>
//                 a new password for later sign-ons; sessions already signed on
//                 stay. An unknown name is result code 11 with a message, other
//                 forms code 3.
//
// Values are text, as the server's SELECT output gives them. The password is
// the fourth blank-separated word as written, so that it may hold any
// character but a blank.
#pragma once

namespace jorv::platform::storageserver {

class AdminEngine;

// Called by the engine's constructor.
void RegisterAccountCommands(AdminEngine& e);

}  // namespace jorv::platform::storageserver
