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

}  // namespace jorv::controlagent::pod
