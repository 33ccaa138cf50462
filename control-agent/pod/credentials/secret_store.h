// The primary's secret store: "api.enc" and "api.pwd" in the secret
// directory, made the process's store (sec::GlobalAgentCommonConfig).
//
// Besides the passwords (credentials.h) it records the agent version that
// last prepared it (the extended entry "version"), the database password
// "dbpw", registration keys and the API keys of the accounts.
//
// The pod's own steps are methods of Pod (pod.h), defined with these:
// - OpenSecretStore: the store must exist in Secret; it becomes the
//   process's store and S.Version the version it records ("8.1.15" when it
//   records none).
// - PrepareSecretStore: reads the store of Secret, or makes it empty and
//   encrypted, records this build's version (the first write of a new
//   store) and makes it the process's store; S.Version is not touched.
// - PrepareAdminPassword: KuvoAdmin->Name becomes "VARNEL-JORV-ADMIN" when
//   the store holds that administrator; never fails.
// Their errors are wrapped with "Encountered error while locating API
// store.", "... reading API store (<Secret>)." or "... writing API store
// (<Secret>).".
//
// Thread safety: these run during start-up or in a service command, before
// other threads use the process's store.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/util/time.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::pod {

inline constexpr const char* kAPIStoreFile = "api.enc";
inline constexpr const char* kAPIStoreName = "api";
inline constexpr const char* kStoreVersionKey = "version";
// The version a store that records none was written by.
inline constexpr const char* kUnrecordedStoreVersion = "8.1.15";
inline constexpr const char* kManagedAdmin = "VARNEL-JORV-ADMIN";

// Records this build's version (util::VersionLine) in the store as
// "version", written through when the store is bound. A line without a
// "Server Version" part is skipped with a warning, an empty version with an
// info record; a part that is not "Server Version: <v>" ends the process
// (fatal). Returns the write's error.
Error SetSecretStoreVersion(sec::AgentCommonConfig& store);

// For the service commands: reads <secretPath>/<apiKeyStoreName> (the name
// without extension is the part before the first dot) and makes it the
// process's store. A missing file fails with errOnNotExist; otherwise an
// empty, encrypted store is written there and made the process's store,
// bound to its files so that later changes are written too.
Error CreateOrReadAPIKeyStore(const std::string& apiKeyStoreName, const std::string& secretPath,
                              bool errOnNotExist);

// A registration key made for one account (to give that account a new API
// key in place of its present ones) carries the account's identifier as an
// extended entry beside it; an unbound key registers only new accounts.
inline constexpr const char* kRegistrationAccountPrefix = "registration key account ";
Error BindRegistrationKey(sec::AgentCommonConfig& store, const std::string& key, const std::string& identifier);
// The identifier the key was made for; "" for an unbound key.
std::string RegistrationKeyAccount(const sec::AgentCommonConfig& store, const std::string& key);
// Spends a registration key: the key and its binding leave the store. The
// first write failure is returned; both are gone from memory either way.
Error SpendRegistrationKey(sec::AgentCommonConfig& store, const std::string& key);

// An account identifier as registration takes it: 8 to 20 bytes of
// letters, digits, "-" and "_" (it names directories and databases and
// reaches server commands).
bool IsAccountIdentifier(const std::string& identifier);

inline constexpr int kRegistrationKeyLength = 40;
struct RegistrationKey {
  std::string Key;                // "key"
  jorv::util::Time CreationTime;  // "creation_time"
};
// A new registration key of 40 letters and digits, made now and added to
// the store (which writes itself when bound); bound to identifier first
// when one is given. On an error the store holds neither.
Result<RegistrationKey> GenerateRegistrationKeyInternal(sec::AgentCommonConfig& store,
                                                        const std::string& identifier = "");

// Revokes the API key of that value (its record stays, revoked now), or
// spends the registration key of that value; a value that is neither
// changes nothing. The store write's error.
Error RevokeStoredKey(sec::AgentCommonConfig& store, const std::string& key);

}  // namespace jorv::controlagent::pod
