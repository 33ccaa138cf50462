/*
 * Parses properties text into entries, expands the ${key} references in them and writes them back.
 * Load joins continued lines, splits and unescapes each one, and stores the unexpanded value in
 * entries_, with index_ giving its position. Both must change together; entries are not removed or
 * moved, so positions stay valid. Load, Get and Set all run values through expand, Load and Set
 * just to reject text that does not resolve. Write escapes keys and values again for the next
 * Load.
 */
#include "configstore/properties.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "configstore/utf8.h"
#include "configstore/value.h"

namespace jorv::configstore {

namespace {

// Counts the keys on one chain of references, the starting key included; it bounds the recursion
// for long chains that hold no cycle.
constexpr size_t kMaxExpansionDepth = 64;

bool ws(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Logical lines: a line ending in an odd number of backslashes continues on
// the next one, whose leading blanks are dropped.
std::vector<std::string> logicalLines(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool cont = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (cont) {
      while (!line.empty() && ws(line.front())) line.remove_prefix(1);
    } else {
      cur.clear();
    }
    size_t bs = 0;
    while (bs < line.size() && line[line.size() - 1 - bs] == '\\') ++bs;
    // A comment does not continue, whatever it ends in; inside a continued line a leading "#" or
    // "!" is ordinary text.
    bool comment = !cont && [&] {
      size_t f = line.find_first_not_of(" \t\f");
      return f != std::string_view::npos && (line[f] == '#' || line[f] == '!');
    }();
    if (!comment && bs % 2 == 1) {
      cur.append(line.substr(0, line.size() - 1));
      cont = true;
      continue;
    }
    cur.append(line);
    cont = false;
    out.push_back(cur);
  }
  if (cont) out.push_back(cur);
  return out;
}

// Unescapes a key or value: \t \n \r \f \uXXXX; any other escaped
// character stands for itself.
errors::Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) break;
    switch (char c = s[i]) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        uint32_t cp = 0;
        if (i + 4 >= s.size()) return errors::New("properties: invalid unicode literal");
        auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 5, cp, 16);
        if (ec != std::errc() || p != s.data() + i + 5) return errors::New("properties: invalid unicode literal");
        AppendUtf8(out, cp);
        i += 4;
        break;
      }
      default: out += c;
    }
  }
  return out;
}

// Values need fewer escapes than keys: Load splits at the first unescaped separator, so later ones
// in a value do no harm, and it drops just the blanks before a value, so escaping the first one
// protects the rest.
std::string escape(std::string_view s, bool key) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        // Characters that would end a key, or blanks a value would lose.
        if ((key && (c == ' ' || c == ':' || c == '=' || ((c == '#' || c == '!') && i == 0))) ||
            (!key && c == ' ' && i == 0))
          out += '\\';
        out += c;
    }
  }
  return out;
}

}  // namespace

errors::Result<Properties> Properties::Load(std::string_view text) {
  Properties p;
  std::vector<std::string> comments;
  for (const std::string& line : logicalLines(text)) {
    size_t b = line.find_first_not_of(" \t\f");
    if (b == std::string::npos) continue;
    if (line[b] == '#' || line[b] == '!') {
      size_t c = line.find_first_not_of(" \t\f", b + 1);
      // Comments wait here for the next key; blank lines do not part them from it.
      comments.push_back(c == std::string::npos ? "" : line.substr(c));
      continue;
    }
    // The key runs to the first unescaped blank, "=" or ":".
    size_t i = b;
    while (i < line.size() && !(ws(line[i]) || line[i] == '=' || line[i] == ':')) i += line[i] == '\\' ? 2 : 1;
    i = std::min(i, line.size());
    auto key = unescape(std::string_view(line).substr(b, i - b));
    if (!key.ok()) return key.error();
    while (i < line.size() && ws(line[i])) ++i;
    // At most one separator is taken, so a = =b gives "=b", and a b without any gives "b".
    if (i < line.size() && (line[i] == '=' || line[i] == ':')) ++i;
    while (i < line.size() && ws(line[i])) ++i;
    auto value = unescape(std::string_view(line).substr(i));
    if (!value.ok()) return value.error();

    // A repeated key keeps its first position and takes the newer value; its comments change only
    // if new ones precede it.
    auto [it, fresh] = p.index_.try_emplace(*key, p.entries_.size());
    if (fresh) {
      p.entries_.push_back({*key, std::move(*value), std::move(comments)});
    } else {
      p.entries_[it->second].value = std::move(*value);
      if (!comments.empty()) p.entries_[it->second].comments = std::move(comments);
    }
    comments.clear();
  }
  // Every reference must resolve.
  for (const auto& e : p.entries_) {
    // This runs after all lines are read, so a value may refer to a key further down.
    std::vector<std::string> seen{e.key};
    if (auto r = p.expand(e.value, seen); !r.ok()) return r.error();
  }
  return p;
}

// seen is the chain of keys now being expanded, so ${b}${b} is fine but b leading back to itself
// is an error. For x${a}y with a = 1, start is 1 and end is 4: "x" and then "1" are appended, and
// pos 5 leaves "y".
errors::Result<std::string> Properties::expand(const std::string& s, std::vector<std::string>& seen) const {
  if (seen.size() > kMaxExpansionDepth) return errors::New("properties: expansion too deep");
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t start = s.find("${", pos);
    if (start == std::string::npos) {
      out.append(s, pos);
      return out;
    }
    size_t end = s.find('}', start + 2);
    if (end == std::string::npos) return errors::New("properties: malformed expression");
    out.append(s, pos, start - pos);
    std::string ref = s.substr(start + 2, end - start - 2);
    for (const auto& k : seen)
      if (k == ref) return errors::Errorf("properties: circular reference in {}", fmt::join(seen, " -> "));
    std::string val;
    // Stored keys win over the environment; a name found in neither expands to nothing.
    if (auto it = index_.find(ref); it != index_.end()) {
      val = entries_[it->second].value;
    } else if (const char* env = std::getenv(ref.c_str())) {
      val = env;
    }
    seen.push_back(ref);
    auto sub = expand(val, seen);
    seen.pop_back();
    if (!sub.ok()) return sub.error();
    out += *sub;
    pos = end + 1;
  }
}

std::vector<std::string> Properties::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.key);
  return keys;
}

bool Properties::Get(const std::string& key, std::string& out) const {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  std::vector<std::string> seen{key};
  auto r = expand(entries_[it->second].value, seen);
  if (!r.ok()) return false;
  out = std::move(*r);
  return true;
}

errors::Error Properties::Set(const std::string& key, std::string value) {
  std::string target = key;
  if (!index_.count(key)) {
    const std::string lk = ToLower(key);
    for (const auto& e : entries_) {
      if (ToLower(e.key) == lk) {
        target = e.key;
        break;
      }
    }
  }
  // Starting the chain with target refuses a value that leads back to its own key, such as a =
  // ${a}.
  std::vector<std::string> seen{target};
  if (auto r = expand(value, seen); !r.ok()) return r.error();
  if (auto it = index_.find(target); it != index_.end()) {
    entries_[it->second].value = std::move(value);
  } else {
    // The index must be taken before push_back, while size() is still the new entry's position.
    index_[target] = entries_.size();
    entries_.push_back({target, std::move(value), {}});
  }
  return {};
}

std::string Properties::Write() const {
  std::string out;
  bool first = true;
  for (const auto& e : entries_) {
    if (!e.comments.empty()) {
      if (!first) out += '\n';
      for (const auto& c : e.comments) out += c.empty() ? "#\n" : "# " + c + "\n";
    }
    out += escape(e.key, true) + " = " + escape(e.value, false) + "\n";
    first = false;
  }
  return out;
}

}  // namespace jorv::configstore
