/*
 * Answers the proxy routes by decoding the request, calling the proxy functions of the request's
 * pod and writing the outcome as JSON. Registration and listing refuse bad input before they look
 * up the pod; deletion looks it up first. A failed step writes its own error reply and ends the
 * handler, so each request gets one response. No state is kept here between requests.
 */
#include "control-agent/api/proxy_handlers.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control-agent/api/auth.h"
#include "control-agent/api/pool_handlers.h"
#include "control-agent/pod/core/config_checks.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_registry.h"
#include "control-agent/util/alphanumplus.h"
#include "control-agent/util/respond.h"
#include "control-agent/util/translate_response.h"

namespace jorv::controlagent::api {

namespace {

void ProxyError(http::Response& w, int status, const std::string& text) {
  util::RespondWithJSON(w, status, nlohmann::ordered_json{{"error", text}});
}

// On null the 500 reply is already written, so a caller just returns.
std::shared_ptr<pod::Pod> ProxyPodOf(http::Request& r, http::Response& w) {
  auto p = RequestPod(r);
  if (!p) ProxyError(w, 500, "no pod for the request");
  return p;
}

// A JSON object whose known keys hold text (null: empty).
bool DecodeProxyAgentReq(const std::string& body, pod::ProxyAgentReq& req) {
  // With exceptions off, malformed text gives a discarded value, which is no object, so an empty
  // body is refused just as "[1]" is.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return false;
  // An absent or null key leaves its field untouched, so the validator later names the missing
  // field. Other keys are ignored.
  for (auto [key, field] : {std::pair{"name", &req.Name}, std::pair{"addr", &req.Addr}, std::pair{"port", &req.Port}}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_string()) return false;
    *field = j[key].get<std::string>();
  }
  return true;
}

// The whole text must be consumed: "44x" parses as 44 but stops at the x and fails. "70000" parses
// and fails the range; empty or overflowing text fails through ec.
bool IsPort(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() && v >= 1 && v <= 65535;
}

}  // namespace

std::optional<std::string> ValidateProxyAgentReq(const pod::ProxyAgentReq& req) {
  std::vector<std::string> bad;
  // Each field adds at most one text, from the first rule it breaks.
  if (req.Name.empty())
    bad.push_back("name: non zero value required");
  else if (!util::ValidateAlphanumplus(req.Name))
    bad.push_back(fmt::format("name: {} does not validate as alphanumplus", req.Name));
  else if (req.Name.size() > 256)
    bad.push_back(fmt::format("name: {} does not validate as length(1|256)", req.Name));
  if (req.Addr.empty())
    bad.push_back("addr: non zero value required");
  else if (!pod::IsValidHost(req.Addr))
    bad.push_back(fmt::format("addr: {} does not validate as host", req.Addr));
  if (req.Port.empty())
    bad.push_back("port: non zero value required");
  else if (!IsPort(req.Port))
    bad.push_back(fmt::format("port: {} does not validate as port", req.Port));
  if (bad.empty()) return std::nullopt;
  // Sorting makes the reply independent of the order of the checks: an addr text precedes a name
  // text.
  std::sort(bad.begin(), bad.end());
  std::string out;
  for (const auto& b : bad) out += (out.empty() ? "" : ";") + b;
  return out;
}

void RegisterProxyAgent(http::Request& r, http::Response& w) {
  pod::ProxyAgentReq req;
  if (!DecodeProxyAgentReq(r.body, req)) return ProxyError(w, 400, "json decoding failed");
  if (auto bad = ValidateProxyAgentReq(req)) return ProxyError(w, 400, *bad);
  auto p = ProxyPodOf(r, w);
  if (!p) return;
  auto [agent, err] = pod::proxies::RegisterProxyAgent(*p, r.ctx, req);
  // The translated status decides, not whether err is set, because 201 is a success too and also
  // carries the agent.
  const int status = errors::TranslateCodeToHTTPStatus(err);
  if (status != 200 && status != 201) return ProxyError(w, status, err.Message());
  if (!agent) return util::RespondWithJSON(w, status, nullptr);
  util::RespondWithJSON(w, status, *agent->DeepCopy());
}

void ListProxyAgents(http::Request& r, http::Response& w) {
  const std::string async = r.QueryValue("async");
  // The match is case-sensitive, so "YES" is refused. Each branch sets the flag or returns.
  bool isAsync;
  if (async.empty() || async == "yes" || async == "y")
    isAsync = true;
  else if (async == "no" || async == "n")
    isAsync = false;
  else
    return ProxyError(w, 400, "invalid async value");
  auto p = ProxyPodOf(r, w);
  if (!p) return;
  // Starting from an array makes an empty list answer [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : pod::proxies::ListProxyAgents(*p, isAsync)) out.push_back(*a);
  util::RespondWithJSON(w, 200, out);
}

void DeleteProxyAgent(http::Request& r, http::Response& w) {
  auto p = ProxyPodOf(r, w);
  if (!p) return;
  // Both id and name are handed over; the choice between them is made in the pod's code.
  if (Error err = pod::proxies::RemoveProxyAgent(*p, PoolIDOf(r.PathParam("id")), r.QueryValue("name")))
    return ProxyError(w, errors::TranslateCodeToHTTPStatus(err), err.Message());
  util::RespondWithJSON(w, 200, nullptr);
}

}  // namespace jorv::controlagent::api
