// UTF-8 decoding shared by the text writers of this module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jorv::configstore {

// Length of the valid UTF-8 sequence at s[i] with its code point in cp, or 0
// for a byte that begins no valid sequence.
size_t Utf8Len(std::string_view s, size_t i, uint32_t& cp);

// Appends code point cp as UTF-8.
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace jorv::configstore
