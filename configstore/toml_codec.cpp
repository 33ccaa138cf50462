/*
 * Converts between TOML text and the module's Map, in both directions. Decoding parses the text
 * into a toml++ tree, then fromTable and fromTOML call each other down that tree to build Values.
 * Encoding walks the Map with withNode, which hands each converted value to a sink that stores it
 * in the parent table or array, and then prints the finished tree.
 */
#include <sstream>

#include <toml++/toml.h>

#include "configstore/codecs.h"

namespace jorv::configstore::codec {

namespace {

Value fromTOML(const toml::node& n);

Map fromTable(const toml::table& t) {
  Map m;
  for (const auto& [k, v] : t) m[std::string(k.str())] = fromTOML(v);
  return m;
}

template <class T>
std::string text(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

Value fromTOML(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return fromTable(*n.as_table());
    case toml::node_type::array: {
      List l;
      for (const auto& e : *n.as_array()) l.push_back(fromTOML(e));
      return l;
    }
    case toml::node_type::string: return n.as_string()->get();
    case toml::node_type::integer: return n.as_integer()->get();
    case toml::node_type::floating_point: return n.as_floating_point()->get();
    case toml::node_type::boolean: return n.as_boolean()->get();
    // Dates and times are kept as their TOML text.
    case toml::node_type::date: return text(n.as_date()->get());
    case toml::node_type::time: return text(n.as_time()->get());
    case toml::node_type::date_time: return text(n.as_date_time()->get());
    default: return Value();
  }
}

// Refers to the parent table and key without owning them, so it must not outlive the withNode call
// it is made for. The call operator is a template because toml++ picks the node type from the
// static type of the argument.
struct TableSink {
  toml::table& t;
  const std::string& key;
  template <class T>
  void operator()(T&& x) const { t.insert_or_assign(key, std::forward<T>(x)); }
};
struct ArraySink {
  toml::array& a;
  template <class T>
  void operator()(T&& x) const { a.push_back(std::forward<T>(x)); }
};

// Hands the TOML form of v to put; TOML has no null, so null entries and
// list elements are left out.
template <class Sink>
void withNode(const Value& v, const Sink& put) {
  switch (v.kind()) {
    case Value::Kind::Null: return;
    case Value::Kind::Bool: put(v.as_bool()); return;
    case Value::Kind::Int: put(v.as_int()); return;
    case Value::Kind::Uint:
      // TOML integers are signed 64-bit here, so 9223372036854775807 stays an integer while
      // 9223372036854775808 goes out as a float; larger values may lose low digits.
      if (v.as_uint() <= static_cast<uint64_t>(INT64_MAX))
        put(static_cast<int64_t>(v.as_uint()));
      else
        put(static_cast<double>(v.as_uint()));
      return;
    case Value::Kind::Float: put(v.as_float()); return;
    case Value::Kind::String: put(v.as_string()); return;
    case Value::Kind::List: {
      toml::array a;
      // A null never reaches the sink, so later elements move up: [1, null, 2] is written as [1,
      // 2].
      for (const auto& e : v.as_list()) withNode(e, ArraySink{a});
      put(std::move(a));
      return;
    }
    case Value::Kind::Map: {
      toml::table t;
      for (const auto& [k, e] : v.as_map()) withNode(e, TableSink{t, k});
      put(std::move(t));
      return;
    }
  }
}

}  // namespace

errors::Result<Map> DecodeTOML(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    return fromTable(t);
  } catch (const toml::parse_error& e) {
    std::ostringstream os;
    os << "toml: " << e.description() << " (line " << e.source().begin.line << ", column "
       << e.source().begin.column << ")";
    return errors::New(os.str());
  }
}

errors::Result<std::string> EncodeTOML(const Map& m) {
  toml::table t;
  for (const auto& [k, e] : m) withNode(e, TableSink{t, k});
  std::ostringstream os;
  os << toml::toml_formatter(t);
  std::string s = os.str();
  // Output that has text ends in a newline; empty output stays empty.
  if (!s.empty() && s.back() != '\n') s += '\n';
  return s;
}

}  // namespace jorv::configstore::codec
