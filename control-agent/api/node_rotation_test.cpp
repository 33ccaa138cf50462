// The node password rotation cycle of a started account pod with the proxy
// that serves the node: votes, pause, the change on the storage server
// (the in-process stand-in over real TLS) and the push to the proxy (a peer
// over real mutual TLS).
#include "control-agent/api/proxy_routes_test_util.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/verbs.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/proxies/node_rotation.h"
#include "platform/proxy-peer/peer.h"

namespace jorv::controlagent::api {
namespace {

using testing::Json;
using testing::Reply;
namespace pp = jorv::platform::proxypeer;
namespace ss = pod::testing::ss;

class NodeRotationTest : public testing::ProxyRoutesTest {
 protected:
  void SetUp() override {
    ProxyRoutesTest::SetUp();
    if (HasFatalFailure()) return;
    peer_ = &NewProxy("p1", pa_);
    const int64_t vol = NewVolume(*peer_, "v1");
    ASSERT_EQ(Assign(vol, pa_).status, 200);
    node_ = (*pod_->PoolsHM.Load(3))->PrimaryCredential->User;
    old_ = pod::GetNodeCredential(node_).password;
    ASSERT_FALSE(old_.empty());
  }
  // The stored password set `days` ago.
  void Age(int days) {
    ASSERT_FALSE(pod::ProtectNodeCredential(
        node_, pod::GetNodeCredential(node_).password,
        jorv::util::Time::FromSys(std::chrono::system_clock::now() - std::chrono::hours(24 * days))));
  }
  std::string ServerPassword() {
    std::string pw;
    standin_.server().state().Read([&](const ss::State& s) {
      if (const auto* a = s.accounts.Find(ss::AccountKind::Node, node_)) pw = a->password;
    });
    return pw;
  }
  // The peer's calls of the cycle, the pings left out.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& r : peer_->Requests())
      if (!(r.method == "GET" && r.route == "system")) out.push_back(r.method + " " + r.route);
    return out;
  }
  Json PeerPool() { return peer_->Model()["pools"].at(0); }

  pp::ProxyPeer* peer_ = nullptr;
  int64_t pa_ = 0;
  std::string node_, old_;
};

TEST_F(NodeRotationTest, AnOldPasswordIsVotedPausedChangedAndPushedToTheProxy) {
  // Not yet due: nothing is asked.
  Age(13);
  peer_->ClearRequests();
  pod::rotateCredentials(*pod_);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(pod::GetNodeCredential(node_).password, old_);

  Age(15);
  pod::rotateCredentials(*pod_);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET credentialvote", "POST pool/3/pause", "PATCH pool/3"}));
  const std::string now = pod::GetNodeCredential(node_).password;
  EXPECT_NE(now, old_);
  EXPECT_EQ(now.size(), 64u);
  EXPECT_EQ(ServerPassword(), now);
  EXPECT_EQ(Json::parse(peer_->RequestsOf("PATCH", "pool/3").at(0).body)["node_pwd"], now);
  EXPECT_EQ(Json::parse(peer_->RequestsOf("PATCH", "pool/3").at(0).body)["node_name"], node_);
  EXPECT_EQ(PeerPool()["paused"], false);
  EXPECT_EQ(pod::testing::CountLogged(logFile_, now), 0) << "no password in the log";
  // Just changed: the next cycle leaves it.
  peer_->ClearRequests();
  pod::rotateCredentials(*pod_);
  EXPECT_TRUE(Calls().empty());
  // The node signs on with it.
  EXPECT_EQ(NewVolume(*peer_, "v2") > 0, true);
}

TEST_F(NodeRotationTest, ARefusingProxyOrAFailedPauseKeepsThePassword) {
  Age(15);
  struct Case {
    const char* name;
    pp::ScriptedReply script;
    std::vector<std::string> calls;
  } cases[] = {
      {"vote no", Reply("GET", "credentialvote", 200, Json{{"vote", false}}), {"GET credentialvote"}},
      {"unreadable vote", Reply("GET", "credentialvote", 200, Json::array()), {"GET credentialvote"}},
      {"pause refused", Reply("POST", "pool/3/pause", 500, Json{{"error", "busy"}}),
       {"GET credentialvote", "POST pool/3/pause"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->ClearScripts();
    peer_->ClearRequests();
    peer_->Script(c.script);
    pod::rotateCredentials(*pod_);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(pod::GetNodeCredential(node_).password, old_);
    EXPECT_EQ(ServerPassword(), old_);
  }
  // The server refuses the new password: the paused proxy resumes with the
  // one the store (and the server) still has.
  peer_->ClearScripts();
  peer_->ClearRequests();
  ss::Fault f;
  f.verb = ::jorv::api::VB_AdmCmd;
  f.command = "UPDATE NODE " + node_;
  f.result = 15;
  f.count = 1;
  standin_.server().faults().Add(std::move(f));
  pod::rotateCredentials(*pod_);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"GET credentialvote", "POST pool/3/pause", "PATCH pool/3"}));
  EXPECT_EQ(Json::parse(peer_->RequestsOf("PATCH", "pool/3").at(0).body)["node_pwd"], old_);
  EXPECT_EQ(pod::GetNodeCredential(node_).password, old_);
  EXPECT_EQ(ServerPassword(), old_);
  EXPECT_EQ(PeerPool()["paused"], false);
}

TEST_F(NodeRotationTest, AnUnreachableProxyIsOverriddenOnlyWhenThePasswordIsLongOverdue) {
  peer_->Stop();
  // Due by less than the override's hour: its silence is a no.
  ASSERT_FALSE(pod::ProtectNodeCredential(
      node_, old_, jorv::util::Time::FromSys(std::chrono::system_clock::now() - std::chrono::seconds(pod_->S.PWDRotationInterval) -
                                             std::chrono::minutes(30))));
  pod::rotateCredentials(*pod_);
  EXPECT_EQ(pod::GetNodeCredential(node_).password, old_);
  // Overdue by more: it changes without the proxy (not alive, so neither
  // paused nor pushed; it gets the password at its next sync-up).
  Age(15);
  MakeAlive();  // the proxy is found unresponsive
  pod::rotateCredentials(*pod_);
  EXPECT_NE(pod::GetNodeCredential(node_).password, old_);
  EXPECT_EQ(ServerPassword(), pod::GetNodeCredential(node_).password);
  EXPECT_TRUE(Logged("Overriding no vote from unresponsive proxy due to credential date"));
}

}  // namespace
}  // namespace jorv::controlagent::api
