/*
 * Holds the process's one set of proxy hooks, empty until installed.
 */
#include "control-agent/pod/proxy_agent.h"

namespace jorv::controlagent::pod {

ProxyAgentCalls& ProxyAgentOps() {
  static ProxyAgentCalls c;
  return c;
}

}  // namespace jorv::controlagent::pod
