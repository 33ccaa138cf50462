// The pool routes of the primary REST API: GET pool, GET pool/{id}/stgdir,
// POST pool/{id} and DELETE pool/{id}. Each reads the path id and query,
// calls one pool operation of the request's pod and writes one JSON reply;
// a failure answers {"error": text} with the status of the error's code.
//
// Thread safety: the handlers may run on any number of threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

// A pool id of the path: decimal, and any other text counts as 0 (no pool
// has that id, so it fails the lookup).
int64_t PoolIDOf(std::string_view text);

void GetPools(http::Request& r, http::Response& w);
void GetPoolDirs(http::Request& r, http::Response& w);
void UpdatePool(http::Request& r, http::Response& w);
void DeletePool(http::Request& r, http::Response& w);

}  // namespace jorv::controlagent::api
