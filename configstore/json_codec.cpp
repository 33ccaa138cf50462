/*
 * Turns JSON text into the store's Map and back. Reading parses the whole text with nlohmann::json
 * and then copies the tree recursively into Value objects; writing walks the values itself and
 * appends to one shared string, so indentation, escapes and number form are decided here. Both
 * directions report failure through errors::Result: parser exceptions are caught, and a failed
 * write returns no partial text.
 */
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "configstore/codecs.h"
#include "configstore/utf8.h"

namespace jorv::configstore::codec {

namespace {

Value fromJSON(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m[it.key()] = fromJSON(it.value());
      return m;
    }
    case nlohmann::json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(fromJSON(e));
      return l;
    }
    case nlohmann::json::value_t::string: return j.get<std::string>();
    case nlohmann::json::value_t::boolean: return j.get<bool>();
    // Every JSON number is a double, as in the files the agents wrote before.
    case nlohmann::json::value_t::number_integer: return static_cast<double>(j.get<int64_t>());
    // Beyond 2^53 a double cannot hold each integer: 9007199254740993 becomes 9007199254740992.
    case nlohmann::json::value_t::number_unsigned: return static_cast<double>(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return j.get<double>();
    // JSON null lands here.
    default: return Value();
  }
}

void writeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = Utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      // U+2028 and U+2029 end lines in JavaScript.
      if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<':
      case '>':
      case '&':
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += hex[(c >> 4) & 15];
          out += hex[c & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Shortest round-trip text; exponent form outside [1e-6, 1e21).
errors::Error writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) return errors::Errorf("json: the number {} has no JSON form", FormatFloat(f));
  double a = std::fabs(f);
  // Zero is excluded because it lies below 1e-6 yet should print as 0, not 0e+00. The limits also
  // keep fixed text short enough for buf.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f,
                               exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, p);
  if (exp) {
    // e-07 -> e-7
    size_t n = s.size();
    // to_chars writes at least two exponent digits. "1e-07" has n = 5, so s[1] is "e" and the "0"
    // at s[3] goes. Positive exponents start at 21 here and have no leading zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
  return {};
}

// depth is the nesting level of v itself: children are indented at depth + 1 and the closing
// bracket at depth, two blanks per level. On error, out keeps the text written so far, which
// EncodeJSON discards.
errors::Error writeValue(std::string& out, const Value& v, int depth) {
  auto indent = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Int: out += std::to_string(v.as_int()); break;
    case Value::Kind::Uint: out += std::to_string(v.as_uint()); break;
    case Value::Kind::Float: return writeFloat(out, v.as_float());
    case Value::Kind::String: writeString(out, v.as_string()); break;
    case Value::Kind::List: {
      const auto& l = v.as_list();
      if (l.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out += ',';
        indent(depth + 1);
        if (auto err = writeValue(out, l[i], depth + 1)) return err;
      }
      indent(depth);
      out += ']';
      break;
    }
    case Value::Kind::Map: {
      const auto& m = v.as_map();
      if (m.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : m) {
        if (!first) out += ',';
        first = false;
        indent(depth + 1);
        writeString(out, k);
        out += ": ";
        if (auto err = writeValue(out, e, depth + 1)) return err;
      }
      indent(depth);
      out += '}';
      break;
    }
  }
  return {};
}

}  // namespace

errors::Result<Map> DecodeJSON(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return errors::New(e.what());
  }
  // Settings are looked up by name, so valid JSON such as [1] or 3 is refused too.
  if (!j.is_object()) return errors::Errorf("json: cannot read a {} as an object of settings", j.type_name());
  return fromJSON(j).as_map();
}

errors::Result<std::string> EncodeJSON(const Map& m) {
  std::string out;
  if (auto err = writeValue(out, Value(m), 0)) return err;
  return out;
}

}  // namespace jorv::configstore::codec
