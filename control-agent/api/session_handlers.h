// The replication-session routes of the primary REST API (behind JWTAuth):
//   POST volumegroup/{id}/session   start a run of the group (201 with the
//                                   unfinished session while one runs)
//   GET session[/{id}]              all sessions, or one (id 0 or less: all)
//   POST session/{id}               {"action": "cancel"}: cancel the run
// Replies are copies prepared for the caller: a finished session's mapping
// is read from the database; a read of a running one wakes its follow-up.
//
// Thread safety: the handlers may run on any number of threads.
#pragma once

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

void CreateReplSessionHandler(http::Request& r, http::Response& w);
void GetReplSessionHandler(http::Request& r, http::Response& w);
void CancelReplSessionHandler(http::Request& r, http::Response& w);

}  // namespace jorv::controlagent::api
