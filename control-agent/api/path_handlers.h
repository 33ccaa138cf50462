// The path routes of the primary REST API: GET and DELETE volume/{id}/path
// (query "path"), forwarded to the proxy agent that serves the volume.
//
// A path whose cleaned form climbs above the volume's root is refused with
// 400 before anything is forwarded, so that no proxy is ever led outside
// the volume.
//
// Thread safety: the handlers may run on any number of threads.
#pragma once

#include <string_view>

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

void ListUnderPath(http::Request& r, http::Response& w);
void DeletePath(http::Request& r, http::Response& w);

// Whether the path, taken from the volume's root and cleaned, stays inside.
bool PathStaysInside(std::string_view path);

}  // namespace jorv::controlagent::api
