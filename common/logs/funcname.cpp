#include "common/logs/funcname.h"

namespace jorv::logs {

namespace {

bool IsOpen(char c) { return c == '(' || c == '<' || c == '['; }
bool IsClose(char c) { return c == ')' || c == '>' || c == ']'; }

// Index of the bracket that opens the one closing at `close`; npos when
// unbalanced.
size_t MatchOpen(std::string_view s, size_t close) {
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (IsClose(s[i])) ++depth;
    else if (IsOpen(s[i]) && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// Start of the last blank-separated word outside brackets (drops the return
// type).
size_t LastWordStart(std::string_view s) {
  int depth = 0;
  for (size_t i = s.size(); i-- > 0;) {
    if (IsClose(s[i])) ++depth;
    else if (IsOpen(s[i])) --depth;
    else if (depth == 0 && s[i] == ' ') return i + 1;
  }
  return 0;
}

size_t LastScopeEnd(std::string_view s) {
  int depth = 0;
  for (size_t i = s.size(); i-- > 0;) {
    if (IsClose(s[i])) ++depth;
    else if (IsOpen(s[i])) --depth;
    else if (depth == 0 && s[i] == ':' && i > 0 && s[i - 1] == ':') return i + 1;
  }
  return 0;
}

// Splits off a trailing operator name, whose symbols would confuse the
// bracket walks; gives the scope part and the operator in `op`.
std::string_view SplitOperator(std::string_view s, std::string_view* op) {
  size_t pos = s.rfind("operator");
  if (pos == std::string_view::npos || (pos > 0 && s[pos - 1] != ':' && s[pos - 1] != ' ')) {
    *op = {};
    return s;
  }
  *op = s.substr(pos);
  return s.substr(0, pos);
}

}  // namespace

std::string QualifiedFunctionName(std::string_view s) {
  // Template arguments GCC appends: "... [with T = int]".
  if (!s.empty() && s.back() == ']') {
    if (auto w = s.rfind(" [with "); w != std::string_view::npos) s = s.substr(0, w);
  }
  // Parameter list and the qualifiers after it (" const", " noexcept", "&").
  if (s.empty() || s.back() != '>') {
    if (auto p = s.rfind(')'); p != std::string_view::npos) {
      if (size_t open = MatchOpen(s, p); open != std::string_view::npos) s = s.substr(0, open);
    }
  }
  std::string_view op;
  std::string_view scope = SplitOperator(s, &op);
  if (!op.empty()) {
    // "bool jorv::A::operator<" : the scope part still holds the return type.
    std::string_view ret_and_scope = scope;
    size_t start = LastWordStart(ret_and_scope);
    return std::string(ret_and_scope.substr(start)) + std::string(op);
  }
  // The function's own template arguments: "Get<int>".
  while (!s.empty() && s.back() == '>') {
    size_t open = MatchOpen(s, s.size() - 1);
    if (open == std::string_view::npos || open == 0 || s[open - 1] == ':') break;
    s = s.substr(0, open);
  }
  return std::string(s.substr(LastWordStart(s)));
}

std::string ShortFunctionName(std::string_view signature) {
  std::string q = QualifiedFunctionName(signature);
  std::string_view op;
  std::string_view scope = SplitOperator(q, &op);
  if (!op.empty()) return std::string(op);
  return std::string(std::string_view(q).substr(LastScopeEnd(scope)));
}

std::string_view ShortCallerPath(std::string_view path) {
  size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  size_t prev = path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

}  // namespace jorv::logs
