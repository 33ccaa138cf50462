#include <fmt/format.h>

#include "configstore/codecs.h"

namespace jorv::configstore::codec {

// The first record of a comma-separated text, with the quoting rules of
// RFC 4180: a field that begins with a double quote runs to the closing one,
// "" inside it is one quote, and a quote anywhere else is an error.
errors::Result<std::vector<std::string>> ReadCSVRecord(std::string_view text) {
  std::vector<std::string> fields;
  if (text.empty()) return fields;
  size_t i = 0;
  // Blank lines before the record are skipped.
  while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return fields;
  while (true) {
    std::string f;
    size_t col = i + 1;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (true) {
        if (i >= text.size())
          return errors::Errorf("parse error on line 1, column {}: extraneous or missing \" in quoted-field", col);
        char c = text[i++];
        if (c != '"') {
          f += c;
          continue;
        }
        if (i < text.size() && text[i] == '"') {
          f += '"';
          ++i;
          continue;
        }
        break;
      }
      if (i < text.size() && text[i] != ',' && text[i] != '\n' && text[i] != '\r')
        return errors::Errorf("parse error on line 1, column {}: extraneous or missing \" in quoted-field", i + 1);
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\n') {
        if (text[i] == '"') return errors::Errorf("parse error on line 1, column {}: bare \" in non-quoted-field", i + 1);
        f += text[i++];
      }
      if (i < text.size() && text[i] == '\n' && !f.empty() && f.back() == '\r') f.pop_back();
    }
    fields.push_back(std::move(f));
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    return fields;
  }
}

}  // namespace jorv::configstore::codec
