// Tests' HTTP client of the control interface: one request, one JSON reply.
#pragma once

#include <cstdint>
#include <string>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

namespace jorv::platform::storageserver::testing {

struct ControlReply {
  unsigned status = 0;
  nlohmann::json body;
};

// Sends one request to the control interface on 127.0.0.1:port and waits
// for its reply; a reply body that is not JSON reads as a discarded value.
ControlReply ControlRequest(uint16_t port, boost::beast::http::verb method, const std::string& target,
                            const nlohmann::json& body = nullptr);
// The same with a body of bytes (a chunk's).
ControlReply ControlRequestBytes(uint16_t port, boost::beast::http::verb method, const std::string& target,
                                 const std::string& bytes);

}  // namespace jorv::platform::storageserver::testing
