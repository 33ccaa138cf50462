/*
 * Turns Values into the types the getters ask for, and number text into numbers. The conversions
 * switch on the kind of the Value and, for text, go through the matching parser, falling back to a
 * zero value when it fails. ParseInt and ParseUint share parseMagnitude, which handles base,
 * digits, overflow and underscores for both; ParseInt adds the sign.
 */
#include "configstore/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace jorv::configstore {

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (or follow a base prefix).
bool underscoreOK(std::string_view s) {
  // Holds the class of the last character: '^' at the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for the rest. Counting the prefix as a digit lets 0x_1F pass, while _1,
  // 1__0 and 1_ fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned magnitude of a text without sign, base taken from its prefix.
bool parseMagnitude(std::string_view s, uint64_t& out) {
  // Kept with its prefix because underscoreOK must see the prefix to accept 0x_1F.
  const std::string_view whole = s;
  if (s.empty()) return false;
  int base = 10;
  if (s[0] == '0') {
    // A base letter counts only with something after it. A bare "0x" therefore falls to the octal
    // case, where x is no valid digit and the text is refused. A lone "0" stays decimal.
    if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 2) {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false, digits = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return false;
    }
    // The base decides which digits are valid, so 08 is refused as octal and 12abc as decimal.
    if (d >= base) return false;
    // Tested before multiplying, since unsigned overflow would wrap silently. In base 10 with n =
    // 1844674407370955161, a next digit 5 gives exactly the uint64_t maximum and passes; a 6
    // lowers the quotient to 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return false;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    digits = true;
  }
  if (!digits) return false;
  if (underscores && !underscoreOK(whole)) return false;
  out = n;
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string ToLower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = lower(c);
  return r;
}

std::string ToUpper(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// Takes no sign: "+7" and "-7" both fail here, although ParseInt accepts them.
bool ParseUint(std::string_view s, uint64_t& out) { return parseMagnitude(s, out); }

bool ParseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t m;
  if (!parseMagnitude(s, m)) return false;
  constexpr uint64_t limit = uint64_t{1} << 63;
  if (neg) {
    if (m > limit) return false;
    // 2^63 has no positive int64_t form, so it cannot be cast and negated like the smaller
    // magnitudes.
    out = m == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(m);
  } else {
    if (m >= limit) return false;
    out = static_cast<int64_t>(m);
  }
  return true;
}

bool ParseFloat(std::string_view s, double& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return false;
  if (equalFold(body, "inf") || equalFold(body, "infinity")) {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (equalFold(body, "nan")) {
    if (s.size() != body.size()) return false;  // no signed NaN
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  double v;
  if (body.size() > 2 && body[0] == '0' && lower(body[1]) == 'x') {
    // Hexadecimal needs a binary exponent.
    if (body.find_first_of("pP") == std::string_view::npos) return false;
    std::string tmp(body);
    char* end = nullptr;
    // strtod leaves errno alone on success, so an old ERANGE from an earlier call would look like
    // a failure of this one.
    errno = 0;
    v = std::strtod(tmp.c_str(), &end);
    if (end != tmp.c_str() + tmp.size() || errno == ERANGE) return false;
  } else {
    // from_chars would itself accept a minus, inf or nan. One sign is already off, so without this
    // check "--1" would parse as 1.
    if (!((body[0] >= '0' && body[0] <= '9') || body[0] == '.')) return false;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    // from_chars stops at the first character it cannot use, so 1.5x and 1_000 are caught by
    // comparing where it ended.
    if (ec != std::errc() || p != body.data() + body.size()) return false;
  }
  out = neg ? -v : v;
  return true;
}

bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Fixed notation can be long: the largest double has 309 digits before the point, and 5e-324
  // takes 326 characters.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

std::string ToString(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String: return v.as_string();
    case Value::Kind::Bool: return v.as_bool() ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.as_int());
    case Value::Kind::Uint: return std::to_string(v.as_uint());
    case Value::Kind::Float: return FormatFloat(v.as_float());
    default: return "";
  }
}

// Text is true only in the spellings ParseBool knows, so "yes" gives false.
bool ToBool(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Int: return v.as_int() != 0;
    case Value::Kind::Uint: return v.as_uint() != 0;
    case Value::Kind::String: {
      bool b = false;
      return ParseBool(v.as_string(), b) && b;
    }
    default: return false;
  }
}

namespace {
// Truncation toward zero; what lies outside the target range gives 0.
template <class T>
T truncate(double f) {
  if (!std::isfinite(f)) return 0;
  double t = std::trunc(f);
  // The upper bound is the power of two just past the maximum, 2^63 for int64_t, because the
  // maximum itself rounds up to that as a double. Casting a value outside the range would be
  // undefined behaviour.
  if (t < static_cast<double>(std::numeric_limits<T>::min()) ||
      t >= std::ldexp(1.0, std::numeric_limits<T>::digits))
    return 0;
  return static_cast<T>(t);
}
}  // namespace

int64_t ToInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return v.as_int();
    case Value::Kind::Uint: return static_cast<int64_t>(v.as_uint());
    case Value::Kind::Float: return truncate<int64_t>(v.as_float());
    case Value::Kind::Bool: return v.as_bool() ? 1 : 0;
    case Value::Kind::String: {
      int64_t n = 0;
      return ParseInt(v.as_string(), n) ? n : 0;
    }
    default: return 0;
  }
}

uint64_t ToUint64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Uint: return v.as_uint();
    case Value::Kind::Int: return v.as_int() < 0 ? 0 : static_cast<uint64_t>(v.as_int());
    case Value::Kind::Float: return v.as_float() < 0 ? 0 : truncate<uint64_t>(v.as_float());
    case Value::Kind::Bool: return v.as_bool() ? 1 : 0;
    case Value::Kind::String: {
      uint64_t n = 0;
      return ParseUint(v.as_string(), n) ? n : 0;
    }
    default: return 0;
  }
}

double ToFloat64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Float: return v.as_float();
    case Value::Kind::Int: return static_cast<double>(v.as_int());
    case Value::Kind::Uint: return static_cast<double>(v.as_uint());
    case Value::Kind::Bool: return v.as_bool() ? 1 : 0;
    case Value::Kind::String: {
      double f = 0;
      return ParseFloat(v.as_string(), f) ? f : 0;
    }
    default: return 0;
  }
}

std::vector<std::string> ToStringSlice(const Value& v) {
  std::vector<std::string> out;
  switch (v.kind()) {
    case Value::Kind::String: {
      const std::string& s = v.as_string();
      size_t i = 0;
      while (i < s.size()) {
        while (i < s.size() && isSpace(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !isSpace(s[j])) ++j;
        // Trailing blanks leave an empty piece at the end, which is dropped.
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j;
      }
      break;
    }
    case Value::Kind::List:
      for (const auto& e : v.as_list()) out.push_back(ToString(e));
      break;
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Float: out.push_back(ToString(v)); break;
    default: break;
  }
  return out;
}

std::string DefaultText(const Value& v) {
  switch (v.kind()) {
    // A null inside a list or map stays visible as <nil>, whereas ToString gives empty text for
    // it.
    case Value::Kind::Null: return "<nil>";
    case Value::Kind::List: {
      std::string s;
      for (const auto& e : v.as_list()) {
        // Elements with empty text at the front add no blank, so ["", "a"] gives "a".
        if (!s.empty()) s += ' ';
        s += DefaultText(e);
      }
      return s;
    }
    case Value::Kind::Map: {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) s += ' ';
        first = false;
        s += k + ":" + DefaultText(e);
      }
      return s + "]";
    }
    default: return ToString(v);
  }
}

}  // namespace jorv::configstore
