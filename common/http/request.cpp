/*
 * Decodes the text parts of an HTTP request: header names, the target's path and query, and
 * URL-encoded forms. Request's accessors keep no parsed state; they work from target, headers and
 * body on every call, so a change to those fields shows in the next read. FormValue looks in the
 * body when method and media type allow it, then falls back to QueryValue, and both rely on
 * ParseQuery. Escapes are decoded after splitting, so an escaped separator stays part of its
 * value.
 */
#include "common/http/request.h"

#include <algorithm>

namespace jorv::http {

namespace {

// Folds ASCII letters alone, independent of the locale; other bytes pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string FirstValue(const FormValues& values, std::string_view name) {
  for (auto& [k, v] : values)
    if (k == name) return v;
  return {};
}

// The media type of a Content-Type value, lower-cased, parameters dropped.
std::string MediaType(std::string_view contentType) {
  contentType = contentType.substr(0, contentType.find(';'));
  while (!contentType.empty() && (contentType.front() == ' ' || contentType.front() == '\t'))
    contentType.remove_prefix(1);
  while (!contentType.empty() && (contentType.back() == ' ' || contentType.back() == '\t'))
    contentType.remove_suffix(1);
  std::string out(contentType);
  for (auto& c : out) c = Lower(c);
  return out;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (auto& [k, v] : items_)
    if (EqualFold(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](auto& kv) { return EqualFold(kv.first, name); });
}

void Headers::Set(std::string name, std::string value) {
  // Del runs before name is moved from. The new field goes to the end, so replacing a header also
  // changes its place in the order.
  Del(name);
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](auto& kv) { return EqualFold(kv.first, name); });
}

namespace {

std::optional<std::string> Unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plusIsBlank) {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%41" passes with i = 0 and size 3, while "%4" fails
      // with size 2.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]);
      int lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F", hi is 2 and lo is 15, giving byte 47, "/".
      out += static_cast<char>(hi << 4 | lo);
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127; a negative char would index
  // outside kHex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(const std::map<std::string, std::string>& values) {
  std::string out;
  for (auto& [k, v] : values) {
    // After the first pair out holds at least "=", so the separator is added even when that pair
    // had an empty key and value.
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

FormValues ParseQuery(std::string_view query) {
  FormValues out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // Without another "&", amp is npos and substr takes all that remains; the next line then
    // empties query, which ends the loop.
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Splits at the first "=", so "a=b=c" gives the value "b=c"; a pair without "=" is a key with
    // an empty value.
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Returns a view into target, or a literal "/", so the result must not be used after target
// changes or is destroyed.
std::string_view Request::Path() const {
  std::string_view t = target;
  // Absolute form: "https://host/path?q".
  if (size_t p = t.find("://"); p != std::string_view::npos && t.front() != '/') {
    t = t.substr(p + 3);
    size_t slash = t.find_first_of("/?");
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    if (!t.empty() && t.front() == '?') return "/";
  }
  return t.substr(0, t.find('?'));
}

std::string_view Request::RawQuery() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

std::string Request::PathParam(std::string_view name) const {
  auto it = pathVars.find(std::string(name));
  return it == pathVars.end() ? std::string() : it->second;
}

std::string Request::QueryValue(std::string_view name) const { return FirstValue(ParseQuery(RawQuery()), name); }

std::string Request::FormValue(std::string_view name) const {
  if ((method == "POST" || method == "PUT" || method == "PATCH") &&
      MediaType(headers.Get("Content-Type")) == "application/x-www-form-urlencoded") {
    FormValues posted = ParseQuery(body);
    // Returns from inside the loop so that a field posted with an empty value counts as found;
    // testing for empty text instead would let the query override it.
    for (auto& [k, v] : posted)
      if (k == name) return v;
  }
  return QueryValue(name);
}

}  // namespace jorv::http
