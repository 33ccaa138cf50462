// The agents' HTTPS settings (security/sec) applied to the shared HTTPS
// server and client (common/http).
//
// Thread safety: pure functions.
#pragma once

#include "common/errors/errors.h"
#include "common/http/client.h"
#include "common/http/server.h"
#include "security/sec/tls.h"

namespace jorv::https {

// The client settings with peers named by sec::SetPeerHost, so that the
// server's certificate must carry the host (or IP address) of the URL.
// Every request has its own connection; keep-alive settings are refused.
Result<http::ClientOptions> ClientOptions(const sec::AgentHTTPClient& config);

// The server settings for config.address "host:port": "localhost" listens
// on 127.0.0.1 and ::1, an empty host on every address of both families,
// an IP address on that address alone; other host names are refused.
Result<http::ServerOptions> ServerOptions(const sec::AgentHTTPServer& config);

}  // namespace jorv::https
