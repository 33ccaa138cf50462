// Names that reach the server from outside (volume names, paths, entry
// names) are literal: the server reads the byte 0x18 in a name as the
// zero-or-more wildcard, so a name holding it could match, or delete,
// objects it does not name. Such names are refused before anything is sent.
//
// Thread safety: pure functions and value types.
#pragma once

#include <string>
#include <string_view>

#include "api/verb.h"
#include "common/errors/errors.h"

namespace jorv::api {

class WildcardInName final : public errors::ErrorBase {
 public:
  WildcardInName(std::string what, std::string name) : What(std::move(what)), Name(std::move(name)) {}
  std::string Message() const override {
    return "the " + What + " \"" + Name + "\" contains the wildcard character 0x18";
  }
  std::string What;  // "file space name", "high-level name", ...
  std::string Name;
};

// No error when name holds no wildcard byte; `what` names it in the error.
inline Error CheckLiteralName(std::string_view what, std::string_view name) {
  if (name.find(zeroOrMore) == std::string_view::npos) return {};
  std::string shown;
  for (char c : name) shown += c == zeroOrMore[0] ? std::string("\\x18") : std::string(1, c);
  return Error::Make<WildcardInName>(std::string(what), shown);
}

}  // namespace jorv::api
