// A wire record's fields as JSON text, derived from the record's own field
// list (api/wire.h), for the verb log.
//
// Integers print as numbers, byte arrays as lower-case hexadecimal strings,
// other arrays as JSON arrays, nested records as objects. An NfVchar prints
// its Offset and Length and, when `payload` is given and the reference lies
// inside it, the item as "text" (JSON-escaped bytes). Pass an empty payload
// to keep the items out of the log (secrets).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>

#include "api/verb.h"
#include "api/wire.h"

namespace jorv::platform::storageserver {

// Appends s as a JSON string (quotes included).
void AppendJsonString(std::string& out, std::string_view s);

namespace fieldjson {

template <class M>
void Value(const M& v, api::ByteView payload, std::string& out);

template <api::WireRecord T>
void Object(const T& v, api::ByteView payload, std::string& out) {
  out += '{';
  bool first = true;
  api::ApplyFields<T>([&](auto... f) {
    ((out += first ? "\"" : ",\"", first = false, out += f.name, out += "\":", Value(v.*(f.member), payload, out)),
     ...);
  });
  out += '}';
}

inline void VcharValue(const api::NfVchar& v, api::ByteView payload, std::string& out) {
  out += "{\"Offset\":" + std::to_string(v.Offset) + ",\"Length\":" + std::to_string(v.Length);
  if (!payload.empty() || v.Length == 0) {
    auto bytes = v.GetBytes(payload);
    if (bytes) {
      out += ",\"text\":";
      AppendJsonString(out, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
  }
  out += '}';
}

template <class M>
void Value(const M& v, api::ByteView payload, std::string& out) {
  if constexpr (std::is_same_v<M, api::NfVchar>) {
    VcharValue(v, payload, out);
  } else if constexpr (api::WireRecord<M>) {
    Object(v, payload, out);
  } else if constexpr (std::is_integral_v<M>) {
    if constexpr (std::is_signed_v<M>) out += std::to_string(static_cast<long long>(v));
    else out += std::to_string(static_cast<unsigned long long>(v));
  } else {
    // std::array<E, N>
    using E = typename M::value_type;
    if constexpr (std::is_same_v<E, uint8_t>) {
      static const char* hex = "0123456789abcdef";
      out += '"';
      for (uint8_t b : v) {
        out += hex[b >> 4];
        out += hex[b & 15];
      }
      out += '"';
    } else {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        Value(v[i], payload, out);
      }
      out += ']';
    }
  }
}

}  // namespace fieldjson

template <api::WireRecord T>
std::string FieldsJson(const T& v, api::ByteView payload) {
  std::string out;
  fieldjson::Object(v, payload, out);
  return out;
}

}  // namespace jorv::platform::storageserver
