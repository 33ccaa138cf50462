/*
 * Reads a JSON request body into typed fields and checks the values against named rules.
 * BodyFields holds the parsed value; its typed readers look a key up through find, leave the
 * caller's variable alone when the field is absent or null, and return an error when the type is
 * wrong. Validator is separate: its checks return the validator itself so that they chain, record
 * at most one failure for a key, and Text joins what was recorded into one message. The order of
 * checks on a key therefore decides which failure is reported.
 */
#include "control-agent/api/body.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <sstream>

#include <fmt/format.h>

#include "control-agent/util/alphanumplus.h"

namespace jorv::controlagent::api {

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  // The size test must come first, since this form of std::equal takes no end for b. The casts
  // keep bytes above 127 from reaching tolower as negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Result<BodyFields> BodyFields::Read(std::string_view body) {
  // Leading blanks are dropped to tell an empty body from bad JSON; the byte reported in a parse
  // error thus counts from the first non-blank character.
  const size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return errors::New("the request body is empty");
  body.remove_prefix(start);
  nlohmann::json j;
  // A stream read takes the first value and stops where it ends.
  std::istringstream in{std::string(body)};
  try {
    in >> j;
  } catch (const nlohmann::json::parse_error& e) {
    // parse_error derives from the exception type caught next, so this handler has to stay first.
    return errors::Errorf("the request body is not JSON: invalid text at byte {}", e.byte);
  } catch (const nlohmann::json::exception&) {
    // A number beyond the range of a double.
    return errors::New("the request body is not JSON: a number out of range");
  }
  // A body of null is accepted and acts like {}: find then returns nullptr for each key.
  if (!j.is_object() && !j.is_null()) return errors::New("the request body is not a JSON object");
  return BodyFields(std::move(j));
}

// Keys match without regard to case. Without an exact match the first one in the object's sorted
// order wins: for "name", {"Name":2,"NAME":1} gives 1. The pointer refers into j_ and must not
// outlive this object.
const nlohmann::json* BodyFields::find(std::string_view key) const {
  if (!j_.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  for (auto it = j_.begin(); it != j_.end(); ++it) {
    if (it.key() == key) return &it.value();  // an exact match wins
    if (!found && IEquals(it.key(), key)) found = &it.value();
  }
  return found;
}

Error BodyFields::wrongType(std::string_view key, const char* want) const {
  return errors::Errorf("the request body's field {} is not {}", key, want);
}

Error BodyFields::Text(std::string_view key, std::string& out) const {
  const auto* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return wrongType(key, "a string");
  out = v->get<std::string>();
  return {};
}

Error BodyFields::Int(std::string_view key, int64_t& out, std::optional<int64_t> beyond) const {
  const auto* v = find(key);
  if (!v || v->is_null()) return {};
  // Numbers written with a fraction or exponent, such as 5.0 or 1e3, are parsed as floats and so
  // are refused here.
  if (v->is_number_integer()) {
    const bool tooLarge = v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX;
    if (!tooLarge || beyond) {
      // The parser stores 9223372036854775808, one above INT64_MAX, as unsigned. The caller's
      // beyond value stands in for it; without one the field is an error.
      out = tooLarge ? *beyond : v->get<int64_t>();
      return {};
    }
  }
  return wrongType(key, "a 64-bit integer");
}

Error BodyFields::Bool(std::string_view key, bool& out) const {
  const auto* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return wrongType(key, "a boolean");
  out = v->get<bool>();
  return {};
}

// An absent or null field leaves out as it was, while [] sets it to an empty list, so callers can
// tell the two apart. Null elements become empty strings.
Error BodyFields::TextList(std::string_view key, std::optional<std::vector<std::string>>& out) const {
  const auto* v = find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return wrongType(key, "a list of strings");
  // Collected aside first, so a bad element halfway through leaves out unchanged.
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (e.is_null()) items.emplace_back();
    else if (e.is_string()) items.push_back(e.get<std::string>());
    else return wrongType(key, "a list of strings");
  }
  out = std::move(items);
  return {};
}

Result<BodyFields> BodyFields::Object(std::string_view key) const {
  const auto* v = find(key);
  // A missing object is not an error: the result holds null, and reading fields from it finds them
  // all absent.
  if (!v || v->is_null()) return BodyFields(nlohmann::json());
  if (!v->is_object()) return wrongType(key, "an object");
  return BodyFields(*v);
}

// True while the key has no failure yet. The checks ask this first, so Required followed by Length
// on one key reports only the first that fails.
bool Validator::open(const std::string& key) const {
  return std::none_of(failures_.begin(), failures_.end(), [&](const auto& f) { return f.first == key; });
}

void Validator::fail(const std::string& key, std::string_view value, const std::string& rule) {
  failures_.emplace_back(key, fmt::format("{} does not validate as {}", value, rule));
}

Validator& Validator::Required(const std::string& key, std::string_view value) {
  if (open(key) && value.empty()) failures_.emplace_back(key, "non zero value required");
  return *this;
}

Validator& Validator::RequiredList(const std::string& key, size_t size) {
  if (open(key) && size == 0) failures_.emplace_back(key, "non zero value required");
  return *this;
}

// Like the other text checks after Required, this passes an empty value, so an optional field
// needs no special case and a mandatory one must also go through Required.
Validator& Validator::AlphaNumPlus(const std::string& key, std::string_view value) {
  if (open(key) && !value.empty() && !util::ValidateAlphanumplus(value)) fail(key, value, "alphanumplus");
  return *this;
}

// Both limits are inclusive and count bytes, so a character of several UTF-8 bytes counts more
// than once.
Validator& Validator::Length(const std::string& key, std::string_view value, size_t min, size_t max) {
  if (open(key) && !value.empty() && (value.size() < min || value.size() > max))
    fail(key, value, fmt::format("length({}|{})", min, max));
  return *this;
}

// Zero gets no exemption here, unlike empty text in the other checks.
Validator& Validator::Range(const std::string& key, int64_t value, int64_t min, int64_t max) {
  if (open(key) && (value < min || value > max)) fail(key, std::to_string(value), fmt::format("range({}|{})", min, max));
  return *this;
}

Validator& Validator::In(const std::string& key, std::string_view value, std::initializer_list<std::string_view> words) {
  if (!open(key) || value.empty()) return *this;
  if (std::find(words.begin(), words.end(), value) != words.end()) return *this;
  std::string rule = "in(";
  // Builds the allowed words into the rule, for instance in(a|b).
  for (auto w = words.begin(); w != words.end(); ++w) rule += (w == words.begin() ? "" : "|") + std::string(*w);
  fail(key, value, rule + ")");
  return *this;
}

bool IsHost(std::string_view text) {
  const std::string s(text);
  in6_addr a6;
  in_addr a4;
  // Address literals are tried first because the colons of an IPv6 address would fail the label
  // rules below. inet_pton needs a terminated string, hence the copy.
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1) return true;
  std::string_view name = text;
  if (name.empty()) return false;
  // One trailing "." or "_" is allowed.
  if (name.back() == '.' || name.back() == '_') name.remove_suffix(1);
  if (name.empty()) return false;
  const size_t dots = static_cast<size_t>(std::count(name.begin(), name.end(), '.'));
  // Dots are left out of the count, so a name may have up to 255 other characters.
  if (name.size() - dots >= 256) return false;
  size_t from = 0;
  while (true) {
    const size_t dot = name.find('.', from);
    std::string_view label = name.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    // Two dots in a row or a leading dot give an empty label: "a..b" fails on its second pass.
    if (label.empty() || label.size() > 63) return false;
    auto word = [](unsigned char c) { return std::isalnum(c) || c == '_'; };
    // A hyphen may not start a label but may stand anywhere after that.
    if (!word(static_cast<unsigned char>(label[0]))) return false;
    for (unsigned char c : label)
      if (!word(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    from = dot + 1;
  }
}

Validator& Validator::Host(const std::string& key, std::string_view value) {
  if (open(key) && !value.empty() && !IsHost(value)) fail(key, value, "host");
  return *this;
}

Validator& Validator::Port(const std::string& key, std::string_view value) {
  if (!open(key) || value.empty()) return *this;
  int n = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole text must be consumed, so "80x" fails although 80 was read, and a number too large
  // for int fails through ec. from_chars takes no leading blank or plus sign.
  if (ec != std::errc() || p != value.data() + value.size() || n < 1 || n > 65535) fail(key, value, "port");
  return *this;
}

// Sorting makes the message independent of the order of the checks, as in "name: non zero value
// required;port: 70000 does not validate as port". No failures give an empty string.
std::string Validator::Text() const {
  std::vector<std::string> lines;
  for (const auto& [k, r] : failures_) lines.push_back(k + ": " + r);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? ";" : "") + lines[i];
  return out;
}

}  // namespace jorv::controlagent::api
