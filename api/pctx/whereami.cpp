#include "api/pctx/whereami.h"

#include <fmt/format.h>

namespace jorv::api::pctx {

namespace {

// Index of the bracket that opens the one closing at `close`, scanning back;
// npos when unbalanced.
size_t MatchOpen(std::string_view s, size_t close) {
  char c = s[close];
  char o = c == ')' ? '(' : c == '>' ? '<' : '[';
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (s[i] == c) ++depth;
    else if (s[i] == o && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Position just after the last "::" or blank of `s` outside brackets.
size_t LastScopeEnd(std::string_view s) {
  int depth = 0;
  for (size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c == ')' || c == '>' || c == ']') ++depth;
    else if (c == '(' || c == '<' || c == '[') --depth;
    else if (depth == 0 && c == ' ') return i + 1;
    else if (depth == 0 && c == ':' && i > 0 && s[i - 1] == ':') return i + 1;
  }
  return 0;
}

}  // namespace

std::string ShortFunctionName(std::string_view s) {
  // Template arguments GCC appends: "... [with T = int]".
  if (!s.empty() && s.back() == ']') {
    if (auto w = s.rfind(" [with "); w != std::string_view::npos) s = s.substr(0, w);
  }
  // Trailing qualifiers after the parameter list: " const", " noexcept", "&".
  if (auto p = s.rfind(')'); p != std::string_view::npos && s.back() != '>') {
    size_t open = MatchOpen(s, p);
    if (open != std::string_view::npos) {
      s = s.substr(0, open);
    }
  }
  // Operators keep their symbols, which the bracket walk below would misread.
  if (auto op = s.rfind("operator"); op != std::string_view::npos &&
                                     (op == 0 || s[op - 1] == ':' || s[op - 1] == ' ')) {
    return std::string(s.substr(op));
  }
  // Template arguments of the function itself: "Get<int>".
  while (!s.empty() && s.back() == '>') {
    size_t open = MatchOpen(s, s.size() - 1);
    if (open == std::string_view::npos || open == 0 || s[open - 1] == ':') break;
    s = s.substr(0, open);
  }
  return std::string(s.substr(LastScopeEnd(s)));
}

std::string WhereAmI(Loc loc) {
  std::string_view file = loc.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  return fmt::format("{} {}:{}", file, ShortFunctionName(loc.function_name()), loc.line());
}

}  // namespace jorv::api::pctx
