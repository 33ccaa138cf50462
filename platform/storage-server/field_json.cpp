#include "platform/storage-server/field_json.h"

namespace jorv::platform::storageserver {

void AppendJsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Control bytes and bytes outside ASCII are escaped one by one, so
        // that binary items (the unicode tag, digests) stay valid JSON.
        if (ch < 0x20 || ch >= 0x7F) {
          out += "\\u00";
          out += hex[ch >> 4];
          out += hex[ch & 15];
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
}

}  // namespace jorv::platform::storageserver
