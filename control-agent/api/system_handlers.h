// The system routes of the primary REST API: the account's user, system
// record, networks and live access log (GET user, GET system, GET network,
// POST network/{id}, logs/wss, logs/home) and the instance owner's trace
// classes, shutdown, status and login records (GET and POST trace, POST
// shutdown, GET status, GET login). Each reads the request's pod (and, where
// it takes env, the agent's registry of account pods and login defender)
// and writes one JSON reply; a failure answers {"error": text}.
//
// Thread safety: the handlers may run on any number of threads; env must
// outlive them.
#pragma once

#include <memory>

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

struct AuthEnv;
class ConnectList;

void GetUsers(http::Request& r, http::Response& w);
void GetPodSys(http::Request& r, http::Response& w);
http::Handler GetLogins(std::shared_ptr<const AuthEnv> env);
http::Handler GetOverallStatus(std::shared_ptr<const AuthEnv> env);
void GetNetworks(http::Request& r, http::Response& w);
void SetNetwork(http::Request& r, http::Response& w);

// The agent's own trace record, then those of every account's proxies.
http::Handler TraceGet(std::shared_ptr<const AuthEnv> env);
void TraceEnable(http::Request& r, http::Response& w);

// Halts the agent (the process ends with status 3); no reply.
void Shutdown(http::Request& r, http::Response& w);

// Streams the access-log lines of the request's account to a websocket
// until a write fails or the relay drops the viewer. viewers: the list the
// relay feeds (connects() in the agent); must outlive the handler.
http::Handler RealtimeLog(ConnectList& viewers);
// The viewer page "api/home.html" below the working directory.
void ServeLogHome(http::Request& r, http::Response& w);

}  // namespace jorv::controlagent::api
