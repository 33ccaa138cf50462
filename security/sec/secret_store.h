// AgentCommonConfig: an agent's secret store.
//
// Six maps of named secrets and values, persisted as one JSON file
// <dir>/<name>.enc, sealed with AES-256-GCM when the store is marked
// "encrypt" (the key text in <dir>/<name>.pwd). Passwords (Admins, Nodes,
// Extended "dbpw") are held scrambled and API secrets scrambled in place.
//
// A store read from its files is bound to them: every Add and Remove writes
// it back, under the store's lock. Writes replace the two files through
// synced temporary files and renames, so a crash at any point leaves the old
// or the new store readable; reading copes with the one window in which the
// new store file sits beside the old key file.
//
// A store marked "temporary" (the hand-over store "mountstrap") is deleted
// when read, and the returned store is not bound.
//
// Thread safety: all methods may be called from any thread. APIKey records
// handed out are the live records: read them, do not change them.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/errors/errors.h"
#include "common/util/time.h"
#include "security/sec/obfuscate.h"

namespace jorv::sec {

using AgentCommonConfigType = int;
inline constexpr AgentCommonConfigType AdminCredType = 0;
inline constexpr AgentCommonConfigType NodeCredType = 1;
inline constexpr AgentCommonConfigType ParameterType = 2;
inline constexpr AgentCommonConfigType ExtendedType = 3;
inline constexpr AgentCommonConfigType RegistrationKeyType = 4;
inline constexpr AgentCommonConfigType APIKeyType = 5;

// 9999-12-31 23:59:59 UTC: a revocation time that means "not revoked".
extern const util::Time PlusInfiniteTime;

struct APIKey {
  std::string Identifier;  // "identifier": the account of the key
  std::string Key;         // "key"
  std::string Secret;      // "secret": scrambled in place while in a store
  util::Time Created;      // "created"
  util::Time Revoked;      // "revoked": zero or PlusInfiniteTime = not revoked
  std::string Hostname;    // "hostname"

  bool IsRevoked() const { return !Revoked.IsZero() && Revoked != PlusInfiniteTime; }
};
using APIKeyPtr = std::shared_ptr<APIKey>;

// A JSON object or array kept as its text (values of Parameters and Extended
// read back from a file).
struct JSONText {
  std::string text;
  bool operator==(const JSONText&) const = default;
};

// A value of Parameters or Extended. Numbers read back from a file are double;
// times read back are text.
using ConfigValue = std::variant<std::monostate, bool, int64_t, double, std::string, util::Time,
                                 APIKeyPtr, JSONText>;

class AgentCommonConfig : public std::enable_shared_from_this<AgentCommonConfig> {
 public:
  AgentCommonConfig(const AgentCommonConfig&) = delete;
  AgentCommonConfig& operator=(const AgentCommonConfig&) = delete;

  // Empty maps, not bound, not marked.
  static std::shared_ptr<AgentCommonConfig> New();
  // Reads <directory>/<filenameNoExt>.enc (sealed when the .pwd exists).
  static Result<std::shared_ptr<AgentCommonConfig>> ReadFile(const std::string& directory,
                                                             const std::string& filenameNoExt);

  // Makes this the process's store (GlobalAgentCommonConfig()).
  std::shared_ptr<AgentCommonConfig> Globalize();

  AgentCommonConfig& Temp();
  bool IsTemp() const;
  AgentCommonConfig& Encrypt();
  bool IsEncrypt() const;
  // Binds a store made in memory to <directory>/<filenameNoExt>.enc, as a
  // store read from there is: later Adds and Removes write it. Writes
  // nothing now.
  AgentCommonConfig& Bind(const std::string& directory, const std::string& filenameNoExt);

  // Kinds 0, 1 need text; 4 a time; 5 an APIKeyPtr (its Secret is scrambled in
  // place; its length must be a multiple of 8); 3 and any other kind go to
  // Extended ("dbpw" needs text). A bound store is then written and the
  // write's error returned; the change stays in memory either way.
  Error Add(const std::string& key, ConfigValue value, AgentCommonConfigType kind);
  Error Remove(const std::string& key, AgentCommonConfigType kind);
  bool Exists(const std::string& key, AgentCommonConfigType kind) const;

  Result<std::string> UnwrapString(const std::string& key, AgentCommonConfigType kind) const;
  Result<bool> UnwrapBool(const std::string& key, AgentCommonConfigType kind) const;
  Result<ConfigValue> UnwrapInterface(const std::string& key, AgentCommonConfigType kind) const;
  std::vector<std::string> Keys(AgentCommonConfigType kind) const;

  std::map<std::string, APIKeyPtr> GetAllAPIKeys();
  std::map<std::string, util::Time> GetAllRegistrationKeys();
  util::Time GetRegistrationKeyTime(const std::string& key);

  Error WriteFile(const std::string& directory, const std::string& filenameNoExt);
  // The store's JSON text (plain passwords, no HTML escaping), re-indented,
  // with a final line break. Takes the read lock.
  Result<std::string> JSONMarshalWithoutEscape(const std::string& prefix,
                                               const std::string& indent) const;

  // Where the store is bound ("" when not bound).
  std::string Directory() const;
  std::string FilenameNoExt() const;

  struct Maps;

 private:
  AgentCommonConfig();
  Error writeFile(const std::string& directory, const std::string& filenameNoExt, bool mutexLocked);
  Error writeBack();  // lock held
  Result<std::string> marshal(const std::string& prefix, const std::string& indent) const;  // lock held

  mutable std::shared_mutex m_;
  std::unique_ptr<Maps> maps_;
  std::string directory_, filenameNoExt_;
};

inline std::shared_ptr<AgentCommonConfig> NewAgentCommonConfiguration() {
  return AgentCommonConfig::New();
}
inline Result<std::shared_ptr<AgentCommonConfig>> ReadAgentCommonConfigurationFile(
    const std::string& directory, const std::string& filenameNoExt) {
  return AgentCommonConfig::ReadFile(directory, filenameNoExt);
}

// The process's store, set by Globalize during start-up; null before.
std::shared_ptr<AgentCommonConfig> GlobalAgentCommonConfig();

// The database password of the process's store (Extended "dbpw"), which
// callers hand to the database settings (common/db/dsn.h).
Result<std::string> UnwrapDBPassword();

}  // namespace jorv::sec
