// The volumes' side of a proxy agent's sync-up, clean-up, removal and load
// (proxies::ProxyVolumeOps): what the proxy room reaches of volumes and
// shares without depending on them.
//
// - Replay: the volume (skipSync, so the server is not asked to synchronise
//   it) and its share are posted again to the proxy.
// - Release: after a clean-up committed, the volume's share is deleted as a
//   self clean-up (the proxy is not called) and the volume forgets the proxy.
// - CloneName: the removal's check for clones on an alive proxy.
// - Adopt: at the pod's start, a proxyvolume row binds its volume (and the
//   volume's share) to the proxy; a row of a volume that is gone is left to
//   the load's sweep.
//
// Locks: Replay and Release run under the agent's write lock (the sync-up's
// or clean-up's) and take only the volume's own lock, the last link of its
// chain, so they keep the chain's order. Adopt runs before the pod's
// threads start.
//
// Thread safety: install once at program start, before any pod starts.
#pragma once

namespace jorv::controlagent::pod {

void InstallProxyVolumeOps();

}  // namespace jorv::controlagent::pod
