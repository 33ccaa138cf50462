// For tests and benches: a registry of account pods by key and identifier,
// as the primary's registry keeps them. Thread-safe.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control-agent/api/auth.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/user/pod_user.h"

namespace jorv::controlagent::api::testing {

// Keeps account pods in a map by key and in a list, both under one mutex, so a test can add
// accounts while server threads look them up. A pod with several keys stands in the list once.
// Lookups return shared pointers and List a copy, usable after the lock is released.
class TestPods final : public AccountPods {
 public:
  void Add(const std::string& key, std::shared_ptr<pod::Pod> p) {
    std::lock_guard g(mu_);
    byKey_[key] = p;
    if (std::find(list_.begin(), list_.end(), p) == list_.end()) list_.push_back(p);
  }
  std::shared_ptr<pod::Pod> ByKey(const std::string& key) const override {
    std::lock_guard g(mu_);
    auto it = byKey_.find(key);
    return it == byKey_.end() ? nullptr : it->second;
  }
  std::shared_ptr<pod::Pod> ByIdentifier(const std::string& identifier) const override {
    std::lock_guard g(mu_);
    // An empty identifier matches nothing, not even a pod whose user has no name.
    for (auto& p : list_)
      if (!identifier.empty() && p->PUser && p->PUser->Name == identifier) return p;
    return nullptr;
  }
  std::vector<std::shared_ptr<pod::Pod>> List() const override {
    std::lock_guard g(mu_);
    return list_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<pod::Pod>> byKey_;
  std::vector<std::shared_ptr<pod::Pod>> list_;
};

}  // namespace jorv::controlagent::api::testing
