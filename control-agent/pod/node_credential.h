// The pool's nodes on the storage server: the operations of Poolv1 that
// register (CreateCredential), stage and unstage (StageUnstagePool) and take
// over (CreateReplNodeCredential) nodes, and queue a pool's hard reset
// (ReqHardReset), are declared with Poolv1 (pool.h); this header adds what
// the pod does with one node's password.
//
// Every command goes through the pod's administrator client (Pod::Admc) on
// its standard queue and waits for the reply; a failed command is code 24.
// Names enter commands only as generated names, alphanumplus pool names or
// quoted values (kuvo::QuotedLiteral, a double-quoted contact without a
// double quote or a line break).
//
// Thread safety: any thread; the pool operations take the pool's chain lock.
#pragma once

#include <string>

#include "common/errors/errors.h"

namespace jorv::controlagent::pod {

class Pod;

// Gives the node a new 64-character password on the server (code 10
// tolerated) and then in the secret store. The node's client, if any, is
// not told.
Error RepairNodeCredential(Pod& pod, const std::string& nodeName);

}  // namespace jorv::controlagent::pod
