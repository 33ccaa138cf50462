// A node's password change in the order that never loses what the server
// holds: the new password is stored as in progress ("<node>_tmp",
// InProgressCredentialName) before the server gets it and promoted once it
// has it. A stop in between leaves the server with either password; the
// pool discovery settles that before it reads the node's password.
//
// Thread safety: any thread; callers hold what keeps the node's other
// changes away (the pool's chain lock for the node, or the pod's start).
#pragma once

#include <optional>
#include <string>

#include "common/errors/errors.h"

namespace jorv::controlagent::pod {

class Pod;

// The step of a node's password change that failed.
enum class ChangeStep { InProgress, Server, Store };
struct ChangeFailure {
  ChangeStep step;
  Error err;
};

// The node's password becomes pw: in progress in the store, on the server
// ("UPDATE NODE", code 10 tolerated), then under the node's own name, the
// in-progress entry removed. The node name must be alphanumplus (checked by
// the caller). Failed at InProgress: nothing changed; at Server: the entry
// stays in progress; at Store: the server has pw, the store keeps it in
// progress (and in memory under the name).
std::optional<ChangeFailure> ChangeNodePassword(Pod& pod, const std::string& node, const std::string& pw);

// With an in-progress entry for the node: the server is given that password
// again, it becomes the node's stored password and the entry goes. A
// refused command keeps both entries for the next start (logged); without
// an entry nothing is done.
void SettlePendingNodePassword(Pod& pod, const std::string& nodeName);

}  // namespace jorv::controlagent::pod
