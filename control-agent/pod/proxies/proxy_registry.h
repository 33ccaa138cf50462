// The proxy registry of an account pod: registration, listing, removal and
// the load at the pod's start. Records live in Pod::ProxyAgentsHM and the
// tables proxyattr, proxynode and proxyvolume; they leave only through the
// heartbeat's clean-up.
//
// Registration holds two in-progress keys, "/proxyagent/<name>" and
// "/proxyagentaddr/<addr>", so two requests for one name or one address
// never both pass the duplicate check. Removal only orders the proxy to
// shut down and marks the record; the next heartbeat cleans it up.
//
// Thread safety: any thread; the load runs before the pod's threads start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::controlagent::pod {
class Pod;
struct ProxyAgent;
struct ProxyAgentReq;
}  // namespace jorv::controlagent::pod

namespace jorv::controlagent::pod::proxies {

// The new record, or with code 12 the one already registered (then also
// the error); code 12 without a record while the name or address is being
// registered; code 5 for a name or address registered otherwise; code 3 for
// the database.
std::pair<std::shared_ptr<ProxyAgent>, Error> RegisterProxyAgent(Pod& pod, const Context& ctx,
                                                                 const ProxyAgentReq& req);
// Copies of every record. async: a heartbeat round is offered and the
// records are copied at once; otherwise after one whole round.
std::vector<std::shared_ptr<ProxyAgent>> ListProxyAgents(Pod& pod, bool async);
// By id when id > 0, else by name: code 6 when none; code 5 when the agent
// is alive and serves a clone. Orders the shutdown, marks it shutdown and
// offers a heartbeat round.
Error RemoveProxyAgent(Pod& pod, int64_t id, const std::string& name);
// Reads the rows into the registry (alive becomes unresponsive), binds each
// proxy to its pool's node credential and its volumes, refreshes the rows'
// starttime and sweeps the rows this load did not refresh.
Error LoadProxyAgents(Pod& pod);

}  // namespace jorv::controlagent::pod::proxies
