// The router: matches the upper-cased method and the escaped path (query
// removed) against a route table.
//
// A path segment that begins with ":" is a variable and matches one
// non-empty segment; its unescaped text goes to Request::pathVars. Where
// several routes match, the one with a literal at the first segment where
// they differ wins ("volume/snapshot" before "volume/:id"); equal ones go
// by table order. No route for the path: 404 "Resource not found"; a route
// for the path but not the method: 405 "Method not allowed".
//
// Thread safety: the handler NewRouter returns is immutable and serves any
// number of requests at once.
#pragma once

#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/http/middleware.h"

namespace jorv::http {

struct Route {
  std::string method;  // "GET"; compared upper-cased
  std::string path;    // "/api/v1beta/volume/:id"
  Handler handler;
};

// Fails when a path does not begin with "/", a variable has no name, a
// handler is empty, or two routes share method and path.
Result<Handler> NewRouter(std::vector<Route> routes);

}  // namespace jorv::http
