// JSON string literals for the records the system writes by hand: the
// console/JSON log lines, the object-info blob, the configuration writers
// and the stand-in's verb log.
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

struct JSONBytesOptions {
  // Also write every byte from 0x80 up as its own \u00xx escape, so that
  // binary text (digests, tags) stays plain ASCII JSON.
  bool escape_high_bytes = false;
};

// Appends s to out as a quoted JSON string byte by byte, without reading it
// as UTF-8: quotes, backslashes, \n, \r and \t get their short escapes;
// other control bytes and DEL are written as \u00xx (lowercase hex); every
// other byte is copied unless the options say otherwise. Pure function; safe
// from any thread.
void AppendJSONBytes(std::string& out, std::string_view s, JSONBytesOptions options = {});

}  // namespace jorv::logs

#endif  // JORV_COMMON_LOGS_JSON_STRING_H_
