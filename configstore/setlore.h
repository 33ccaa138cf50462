// Setlore: the configuration store. Settings are named by keys compared
// without regard to letter case ("a.b" names "b" inside "a"); their values
// come from the bound command-line flags, one configuration file and each
// flag's own default, in that order of precedence:
//
//   auto& cfg = configstore::Global();
//   cfg.BindFlagValues(configstore::commandFlagValueSet(app));  // before the parse
//   app.parse(argc, argv);
//   cfg.SetConfigFile(path);
//   if (auto err = cfg.ReadInConfig(); err && ...) ...;
//   auto port = cfg.GetInt("agentport");
//   cfg.WriteConfig(false);  // the file keeps what was given, not defaults
//
// The file type comes from the file name's extension: one of
// SupportedExts. Getters never fail; a missing key or a value that does not
// convert reads as the zero value.
//
// Thread safety: none. The store is filled and read by the start-up thread
// before other threads exist.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "configstore/config_errors.h"
#include "configstore/flags.h"
#include "configstore/notepad.h"
#include "configstore/properties.h"
#include "configstore/value.h"

namespace jorv::configstore {

// The file types, in the order the file search tries them.
inline constexpr std::array<std::string_view, 11> SupportedExts = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

// Rewrites an environment-variable name before it is looked up.
class StringReplacer {
 public:
  virtual ~StringReplacer() = default;
  virtual std::string Replace(std::string_view s) const = 0;
};

class Setlore {
 public:
  Setlore();
  Setlore(const Setlore&) = delete;
  Setlore& operator=(const Setlore&) = delete;

  // Sets the file to read and write; an empty name leaves it as it is.
  void SetConfigFile(std::string name);
  // Adds a directory to search for "config.<ext>" when no file is set; a
  // leading "$HOME" or "$VAR" is expanded and the path made absolute.
  void AddConfigPath(std::string_view in);

  // Binds every flag of the set under its own name; always succeeds.
  errors::Error BindFlagValues(const FlagValueSet& flags);
  // Fails with "flag for "<key>" is nil" when flag is null.
  errors::Error BindFlagValue(std::string_view key, std::shared_ptr<FlagValue> flag);

  // The value of key, or nothing. With flagDefault false a flag's default
  // never answers.
  std::optional<Value> GetDef(std::string_view key, bool flagDefault) const;
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt(std::string_view key) const;
  int32_t GetInt32(std::string_view key) const;
  int64_t GetInt64(std::string_view key) const;
  uint64_t GetUint(std::string_view key) const;
  uint32_t GetUint32(std::string_view key) const;  // low 32 bits
  uint64_t GetUint64(std::string_view key) const;
  double GetFloat64(std::string_view key) const;
  std::vector<std::string> GetStringSlice(std::string_view key) const;
  // A value is found without flag defaults.
  bool IsSet(std::string_view key) const;

  // Reads and parses the file; on failure the settings stay as they were.
  // A missing file fails with "open <path>: no such file or directory".
  errors::Error ReadInConfig();
  // Writes AllSettings(flagDefault) to the file (the json, yaml, toml and hcl
  // types; the others always include flag defaults). The file is replaced
  // whole: a failed write leaves the previous file in place.
  errors::Error WriteConfig(bool flagDefault);

  // Every key of every source, lower case, sorted.
  std::vector<std::string> AllKeys() const;
  // Every key with a value, nested by its "." segments.
  Map AllSettings(bool flagDefault) const;

 private:
  std::optional<Value> find(const std::string& lcaseKey, bool flagDefault) const;
  std::string realKey(std::string key) const;
  std::optional<Value> flagValue(const FlagValue& flag) const;
  std::optional<std::string> getEnv(const std::string& name) const;
  std::string mergeWithEnvPrefix(std::string_view in) const;
  bool isPathShadowedInDeepMap(const std::vector<std::string>& path, const Map& m) const;
  template <class M>
  bool isPathShadowedInFlatMap(const std::vector<std::string>& path, const M& m) const;
  bool isPathShadowedInAutoEnv(const std::vector<std::string>& path) const;
  std::vector<std::string> splitKey(const std::string& key) const;

  errors::Result<std::string> getConfigFile();
  errors::Result<std::string> findConfigFile() const;
  std::string getConfigType() const;
  errors::Result<Map> unmarshalReader(std::string_view text, const std::string& type);
  errors::Result<std::string> marshalWriter(const std::string& type, bool flagDefault);
  errors::Error writeConfig(const std::string& filename, bool flagDefault);

  std::string keyDelim_ = ".";
  std::vector<std::string> configPaths_;
  std::string configName_ = "config";
  std::string configFile_;
  std::string configType_;
  unsigned configPermissions_ = 0644;
  std::string envPrefix_;
  bool automaticEnvApplied_ = false;
  std::shared_ptr<const StringReplacer> envKeyReplacer_;
  bool allowEmptyEnv_ = false;
  // Sources in order of precedence after the flags; all but config stay
  // empty in our programs and are consulted so the order holds if filled.
  Map config_;
  Map override_;
  Map defaults_;
  Map kvstore_;
  std::map<std::string, std::shared_ptr<FlagValue>> boundFlags_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> aliases_;
  // The last properties document read or written, so a rewrite keeps its
  // comments and order.
  std::optional<Properties> properties_;
  Notepad jww_;
};

// The process-wide store.
Setlore& Global();

// The absolute, cleaned form of a directory; "$HOME" or "$VAR" at its start
// is expanded. Empty when no absolute form can be found.
std::string absPathify(std::string_view inPath);

}  // namespace jorv::configstore
