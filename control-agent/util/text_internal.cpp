/*
 * Cuts and trims string views without copying characters, so the results point into the caller's
 * text and are valid only as long as it is.
 */
#include "control-agent/util/text_internal.h"

#include <cctype>

namespace jorv::controlagent::util::internal {

std::vector<std::string_view> SplitText(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    // With ',' as sep, "a,,b" gives "a", "" and "b"; an empty s gives one empty piece.
    size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

std::string_view TrimSpace(std::string_view s) {
  // isspace is undefined for a negative char, hence the cast.
  auto ws = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool TakeSign(std::string_view& s) {
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return false;
  bool neg = s.front() == '-';
  s.remove_prefix(1);
  return neg;
}

}  // namespace jorv::controlagent::util::internal
