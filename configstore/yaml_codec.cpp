/*
 * Converts between YAML text and the module's Map. Decoding loads a yaml-cpp node tree and
 * fromYAML walks it, with scalarValue deciding by tag whether a scalar is kept as text or goes to
 * resolvePlain for a null, bool or number. Encoding walks the Map with emit, which asks the same
 * resolvePlain whether a text needs quotes, so a change to its rules affects both directions.
 */
#include <charconv>
#include <cmath>
#include <limits>
#include <regex>

#include <yaml-cpp/yaml.h>

#include "configstore/codecs.h"

namespace jorv::configstore::codec {

namespace {

const std::string kTagPrefix = "tag:yaml.org,2002:";

bool isNullText(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// YAML 1.2 core schema resolution of a plain scalar.
Value resolvePlain(const std::string& s) {
  if (isNullText(s)) return Value();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;

  // The patterns decide what may be a number; the parsers then compute it. Underscores are allowed
  // only after a base prefix, so 0x_1F is a number here but 1_000 stays text.
  static const std::regex intRe("[-+]?(0|[0-9]+|0x[0-9a-fA-F_]+|0o[0-7_]+|0b[01_]+)");
  static const std::regex floatRe(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(s, intRe)) {
    std::string t = s;
    // Decimal with leading zeros is still decimal in YAML 1.2.
    size_t sign = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    bool prefixed = t.size() > sign + 1 && t[sign] == '0' && (t[sign + 1] == 'x' || t[sign + 1] == 'o' || t[sign + 1] == 'b');
    if (!prefixed) {
      // ParseInt would take a leading zero as octal, so the zeros go first: -007 becomes -7, and
      // 000 keeps its last digit as 0.
      size_t z = sign;
      while (z + 1 < t.size() && t[z] == '0') ++z;
      t.erase(sign, z - sign);
    }
    // Integers are tried before floats: 9223372036854775808 overflows int64_t and becomes a Uint,
    // 18446744073709551616 overflows both and becomes a double. Prefixed text that fits neither
    // integer stays text.
    int64_t i;
    if (ParseInt(t, i)) return i;
    uint64_t u;
    if (t[0] != '-' && ParseUint(t[0] == '+' ? t.substr(1) : t, u)) return u;
    double f;
    if (!prefixed && ParseFloat(t, f)) return f;
    return s;
  }
  if (std::regex_match(s, floatRe)) {
    double f;
    if (ParseFloat(s, f)) return f;
    return s;
  }
  static const std::regex infRe(R"([-+]?\.(inf|Inf|INF))");
  if (std::regex_match(s, infRe))
    return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return s;
}

Value scalarValue(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  const std::string& tag = n.Tag();
  // yaml-cpp gives untagged plain scalars the tag "?" and quoted ones "!", so a quoted "42" stays
  // text.
  if (tag == "?") return resolvePlain(s);
  if (tag == "!" || tag == kTagPrefix + "str" || tag == kTagPrefix + "binary") return s;
  if (tag == kTagPrefix + "null") return Value();
  if (tag == kTagPrefix + "bool" || tag == kTagPrefix + "int" || tag == kTagPrefix + "float") {
    Value v = resolvePlain(s);
    return v.is_string() ? Value(s) : v;
  }
  return s;
}

Value fromYAML(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      Map m;
      for (const auto& kv : n) {
        // Keys of any kind are keyed by their text.
        const YAML::Node& k = kv.first;
        std::string key;
        if (!k.IsScalar()) {
          key = YAML::Dump(k);
        } else if (Value kv = scalarValue(k); kv.is_string()) {
          key = k.Scalar();
        } else {
          key = DefaultText(kv);
        }
        // Here kv is the map entry again, as the inner kv ends with the if chain. Keys 16 and 0x10
        // both become "16", and the later entry wins.
        m[key] = fromYAML(kv.second);
      }
      return m;
    }
    case YAML::NodeType::Sequence: {
      List l;
      for (const auto& e : n) l.push_back(fromYAML(e));
      return l;
    }
    case YAML::NodeType::Scalar: return scalarValue(n);
    default: return Value();
  }
}

std::string floatText(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  // The shortest round-trip text of a double needs at most 24 characters.
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, p);
  // Keep it a float on the way back in.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void emit(YAML::Emitter& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out << YAML::Null; break;
    case Value::Kind::Bool: out << YAML::TrueFalseBool << YAML::LowerCase << v.as_bool(); break;
    case Value::Kind::Int: out << v.as_int(); break;
    case Value::Kind::Uint: out << v.as_uint(); break;
    case Value::Kind::Float: out << floatText(v.as_float()); break;
    case Value::Kind::String: {
      const std::string& s = v.as_string();
      // A text that would read back as another kind goes in quotes.
      if (!resolvePlain(s).is_string()) out << YAML::DoubleQuoted;
      out << s;
      break;
    }
    case Value::Kind::List:
      out << YAML::BeginSeq;
      for (const auto& e : v.as_list()) emit(out, e);
      out << YAML::EndSeq;
      break;
    case Value::Kind::Map:
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.as_map()) {
        out << YAML::Key;
        // An unquoted key 0x10 would be read back as "16", because fromYAML rewrites keys that
        // resolve to another kind.
        if (!resolvePlain(k).is_string()) out << YAML::DoubleQuoted;
        out << k << YAML::Value;
        emit(out, e);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

errors::Result<Map> DecodeYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return errors::Errorf("yaml: {}", e.what());
  }
  // An empty document counts as a configuration with no settings, not as an error.
  if (!root.IsDefined() || root.IsNull()) return Map{};
  if (!root.IsMap()) return errors::New("yaml: the document is not a map of settings");
  try {
    return fromYAML(root).as_map();
  } catch (const YAML::Exception& e) {
    return errors::Errorf("yaml: {}", e.what());
  }
}

errors::Result<std::string> EncodeYAML(const Map& m) {
  YAML::Emitter out;
  emit(out, Value(m));
  // The emitter records errors instead of throwing, so one check after the whole walk is enough.
  if (!out.good()) return errors::Errorf("yaml: {}", out.GetLastError());
  std::string s = out.c_str();
  s += '\n';
  return s;
}

}  // namespace jorv::configstore::codec
