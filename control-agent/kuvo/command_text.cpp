/*
 * Masks passwords in command texts and quotes values for commands. Masking works on an
 * upper-cased, trimmed copy, which is matched by its leading words, split and joined again.
 */
#include "control-agent/kuvo/command_text.h"

#include <cctype>
#include <vector>

namespace jorv::controlagent::kuvo {
namespace {

bool IsBlank(char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; }

std::string UpperTrimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  std::string u(s.substr(b, e - b));
  for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return u;
}

// Expects upper-cased, trimmed text. The blank ending the first prefix keeps UPDATE NODEGROUP out.
bool IsPasswordKind(std::string_view u) {
  return u.starts_with("UPDATE NODE ") || u.starts_with("UPDATE ADMIN") || u.starts_with("REGISTER ADMIN") ||
         u.starts_with("REGISTER NODE");
}

}  // namespace

bool IsPasswordCommand(std::string_view command) { return IsPasswordKind(UpperTrimmed(command)); }

std::string sanitizeCommand(std::string_view command) {
  std::string u = UpperTrimmed(command);
  if (!IsPasswordKind(u)) return u;
  // Words are split at runs of white space: a doubled blank or a tab must
  // not move the password out of the fourth place.
  std::vector<std::string_view> words;
  // The words are views into u, so u must not change until out is built. Because u is trimmed,
  // each round starts on a word and none is empty.
  std::string_view rest(u);
  while (!rest.empty()) {
    size_t i = 0;
    while (i < rest.size() && !IsBlank(rest[i])) ++i;
    words.push_back(rest.substr(0, i));
    while (i < rest.size() && IsBlank(rest[i])) ++i;
    rest.remove_prefix(i);
  }
  if (words.size() < 4) return u;
  std::string out;
  for (size_t k = 0; k < words.size(); ++k) {
    if (k) out += ' ';
    // Index 3 is the fourth word: UPDATE NODE N1 S3CRET becomes UPDATE NODE N1 ?***?.
    out += k == 3 ? kPasswordMask : words[k];
  }
  return out;
}

std::string QuotedLiteral(std::string_view value) {
  std::string out = "'";
  for (char ch : value) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  out += '\'';
  return out;
}

}  // namespace jorv::controlagent::kuvo
