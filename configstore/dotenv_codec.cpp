// dotenv files: KEY=VALUE lines, read strictly.
#include <cstdlib>

#include <fmt/format.h>

#include "configstore/codecs.h"

namespace jorv::configstore::codec {

namespace {

// A key may contain dots but a $NAME reference may not: $a.b expands a and keeps ".b", while
// ${a.b} looks up the dotted key.
bool keyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool blank(char c) { return c == ' ' || c == '\t'; }

// Dropping "\r" as well lets files with CRLF line ends read like the others.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// ${NAME} and $NAME from the keys read so far, else the environment.
std::string expand(std::string_view s, const Map& seen) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escaped dollar sign loses its backslash and starts no reference; a backslash before
    // another character is copied.
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (c != '$') {
      out += c;
      continue;
    }
    size_t b = i + 1, e;
    bool braced = b < s.size() && s[b] == '{';
    if (braced) {
      e = s.find('}', b + 1);
      // With no closing brace the dollar sign is plain text, and the scan goes on with the next
      // character.
      if (e == std::string_view::npos) {
        out += c;
        continue;
      }
    } else {
      e = b;
      while (e < s.size() && nameChar(s[e])) ++e;
      if (e == b) {
        out += c;
        continue;
      }
    }
    std::string name(s.substr(braced ? b + 1 : b, e - (braced ? b + 1 : b)));
    // The file wins over the environment, and a name found in neither expands to nothing.
    // as_string() fits because DecodeDotenv stores only texts in this map.
    if (auto it = seen.find(name); it != seen.end()) {
      out += it->second.as_string();
    } else if (const char* v = std::getenv(name.c_str())) {
      out += v;
    }
    // Leaves i on the last character used, since the loop adds one. For "$AB-" e is 3, so i
    // becomes 2 and the next round reads "-".
    i = braced ? e : e - 1;
  }
  return out;
}

bool needsQuotes(std::string_view v) {
  // An empty value is written as KEY= and reads back as empty.
  if (v.empty()) return false;
  if (blank(v.front()) || blank(v.back())) return true;
  return v.find_first_of("\"'\\$#\n\r") != std::string_view::npos;
}

}  // namespace

errors::Result<Map> DecodeDotenv(std::string_view text) {
  Map m;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Going one past the end stops the loop after the last line, even when it has no line break.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    std::string_view line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    auto bad = [&] { return errors::Errorf("line `{}` doesn't match format", trim(raw)); };

    // Requiring a blank after "export" keeps a key such as "exporter" whole.
    if (line.starts_with("export") && line.size() > 6 && blank(line[6])) line = trim(line.substr(6));
    size_t k = 0;
    while (k < line.size() && keyChar(line[k])) ++k;
    if (k == 0) return bad();
    std::string key(line.substr(0, k));
    std::string_view rest = line.substr(k);
    size_t sp = 0;
    while (sp < rest.size() && blank(rest[sp])) ++sp;
    if (sp < rest.size() && rest[sp] == '=') {
      rest = trim(rest.substr(sp + 1));
    } else if (sp == 0 && !rest.empty() && rest[0] == ':' && rest.size() > 1 && blank(rest[1])) {
      // The colon form needs a blank after the colon and none before it: "F: x" is read, "F:x" is
      // refused.
      rest = trim(rest.substr(1));
    } else {
      return bad();
    }

    std::string value;
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
      char q = rest[0];
      size_t i = 1;
      std::string body;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == q) {
          closed = true;
          break;
        }
        // Escapes work only in double quotes. The extra step past the backslash keeps an escaped
        // quote from ending the value.
        if (q == '"' && c == '\\' && i + 1 < rest.size()) {
          char e = rest[++i];
          switch (e) {
            case 'n': body += '\n'; break;
            case 'r': body += '\r'; break;
            case 't': body += '\t'; break;
            case '$': body += "\\$"; break;  // kept escaped for expand()
            default: body += e;
          }
          continue;
        }
        body += c;
      }
      // Lines are split before quotes are looked at, so a quoted value cannot span lines.
      if (!closed) return bad();
      std::string_view tail = trim(rest.substr(i + 1));
      if (!tail.empty() && tail[0] != '#') return bad();
      value = q == '"' ? expand(body, m) : body;
    } else {
      // An unquoted value ends where a comment begins.
      size_t h = std::string_view::npos;
      for (size_t i = 0; i < rest.size(); ++i) {
        // Only a "#" at the start or after a blank begins a comment: "a#b" stays whole, "two words
        // # x" gives "two words".
        if (rest[i] == '#' && (i == 0 || blank(rest[i - 1]))) {
          h = i;
          break;
        }
      }
      value = expand(trim(rest.substr(0, h)), m);
    }
    // Stored at once so that later lines can refer to it; a repeated key takes its last value.
    m[key] = value;
  }
  return m;
}

std::string EncodeDotenv(const std::vector<EnvEntry>& entries) {
  std::string out;
  for (size_t n = 0; n < entries.size(); ++n) {
    if (n) out += '\n';
    const auto& e = entries[n];
    out += e.key;
    out += '=';
    if (!needsQuotes(e.value)) {
      out += e.value;
      continue;
    }
    out += '"';
    for (char c : e.value) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        // Without this escape DecodeDotenv would take the text after the dollar sign as a
        // reference.
        case '$': out += "\\$"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
      }
    }
    out += '"';
  }
  return out;
}

}  // namespace jorv::configstore::codec
