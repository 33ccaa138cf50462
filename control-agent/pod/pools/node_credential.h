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

#include <memory>
#include <string>
#include <vector>

#include "common/errors/errors.h"

namespace jorv::controlagent::pod {

class Pod;

// Gives the node a new 64-character password: stored as in progress
// (InProgressCredentialName) first, then sent to the server (code 10
// tolerated), then stored under the node's name, the in-progress entry
// removed. A failure after the first step leaves the in-progress entry with
// the password the server may have taken; the next repair replaces it. The
// node's client, if any, is not told.
Error RepairNodeCredential(Pod& pod, const std::string& nodeName);

// The repair command: for each pod of `pods` in order (the registry's
// list), every pool node
// without a session on the server ("SELECT CLIENT_NAME FROM SESSIONS") gets
// a new password as RepairNodeCredential gives it, under the pool's chain
// lock for that node with its client's new sign-ons held back, and the
// client then signs on with it. A failed session query ends the repair with
// its error, the pods not yet reached untouched; a node's failure is logged
// and ends the repair of that pool only (the other pools and pods go on).
Error RepairCredentials(const std::vector<std::shared_ptr<Pod>>& pods);

}  // namespace jorv::controlagent::pod
