// JSON string literals written byte by byte, without reading the text as
// UTF-8: for the configuration writers and the stand-in's verb log.
#ifndef JORV_COMMON_UTIL_JSON_BYTES_H_
#define JORV_COMMON_UTIL_JSON_BYTES_H_

#include <string>
#include <string_view>

namespace jorv::util {

struct JSONBytesOptions {
  // Also write every byte from 0x80 up as its own \u00xx escape, so that
  // binary text (digests, tags) stays plain ASCII JSON.
  bool escape_high_bytes = false;
};

// Appends s to out as a quoted JSON string: quotes, backslashes, \n, \r and
// \t get their short escapes; other control bytes and DEL are written as
// \u00xx (lowercase hex); every other byte is copied unless the options say
// otherwise. Pure function; safe from any thread.
void AppendJSONBytes(std::string& out, std::string_view s, JSONBytesOptions options = {});

}  // namespace jorv::util

#endif  // JORV_COMMON_UTIL_JSON_BYTES_H_
