// The administrator table of the sessions open now:
//
//   SESSIONS  CLIENT_NAME (the node or administrator signed on)
//
// One row per signed-on session of this server, the administrator's own
// included; a session that has not signed on yet is not listed.
#pragma once

namespace jorv::platform::storageserver {

class AdminEngine;

void RegisterSessionTables(AdminEngine& e);

}  // namespace jorv::platform::storageserver
