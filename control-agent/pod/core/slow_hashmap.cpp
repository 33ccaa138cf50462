/*
 * Looking up and inserting a key is one step under the mutex, so of several threads adding the
 * same key one gets true.
 */
#include "control-agent/pod/core/slow_hashmap.h"

namespace jorv::controlagent::pod {

bool slowHashmap::Add(const std::string& key) {
  std::lock_guard<std::mutex> l(mutex_);
  return keys_.insert(key).second;
}

void slowHashmap::Delete(const std::string& key) {
  std::lock_guard<std::mutex> l(mutex_);
  keys_.erase(key);
}

}  // namespace jorv::controlagent::pod
