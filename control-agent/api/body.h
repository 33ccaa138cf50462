// Request bodies of the primary REST API: the lenient reader and the rule
// validator every handler with a body uses.
//
// Reading: the first JSON value of the body is taken (what follows it is not
// read); it must be an object or null. Keys match without regard to case,
// keys the record does not have are ignored, a null value leaves the field
// as it was, and a value of the wrong type fails the decoding.
//
// Validation: rules on fields, each failure "<key>: <reason>", the reason
// "non zero value required" for a missing or empty value and "<value> does
// not validate as <rule>" for the first rule a value breaks; several
// failures sorted and joined by ";".
//
// Thread safety: value types.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors/errors.h"

namespace jorv::controlagent::api {

class BodyFields {
 public:
  // The decoder's error text when the body is not one JSON value or not an
  // object.
  static Result<BodyFields> Read(std::string_view body);

  // The field under key (any case) into out; a missing key or null keeps out.
  Error Text(std::string_view key, std::string& out) const;
  // A whole number above the int64 range reads as beyond when given, and
  // fails as the wrong type otherwise.
  Error Int(std::string_view key, int64_t& out, std::optional<int64_t> beyond = std::nullopt) const;
  Error Bool(std::string_view key, bool& out) const;
  // A null entry of the list reads "".
  Error TextList(std::string_view key, std::optional<std::vector<std::string>>& out) const;
  // A nested object; an empty one when missing or null.
  Result<BodyFields> Object(std::string_view key) const;
  // The body was the JSON null.
  bool IsNull() const { return j_.is_null(); }

 private:
  explicit BodyFields(nlohmann::json j) : j_(std::move(j)) {}
  const nlohmann::json* find(std::string_view key) const;
  Error wrongType(std::string_view key, const char* want) const;

  nlohmann::json j_;  // an object, or null for an empty record
};

class Validator {
 public:
  // key: the field's JSON key (for a nested record "<Field>.<key>").
  // required: a missing or empty value fails; otherwise an empty value
  // passes every rule.
  Validator& Required(const std::string& key, std::string_view value);
  Validator& RequiredList(const std::string& key, size_t size);
  // One or more of A-Z, a-z, 0-9, "-", "_" and ".".
  Validator& AlphaNumPlus(const std::string& key, std::string_view value);
  // min to max bytes: "length(min|max)".
  Validator& Length(const std::string& key, std::string_view value, size_t min, size_t max);
  // A whole number from min to max: "range(min|max)".
  Validator& Range(const std::string& key, int64_t value, int64_t min, int64_t max);
  // One of the words: "in(a|b)".
  Validator& In(const std::string& key, std::string_view value, std::initializer_list<std::string_view> words);
  // An IPv4 or IPv6 address, or a DNS name.
  Validator& Host(const std::string& key, std::string_view value);
  // A decimal port from 1 to 65535.
  Validator& Port(const std::string& key, std::string_view value);

  bool ok() const { return failures_.empty(); }
  // The failures, sorted and joined by ";".
  std::string Text() const;

 private:
  // False once the key has failed (its later rules are not checked).
  bool open(const std::string& key) const;
  void fail(const std::string& key, std::string_view value, const std::string& rule);

  std::vector<std::pair<std::string, std::string>> failures_;  // key, reason
};

// The host rule on its own.
bool IsHost(std::string_view text);

}  // namespace jorv::controlagent::api
