// The primary's route table.
//
// Thread safety: called once, before the server starts.
#pragma once

namespace jorv::controlagent::api {

class Router;

// Registers every route of the primary REST API on router, in table order.
void SetupHandlers(Router& router);

}  // namespace jorv::controlagent::api
