/*
 * Turns a list of routes into one handler that picks a route by path and method. NewRouter checks
 * the routes and splits their paths into segments once; Table::Serve splits the request path the
 * same way, compares it segment by segment and calls the best match. Path variables reach the
 * route's handler through the request's pathVars. The table is constant after construction, so
 * requests can share it without a lock.
 */
#include "common/http/router.h"

#include <memory>

namespace jorv::http {

namespace {

struct Segment {
  std::string text;  // literal text, or the variable's name
  bool variable = false;
};

struct Compiled {
  std::string method;
  std::vector<Segment> segments;
  Handler handler;
};

// The path must begin with "/", as both callers check first. Empty segments are kept: "/" gives
// one empty segment and "/a/" gives "a" and "", so a trailing slash makes a different path. The
// views point into the caller's text.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // the leading "/"
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool Matches(const Compiled& r, const std::vector<std::string_view>& parts) {
  if (r.segments.size() != parts.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Segment& s = r.segments[i];
    // Literals are compared with the still escaped request text; a variable takes any segment
    // except an empty one.
    if (s.variable ? parts[i].empty() : s.text != parts[i]) return false;
  }
  return true;
}

// Whether a is more specific than b: a literal where b has a variable at the
// first segment where they differ in kind.
bool MoreSpecific(const Compiled& a, const Compiled& b) {
  // Both routes matched the same request, so they have equal segment counts and b can share the
  // index. For "/b/c/:y" against "/b/:x/:y" the kinds first differ at the second segment, where
  // the literal "c" wins.
  for (size_t i = 0; i < a.segments.size(); ++i)
    if (a.segments[i].variable != b.segments[i].variable) return !a.segments[i].variable;
  return false;
}

class Table {
 public:
  explicit Table(std::vector<Compiled> routes) : routes_(std::move(routes)) {}

  void Serve(Request& r, Response& w) const {
    std::string_view path = r.Path();
    if (path.empty() || path.front() != '/') {
      WriteError(w, 404, "Resource not found");
      return;
    }
    auto parts = Split(path);
    std::string method = Upper(r.method);
    const Compiled* best = nullptr;
    bool pathMatched = false;
    for (const Compiled& c : routes_) {
      if (!Matches(c, parts)) continue;
      // Noted before the method is compared, so a known path with a wrong method ends in 405
      // rather than 404.
      pathMatched = true;
      if (c.method != method) continue;
      if (!best || MoreSpecific(c, *best)) best = &c;
    }
    if (!best) {
      if (pathMatched) WriteError(w, 405, "Method not allowed");
      else WriteError(w, 404, "Resource not found");
      return;
    }
    // Variables are stored after the winner is known, so losing routes leave nothing in pathVars.
    // Unescaping this late keeps "4%2F2" a single segment, with the value "4/2".
    for (size_t i = 0; i < parts.size(); ++i) {
      const Segment& s = best->segments[i];
      if (!s.variable) continue;
      // A malformed escape is kept as sent.
      std::string value = PathUnescape(parts[i]).value_or(std::string(parts[i]));
      r.pathVars[s.text] = std::move(value);
    }
    best->handler(r, w);
  }

 private:
  std::vector<Compiled> routes_;
};

}  // namespace

Result<Handler> NewRouter(std::vector<Route> routes) {
  std::vector<Compiled> compiled;
  for (auto& r : routes) {
    if (r.path.empty() || r.path.front() != '/') return errors::Errorf("route path \"{}\" must begin with /", r.path);
    if (!r.handler) return errors::Errorf("route {} {} has no handler", r.method, r.path);
    Compiled c;
    c.method = Upper(r.method);
    for (std::string_view part : Split(r.path)) {
      Segment s;
      if (!part.empty() && part.front() == ':') {
        s.variable = true;
        s.text = std::string(part.substr(1));
        if (s.text.empty()) return errors::Errorf("route path {} has a variable without a name", r.path);
      } else {
        s.text = std::string(part);
      }
      c.segments.push_back(std::move(s));
    }
    for (auto& other : compiled) {
      if (other.method != c.method || other.segments.size() != c.segments.size()) continue;
      bool same = true;
      // Variable names do not count: "/a/:id" and "/a/:other" match the same requests, so under
      // one method they are duplicates. A literal and a variable at the same place may coexist.
      for (size_t i = 0; i < c.segments.size() && same; ++i)
        same = other.segments[i].variable == c.segments[i].variable &&
               (c.segments[i].variable || other.segments[i].text == c.segments[i].text);
      if (same) return errors::Errorf("route {} {} is defined twice", c.method, r.path);
    }
    c.handler = std::move(r.handler);
    compiled.push_back(std::move(c));
  }
  // A std::function must be copyable; the shared pointer lets copies of the handler use one table
  // and keeps it alive as long as any copy exists.
  auto table = std::make_shared<const Table>(std::move(compiled));
  return Handler([table](Request& r, Response& w) { table->Serve(r, w); });
}

}  // namespace jorv::http
