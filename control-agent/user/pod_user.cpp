#include "control-agent/user/pod_user.h"

#include <nlohmann/json.hpp>

namespace jorv::controlagent::user {

void PodUser::SetAPIKey(std::string key) {
  std::lock_guard<std::mutex> l(mutex_);
  apiKey_ = std::move(key);
}

std::string PodUser::APIKey() const {
  std::lock_guard<std::mutex> l(mutex_);
  return apiKey_;
}

void to_json(nlohmann::ordered_json& j, const PodUser& u) {
  j = nlohmann::ordered_json{{"name", u.Name}, {"gid", u.GID}, {"role", u.Role}, {"uid", u.UID}};
}

}  // namespace jorv::controlagent::user
