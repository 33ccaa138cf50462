// The target side of volume groups: what this primary does when a partner
// (the source) asks it to prepare the destination of a volume group or a
// replication session, and the pod's map of which storage server each
// replica node replicates from (Pod::NodeServerMap).
//
// Thread safety: every function may be called from any thread; several
// preparations may run at once (the pool refresh guards its own records,
// the registries are concurrent maps). Two preparations of one node at the
// same moment may both define its domain; the second one's error is its own.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors/errors.h"
#include "common/util/time.h"

namespace jorv::controlagent::pod {

class Pod;

// Makes sure the destination pool poolid exists (after refreshing the pool
// list from the server), that nodename is not an ordinary node of this
// server, and that the node's policy domain writes to the pool, defining it
// when it does not. Returns the pool's name. Code 5 for an unknown pool, an
// ordinary node of that name or one in a foreign domain; a failing command
// comes back as the client gives it (code 24).
Result<std::string> CheckVGOnTgt(Pod& pod, int64_t poolid, const std::string& nodename);

// nodename -> servername; a later call for the node replaces the entry. A
// server name that is not one (util::ValidServerName) is refused with code
// 5 and not stored: it would go into the commands that remove the replica.
Error AddNodeServerMapping(Pod& pod, const std::string& servername, const std::string& nodename);

// The recorded source server of the node, or "" when none; with isDelete a
// found entry is removed.
std::string ReturnSourceSeverName(Pod& pod, const std::string& nodename, bool isDelete);

struct Poolv1;

// A partner's refresh of the replica node nodename of pool: a node not
// yet taken over (not in the pool, or without a password in the store) gets
// a new password on the server and in the store (CreateReplNodeCredential
// with benchmark) and joins the pool; then its volumes are read again.
// Only a replica node of the account's name form, in its own domain, whose
// domain copies to this pool is taken over: anything else is refused (400)
// before a password changes. 425 while the server has no such node; other
// failures carry the status of their code. status 200 on success.
struct RefreshOutcome {
  int status = 200;
  std::string error;
};
RefreshOutcome RefreshReplicaNode(Pod& pod, Poolv1& pool, const std::string& nodename, jorv::util::Time benchmark);

}  // namespace jorv::controlagent::pod
