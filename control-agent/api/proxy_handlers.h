// The proxy routes of the primary REST API: POST proxy (register), GET
// proxy (list, "async" yes/y/absent or no/n) and DELETE proxy/{id} (by id,
// or by the query "name" when the id is not above 0).
//
// The registration body is checked before the pod is touched: not a JSON
// object with text values, 400 "json decoding failed"; then the field rules
// ("name" alphanumplus of 1 to 256 bytes, "addr" a host, "port" 1 to 65535;
// an empty "addr" or "port" is refused as well, since a proxy without them
// cannot be reached), 400 with the rules' texts sorted and joined by ";".
//
// Thread safety: the handlers may run on any number of threads.
#pragma once

#include <optional>
#include <string>

#include "common/http/middleware.h"

namespace jorv::controlagent::pod {
struct ProxyAgentReq;
}

namespace jorv::controlagent::api {

// The validator's text for a decoded request, none when it passes.
std::optional<std::string> ValidateProxyAgentReq(const pod::ProxyAgentReq& req);

void RegisterProxyAgent(http::Request& r, http::Response& w);
void ListProxyAgents(http::Request& r, http::Response& w);
void DeleteProxyAgent(http::Request& r, http::Response& w);

}  // namespace jorv::controlagent::api
