// Assignments of volumes to proxy agents: the proxy is handed the node
// credential of the volume's pool (PassOnCredential), then asked to serve
// the volume (MakeAssignment); DeleteAssignment has it drop the volume.
// proxynode rows say which node a proxy holds, proxyvolume rows which
// volumes it serves.
//
// The rows follow the proxy: a credential the proxy accepted or gave up is
// committed at once, and the deletions of volumes a proxy already dropped
// are committed also when a later volume of DeleteAssignmentByProxyId
// fails, so a restart never reloads what the proxy no longer has.
//
// Locks: PassOnCredential read-locks the target pool and node credential
// before it write-locks the agent (the chain's order, so a pool writer
// waiting between them cannot close a cycle with a volume chain of the
// pool) and holds them to its end; the rest of MakeAssignment and all of
// DeleteAssignment run under the volume's write chain with the agent.
//
// Thread safety: any request thread; one (proxy, volume) pair is assigned
// by one request at a time (the in-progress key "/assignment/<pa>/<vol>").
#pragma once

#include <cstdint>

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "control-agent/util/records.h"

namespace jorv::controlagent::pod {

class Pod;
struct ProxyAgent;
struct Volume;

// The proxy holds node nodeId of pool poolId afterwards (nothing sent when
// it holds it already). A dry run checks and changes nothing.
Error PassOnCredential(ProxyAgent& pa, int64_t poolId, int32_t nodeId, bool dryRun);

// Code 17 for a missing volume, proxy or pool, 12 for the same assignment
// running or done, 5 for an unhealthy proxy, another node while it serves
// volumes, a volume served by another proxy or a failed lock; a dry run
// makes every check, sends nothing and writes nothing.
Error MakeAssignment(Pod& pod, const Context* ctx, int64_t volId, int64_t paId, bool dryRun);
// Code 18 for a missing volume, 23 for one not assigned, 5 for its proxy
// missing or unhealthy or a failed lock; the proxy's error as it is. Once
// the proxy dropped the volume, row and commit failures are only logged.
// With isCommit false the transaction ctx carries is the caller's to end.
Error DeleteAssignment(Pod& pod, const Context* ctx, int64_t volId, bool isCommit);
// Every volume of the proxy in one transaction, in the order of their ids,
// up to the first failure, which is returned after the deletions before it
// are committed.
Error DeleteAssignmentByProxyId(Pod& pod, const Context* ctx, int64_t paId);

// The record the proxy gets for a volume (for a clone with its snapshot's
// and parent's file-space ids).
util::VolReq VolumeRequest(Pod& pod, const Volume& v);

}  // namespace jorv::controlagent::pod
