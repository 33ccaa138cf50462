/*
 * Each list is a function-local static, built once on the first call and returned by const
 * reference, so FilloutDefaults copies it when it assigns it to a pod's own vector.
 */
#include "control-agent/pod/core/defaults.h"

namespace jorv::controlagent::pod {

const std::vector<std::string>& AllTraces() {
  static const std::vector<std::string> all = {"api",    "entryexit", "lock",  "detail1", "pooling",
                                               "session", "wire",     "admin", "actlog",  "reconcile"};
  return all;
}

const std::vector<std::string>& DefaultTraces() {
  static const std::vector<std::string> traces = {"api"};
  return traces;
}

const std::vector<std::string>& DefaultAgentHost() {
  static const std::vector<std::string> hosts = {"localhost", "jorv-primary"};
  return hosts;
}

}  // namespace jorv::controlagent::pod
