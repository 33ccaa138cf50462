// GainPass: the admission gate between a route's authenticator and its
// handler.
//
// While the common pod is quiesced nothing passes. Otherwise the gate sorts
// the request by its path (insecure, sys, registry or account class), checks
// that the authenticator's pod and "auth" fit the class, and lets the sys,
// registry and insecure classes straight through. An account request passes
// only while its pod is not quiesced, its storage server answers, no job of
// the pod's central writer is queued or running, and fewer than a tenth of
// S.MaxConnections requests of the pod run; otherwise it waits, and is
// dropped (429) when the waiting requests, itself included, reach
// S.MaxConnections. The counters, lock and condition variables are the
// pod's, shared with its central writer.
//
// A request whose time-out has answered it (its context is done) while it
// waits leaves the gate without running its handler, as does one that has
// waited AuthEnv::gateWaitBound. A handler that throws still frees its slot.
//
// Thread safety: the handler may run on any number of threads.
#pragma once

#include <memory>

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

struct AuthEnv;

// The route class of a request.
enum class RouteClass { kInsecure, kSys, kRegistry, kAccount };
RouteClass ClassOf(const http::Request& r);

http::Handler GainPass(http::Handler fn, std::shared_ptr<const AuthEnv> env);

}  // namespace jorv::controlagent::api
