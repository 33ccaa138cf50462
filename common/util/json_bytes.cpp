/*
 * Writes a quoted JSON literal onto the end of a string in one pass, keeping what the string
 * already holds.
 */
#include "common/util/json_bytes.h"

namespace jorv::util {

void AppendJSONBytes(std::string& out, std::string_view s, JSONBytesOptions options) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Unsigned, so that 0xC3 compares as 195 and is not taken for a control byte below 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f || (options.escape_high_bytes && c >= 0x80)) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace jorv::util
