// JsonOut and the member readers: the agents' own JSON forms of records
// (the object-info blob, the stored Object), written with members in field
// order and no white space, and read back member by member.
//
// Strings are escaped as the agents have always written them: <, >, & and
// the two Unicode line separators as \u escapes too, so a stored form reads
// the same everywhere. Readers take null as "keep the zero value"; a member
// of the wrong type is an error naming `what` and the member.
//
// Thread safety: value types and pure functions.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/objects.h"
#include "common/errors/errors.h"
#include "common/logs/json_string.h"

namespace jorv::api::jsonmembers {

inline void AppendString(std::string& out, std::string_view s) {
  logs::AppendJSONString(out, s, {.escape_html_and_line_separators = true});
}

// The member writers, called in field order.
struct JsonOut {
  std::string s = "{";
  void key(std::string_view k) {
    if (s.size() > 1) s += ',';
    AppendString(s, k);
    s += ':';
  }
  void u(std::string_view k, uint64_t v) { key(k), s += std::to_string(v); }
  void i(std::string_view k, int64_t v) { key(k), s += std::to_string(v); }
  void b(std::string_view k, bool v) { key(k), s += v ? "true" : "false"; }
  void str(std::string_view k, std::string_view v) { key(k), AppendString(s, v); }
  void time(std::string_view k, const ObjTime& t) { key(k), AppendString(s, t.RFC3339Nano()); }
  void raw(std::string_view k, std::string_view json) { key(k), s += json; }  // json: a whole value
  std::string done() { return s + '}'; }
};

template <class T>
Error GetUnsigned(const nlohmann::ordered_json& v, std::string_view what, std::string_view name, T& out) {
  if (v.is_null()) return {};
  uint64_t max = std::numeric_limits<T>::max();
  if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
    return errors::Errorf("{}: {} must be an unsigned {}-bit number, not {}", what, name, sizeof(T) * 8, v.dump());
  }
  out = static_cast<T>(v.get<uint64_t>());
  return {};
}

Error GetSigned(const nlohmann::ordered_json& v, std::string_view what, std::string_view name, int64_t& out);
Error GetBool(const nlohmann::ordered_json& v, std::string_view what, std::string_view name, bool& out);
Error GetString(const nlohmann::ordered_json& v, std::string_view what, std::string_view name, std::string& out);
Error GetTime(const nlohmann::ordered_json& v, std::string_view what, std::string_view name, ObjTime& out);

// One member of a record's JSON form and how it is read into R.
template <class R>
struct Member {
  std::string_view name;
  Error (*set)(const nlohmann::ordered_json& v, R& out);
};

// Names compared without regard to ASCII case.
bool FoldEq(std::string_view a, std::string_view b);

// Reads the members of the JSON object `json` into `out`: each key matched
// to a member by its exact name, else by its name in any case; unknown keys
// are skipped. null (the whole text) leaves out as it is.
template <class R>
Error ReadMembers(std::string_view json, std::string_view what, std::span<const Member<R>> members, R& out) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json, nullptr, false);
  if (doc.is_discarded()) return errors::Errorf("{} is not valid JSON", what);
  if (doc.is_null()) return {};
  if (!doc.is_object()) return errors::Errorf("{} must be a JSON object, not {}", what, doc.type_name());
  for (const auto& [key, value] : doc.items()) {
    const Member<R>* hit = nullptr;
    for (const auto& m : members)
      if (m.name == key) {
        hit = &m;
        break;
      }
    for (const auto& m : members)
      if (!hit && FoldEq(m.name, key)) hit = &m;
    if (!hit) continue;
    if (Error e = hit->set(value, out)) return e;
  }
  return {};
}

}  // namespace jorv::api::jsonmembers
