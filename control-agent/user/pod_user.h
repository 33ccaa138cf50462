// PodUser: the OS identity and API key of a pod. Name is the Hux account
// identifier of an account pod, the OS user named under "pod_user" on a
// proxy, and empty for the common pod until the permission check puts the
// agent's OS user there. UID, GID and Role come from the OS account
// (FillUpAttr). The account's current API key is private and read and
// replaced under the user's own mutex.
//
// Thread safety: SetAPIKey, APIKey and APISecret may be called from any
// thread; the other fields are set during the pod's start and only read
// afterwards.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace jorv::controlagent::user {

class PodUser {
 public:
  explicit PodUser(std::string name = "") : Name(std::move(name)) {}
  PodUser(const PodUser&) = delete;
  PodUser& operator=(const PodUser&) = delete;

  std::string Name;  // "name"
  std::string GID;   // "gid": numeric id of the primary group
  std::string Role;  // "role": name of the primary group
  std::string UID;   // "uid": numeric user id

  // Fills UID, GID and Role from the OS account Name. On failure (no such
  // user or group) logs it, leaves the fields as they were and gives false.
  bool FillUpAttr();

  void SetAPIKey(std::string key);
  std::string APIKey() const;
  // The plain secret of the current API key in the process's secret store;
  // empty (after logging why) when the store fails or has no such key.
  std::string APISecret() const;

 private:
  mutable std::mutex mutex_;  // guards apiKey_
  std::string apiKey_;
};

// "name", "gid", "role", "uid"; the API key is never written.
void to_json(nlohmann::ordered_json& j, const PodUser& u);

}  // namespace jorv::controlagent::user
