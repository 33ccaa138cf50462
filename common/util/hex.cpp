/*
 * Turns bytes into hex digits through one template, which the three public functions call with
 * their own byte type and digit table.
 */
#include "common/util/hex.h"

namespace jorv::util {

namespace {
constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

template <class Byte>
std::string Encode(const Byte* p, size_t n, const char* kDigits = kLower) {
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // The cast keeps the shift unsigned for char input: 0xa0 gives index 10, then 0, so "a0".
    const auto b = static_cast<uint8_t>(p[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xF];
  }
  return out;
}
}  // namespace

std::string HexEncode(std::span<const uint8_t> bytes) { return Encode(bytes.data(), bytes.size()); }
std::string HexEncode(std::string_view bytes) { return Encode(bytes.data(), bytes.size()); }
std::string HexEncodeUpper(std::span<const uint8_t> bytes) { return Encode(bytes.data(), bytes.size(), kUpper); }

}  // namespace jorv::util
