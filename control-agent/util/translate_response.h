// TranslateResponse: how the primary judges the reply of a call to a proxy
// or a partner, and IsBenignStatusCode, how a handler tells a success code.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"

namespace jorv::http {
struct ClientResponse;
}

namespace jorv::controlagent::util {

// No error for status 200 without a transport error, or for a status listed
// in toleratedStatusCodes (a missing response counts as status 200, also
// with a transport error). Otherwise an error coded 5 (and logged) around
// one coded with the HTTP status, reading "statuscode(proxy) <status>"
// followed by ", error <transport error>", ", error <why the body is not a
// JSON object>" or ", response map[k:v ...]" (the body's members by key).
Error TranslateResponse(const http::ClientResponse* response, const Error& transportErr,
                        const std::vector<int>& toleratedStatusCodes);
// The same for the outcome of one client call.
Error TranslateResponse(const Result<http::ClientResponse>& reply,
                        const std::vector<int>& toleratedStatusCodes);

// The peer's HTTP status in an error of TranslateResponse: the code inside
// the outer code 5; GRC_NO_CODE_FOUND when there is none.
int64_t PeerStatusOf(const Error& err);

// True when the error's HTTP status (TranslateCodeToHTTPStatus) is 200 or 201.
bool IsBenignStatusCode(const Error& err);

// A JSON value written as the system's default text form of decoded JSON:
// objects "map[k:v ...]" by key, arrays "[a b]", numbers as floating-point
// in their shortest form ("1e+06" from a million up), null "<nil>".
std::string PlainValueText(const nlohmann::ordered_json& v);

}  // namespace jorv::controlagent::util
