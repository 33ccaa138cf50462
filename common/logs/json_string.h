// JSON string literals for the records the system writes by hand: the
// console/JSON log lines and the object-info blob.
#ifndef JORV_COMMON_LOGS_JSON_STRING_H_
#define JORV_COMMON_LOGS_JSON_STRING_H_

#include <string>
#include <string_view>

namespace jorv::logs {

struct JSONStringOptions {
  // Also write <, >, & and U+2028, U+2029 as \u escapes, so that the text
  // reads the same when embedded in HTML or JavaScript.
  bool escape_html_and_line_separators = false;
};

// Appends s to out as a quoted JSON string: quotes, backslashes, \n, \r and
// \t get their short escapes, other control bytes \u00xx (lowercase hex);
// valid UTF-8 is copied as it is, and each byte that does not start a valid
// sequence becomes U+FFFD. Pure function; safe from any thread.
void AppendJSONString(std::string& out, std::string_view s, JSONStringOptions options = {});

}  // namespace jorv::logs

#endif  // JORV_COMMON_LOGS_JSON_STRING_H_
