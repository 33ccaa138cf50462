// PodUser: the user a pod acts for. Name is the Hux account identifier of an
// account pod; the common pod's is empty until the permission check puts the
// operating-system user there. The account's current API key is private
// and read and replaced under the user's own mutex.
//
// Thread safety: SetAPIKey and APIKey may be called from any thread; the
// other fields are set during the pod's start and only read afterwards.
#pragma once

#include <cstdint>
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
  int64_t GID = 0;   // "gid"
  std::string Role;  // "role"
  int64_t UID = 0;   // "uid"

  void SetAPIKey(std::string key);
  std::string APIKey() const;

 private:
  mutable std::mutex mutex_;  // guards apiKey_
  std::string apiKey_;
};

// "name", "gid", "role", "uid"; the API key is never written.
void to_json(nlohmann::ordered_json& j, const PodUser& u);

}  // namespace jorv::controlagent::user
