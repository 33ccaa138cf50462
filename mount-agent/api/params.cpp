/*
 * Turns request text into 64-bit integers and reports failure as a Result instead of a default
 * value. ParseDecimal does its own parsing; the two prefixed parsers leave the syntax to
 * configstore and then check the value against the asked width. IDParam writes the 400 reply
 * itself, so on nullopt its caller must return without writing another.
 */
#include "mount-agent/api/params.h"

#include <charconv>

#include <fmt/format.h>

#include "configstore/value.h"

namespace jorv::mountagent::api {

namespace {

// Malformed text and numbers outside the width read the same to a caller.
Error BadNumber(std::string_view text, int bits) {
  return errors::Errorf("\"{}\" is not a number of {} bits", text, bits);
}

// Shifting a 64-bit value by 64 is undefined, so that width takes the constant; 8 bits gives 256 -
// 1 = 255.
uint64_t MaxUnsigned(int bits) { return bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1; }

}  // namespace

Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  // from_chars accepts no plus sign, so one is dropped here. "+-5" then leaves "-5", shorter than
  // the text, and is refused below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a "-" of its own but no second sign.
  if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && digits.size() != text.size()))
    return BadNumber(text, 64);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // from_chars succeeds on a numeric start, so "12x" is caught only by where it stopped.
  if (ec != std::errc() || end != digits.data() + digits.size()) return BadNumber(text, 64);
  return v;
}

Result<uint64_t> ParsePrefixedUnsigned(std::string_view text, int bits) {
  uint64_t v = 0;
  if (!configstore::ParseUint(text, v) || v > MaxUnsigned(bits)) return BadNumber(text, bits);
  return v;
}

Result<int64_t> ParsePrefixedSigned(std::string_view text, int bits) {
  int64_t v = 0;
  if (!configstore::ParseInt(text, v)) return BadNumber(text, bits);
  if (bits < 64) {
    // For 8 bits the limit is 128: -128 passes and 128 fails.
    int64_t limit = int64_t{1} << (bits - 1);
    if (v < -limit || v >= limit) return BadNumber(text, bits);
  }
  return v;
}

std::optional<uint64_t> IDParam(http::Response& w, std::string_view name, std::string_view text, int bits) {
  auto v = ParsePrefixedUnsigned(text, bits);
  if (v.ok()) return *v;
  http::WriteError(w, 400, fmt::format("invalid {}: {}", name, v.error().Message()));
  return std::nullopt;
}

}  // namespace jorv::mountagent::api
