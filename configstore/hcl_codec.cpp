// A small HCL (version 1) reader and writer: what configuration files use,
// decoded into nested maps.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/logs/json_string.h"
#include "configstore/codecs.h"
#include "configstore/utf8.h"

namespace jorv::configstore::codec {

namespace {

// A recursive-descent parser with pos_ as its single cursor. Each construct's method starts at its
// first character, except objectList, which starts after an opening brace, and on success leaves
// pos_ just behind what it read. The first error is passed straight up and ends the parse.
class HCLParser {
 public:
  explicit HCLParser(std::string_view s) : s_(s) {}

  errors::Result<Map> Document() {
    Map m;
    if (auto err = objectList(m, /*braced=*/false)) return err;
    return m;
  }

 private:
  // Finds line and column by rescanning the text up to pos_, a cost paid only on failure. Columns
  // count bytes, and callers that want the start of a token reported move pos_ back first.
  errors::Error fail(std::string_view what) const {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return errors::Errorf("hcl: line {}, column {}: {}", line, col, what);
  }

  bool eof() const { return pos_ >= s_.size(); }
  // Gives "\0" at the end, so callers can compare characters without testing eof() first.
  char peek() const { return eof() ? '\0' : s_[pos_]; }

  // Skips blanks, line breaks and the three comment forms.
  errors::Error skip() {
    while (!eof()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (!eof() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return fail("comment not terminated");
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  static bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
  // Dots and hyphens are part of a name, so a.b is one key and is not split into nested maps.
  static bool identChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  }

  std::string ident() {
    size_t b = pos_;
    while (!eof() && identChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(b, pos_ - b));
  }

  errors::Result<std::string> quoted() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      // A quoted text may not run over a line break; heredocs serve for that.
      if (eof() || s_[pos_] == '\n') return fail("literal not terminated");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (eof()) return fail("literal not terminated");
      char e = s_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          size_t n = e == 'u' ? 4 : 8;
          if (pos_ + n > s_.size()) return fail("invalid escape");
          uint32_t cp = 0;
          auto [p, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + n, cp, 16);
          if (ec != std::errc() || p != s_.data() + pos_ + n) return fail("invalid escape");
          pos_ += n;
          AppendUtf8(out, cp);
          break;
        }
        default: return fail(fmt::format("unknown escape \\{}", e));
      }
    }
  }

  errors::Result<std::string> heredoc() {
    pos_ += 2;  // <<
    bool indented = peek() == '-';
    if (indented) ++pos_;
    std::string marker = ident();
    if (marker.empty() || peek() != '\n') return fail("heredoc marker expected");
    ++pos_;
    std::vector<std::string_view> lines;
    while (true) {
      if (eof()) return fail("heredoc not terminated");
      size_t nl = s_.find('\n', pos_);
      std::string_view line = s_.substr(pos_, nl == std::string_view::npos ? std::string_view::npos : nl - pos_);
      // The last line may lack a line break, so a marker at the very end of the text still closes
      // the heredoc.
      pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
      std::string_view t = line;
      if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
      // On a line of blanks find_first_not_of gives npos; the minimum limits the cut to the line's
      // length.
      if (indented) t.remove_prefix(std::min(t.find_first_not_of(" \t"), t.size()));
      if (t == marker) break;
      // The line is kept with its indentation, because the common indentation is only known once
      // all lines are read.
      lines.push_back(line);
    }
    size_t strip = 0;
    if (indented && !lines.empty()) {
      // Starts at the largest value and takes the smallest indentation of the lines that are not
      // blank: 4 and 6 give 4. If every line is blank nothing lowers it, and it is reset to 0.
      strip = std::string_view::npos;
      for (auto l : lines) {
        size_t w = l.find_first_not_of(" \t");
        if (w != std::string_view::npos) strip = std::min(strip, w);
      }
      if (strip == std::string_view::npos) strip = 0;
    }
    std::string out;
    for (auto l : lines) {
      // A blank line may be shorter than strip, and substr throws when its start lies beyond the
      // end.
      out.append(l.substr(std::min(strip, l.size())));
      out += '\n';
    }
    return out;
  }

  // Marks out the longest run that looks like a number, then converts it. A fraction or an
  // exponent makes it a float, otherwise it is an integer, so 80 and 80.0 give different kinds.
  errors::Result<Value> number() {
    size_t b = pos_;
    if (peek() == '-' || peek() == '+') ++pos_;
    bool isFloat = false;
    if (peek() == '0' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == 'x' || s_[pos_ + 1] == 'X')) {
      pos_ += 2;
      while (!eof() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    } else {
      while (!eof() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      if (peek() == '.') {
        isFloat = true;
        ++pos_;
        while (!eof() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      }
      if (peek() == 'e' || peek() == 'E') {
        isFloat = true;
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        while (!eof() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      }
    }
    // value() calls this only on a sign or a digit, so t has at least one character and t[0] below
    // is valid.
    std::string_view t = s_.substr(b, pos_ - b);
    if (isFloat) {
      double f;
      if (ParseFloat(t, f)) return Value(f);
    } else if (t.find_first_of("xX") != std::string_view::npos) {
      int64_t i;
      if (ParseInt(t, i)) return Value(i);
    } else {
      // Decimal; a leading zero is not octal in HCL.
      std::string_view d = t[0] == '+' ? t.substr(1) : t;
      int64_t i;
      // from_chars takes a minus but no plus, hence the cut above. Base 10 reads 010 as 10, and a
      // number beyond int64_t ends in the error below instead of wrapping.
      auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), i, 10);
      if (ec == std::errc() && p == d.data() + d.size()) return Value(i);
    }
    // Points the error at the start of the number.
    pos_ = b;
    return fail(fmt::format("invalid number {}", t));
  }

  errors::Result<Value> value() {
    // Skipping line breaks here lets a value stand on a line below its "=".
    if (auto err = skip()) return err;
    char c = peek();
    if (c == '"') {
      auto s = quoted();
      if (!s.ok()) return s.error();
      return Value(std::move(*s));
    }
    if (c == '<' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '<') {
      auto s = heredoc();
      if (!s.ok()) return s.error();
      return Value(std::move(*s));
    }
    if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) return number();
    if (c == '[') return list();
    if (c == '{') {
      ++pos_;
      Map m;
      if (auto err = objectList(m, true)) return err;
      return Value(std::move(m));
    }
    if (identStart(c)) {
      size_t b = pos_;
      std::string w = ident();
      if (w == "true") return Value(true);
      if (w == "false") return Value(false);
      // Only true and false may stand without quotes; for another word the cursor goes back so
      // that the error names its start.
      pos_ = b;
      return fail(fmt::format("unexpected word {}", w));
    }
    return eof() ? fail("value expected at end of input") : fail(fmt::format("unexpected {:?}", c));
  }

  errors::Result<Value> list() {
    ++pos_;  // [
    List l;
    while (true) {
      if (auto err = skip()) return err;
      // Tested before each element, so both [] and a comma before the closing bracket are
      // accepted.
      if (peek() == ']') {
        ++pos_;
        return Value(std::move(l));
      }
      auto v = value();
      if (!v.ok()) return v.error();
      l.push_back(std::move(*v));
      if (auto err = skip()) return err;
      if (peek() == ',') {
        ++pos_;
      } else if (peek() != ']') {
        // Reached for input such as [1 2], where two elements have no comma between them.
        return fail("\",\" or \"]\" expected in list");
      }
    }
  }

  // Later entries override earlier ones; two objects under one key merge.
  static void put(Map& m, const std::string& k, Value v) {
    auto it = m.find(k);
    // Merges only when both sides are maps, and does so at each level: service/web/blue followed
    // by service/web/green leaves both colours under web. In other cases the new value replaces
    // the old one.
    if (it != m.end() && it->second.is_map() && v.is_map()) {
      for (auto& [kk, vv] : v.as_map()) put(it->second.as_map(), kk, std::move(vv));
      return;
    }
    m[k] = std::move(v);
  }

  errors::Error objectList(Map& m, bool braced) {
    while (true) {
      if (auto err = skip()) return err;
      // The end of the text is the normal end of the document but an error inside braces.
      if (eof()) return braced ? fail("\"}\" expected") : errors::Error();
      if (braced && peek() == '}') {
        ++pos_;
        return {};
      }
      // Keys: the name and any block labels.
      std::vector<std::string> keys;
      // Collects names and quoted texts until something else follows, so service "web" "blue" {
      // gives three keys.
      while (true) {
        if (auto err = skip()) return err;
        char c = peek();
        if (c == '"') {
          auto s = quoted();
          if (!s.ok()) return s.error();
          keys.push_back(std::move(*s));
        } else if (identStart(c)) {
          keys.push_back(ident());
        } else {
          break;
        }
        if (keys.size() == 1) {
          if (auto err = skip()) return err;
          if (peek() == '=' || peek() == ':') break;
        }
      }
      // Also catches a stray "}" at the top level, and guarantees that keys[0] exists below.
      if (keys.empty()) return fail(eof() ? "key expected" : fmt::format("unexpected {:?}", peek()));
      Value v;
      if (peek() == '=' || peek() == ':') {
        // Labels belong to blocks only, so a "b" = 1 is refused.
        if (keys.size() != 1) return fail("only one key may be assigned");
        ++pos_;
        auto r = value();
        if (!r.ok()) return r.error();
        v = std::move(*r);
      } else if (peek() == '{') {
        ++pos_;
        Map inner;
        if (auto err = objectList(inner, true)) return err;
        v = std::move(inner);
      } else {
        return fail(eof() ? "\"=\" or \"{\" expected" : fmt::format("unexpected {:?}", peek()));
      }
      // Labels nest: a "b" { } is a = { b = { } }.
      for (size_t i = keys.size(); i-- > 1;) v = Value(Map{{keys[i], std::move(v)}});
      // With the keys service, web and blue, the loop has wrapped the body in blue and then in
      // web. Only service is left, and put() merges under it.
      put(m, keys[0], std::move(v));
      if (auto err = skip()) return err;
      // The comma between entries is optional, and so is a line break: a = 1 b = 2 gives two
      // entries.
      if (peek() == ',') ++pos_;
    }
  }

  // A view, not a copy: the text must outlive the parser.
  std::string_view s_;
  size_t pos_ = 0;
};

// Stricter than ident(): keys with a dot, keys that start with a digit and the words true and
// false get quotes. The parser reads a quoted key as the same text.
bool bareKey(const std::string& k) {
  if (k.empty() || !(std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_')) return false;
  if (k == "true" || k == "false") return false;
  for (char c : k)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

void hclWriteString(std::string& out, std::string_view s) { logs::AppendJSONBytes(out, s); }

void writeKey(std::string& out, const std::string& k) {
  if (bareKey(k))
    out += k;
  else
    hclWriteString(out, k);
}

// Declared ahead because maps and values are written by two functions that call each other.
errors::Error hclWriteValue(std::string& out, const Value& v, int depth);

errors::Error writeEntries(std::string& out, const Map& m, int depth) {
  for (const auto& [k, v] : m) {
    // A null entry is left out together with its key, so it is missing after reading back.
    if (v.is_null()) continue;
    out.append(static_cast<size_t>(depth) * 2, ' ');
    writeKey(out, k);
    // Maps are written in block form, k { }, and other values as k = v.
    out += v.is_map() ? " " : " = ";
    if (auto err = hclWriteValue(out, v, depth)) return err;
    out += '\n';
  }
  return {};
}

errors::Error hclWriteValue(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    // Writes nothing; entries and list elements that are null are skipped before they get here.
    case Value::Kind::Null: break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Int: out += std::to_string(v.as_int()); break;
    case Value::Kind::Uint: out += std::to_string(v.as_uint()); break;
    case Value::Kind::Float: {
      double f = v.as_float();
      if (!std::isfinite(f)) return errors::Errorf("hcl: the number {} has no HCL form", FormatFloat(f));
      char buf[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // which fits easily in the buffer.
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
      std::string s(buf, p);
      // Keeps the kind: 3.0 is printed as "3", which number() would read as an integer, so it
      // becomes "3.0". A text with an exponent, such as 1e+21, already reads as a float.
      if (s.find_first_of(".e") == std::string::npos) s += ".0";
      out += s;
      break;
    }
    case Value::Kind::String: hclWriteString(out, v.as_string()); break;
    case Value::Kind::List: {
      bool nested = false;
      // A list that holds a map or a list gets one element per line; other lists stay on one line.
      for (const auto& e : v.as_list()) nested |= e.is_map() || e.is_list();
      out += '[';
      bool first = true;
      for (const auto& e : v.as_list()) {
        if (e.is_null()) continue;
        if (!first) out += nested ? "," : ", ";
        // Tracks whether an element was written, not its index, so that a skipped null leaves no
        // stray comma: [null, 1] gives [1].
        first = false;
        if (nested) {
          out += '\n';
          out.append(static_cast<size_t>(depth + 1) * 2, ' ');
        }
        if (auto err = hclWriteValue(out, e, depth + 1)) return err;
      }
      if (nested && !first) {
        // The comma after the last element is accepted by list().
        out += ",\n";
        out.append(static_cast<size_t>(depth) * 2, ' ');
      }
      out += ']';
      break;
    }
    case Value::Kind::Map: {
      if (v.as_map().empty()) {
        out += "{}";
        break;
      }
      out += "{\n";
      if (auto err = writeEntries(out, v.as_map(), depth + 1)) return err;
      // The entries were indented one level deeper; the closing brace goes back to the level of
      // the key.
      out.append(static_cast<size_t>(depth) * 2, ' ');
      out += '}';
      break;
    }
  }
  return {};
}

}  // namespace

// The parser lives only for this call, and the map owns its texts, so the result does not depend
// on the input afterwards.
errors::Result<Map> DecodeHCL(std::string_view text) { return HCLParser(text).Document(); }

errors::Result<std::string> EncodeHCL(const Map& m) {
  std::string out;
  // The top level has no braces, which matches what Document() reads. If a value cannot be
  // written, the text built so far is dropped and only the error is returned.
  if (auto err = writeEntries(out, m, 0)) return err;
  return out;
}

}  // namespace jorv::configstore::codec
