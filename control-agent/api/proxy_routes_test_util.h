// Test fixture: the route fixture (testing_account_routes.h) with pool 3
// added, the proxy room's and the volumes' operations installed, heartbeat
// rounds only on request, and proxy peers over real mutual TLS, registered,
// pinned and alive. For tests only; include it first (as
// testing_account_routes.h).
#pragma once

#include "control-agent/api/testing_account_routes.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http/testing.h"
#include "control-agent/pod/core/pod_timings.h"
#include "control-agent/pod/proxies/heartbeat.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_heartbeat.h"
#include "control-agent/pod/proxies/proxy_tls.h"
#include "control-agent/pod/shares/proxy_volume_ops.h"
#include "control-agent/pod/volumes/volume.h"
#include "platform/proxy-peer/peer.h"
#include "security/sec/agent_security.h"
#include "security/sec/ossl.h"

namespace jorv::controlagent::api::testing {

namespace http_verb = boost::beast::http;
namespace ht = jorv::http::testing;
namespace pp = jorv::platform::proxypeer;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// With its defaults the reply has no body and no delay, does not pass through and carries a count
// of 1. The arguments are only copied into the ScriptedReply, so they take effect in the peer that
// is given it.
inline pp::ScriptedReply Reply(std::string method, std::string route, int status, std::optional<Json> body = std::nullopt,
                       std::chrono::milliseconds delay = 0ms, bool passThrough = false, int count = 1) {
  pp::ScriptedReply r;
  r.method = std::move(method);
  r.route = std::move(route);
  r.status = status;
  r.body = std::move(body);
  r.delay = delay;
  r.passThrough = passThrough;
  r.count = count;
  return r;
}

class ProxyRoutesTest : public AccountRoutesTest {
 protected:
  void SetUp() override {
    AccountRoutesTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // steps below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // Rounds only when a request asks for one.
    pod::FixedTimes().ProxyHeartbeat = std::chrono::hours(1);
    pod::proxies::InstallProxyAgentOps();
    pod::InstallProxyVolumeOps();
    acct_ = Account("share");
    ServePool();
  }
  void TearDown() override {
    // The peers go first, while the base fixture is still whole. The two sets of operations are
    // emptied only after the base tear-down, so whatever it still runs finds them installed.
    peers_.clear();
    AccountRoutesTest::TearDown();
    pod::ProxyAgentOps() = {};
    pod::proxies::ProxyVolumeOps() = {};
  }

  using AccountRoutesTest::NewVolume;

  // A new volume whose file-space id the peer will report.
  int64_t NewVolume(pp::ProxyPeer& peer, const std::string& name) {
    // The one-argument overload of the base class, visible here only through the using declaration
    // above; the overload below would otherwise hide it.
    const int64_t id = NewVolume(name);
    auto v = pod_->VolumesHM2->TimeoutGet(id);
    EXPECT_TRUE(v.ok() && v->has_value());
    // The first dereference opens the look-up's result, the second the optional inside it. When
    // the look-up fails the test is marked as failed, but the id is still returned and the peer
    // learns no file-space id.
    if (v.ok() && v->has_value()) peer.SetFilespaceId(id, (**v)->KuvoId);
    return id;
  }

  // A peer trusting the agent, registered for the account, pinned and alive.
  pp::ProxyPeer& NewProxy(const std::string& name, int64_t& id, const std::string& host = "127.0.0.1") {
    pp::PeerOptions o;
    o.addresses = {host};
    ht::Identity cert = ht::MakeLeaf("proxy", {host}, nullptr);
    o.certPem = ht::PEM(cert.cert.get());
    o.keyPem = ht::KeyPEM(cert.key.get());
    // The agent's own certificate is the only client CA the peer is given, so it is the agent that
    // can connect under mutual TLS.
    o.clientCAPems = {ht::PEM(sec::GlobalAgentSecurityConfig()->GetX509Certificate())};
    peers_.push_back(std::make_unique<pp::ProxyPeer>(o));
    // The peer must run before the registration below, which sends the port it is listening on.
    EXPECT_FALSE(peers_.back()->Start());
    auto r = Do("POST", "proxy",
                Json{{"name", name}, {"addr", host}, {"port", std::to_string(peers_.back()->port())}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // The status check above does not end the test, so a reply that is not JSON makes the parse
    // throw here.
    id = Json::parse(r.body)["id"].get<int64_t>();
    // The pin is the DER form of the very certificate the peer presents, and it has to be in place
    // before the heartbeat round that brings the proxy alive.
    EXPECT_FALSE(pod::proxies::PinProxyCertificate(*pod_, id, sec::X509Der(cert.cert.get())));
    certs_.push_back(std::move(cert));
    MakeAlive();
    // The peer is held by unique_ptr, so this reference survives later growth of peers_; it ends
    // when TearDown clears the vector.
    return *peers_.back();
  }
  // One heartbeat round: registered and restarted proxies come alive.
  void MakeAlive() { EXPECT_EQ(Do("GET", "proxy?async=n").status, 200); }

  http::ClientResponse Assign(int64_t vol, int64_t pa, bool dry = false) {
    return Do("POST", "assignment", Json{{"volume_id", vol}, {"proxy_agent_id", pa}, {"dry_run", dry}}.dump());
  }
  // The default for hosts is built with Json::array, so a single host still goes out as a list.
  http::ClientResponse PostShare(int64_t vol, const std::string& type = "nfs4", Json hosts = Json::array({"10.0.0.1"}),
                                 bool ro = false) {
    return Do("POST", fmt::format("volume/{}/share", vol),
              Json{{"share_type", type}, {"share_options", {{"read_only", ro}, {"allowed_hosts", hosts}}}}.dump());
  }
  std::string Db() { return Database(acct_); }
  int64_t Rows(const std::string& table, const std::string& where = "") { return Count(Db(), table, where); }
  std::string SqlText(const std::string& sql) { return Sql(sql); }

  std::vector<std::unique_ptr<pp::ProxyPeer>> peers_;
  std::vector<ht::Identity> certs_;
};

}  // namespace jorv::controlagent::api::testing
