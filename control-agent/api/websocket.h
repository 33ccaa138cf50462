// The server side of a websocket, as far as the live access log needs it:
// the opening handshake on a request, and text frames from the server.
//
// UpgradeWebsocket judges the request as a browser's websocket opening
// would be judged: the tokens "upgrade" in Connection and "websocket" in
// Upgrade, the method GET, version 13, an "Origin" (when sent) naming the
// request's own "Host", and a key of 16 bytes in base64. A request that
// fails is answered here (400, 403 or 405, the status text as the body, the
// header "Sec-Websocket-Version: 13") and the reason comes back; one that
// passes gets its 101 reply on the connection, which is then the caller's.
//
// Thread safety: a function of the request's own thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/http/middleware.h"

namespace jorv::controlagent::api {

Result<std::shared_ptr<http::TakenConnection>> UpgradeWebsocket(http::Request& r, http::Response& w);

// The value of "Sec-WebSocket-Accept" for a client's key.
std::string WebsocketAccept(std::string_view key);

// One unmasked, final text frame holding payload.
std::string WebsocketTextFrame(std::string_view payload);

}  // namespace jorv::controlagent::api
