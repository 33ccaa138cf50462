/*
 * Opens or creates the encrypted store of a directory, makes it the process's store, and keeps
 * version, registration key and API key entries in it. The opening functions run stat first,
 * because only an absent file may lead to a new store; other failures are returned. A store
 * replaces the process's one only after it was read or written without error. PrepareAdminPassword
 * looks in the process's store and so belongs after that step. A bound registration key is two
 * entries, written binding first and spent together.
 */
#include "control-agent/pod/credentials/secret_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "common/util/file.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/credentials/secret_store_internal.h"
#include "control-agent/util/banner.h"
#include "security/sec/obfuscate.h"
#include "security/sec/password.h"

namespace jorv::controlagent::pod {

namespace {

// No error when the file is there; a PathError ("stat") otherwise.
Error statFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Error();
  return jorv::util::MakePathError("stat", path, errno);
}

// Empty pieces are kept: "a::b" gives three pieces and an empty text gives one. The views point
// into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t pos = 0;;) {
    size_t next = s.find(sep, pos);
    out.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) return out;
    pos = next + 1;
  }
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

Error internal::SetSecretStoreVersionFrom(sec::AgentCommonConfig& store, std::string_view versionLine) {
  std::string_view part;
  bool found = false;
  for (std::string_view p : split(versionLine, ';')) {
    if (p.find("Server Version") != std::string_view::npos) {
      part = p;
      found = true;
      break;
    }
  }
  if (!found) {
    logs::LogWarning("Invalid banner syntax, skipped setting secret store version",
                     {logs::String("banner", std::string(versionLine))});
    return Error();
  }
  std::vector<std::string_view> pieces = split(part, ':');
  // "Server Version: 8:1" gives three pieces and "Server Version 8.1.22" one. The fatal record
  // ends the process, which is why pieces[1] can be read below.
  if (pieces.size() != 2) logs::LogFatal("Invalid server version syntax", {logs::String("server version", std::string(part))});
  std::string version(trimSpace(pieces[1]));
  // The cast to unsigned char matters: toupper is undefined for a negative char other than EOF.
  for (char& c : version) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (version.empty()) {
    logs::LogInfo("Skipped setting secret store version for no server version is supplied",
                  {logs::String("server version", std::string(part))});
    return Error();
  }
  if (Error e = store.Add(kStoreVersionKey, version, sec::ExtendedType)) return e;
  logs::LogInfo("Set secret store version", {logs::String("version", version)});
  return Error();
}

Error SetSecretStoreVersion(sec::AgentCommonConfig& store) {
  return internal::SetSecretStoreVersionFrom(store, controlagent::util::VersionLine());
}

Error CreateOrReadAPIKeyStore(const std::string& apiKeyStoreName, const std::string& secretPath,
                              bool errOnNotExist) {
  // "keys.enc.old" becomes "keys"; a name without a dot is kept whole, since find then gives npos.
  const std::string nameNoExt = apiKeyStoreName.substr(0, apiKeyStoreName.find('.'));
  if (Error e = statFile(secretPath + "/" + apiKeyStoreName)) {
    if (!jorv::util::IsNotExist(e)) return errors::Wrap(e, "Encountered error trying to locate API store");
    if (errOnNotExist) return errors::New("API store does not exist on this path");
    auto store = sec::NewAgentCommonConfiguration();
    store->Encrypt();
    // Written before it is bound and made global, so a directory that refuses the files leaves the
    // process's store as it was.
    if (Error w = store->WriteFile(secretPath, nameNoExt))
      return errors::Wrap(w, "Encountered error while writing out API store");
    store->Bind(secretPath, nameNoExt).Globalize();
    return Error();
  }
  auto store = sec::ReadAgentCommonConfigurationFile(secretPath, nameNoExt);
  if (!store.ok()) return errors::Wrap(store.error(), "Encountered error while reading API store");
  (*store)->Globalize();
  return Error();
}

Error Pod::OpenSecretStore() {
  if (Error e = statFile(Secret + "/" + kAPIStoreFile))
    return errors::Wrap(e, "Encountered error while locating API store.");
  auto store = sec::ReadAgentCommonConfigurationFile(Secret, kAPIStoreName);
  if (!store.ok())
    return errors::Wrap(store.error(), fmt::format("Encountered error while reading API store ({}).", Secret));
  (*store)->Globalize();
  auto version = (*store)->UnwrapInterface(kStoreVersionKey, sec::ExtendedType);
  // A missing entry and an entry that is not a string both end as a null pointer, and so as the
  // fallback version.
  const std::string* text = version.ok() ? std::get_if<std::string>(&*version) : nullptr;
  S.Version = text ? *text : kUnrecordedStoreVersion;
  return Error();
}

Error Pod::PrepareSecretStore() {
  std::shared_ptr<sec::AgentCommonConfig> store;
  if (Error e = statFile(Secret + "/" + kAPIStoreFile)) {
    if (!jorv::util::IsNotExist(e)) return errors::Wrap(e, "Encountered error while locating API store.");
    store = sec::NewAgentCommonConfiguration();
    // Bound before the version is added below, so that this Add already writes the files.
    store->Encrypt().Bind(Secret, kAPIStoreName);
  } else {
    auto read = sec::ReadAgentCommonConfigurationFile(Secret, kAPIStoreName);
    if (!read.ok())
      return errors::Wrap(read.error(), fmt::format("Encountered error while reading API store ({}).", Secret));
    store = std::move(*read);
  }
  // The first write of a new store happens here: a directory that cannot
  // hold it fails the start rather than every later password change.
  if (Error e = SetSecretStoreVersion(*store))
    return errors::Wrap(e, fmt::format("Encountered error while writing API store ({}).", Secret));
  // Reached only when the version step returned no error; a failed start keeps the earlier
  // process's store.
  store->Globalize();
  return Error();
}

Error Pod::PrepareAdminPassword() {
  auto store = sec::GlobalAgentCommonConfig();
  // Without a process's store, or without the administrator in it, KuvoAdmin is left as it is.
  if (store && store->Exists(kManagedAdmin, sec::AdminCredType)) {
    if (!KuvoAdmin) KuvoAdmin = std::make_shared<user::KuvoAdmin>();
    KuvoAdmin->Name = kManagedAdmin;
  }
  return Error();
}

Error BindRegistrationKey(sec::AgentCommonConfig& store, const std::string& key, const std::string& identifier) {
  return store.Add(kRegistrationAccountPrefix + key, identifier, sec::ExtendedType);
}

std::string RegistrationKeyAccount(const sec::AgentCommonConfig& store, const std::string& key) {
  auto v = store.UnwrapInterface(kRegistrationAccountPrefix + key, sec::ExtendedType);
  if (!v.ok()) return "";
  const auto* id = std::get_if<std::string>(&*v);
  // An entry of another type than string reads like an unbound key.
  return id ? *id : "";
}

Error SpendRegistrationKey(sec::AgentCommonConfig& store, const std::string& key) {
  Error err = store.Remove(key, sec::RegistrationKeyType);
  const std::string binding = kRegistrationAccountPrefix + key;
  // An unbound key has no binding entry, so its absence is no error. This step runs even when
  // removing the key failed.
  if (store.Exists(binding, sec::ExtendedType)) {
    Error e = store.Remove(binding, sec::ExtendedType);
    if (!err) err = e;
  }
  return err;
}

bool IsAccountIdentifier(const std::string& id) {
  // Sizes count bytes: "acct1" (5) is refused, "account1" (8) passes. The lambda takes unsigned
  // char because isalnum is undefined for negative values other than EOF.
  return id.size() >= 8 && id.size() <= 20 &&
         std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

Result<RegistrationKey> GenerateRegistrationKeyInternal(sec::AgentCommonConfig& store, const std::string& identifier) {
  RegistrationKey k;
  k.CreationTime = jorv::util::Time::Now();
  // Drawn before the store is touched, so a failure here has nothing to undo.
  auto drawn = sec::GenerateSecret(kRegistrationKeyLength, sec::kAlphanumeric);
  if (!drawn.ok()) return drawn.error();
  k.Key = *drawn;
  // The binding goes first: a key written without it would register any new
  // account.
  if (!identifier.empty())
    if (Error e = BindRegistrationKey(store, k.Key, identifier)) {
      (void)store.Remove(kRegistrationAccountPrefix + k.Key, sec::ExtendedType);
      // The result of the clean-up is dropped: the caller gets the error that stopped the binding.
      return e;
    }
  if (Error e = store.Add(k.Key, k.CreationTime, sec::RegistrationKeyType)) {
    (void)SpendRegistrationKey(store, k.Key);
    // Spending takes out the key and, if there is one, the binding written just before.
    return e;
  }
  return k;
}

Error RevokeStoredKey(sec::AgentCommonConfig& store, const std::string& key) {
  auto apiKeys = store.GetAllAPIKeys();
  // API keys are looked up first, and a null record counts as not found, so the value is then
  // tried as a registration key.
  if (auto it = apiKeys.find(key); it != apiKeys.end() && it->second) {
    // A new record in place of the live one: the store scrambles the secret
    // of what it is given, so it gets the plain secret back.
    auto revoked = std::make_shared<sec::APIKey>(*it->second);
    // This works on a copy, so a secret that cannot be turned back leaves the found record
    // unrevoked.
    auto plain = sec::SecUnObfuscateKey(revoked->Secret);
    if (!plain.ok()) return plain.error();
    revoked->Secret = *plain;
    revoked->Revoked = jorv::util::Time::Now();
    return store.Add(key, revoked, sec::APIKeyType);
  }
  if (store.Exists(key, sec::RegistrationKeyType)) return SpendRegistrationKey(store, key);
  return Error();
}

}  // namespace jorv::controlagent::pod
