// JsonIn: reads a record's members from a JSON object one key at a time.
//
// A missing key or null keeps the field as it is; the first member of the
// wrong type (or an integer out of the field's range) stops the read, and
// done() returns the error naming the key. Nested records are read with
// their own FromJSON (found by argument-dependent lookup).
//
// Used by one thread; the JSON value must outlive the reader.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/errors/errors.h"
#include "common/util/time.h"

namespace jorv::controlagent::util {

class JsonIn {
 public:
  explicit JsonIn(const nlohmann::ordered_json& j) : j_(j) {
    if (!j.is_object()) err_ = errors::Errorf("a JSON object is expected, not {}", j.type_name());
  }

  void b(const char* key, bool& out) {
    if (auto* v = at(key)) v->is_boolean() ? void(out = v->get<bool>()) : fault(key, "a boolean", *v);
  }
  void str(const char* key, std::string& out) {
    if (auto* v = at(key)) v->is_string() ? void(out = v->get<std::string>()) : fault(key, "a string", *v);
  }
  template <class I>
  void integer(const char* key, I& out) {
    auto* v = at(key);
    if (!v) return;
    constexpr auto lo = std::numeric_limits<I>::min();
    constexpr auto hi = std::numeric_limits<I>::max();
    if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(hi)) {
      out = static_cast<I>(v->get<uint64_t>());
    } else if (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() >= lo &&
               v->get<int64_t>() <= hi) {
      out = static_cast<I>(v->get<int64_t>());
    } else {
      fault(key, sizeof(I) == 8 ? "a 64-bit integer" : "a 32-bit integer", *v);
    }
  }
  void time(const char* key, jorv::util::Time& out) {
    auto* v = at(key);
    if (!v) return;
    if (!v->is_string()) return fault(key, "an RFC 3339 time", *v);
    auto t = jorv::util::Time::ParseRFC3339(v->get_ref<const std::string&>());
    if (!t.ok()) return fault(key, "an RFC 3339 time", *v);
    out = *t;
  }
  void strings(const char* key, std::vector<std::string>& out) {
    auto* v = at(key);
    if (!v) return;
    if (!v->is_array()) return fault(key, "a list of strings", *v);
    std::vector<std::string> got;
    for (const nlohmann::ordered_json& e : *v) {
      if (!e.is_string()) return fault(key, "a list of strings", *v);
      got.push_back(e.get<std::string>());
    }
    out = std::move(got);
  }
  template <class T>
  void opt(const char* key, std::optional<T>& out) {
    if (!at(key)) return;
    T v{};
    if constexpr (std::is_same_v<T, std::string>) {
      str(key, v);
    } else {
      integer(key, v);
    }
    if (!err_) out = std::move(v);
  }
  template <class R>
  void record(const char* key, R& out) {
    auto* v = at(key);
    if (!v || err_) return;
    if (auto e = FromJSON(*v, out)) err_ = errors::Wrap(e, fmt::format("key \"{}\"", key));
  }

  Error done() const { return err_; }

 private:
  const nlohmann::ordered_json* at(const char* key) const {
    if (err_) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fault(const char* key, const char* want, const nlohmann::ordered_json& v) {
    err_ = errors::Errorf("key \"{}\" must be {}, not {}", key, want, v.type_name());
  }

  const nlohmann::ordered_json& j_;
  Error err_;
};

}  // namespace jorv::controlagent::util
