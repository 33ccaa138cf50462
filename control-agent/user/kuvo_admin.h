// KuvoAdmin: the storage-server administrator a pod signs on as. The primary
// fills only Name; its password lives in the secret store, never here.
//
// Thread safety: set during the pod's start, read-only afterwards.
#pragma once

#include <string>

namespace jorv::controlagent::user {

struct KuvoAdmin {
  std::string Name;
  std::string Auth;
};

}  // namespace jorv::controlagent::user
