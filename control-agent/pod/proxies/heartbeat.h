// The account pod's two heartbeats: toward the storage server (status,
// restart date, name and version in KuvoS) and toward its proxy agents (one
// cycle of every proxy, in parallel). Both run a cycle as soon as they
// start, then at every tick of FixedTimes() (60 s) or on a trigger, and skip
// the cycles that begin while the pod is quiesced.
//
// The storage-server heartbeat asks the server without holding KuvoS.Mutex
// and stores the outcome under it, so readers of KuvoS (the REST admission)
// never wait on a slow server. After a server restart with the "quarn"
// driver it queues the database restart (kind 9, action 2) on RWCh.
//
// Thread bodies: they return once `stop` is requested (at the end of the
// cycle in progress). The pod must outlive them.
#pragma once

#include <memory>
#include <stop_token>

#include "common/sync/queue.h"
#include "control-agent/pod/core/pod.h"

namespace jorv::controlagent::pod {

void heartbeatWithKuvo(Pod& pod, std::stop_token stop);
void heartbeatWithProxies(Pod& pod, std::stop_token stop);

// Asks the storage-server heartbeat for a cycle now; dropped (logged at
// debug level) unless the heartbeat is waiting for its next cycle.
void TriggerKuvoHeartbeat(Pod& pod);

// Asks the proxy heartbeat for a cycle now. Without resp the request is
// dropped while a cycle runs; with resp this waits until the heartbeat takes
// the request and then until the cycle after it is over.
void TriggerProxyHeartbeat(Pod& pod, std::shared_ptr<sync::BoundedQueue<Signal>> resp = nullptr);

}  // namespace jorv::controlagent::pod
