// RespondWithJSON: the REST layer's one way to write a JSON reply.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace jorv::http {
class Response;
}

namespace jorv::controlagent::util {

// Writes payload as JSON indented by two spaces, with the header
// "Content-Type: application/json" and status code. When the payload cannot
// be encoded the body stays empty; the status is written all the same.
void RespondWithJSON(http::Response& w, int code, const nlohmann::ordered_json& payload);
// {"error": text} with status code, as above.
void RespondWithError(http::Response& w, int code, const std::string& text);

}  // namespace jorv::controlagent::util
