/*
 * Builds the error replies shared by the route handlers: the overload taking an Error derives the
 * status and passes on to the one that writes the JSON.
 */
#include "control-agent/api/handlers_internal.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "control-agent/api/auth.h"
#include "control-agent/util/respond.h"

namespace jorv::controlagent::api::internal {

void RespondError(http::Response& w, int status, const std::string& text) {
  util::RespondWithJSON(w, status, nlohmann::ordered_json{{"error", text}});
}

void RespondError(http::Response& w, const Error& err) {
  RespondError(w, errors::TranslateCodeToHTTPStatus(err), err.Message());
}

void RespondDecodeError(http::Response& w, const Error& err) {
  logs::LogErrorWithMsg("Decoding the request body failed", {logs::Err(err)});
  RespondError(w, 400, err.Message());
}

std::shared_ptr<pod::Pod> PodOf(http::Request& r, http::Response& w) {
  auto p = RequestPod(r);
  if (!p) RespondError(w, 500, "no pod for the request");
  return p;
}

// The size check comes first because std::equal reads as many characters of b as a has. The lambda
// takes unsigned char since tolower is undefined for negative values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace jorv::controlagent::api::internal
