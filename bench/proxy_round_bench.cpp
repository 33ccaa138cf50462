// One heartbeat round over 50 in-process proxy peers (each ping its own
// mutually authenticated TLS connection, all proxies in parallel, as the
// pod's round runs them) beside one ping alone: the round's cost is the
// slowest handshake plus thread start-up, not 50 handshakes in a row.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/logs/logtest.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/proxies/proxy_heartbeat.h"
#include "control-agent/pod/proxies/proxy_test_util.h"

namespace {

using namespace jorv;
using namespace std::chrono_literals;
namespace pod = jorv::controlagent::pod;
namespace px = jorv::controlagent::pod::proxies;
using Clock = std::chrono::steady_clock;

double MedianMs(std::vector<Clock::duration> v) {
  std::sort(v.begin(), v.end());
  return std::chrono::duration<double, std::milli>(v[v.size() / 2]).count();
}

}  // namespace

int main() {
  constexpr int kPeers = 50, kRuns = 15;
  logs::testing::TempDir logDir;
  logs::testing::SetupFileLogger(logDir.path());
  px::testing::AgentAndPeers agent;
  if (!agent.Setup()) return 1;
  auto p = *pod::NewPod("bench");
  p->Secret = agent.SecretDir();
  std::vector<http::testing::Identity> certs(kPeers);
  std::vector<std::unique_ptr<platform::proxypeer::ProxyPeer>> peers;
  std::vector<std::shared_ptr<pod::ProxyAgent>> agents;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(agent.NewPeer(certs[i]));
    if (!peers.back()) return 1;
    peers.back()->SetPodStatus("running");
    auto pa = px::testing::AgentFor(*p, i + 1, *peers.back());
    pa->Status = pod::kProxyAlive;
    if (px::PinProxyCertificate(*p, pa->ID, sec::X509Der(certs[i].cert.get()))) return 1;
    agents.push_back(pa);
  }
  std::vector<Clock::duration> one, round;
  for (int r = 0; r < kRuns; ++r) {
    auto t = Clock::now();
    if (!px::ping(*agents[0]).good()) return 1;
    one.push_back(Clock::now() - t);
    t = Clock::now();
    {
      std::vector<std::jthread> beats;
      for (auto& pa : agents) beats.emplace_back([pa] { px::Heartbeat(*pa); });
    }
    round.push_back(Clock::now() - t);
  }
  for (auto& pa : agents)
    if (!pa->IsHealthy()) return 1;
  std::printf("proxy heartbeat round, %d peers: %.2f ms (median of %d)\n", kPeers, MedianMs(round), kRuns);
  std::printf("anchor: one ping (one TLS handshake): %.2f ms; round / ping = %.1f\n", MedianMs(one),
              MedianMs(round) / MedianMs(one));
  return 0;
}
