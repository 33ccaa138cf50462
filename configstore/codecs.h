// Readers and writers of the configuration file types, and the reader of one
// comma-separated record. Readers give a map whose keys keep the file's
// letter case; the store lower-cases them. Errors carry the parser's or
// encoder's own message; the store wraps them in its error kinds.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "configstore/value.h"

namespace jorv::configstore::codec {

// JSON: numbers become doubles. The writer sorts keys, indents by two
// spaces, escapes "<", ">" and "&" as \u003c.. and ends without a newline.
errors::Result<Map> DecodeJSON(std::string_view text);
errors::Result<std::string> EncodeJSON(const Map& m);

errors::Result<Map> DecodeYAML(std::string_view text);
errors::Result<std::string> EncodeYAML(const Map& m);

errors::Result<Map> DecodeTOML(std::string_view text);
errors::Result<std::string> EncodeTOML(const Map& m);

// HCL (version 1 syntax): attributes, objects, blocks with labels (nested
// as maps), lists, heredocs and the three comment styles.
errors::Result<Map> DecodeHCL(std::string_view text);
errors::Result<std::string> EncodeHCL(const Map& m);

// One dotenv entry in file order.
struct EnvEntry {
  std::string key;
  std::string value;
};
// Strict: a line that is not blank, a comment or KEY=VALUE is an error.
// ${NAME} and $NAME expand from earlier keys, then the environment.
errors::Result<Map> DecodeDotenv(std::string_view text);
// One KEY=VALUE line per entry, joined by "\n", no newline at the end;
// values that would not read back unchanged are double-quoted.
std::string EncodeDotenv(const std::vector<EnvEntry>& entries);

// INI: keys as "<section>.<name>"; keys before any section belong to the
// section "DEFAULT".
errors::Result<Map> DecodeINI(std::string_view text);
struct IniEntry {
  std::string section;  // "" or "default": the unnamed section
  std::string name;
  std::string value;
};
std::string EncodeINI(const std::vector<IniEntry>& entries);

// One comma-separated record: "" gives an empty list; fields may be quoted
// with double quotes. A malformed record gives an error.
errors::Result<std::vector<std::string>> ReadCSVRecord(std::string_view text);

}  // namespace jorv::configstore::codec
