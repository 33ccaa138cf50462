// Properties: a Java-style properties document (key=value lines with
// comments), kept in file order so that a rewrite keeps the file's layout.
// Values may refer to other keys as ${key}; Get expands them (unknown keys
// from the environment).
//
// Not thread-safe; a document is owned by one user.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace jorv::configstore {

class Properties {
 public:
  Properties() = default;

  // Parses text (UTF-8). Fails on a malformed escape, a reference without its
  // closing "}" or a circular reference; the document is then unchanged.
  static errors::Result<Properties> Load(std::string_view text);

  // Keys in document order.
  std::vector<std::string> Keys() const;
  // The expanded value; false when the key is absent or does not expand.
  bool Get(const std::string& key, std::string& out) const;
  // Sets the value; a key already present under another letter case is
  // updated in place, so the file keeps one spelling of it. Fails, leaving
  // the document unchanged, when the value does not expand.
  errors::Error Set(const std::string& key, std::string value);

  // The document: each key's comments as "# " lines, then "key = value".
  std::string Write() const;

 private:
  struct Entry {
    std::string key;
    std::string value;  // as stored, references unexpanded
    std::vector<std::string> comments;
  };
  errors::Result<std::string> expand(const std::string& s, std::vector<std::string>& seen) const;

  std::vector<Entry> entries_;
  std::map<std::string, size_t> index_;  // key -> position in entries_
};

}  // namespace jorv::configstore
