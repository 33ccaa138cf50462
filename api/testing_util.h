// Helpers shared by the protocol client's tests.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "api/wire.h"

namespace jorv::api::testing {

// "00 04 18 A5" -> bytes; anything but hex digits is ignored.
inline Bytes Hex(std::string_view s) {
  Bytes b;
  int hi = -1;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      b.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return b;
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace jorv::api::testing
