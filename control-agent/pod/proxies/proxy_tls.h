// How the primary reaches a proxy agent: the call time-outs, and the trust
// of each proxy pinned to its own record.
//
// A proxy is trusted only through the certificate pinned for it: every PEM
// certificate in <secret>/proxies/<account>/<proxy id>/, read for each call
// (each call makes its own client and connection). The proxy's certificate must equal one of them and name the
// host of the URL; the agent's CA pool plays no part, so a proxy cannot pass
// for another or for a partner. Bundles pin the certificate they make; an
// operator may pin one for a hand-installed proxy; the clean-up removes the
// directory.
//
// Thread safety: any thread. ProxyTimes is set before pods start (tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/http/client.h"

namespace jorv::controlagent::pod {
class Pod;
struct ProxyAgent;
}  // namespace jorv::controlagent::pod

namespace jorv::controlagent::pod::proxies {

struct ProxyCallTimes {
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  // Ping, credential vote, shutdown, mount agent restart, trace.
  std::chrono::milliseconds shortCall{std::chrono::seconds(60)};
  // Everything else: past the proxy's own 480 s, so its "Timeout" comes first.
  std::chrono::milliseconds longCall{std::chrono::seconds(500)};
};
// The process's bounds; JORVCTL_TEST_PROXY_TIMEOUT_MS (tests only) sets all
// three when ApplyTestTimeouts runs.
ProxyCallTimes& ProxyTimes();
void ApplyTestTimeouts();

// The pin directory of one proxy of the pod.
std::string ProxyPinDir(const Pod& pod, int64_t proxyId);
// Writes the certificate (DER) as a PEM file of the proxy's pin directory.
Error PinProxyCertificate(const Pod& pod, int64_t proxyId, std::string_view der);
// Removes the proxy's pin directory; none there is no error.
Error RemoveProxyPins(const Pod& pod, int64_t proxyId);

enum class CallKind { kShort, kLong };
// A client for one call to the proxy: the agent's own certificate offered,
// the proxy checked against its pins, connection closed after the reply.
Result<http::Client> ProxyClient(const ProxyAgent& pa, CallKind kind);

}  // namespace jorv::controlagent::pod::proxies
