// INI files: [section] headers and key=value lines.
#include <algorithm>

#include <fmt/format.h>

#include "configstore/codecs.h"

namespace jorv::configstore::codec {

namespace {

// A carriage return counts as blank, so trimming also strips the "\r" of CRLF line ends.
bool iniBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view iniTrim(std::string_view s) {
  while (!s.empty() && iniBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && iniBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Both spellings mean the section without a header; DecodeINI puts such keys under "DEFAULT".
bool isDefault(const std::string& section) { return section.empty() || section == "default"; }

// Quotes values with outer blanks, a leading quote, ";", "#" or a line break, which plain text
// could lose on reading. The mark is one the value does not hold: a;b becomes "a;b", while say
// "x;y" goes between backticks.
std::string quoteValue(const std::string& v) {
  bool multiline = v.find('\n') != std::string::npos;
  bool special = !v.empty() && (iniBlank(v.front()) || iniBlank(v.back()) || v.front() == '"' ||
                                v.front() == '\'' || v.front() == '`' ||
                                v.find_first_of(";#") != std::string::npos);
  if (!multiline && !special) return v;
  if (!multiline && v.find('"') == std::string::npos) return "\"" + v + "\"";
  if (!multiline && v.find('`') == std::string::npos) return "`" + v + "`";
  return "\"\"\"" + v + "\"\"\"";
}

}  // namespace

// Keys come out flat as "section.key": [db] followed by host = x gives "db.host". A key given
// twice in a section keeps its last value.
errors::Result<Map> DecodeINI(std::string_view text) {
  Map m;
  std::string section = "DEFAULT";
  size_t pos = 0, lineNo = 0;
  auto nextLine = [&](std::string_view& out) {
    // One past the end marks the input as used up, so a last line without "\n", even an empty one,
    // is still handed out once.
    if (pos > text.size()) return false;
    size_t nl = text.find('\n', pos);
    out = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    return true;
  };
  std::string_view raw;
  while (nextLine(raw)) {
    std::string_view line = iniTrim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) return errors::Errorf("ini: line {}: unclosed section: {}", lineNo, line);
      section = std::string(iniTrim(line.substr(1, close - 1)));
      if (section.empty()) return errors::Errorf("ini: line {}: empty section name", lineNo);
      continue;
    }
    size_t d = line.find_first_of("=:");
    if (d == std::string_view::npos)
      return errors::Errorf("ini: line {}: key-value delimiter not found: {}", lineNo, line);
    std::string_view key = iniTrim(line.substr(0, d));
    // The length check keeps a lone quote from serving as both opening and closing mark.
    if (key.size() >= 2 && (key.front() == '"' || key.front() == '`') && key.back() == key.front())
      key = key.substr(1, key.size() - 2);
    if (key.empty()) return errors::Errorf("ini: line {}: empty key name", lineNo);
    std::string_view rest = iniTrim(line.substr(d + 1));
    std::string value;
    // This test must come before the one for single marks, which would read """x""" as an empty
    // string closed by the second quote.
    if (rest.starts_with("\"\"\"")) {
      std::string body(rest.substr(3));
      size_t end;
      while ((end = body.find("\"\"\"")) == std::string::npos) {
        // Further lines are added untrimmed, so their blanks survive; text after the closing
        // quotes is dropped.
        std::string_view more;
        if (!nextLine(more)) return errors::Errorf("ini: line {}: unterminated \"\"\" value", lineNo);
        body += '\n';
        body.append(more);
      }
      value = body.substr(0, end);
    } else if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'' || rest[0] == '`') &&
               rest.find(rest[0], 1) != std::string_view::npos) {
      value = std::string(rest.substr(1, rest.find(rest[0], 1) - 1));
    } else {
      // An inline comment begins with ";" or "#" after a blank.
      size_t c = std::string_view::npos;
      // a;b stays whole, while a ;b yields a.
      for (size_t i = 1; i < rest.size(); ++i) {
        if ((rest[i] == ';' || rest[i] == '#') && iniBlank(rest[i - 1])) {
          c = i;
          break;
        }
      }
      value = std::string(iniTrim(rest.substr(0, c)));
    }
    m[section + "." + std::string(key)] = value;
  }
  return m;
}

std::string EncodeINI(const std::vector<IniEntry>& entries) {
  std::vector<std::string> order;  // named sections by first appearance
  for (const auto& e : entries)
    if (!isDefault(e.section) && std::find(order.begin(), order.end(), e.section) == order.end())
      order.push_back(e.section);

  std::string out;
  auto section = [&](const std::string* name) {
    for (const auto& e : entries) {
      if (name ? e.section != *name : !isDefault(e.section)) continue;
      out += e.name + "=" + quoteValue(e.value) + "\n";
    }
  };
  // Unnamed entries must come first: after a [name] line they would be read as part of that
  // section.
  section(nullptr);
  for (const auto& name : order) {
    if (!out.empty()) out += '\n';
    out += "[" + name + "]\n";
    section(&name);
  }
  return out;
}

}  // namespace jorv::configstore::codec
