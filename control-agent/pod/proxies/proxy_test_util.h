// Test support of the proxy room: the agent's identity in a secret
// directory of its own (made the process's), and proxy peers whose
// certificates name 127.0.0.1 and trust the agent. For tests only.
#pragma once

#include <arpa/inet.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http/testing.h"
#include "common/logs/logtest.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_tls.h"
#include "platform/proxy-peer/peer.h"
#include "security/sec/agent_security.h"
#include "security/sec/ossl.h"

namespace jorv::controlagent::pod::proxies::testing {

namespace ht = jorv::http::testing;
namespace pp = jorv::platform::proxypeer;

class AgentAndPeers {
 public:
  // Makes the agent's identity (globalized) in a fresh secret directory.
  ::testing::AssertionResult Setup() {
    auto id = sec::AgentSecurityConfig::New(secret_.path(), "", {"127.0.0.1"}, false);
    if (!id.ok()) return ::testing::AssertionFailure() << id.error().Message();
    identity_ = *id;
    identity_->Globalize();
    return ::testing::AssertionSuccess();
  }
  const std::string& SecretDir() const { return secret_.path(); }
  std::string AgentPem() const { return ht::PEM(identity_->GetX509Certificate()); }
  const std::shared_ptr<sec::AgentSecurityConfig>& Identity() const { return identity_; }

  // A started peer with a certificate of its own for hosts, trusting the
  // agent, listening on the first host (an IP address) or 127.0.0.1.
  std::unique_ptr<pp::ProxyPeer> NewPeer(ht::Identity& cert, std::vector<std::string> hosts = {"127.0.0.1"},
                                         std::chrono::milliseconds handlerTimeout = std::chrono::seconds(480)) {
    pp::PeerOptions o;
    unsigned char buf[16];
    o.addresses = {!hosts.empty() && inet_pton(AF_INET, hosts[0].c_str(), buf) == 1 ? hosts[0] : "127.0.0.1"};
    cert = ht::MakeLeaf("proxy", std::move(hosts), nullptr);
    o.certPem = ht::PEM(cert.cert.get());
    o.keyPem = ht::KeyPEM(cert.key.get());
    o.clientCAPems = {AgentPem()};
    o.handlerTimeout = handlerTimeout;
    auto p = std::make_unique<pp::ProxyPeer>(o);
    if (Error err = p->Start()) {
      ADD_FAILURE() << err.Message();
      return nullptr;
    }
    return p;
  }

  // Pins cert for the proxy id of the pod.
  static void Pin(const Pod& pod, int64_t id, const ht::Identity& cert) {
    ASSERT_FALSE(PinProxyCertificate(pod, id, sec::X509Der(cert.cert.get())));
  }

 private:
  logs::testing::TempDir secret_;
  std::shared_ptr<sec::AgentSecurityConfig> identity_;
};

// A record that reaches the peer.
inline std::shared_ptr<ProxyAgent> AgentFor(Pod& pod, int64_t id, const pp::ProxyPeer& peer,
                                            std::string name = "proxy") {
  auto pa = std::make_shared<ProxyAgent>();
  pa->ID = id;
  pa->Name = std::move(name);
  pa->Addr = peer.address();
  pa->Port = peer.port();
  pa->pod = &pod;
  pa->CreatedTime = jorv::util::Time::Now();
  pa->LastSyncTime = NeverSyncedTime();
  return pa;
}

}  // namespace jorv::controlagent::pod::proxies::testing
