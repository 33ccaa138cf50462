// Router: the primary's route table.
//
// Routes are tried in the order they were registered; the first whose path
// matches the whole request path and whose method (when it has one) equals
// the request's method exactly serves it. A template's "{name}" segment
// matches one non-empty segment (no "/") and reaches the handler as
// Request::pathVars[name]; a prefix route matches every path that begins
// with its prefix. Paths are matched unescaped; a trailing "/" makes another
// path. A path some route matches, but none with the request's method, is
// answered 405 with an empty body; any other path 404 "404 page not found"
// (text/plain).
//
// Thread safety: routes are registered before serving; serving may then run
// on any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/http/middleware.h"

namespace jorv::controlagent::api {

inline constexpr std::string_view kNotFoundBody = "404 page not found";
inline constexpr std::string_view kNotFoundContentType = "text/plain; charset=utf-8";

class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // method "": every method. path begins with "/"; a variable needs a name.
  Error Handle(std::string method, std::string path, http::Handler handler);
  // Every path that begins with prefix.
  Error HandlePrefix(std::string method, std::string prefix, http::Handler handler);

  void ServeHTTP(http::Request& r, http::Response& w) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the variable's name
    bool variable = false;
  };
  struct Route {
    std::string method;
    bool prefix = false;
    std::string prefixText;
    std::vector<Segment> segments;
    http::Handler handler;
  };
  bool matches(const Route& route, const std::vector<std::string>& parts, const std::string& path) const;

  std::vector<Route> routes_;
};

// The router as a handler; the router must outlive it.
http::Handler AsHandler(std::shared_ptr<const Router> router);

}  // namespace jorv::controlagent::api
