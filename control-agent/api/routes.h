// The primary's route table.
//
// Every route is its authenticator around the admission gate around its
// handler. Handlers still to be built answer 501 {"error": "not implemented
// yet"} once both have let the request through.
//
// Thread safety: called once, before the server starts.
#pragma once

#include <memory>

namespace jorv::controlagent::api {

class Router;
struct AuthEnv;

// Registers every route of the primary REST API on router, in table order;
// env must outlive the router.
void SetupHandlers(Router& router, std::shared_ptr<const AuthEnv> env);

// The number of routes SetupHandlers registers.
inline constexpr int kRouteCount = 75;

}  // namespace jorv::controlagent::api
