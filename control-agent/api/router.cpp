/*
 * Keeps an ordered list of routes and hands a request to the first one that fits. Registration
 * splits a template into segments once; ServeHTTP unescapes and splits the request path the same
 * way, asks matches about one route after another, and fills pathVars before it calls the handler.
 * Registration changes routes_ without a lock, so it has to finish before requests are served
 * concurrently.
 */
#include "control-agent/api/router.h"

#include "common/http/request.h"

namespace jorv::controlagent::api {

namespace {

// Needs a non-empty path, which both callers check first. Empty pieces are kept: "/a/" gives "a"
// and "", and "/" gives one empty segment, so a trailing slash changes the segment count.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  path.remove_prefix(1);  // the leading "/"
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

Error Router::Handle(std::string method, std::string path, http::Handler handler) {
  if (path.empty() || path.front() != '/') return errors::Errorf("route path \"{}\" must begin with /", path);
  if (!handler) return errors::Errorf("route {} {} has no handler", method, path);
  Route r;
  r.method = std::move(method);
  for (std::string& part : Split(path)) {
    Segment s;
    // The size test keeps front() and back() off an empty segment, such as the last one of
    // "/pool/".
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      s.variable = true;
      s.text = part.substr(1, part.size() - 2);
      if (s.text.empty()) return errors::Errorf("route path {} has a variable without a name", path);
    } else {
      s.text = std::move(part);
    }
    r.segments.push_back(std::move(s));
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  return {};
}

Error Router::HandlePrefix(std::string method, std::string prefix, http::Handler handler) {
  if (prefix.empty() || prefix.front() != '/') return errors::Errorf("route prefix \"{}\" must begin with /", prefix);
  if (!handler) return errors::Errorf("route {} {} has no handler", method, prefix);
  Route r;
  r.method = std::move(method);
  r.prefix = true;
  r.prefixText = std::move(prefix);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  return {};
}

bool Router::matches(const Route& route, const std::vector<std::string>& parts, const std::string& path) const {
  // A path shorter than the prefix compares unequal, so "/debug/pprof" does not match
  // "/debug/pprof/".
  if (route.prefix) return path.compare(0, route.prefixText.size(), route.prefixText) == 0;
  if (route.segments.size() != parts.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Segment& s = route.segments[i];
    if (s.variable ? parts[i].empty() : s.text != parts[i]) return false;
  }
  return true;
}

void Router::ServeHTTP(http::Request& r, http::Response& w) const {
  std::string_view raw = r.Path();
  // A malformed escape is matched as sent.
  std::string path = http::PathUnescape(raw).value_or(std::string(raw));
  bool pathMatched = false;
  if (!path.empty() && path.front() == '/') {
    std::vector<std::string> parts = Split(path);
    for (const Route& route : routes_) {
      if (!matches(route, parts, path)) continue;
      if (!route.method.empty() && route.method != r.method) {
        // Only noted, because a later row may have the same path with the right method; 405 is
        // decided after the loop.
        pathMatched = true;
        continue;
      }
      for (size_t i = 0; i < route.segments.size(); ++i)
        if (route.segments[i].variable) r.pathVars[route.segments[i].text] = parts[i];
      route.handler(r, w);
      return;
    }
  }
  if (pathMatched) {
    w.WriteHeader(405);
    return;
  }
  w.Header().Set("Content-Type", std::string(kNotFoundContentType));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write(kNotFoundBody);
}

http::Handler AsHandler(std::shared_ptr<const Router> router) {
  // The closure shares ownership, so the router lives at least as long as the handler.
  return [router = std::move(router)](http::Request& r, http::Response& w) { router->ServeHTTP(r, w); };
}

}  // namespace jorv::controlagent::api
