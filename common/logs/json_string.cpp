/*
 * Appends quoted JSON text to a caller's string in two ways that share one byte escaper. The text
 * writer walks UTF-8 sequences and repairs bad ones, while the byte writer treats each byte alone.
 * Both only append, so a record can be built up in one buffer.
 */
#include "common/logs/json_string.h"

#include "common/errors/stack.h"

namespace jorv::logs {
namespace {

// One byte below 0x80, or any byte for AppendJSONBytes: its short escape if
// it has one, else \u00xx when `escape`, else the byte itself.
void AppendByte(std::string& out, unsigned char c, bool escape) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (escape) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, JSONStringOptions options) {
  const bool html = options.escape_html_and_line_separators;
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendByte(out, c, c < 0x20 || (html && (c == '<' || c == '>' || c == '&')));
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = errors::internal::DecodeUTF8(s, i, &cp);
    // Skipping just one byte lets decoding resume at the next: "x\xFFy" keeps its y.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (html && (cp == 0x2028 || cp == 0x2029)) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendJSONBytes(std::string& out, std::string_view s, JSONBytesOptions options) {
  out += '"';
  // The unsigned loop variable matters: as a signed char, 0xC3 would be negative and pass the c <
  // 0x20 test.
  for (unsigned char c : s) AppendByte(out, c, c < 0x20 || c == 0x7f || (options.escape_high_bytes && c >= 0x80));
  out += '"';
}

}  // namespace jorv::logs
