// Value: one dynamically typed configuration value (the parsed form of every
// file type and of converted flag values), with the typed conversions the
// store's getters use.
//
// Kinds: null, bool, signed and unsigned 64-bit integers, double, text, list
// and map keyed by text. Maps are ordered by key bytes, which the writers
// rely on for stable output. Values are plain data: copyable, not
// thread-safe for concurrent mutation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace jorv::configstore {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;

class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, List, Map };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(int64_t v) : v_(v) {}
  Value(uint64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(List v) : v_(std::move(v)) {}
  Value(Map v) : v_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_string() const { return kind() == Kind::String; }

  // Accessors; calling one of the wrong kind is a programming error.
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return std::get<List>(v_); }
  List& as_list() { return std::get<List>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }
  Map& as_map() { return std::get<Map>(v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map> v_;
};

// Conversions of the typed getters. None fails: what does not convert gives
// the zero value of the target type.
std::string ToString(const Value& v);
bool ToBool(const Value& v);
int64_t ToInt64(const Value& v);
uint64_t ToUint64(const Value& v);
double ToFloat64(const Value& v);
std::vector<std::string> ToStringSlice(const Value& v);

// The plain text form of any value, for the text-only file types: scalars as
// ToString, lists as their elements' text joined by blanks (which
// ToStringSlice splits again), maps as "map[k:v ...]".
std::string DefaultText(const Value& v);

// Text parsers of number literals: an optional sign, then "0x", "0o", "0b"
// or a leading "0" (octal) prefix, underscores between digits.
// false when the text is not such a number or is out of range.
bool ParseInt(std::string_view s, int64_t& out);
bool ParseUint(std::string_view s, uint64_t& out);
bool ParseFloat(std::string_view s, double& out);
// "1", "t", "T", "TRUE", "true", "True" and the false forms; false otherwise.
bool ParseBool(std::string_view s, bool& out);

// Shortest decimal text of a double without exponent ("1073741824", "0.5").
std::string FormatFloat(double f);

// Lower-case of ASCII letters (keys are compared this way).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace jorv::configstore
