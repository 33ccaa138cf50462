/*
 * Reads booleans and integers out of printed text and answers with an error when the text does not
 * fit. StringToint64 picks a form by the characters present, strips its decoration and leaves the
 * digits to ParseDecimal, or to parseTruncated when there is a point.
 */
#include "control-agent/util/server_values.h"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "control-agent/util/text_internal.h"

namespace jorv::controlagent::util {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string withoutCommas(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ',') out += c;
  }
  return out;
}

// A decimal number (an optional sign, digits with one optional point, an
// optional exponent) reduced to its integer part.
Result<int64_t> parseTruncated(std::string_view text) {
  std::string_view s = text;
  const bool neg = internal::TakeSign(s);
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // After the sign is taken, the first character must be a digit or a point, which refuses a
  // second sign and names such as nan that from_chars would accept; s.empty() is tested before
  // front() is read.
  if (s.empty() || r.ec == std::errc::invalid_argument || r.ptr != s.data() + s.size() ||
      !(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '.')) {
    return errors::Errorf("invalid number \"{}\"", text);
  }
  if (neg) d = -d;
  d = std::trunc(d);
  // 2^63 itself is excluded, since it is exact as a double but one more than int64_t holds.
  if (r.ec == std::errc::result_out_of_range || !(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
    return errors::Errorf("number out of range \"{}\"", text);
  }
  return static_cast<int64_t>(d);
}

}  // namespace

Result<bool> StringToBool(std::string_view text) {
  std::string_view s = text;
  if (equalFold(s, "yes")) s = "true";
  if (equalFold(s, "no")) s = "false";
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return errors::Errorf("invalid boolean \"{}\"", text);
}

Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view s = text;
  const bool neg = internal::TakeSign(s);
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || r.ec == std::errc::invalid_argument || r.ptr != s.data() + s.size()) {
    return errors::Errorf("invalid integer \"{}\"", text);
  }
  constexpr uint64_t kMax = 9223372036854775807ULL;
  // The negative side reaches one further, so the magnitude 9223372036854775808 passes only with a
  // minus.
  if (r.ec == std::errc::result_out_of_range || v > kMax + (neg ? 1 : 0)) {
    return errors::Errorf("integer out of range \"{}\"", text);
  }
  // Subtracting in unsigned arithmetic negates that magnitude too without signed overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Result<int64_t> StringToint64(std::string_view text) {
  // Tested before the percent sign, because "1,024 (12%)" has both; the cut at the first blank
  // leaves "1,024".
  if (text.find_first_of("()") != std::string_view::npos) {
    std::string_view head = text.substr(0, text.find(' '));
    return ParseDecimal(withoutCommas(internal::TrimSpace(head)));
  }
  if (text.find('%') != std::string_view::npos) {
    // Commas stay here, so "1,234%" is refused.
    std::string_view s = text;
    while (!s.empty() && s.back() == '%') s.remove_suffix(1);
    return ParseDecimal(s);
  }
  std::string s = withoutCommas(text);
  // Without a point the text never passes through a double, which would round beyond 2^53; so
  // "1e3" is refused while "1.5e3" gives 1500.
  if (s.find('.') == std::string::npos) return ParseDecimal(s);
  return parseTruncated(s);
}

}  // namespace jorv::controlagent::util
