// The mount agent's REST routes and the two gates its handlers plug into.
//
// Start-up gate: until the file system is published, a gated route answers
// 500 "Agent still starting" and its handler does not run. Recovery gate
// (clone, flush, snapshot delete): after the start-up gate, 500 "mount
// agent is pending for recovery, suspend all REST requests" while the file
// system reports recovery pending. The heartbeat answers {"Status":1}
// before publication; the thread dump needs no file system.
//
// Thread safety: the routes may serve any number of requests at once.
#pragma once

#include <string_view>
#include <vector>

#include "common/http/router.h"
#include "mount-agent/api/filesystem_api.h"

namespace jorv::mountagent::api {

inline constexpr std::string_view API_PREFIX = "/api/v1beta/";

inline constexpr std::string_view kAgentStarting = "Agent still starting";
inline constexpr std::string_view kRecoveryPending =
    "mount agent is pending for recovery, suspend all REST requests";

using FsHandler = void (ApiFilesystem::*)(http::Request&, http::Response&);

// h on the published file system, behind the start-up gate.
http::Handler StartupGate(FsHandler h);
// h behind the start-up gate and then the recovery gate.
http::Handler RecoveryGate(FsHandler h);

// GET heartbeat: 200 {"Status":N}, N the file system's health, 1 before
// publication.
void apiHeartBeatStats(http::Request& r, http::Response& w);

// The 60 API routes, in table order, paths with API_PREFIX.
std::vector<http::Route> APIRoutes();

// Whether r is a heartbeat (served apart from slow handlers).
bool IsHeartbeat(const http::Request& r);

}  // namespace jorv::mountagent::api
