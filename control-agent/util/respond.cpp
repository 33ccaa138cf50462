/*
 * Encodes the payload before touching the response, then sets header, status and body in that
 * order; RespondWithError wraps its text in a one-key object and takes the same path.
 */
#include "control-agent/util/respond.h"

#include <nlohmann/json.hpp>

#include "common/http/response.h"
#include "control-agent/util/json_text.h"

namespace jorv::controlagent::util {

void RespondWithJSON(http::Response& w, int code, const nlohmann::ordered_json& payload) {
  auto body = MarshalIndent(payload);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(code);
  if (body.ok()) w.Write(*body);
}

void RespondWithError(http::Response& w, int code, const std::string& text) {
  RespondWithJSON(w, code, nlohmann::ordered_json{{"error", text}});
}

}  // namespace jorv::controlagent::util
