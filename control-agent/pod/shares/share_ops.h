// NewShare and DeleteShare: a volume's NFS share made and removed on the
// proxy agent that serves the volume, with its row, the volume's ShareId and
// the share cache. Every failure of a creation after the export was made
// removes the export again, then releases the volume's chain, rolls the
// transaction back and drops the in-progress key "/share/<volume id>".
//
// Locks: NewShare holds the volume's write chain (pool, credential and agent
// read) from after the pool check to its end, the proxy call included;
// DeleteShare with lockChain holds the share's chain (its volume read) and
// then takes the volume's write chain alone to clear ShareId. The internal
// callers (volume deletion, a volume's proxy reset, the clean-up of a removed
// proxy) pass lockChain false and hold the volume's write chain themselves.
//
// Thread safety: any request thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "control-agent/util/records.h"

namespace jorv::controlagent::pod {

class Pod;
struct Share;

// The new share and no error; with code 14 the volume's existing share; with
// code 12 none (the volume's share is being created); otherwise none.
std::pair<std::shared_ptr<Share>, Error> NewShare(Pod& pod, const Context* ctx, int64_t volId, const std::string& t,
                                                  const util::SharedOptions& option);
// volId > 0 selects the volume's share (shareId unused). The proxy that
// serves the volume now removes the export (unless isSelfCleanup); with no
// proxy serving it the share is forgotten here only. Once the export is
// gone, row and commit failures are logged and success returned.
Error DeleteShare(Pod& pod, const Context* ctx, int64_t volId, int64_t shareId, bool lockChain, bool isSelfCleanup);

}  // namespace jorv::controlagent::pod
