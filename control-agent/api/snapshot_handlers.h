// The snapshot-taking and -deleting routes of the primary REST API:
// POST volume/{id}/snapshot ({"snapshot_name"}) and DELETE snapshot/{id}.
//
// Thread safety: the handlers may run on any number of threads.
#pragma once

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

// 200 and a copy of the new snapshot; 201 and the existing one for a name
// the volume has, 201 and null while the same creation is in progress.
void CreateSnapshot(http::Request& r, http::Response& w);
// 200 and null.
void DeleteSnapshot(http::Request& r, http::Response& w);

}  // namespace jorv::controlagent::api
