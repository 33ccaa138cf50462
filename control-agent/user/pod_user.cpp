/*
 * Ties an account name to its OS user and primary group, and turns the current API key into its
 * plain secret. FillUpAttr writes its fields without a lock, so it has to finish before other
 * threads read them. The key methods share mutex_ instead; APISecret looks the key up in the
 * process-wide store and unscrambles what it finds.
 */
#include "control-agent/user/pod_user.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::user {

namespace {

// getpwnam_r and getgrgid_r report "none" as success with no result.
Error lookupError(int rc, const std::string& what) {
  // The _r calls return the error number instead of setting errno, so rc itself goes to strerror.
  if (rc != 0) return errors::Errorf("looking up {}: {}", what, std::strerror(rc));
  return errors::Errorf("unknown {}", what);
}

}  // namespace

bool PodUser::FillUpAttr() {
  logs::LogInfo("Acquiring user account info", {logs::String("user", Name)});
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* pwFound = nullptr;
  int rc = ::getpwnam_r(Name.c_str(), &pw, buf.data(), buf.size(), &pwFound);
  if (rc != 0 || !pwFound) {
    logs::LogError(lookupError(rc, "user " + Name));
    return false;
  }
  // A second buffer is needed because the strings in pw still point into buf.
  std::vector<char> gbuf(16384);
  group gr{};
  group* grFound = nullptr;
  rc = ::getgrgid_r(pw.pw_gid, &gr, gbuf.data(), gbuf.size(), &grFound);
  if (rc != 0 || !grFound) {
    logs::LogError(lookupError(rc, "group id " + std::to_string(pw.pw_gid)));
    return false;
  }
  // Assigned only once both lookups have succeeded, so a user whose group is missing changes
  // nothing. Role copies gr_name, which points into gbuf.
  UID = std::to_string(pw.pw_uid);
  GID = std::to_string(pw.pw_gid);
  Role = gr.gr_name;
  return true;
}

void PodUser::SetAPIKey(std::string key) {
  std::lock_guard<std::mutex> l(mutex_);
  apiKey_ = std::move(key);
}

std::string PodUser::APIKey() const {
  std::lock_guard<std::mutex> l(mutex_);
  return apiKey_;
}

std::string PodUser::APISecret() const {
  // Held to the end, so SetAPIKey waits and the key logged on a failure is the one looked up. The
  // mutex is not recursive: calling APIKey() in here would deadlock.
  std::lock_guard<std::mutex> l(mutex_);
  auto store = sec::GlobalAgentCommonConfig();
  if (!store) {
    logs::LogErrorWithMsg("read api key from secret store failed",
                          {logs::Err(errors::New("no secret store is open")), logs::String("api key", apiKey_)});
    return "";
  }
  auto v = store->UnwrapInterface(apiKey_, sec::APIKeyType);
  if (!v.ok()) {
    logs::LogErrorWithMsg("read api key from secret store failed",
                          {logs::Err(v.error()), logs::String("api key", apiKey_)});
    return "";
  }
  // get_if gives null when the variant holds another type; the second test catches an empty
  // pointer of the right type.
  const sec::APIKeyPtr* rec = std::get_if<sec::APIKeyPtr>(&*v);
  if (!rec || !*rec) {
    logs::LogErrorWithMsg("invalid api key", {logs::String("api key", apiKey_)});
    return "";
  }
  // The store keeps the secret scrambled in place.
  auto plain = sec::SecUnObfuscateKey((*rec)->Secret);
  if (!plain.ok()) {
    logs::LogErrorWithMsg("read api key from secret store failed",
                          {logs::Err(plain.error()), logs::String("api key", apiKey_)});
    return "";
  }
  return std::move(*plain);
}

void to_json(nlohmann::ordered_json& j, const PodUser& u) {
  j = nlohmann::ordered_json{{"name", u.Name}, {"gid", u.GID}, {"role", u.Role}, {"uid", u.UID}};
}

}  // namespace jorv::controlagent::user
