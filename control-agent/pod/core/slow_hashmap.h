// slowHashmap: the keys of a pod's resources on which an operation is
// running ("/volume/%d/%d/%s", "/snapshot/%d/%s", "/share/%d",
// "/assignment/%d/%d", "/pool/%d", "/proxyagent/%s", "/partner/%s",
// "/vg/%s", "/relationship/%d/%d", "/replsession/%d").
//
// It only says that an operation runs; it does not lock the resource. A
// caller whose Add fails refuses its operation with code 12; a caller whose
// Add succeeded Deletes the key on every way out.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

namespace jorv::controlagent::pod {

class slowHashmap {
 public:
  slowHashmap() = default;
  slowHashmap(const slowHashmap&) = delete;
  slowHashmap& operator=(const slowHashmap&) = delete;

  // False, changing nothing, when key is already present; else adds it.
  bool Add(const std::string& key);
  // Removes key; nothing happens when it is absent.
  void Delete(const std::string& key);

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> keys_;
};

}  // namespace jorv::controlagent::pod
