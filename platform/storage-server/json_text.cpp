/*
 * Converts JSON values to text and back while coping with strings that are not UTF-8. For state
 * files, Mark walks a value and hex-encodes the strings and keys that NeedsMark picks, and Unmark
 * walks the parsed value to decode them again. Reply text skips the marking and loses the bad
 * bytes instead. The UTF-8 check and the hex conversion beneath this are also usable on their own.
 */
#include "platform/storage-server/json_text.h"

#include <optional>
#include <vector>

#include "common/util/hex.h"

namespace jorv::platform::storageserver {

using json = nlohmann::json;

namespace {

// No UTF-8 text starts with NUL followed by a word, so the mark cannot be
// mistaken for a name; a name that does start with it is marked as well.
constexpr std::string_view kMark{"\0hex:", 5};

bool NeedsMark(std::string_view s) { return s.starts_with(kMark) || !IsUTF8(s); }

// For example, the bytes 4E D6 44 45 become the mark followed by "4ed64445".
std::string Marked(std::string_view s) { return std::string(kMark) + HexOf(s); }

// The bytes of a marked text; s itself when unmarked; none when malformed.
std::optional<std::string> Unmarked(std::string_view s) {
  if (!s.starts_with(kMark)) return std::string(s);
  return BytesOfHex(s.substr(kMark.size()));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Mark(json& j) {
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    if (NeedsMark(s)) s = Marked(s);
  } else if (j.is_array()) {
    for (auto& v : j) Mark(v);
  } else if (j.is_object()) {
    // Keys are collected first and renamed after the loop, because erasing and inserting during it
    // would disturb the iteration.
    std::vector<std::string> rename;
    for (auto it = j.begin(); it != j.end(); ++it) {
      Mark(it.value());
      if (NeedsMark(it.key())) rename.push_back(it.key());
    }
    for (const auto& k : rename) {
      json v = std::move(j[k]);
      j.erase(k);
      j[Marked(k)] = std::move(v);
    }
  }
}

// False means a malformed mark was found; j may then be partly decoded, so the caller must drop
// it.
bool Unmark(json& j) {
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    auto bytes = Unmarked(s);
    if (!bytes) return false;
    s = std::move(*bytes);
  } else if (j.is_array()) {
    for (auto& v : j)
      if (!Unmark(v)) return false;
  } else if (j.is_object()) {
    std::vector<std::string> rename;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!Unmark(it.value())) return false;
      if (it.key().starts_with(kMark)) rename.push_back(it.key());
    }
    for (const auto& k : rename) {
      auto bytes = Unmarked(k);
      if (!bytes) return false;
      json v = std::move(j[k]);
      j.erase(k);
      j[*bytes] = std::move(v);
    }
  }
  return true;
}

}  // namespace

std::string HexOf(std::string_view bytes) { return util::HexEncode(bytes); }

std::optional<std::string> BytesOfHex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "41" gives 4 << 4 | 1, which is 0x41, the letter A.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

bool IsUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte sets the sequence length, the first bits of the code point and the least value
    // that needs that length. A lone continuation byte such as 0x80 fits no pattern and is
    // refused.
    size_t len = 0;
    char32_t cp = 0, least = 0;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, least = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, least = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, least = 0x10000;
    else return false;
    // Checked before the continuation bytes are read, so a sequence cut short never reads past the
    // end.
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // For C3 A9, cp is 3 << 6 | 0x29 = 0xE9, which is at least 0x80 and passes. For C0 AF it is
    // 0x2F, below 0x80, so the overlong form is refused.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string ReplyText(const json& j, int indent) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string StateText(json j, int indent) {
  // j is a copy, so the caller's value keeps its raw bytes. Marking must come before dump, which
  // throws on text that is not UTF-8.
  Mark(j);
  return j.dump(indent);
}

json ParseStateText(const std::string& text) {
  // With exceptions off, bad JSON yields a discarded value, the same result a malformed mark gives
  // below.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !Unmark(j)) return json(json::value_t::discarded);
  return j;
}

std::string JsonErrorText(const json::exception& e) {
  // The library numbers its exceptions in hundreds by kind, so 302 / 100 = 3 selects the type
  // errors; 316 and 403 are singled out within their groups.
  switch (e.id / 100) {
    case 1: return "malformed JSON";
    case 2: return "a JSON value of an unexpected shape";
    case 3: return e.id == 316 ? "text that is not valid UTF-8" : "a field of the wrong type";
    case 4: return e.id == 403 ? "a required field is missing" : "a number out of range";
    default: return "unexpected JSON content";
  }
}

}  // namespace jorv::platform::storageserver
