/*
 * Turns an ordered JSON value into text by one recursive walk that appends to a single string.
 * Both public functions go through marshal and differ only in the indent, 0 or 2. The walk chooses
 * by the value's type; strings and member keys share one escaping path, and floats get their own
 * formatter. An error at any depth ends the whole walk, and marshal then returns the error instead
 * of the partial text.
 */
#include "control-agent/util/json_text.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/logs/json_string.h"

namespace jorv::controlagent::util {
namespace {

using Json = nlohmann::ordered_json;

void appendString(std::string& out, std::string_view s) {
  logs::AppendJSONString(out, s, {.escape_html_and_line_separators = true});
}

// Plain decimal from 1e-6 up to 1e21, else the exponent form ("1e-7",
// "1e+21").
void appendFloat(std::string& out, double d) {
  char buf[64];
  const double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 and would otherwise take the exponent form; it is
  // written "0".
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision, to_chars gives the shortest digits that read back as the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // "1e-07" is written "1e-7"; positive exponents keep two digits.
  if (size_t n = s.size(); sci && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    // For "1e-07" n is 5: s[1] is 'e', s[2] is '-' and s[3] is the '0' removed here. "1e-10" has
    // '1' in that place and stays.
    s.erase(n - 2, 1);
  }
  out += s;
}

// depth is the number of containers around v. Elements go at depth + 1 and the closing bracket at
// depth, so with indent 2 the members of the outermost object get two spaces and its brace none.
Error write(std::string& out, const Json& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent == 0) return;
    out += '\n';
    out.append(static_cast<size_t>(d * indent), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return {};
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return {};
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return {};
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // JSON has no spelling for NaN or infinity, so they must be stopped before to_chars would
      // write them as words.
      if (!std::isfinite(d)) return errors::Errorf("unsupported value: {}", d);
      appendFloat(out, d);
      return {};
    }
    case Json::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      return {};
    case Json::value_t::binary:
      return errors::New("unsupported value: binary");
    case Json::value_t::array: {
      // Without this return an indented empty array would be split over two lines by
      // newline(depth).
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (auto err = write(out, e, indent, depth + 1)) return err;
      }
      newline(depth);
      out += ']';
      return {};
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        appendString(out, it.key());
        out += indent ? ": " : ":";
        if (auto err = write(out, it.value(), indent, depth + 1)) return err;
      }
      newline(depth);
      out += '}';
      return {};
    }
  }
  return {};
}

Result<std::string> marshal(const Json& v, int indent) {
  std::string out;
  if (auto err = write(out, v, indent, 0)) return err;
  return out;
}

}  // namespace

Result<std::string> Marshal(const Json& v) { return marshal(v, 0); }
Result<std::string> MarshalIndent(const Json& v) { return marshal(v, 2); }

}  // namespace jorv::controlagent::util
