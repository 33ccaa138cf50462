// Request: one HTTP request as a handler sees it, read completely (head and
// body) before the handler runs.
//
// Form values follow the web's rules: a URL-encoded body (POST, PUT or
// PATCH with Content-Type application/x-www-form-urlencoded) is read first,
// then the URL query; a missing value reads as empty text.
//
// Thread safety: a Request belongs to the one handler that serves it.
#pragma once

#include <any>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sync/context.h"

namespace jorv::http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Values of a URL query or URL-encoded form, in their order.
using FormValues = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1&b=x+y" into pairs, unescaping both sides ("+" is a blank).
// Pairs holding a ";" or a bad "%" escape are left out.
FormValues ParseQuery(std::string_view query);
// "%41+b" -> "A b"; none when an escape is malformed.
std::optional<std::string> QueryUnescape(std::string_view s);
// The same with "+" kept.
std::optional<std::string> PathUnescape(std::string_view s);
// Unreserved bytes stay, a blank becomes "+", the rest %XX.
std::string QueryEscape(std::string_view s);
// "k=v&..." with the keys in ascending order.
std::string EncodeForm(const std::map<std::string, std::string>& values);

struct Request {
  std::string method;      // as sent ("GET")
  std::string target;      // the request URI: escaped path and query
  std::string proto;       // "HTTP/1.1"
  std::string remoteAddr;  // "127.0.0.1:40000", "[::1]:40000"
  Headers headers;
  std::string body;
  // Variables of the matched route (unescaped), set by the router.
  std::map<std::string, std::string> pathVars;
  // Values the pipeline stages hand to each other (see middleware.h).
  std::map<std::string, std::any> env;
  // Cancelled when the server stops waiting for the request.
  Context ctx = Context::Background();

  // The escaped path of target, without query.
  std::string_view Path() const;
  std::string_view RawQuery() const;
  std::string PathParam(std::string_view name) const;
  std::string FormValue(std::string_view name) const;
  // Only the URL query.
  std::string QueryValue(std::string_view name) const;
};

}  // namespace jorv::http
