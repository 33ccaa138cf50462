// Hexadecimal text of bytes, as logs, file names and state files show them.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace jorv::util {

// Two lower-case digits a byte, nothing between them: {0x0f, 0xa0} -> "0fa0".
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
// The same with upper-case digits: {0x0f, 0xa0} -> "0FA0".
std::string HexEncodeUpper(std::span<const uint8_t> bytes);

}  // namespace jorv::util
