// The target side of volume groups against the in-process stand-in over
// TLS: the destination pool found after a refresh, ordinary and replica
// nodes, the domain defined once, and the node-to-server map.
#include "control-agent/pod/replication/vg_target.h"

#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/kuvo/lookups.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/standin_harness_test_util.h"
#include "control-agent/util/names.h"

namespace jorv::controlagent::pod {
namespace {

namespace ss = jorv::platform::storageserver;
namespace http = boost::beast::http;

constexpr const char* kServer = "SRVB";
// A node of the source site's account, as the source names it.
constexpr const char* kSourceNode = "JORV.ACCT1.2.A1B2C3";

class VGTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.Start());
    standin_.server().state().Write([](ss::State& s) { s.server.serverName = kServer; });
    auto tls = standin_.TLS();
    ASSERT_TRUE(tls.ok()) << tls.error().Message();
    auto p = NewPod("acct1");
    ASSERT_TRUE(p.ok());
    pod_ = *p;
    pod_->KuvoS.ServerName = kServer;
    auto c = kuvo::NewKuvoAdmc(testing::kAdmin, testing::kAdminPw, "127.0.0.1", standin_.port(), "", false, {}, 1,
                               *tls);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    pod_->Admc = c->first;
  }
  void TearDown() override { pod_.reset(); }

  void Put(const std::string& target, const nlohmann::json& body) {
    auto r = standin_.Control(http::verb::put, target, body);
    ASSERT_LT(r.status, 300u) << target << ": " << r.body.dump();
  }
  void Pool(const std::string& name, int64_t id) { Put("/poolmodel/pools/" + name, {{"id", id}}); }
  // A node of the server with its own domain in the given mode.
  void Node(const std::string& name, const std::string& mode) {
    Put("/accounts/node/" + name,
        {{"password", "pw"}, {"domain", util::ConvertNodeToDomain(name)}, {"replMode", mode}});
  }
  int DomainDefinitions() { return standin_.Received("define jorvdomain"); }
  std::vector<std::string> CopyGroupDestinations(const std::string& node) {
    const std::string domain = util::ConvertNodeToDomain(node);
    return standin_.server().state().Read([&](const ss::State& s) {
      std::vector<std::string> out;
      for (const auto& r : s.copyGroups.rows)
        if (r.domain == domain) out.push_back(r.destination);
      return out;
    });
  }

  testing::StandinHarness standin_;
  std::shared_ptr<Pod> pod_;
};

TEST_F(VGTargetTest, APoolMadeMomentsBeforeIsFoundAndTheDomainDefinedOnce) {
  // Not known to the pod: the refresh finds it.
  Pool("DEST1", 4);
  ASSERT_FALSE(pod_->PoolsHM.Contains(4));
  auto name = CheckVGOnTgt(*pod_, 4, kSourceNode);
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_EQ(*name, "DEST1");
  EXPECT_TRUE(pod_->PoolsHM.Contains(4));
  EXPECT_EQ(CopyGroupDestinations(kSourceNode), std::vector<std::string>{"DEST1"});

  // Prepared again for the same pool: the domain is there already.
  auto again = CheckVGOnTgt(*pod_, 4, kSourceNode);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(DomainDefinitions(), 1);

  // The route records the source server after each success; the last wins.
  ASSERT_FALSE(AddNodeServerMapping(*pod_, "SRVA", kSourceNode));
  ASSERT_FALSE(AddNodeServerMapping(*pod_, "SRVA2", kSourceNode));
  EXPECT_EQ(pod_->NodeServerMap.Size(), 1u);
  EXPECT_EQ(ReturnSourceSeverName(*pod_, kSourceNode, false), "SRVA2");
}

TEST_F(VGTargetTest, RefusalsNameThisServer) {
  Pool("DEST1", 4);
  Node("JORV.ACCT1.2.ORDINARY", "SEND");
  Node("JORV.ACCT1.2.SYNCED", "SYNCSEND");
  Node("JORV.ACCT1.2.NONE", "NONE");
  // A node of that name in another domain than its own.
  Put("/accounts/node/JORV.ACCT1.2.FOREIGN", {{"password", "pw"}, {"domain", "STANDARD"}, {"replMode", "RECEIVE"}});

  const struct {
    int64_t pool;
    std::string node, message;
  } cases[] = {
      {9, kSourceNode, "Pool 9 is not defined on target Storage Strivel server SRVB"},
      {4, "JORV.ACCT1.2.ORDINARY", "Node JORV.ACCT1.2.ORDINARY is already defined on target Storage Strivel server SRVB"},
      {4, "JORV.ACCT1.2.SYNCED", "Node JORV.ACCT1.2.SYNCED is already defined on target Storage Strivel server SRVB"},
      // Only a receiving node is a replica.
      {4, "JORV.ACCT1.2.NONE", "Node JORV.ACCT1.2.NONE is already defined on target Storage Strivel server SRVB"},
      {4, "JORV.ACCT1.2.FOREIGN", "conflicts with JORV rule"},
  };
  for (const auto& c : cases) {
    auto r = CheckVGOnTgt(*pod_, c.pool, c.node);
    ASSERT_FALSE(r.ok()) << c.node;
    EXPECT_EQ(errors::Code(r.error()), errors::GRC_INTERNAL_ERROR) << c.node;
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(DomainDefinitions(), 0) << "a refusal defines nothing";
}

TEST_F(VGTargetTest, APlantedReplicaIsAcceptedAndMapped) {
  Pool("DEST1", 4);
  const std::string replica = "JORV.ACCT1.3.REPLICA";
  Node(replica, "RECEIVE");
  Put("/poolmodel/nodes/" + replica, {{"replicationPrimaryServer", "SRVA"}});
  auto found = kuvo::FindHuxNode(*pod_->Admc, replica);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ASSERT_TRUE(found->has_value());
  EXPECT_TRUE((*found)->IsReplica);
  EXPECT_GT((*found)->ID, 0);

  auto name = CheckVGOnTgt(*pod_, 4, replica);
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_EQ(*name, "DEST1");
  EXPECT_EQ(CopyGroupDestinations(replica), std::vector<std::string>{"DEST1"});
}

TEST_F(VGTargetTest, AFailingDefinitionIsTheClientsError) {
  Pool("DEST1", 4);
  ss::Fault f;
  f.verb = api::VB_AdmCmd;
  f.command = "define jorvdomain";
  f.result = 4;
  f.count = 1;
  standin_.server().faults().Add(std::move(f));
  auto r = CheckVGOnTgt(*pod_, 4, kSourceNode);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errors::Code(r.error()), errors::GRC_KUVO_INTERNAL_ERROR);
  EXPECT_TRUE(CopyGroupDestinations(kSourceNode).empty());
}

TEST_F(VGTargetTest, TheNodeServerMap) {
  EXPECT_EQ(ReturnSourceSeverName(*pod_, "JORV.ACCT1.2.X", false), "") << "unknown";
  EXPECT_EQ(ReturnSourceSeverName(*pod_, "JORV.ACCT1.2.X", true), "");
  EXPECT_EQ(pod_->NodeServerMap.Size(), 0u);

  ASSERT_FALSE(AddNodeServerMapping(*pod_, "SRVA", "JORV.ACCT1.2.X"));
  EXPECT_EQ(ReturnSourceSeverName(*pod_, "JORV.ACCT1.2.X", false), "SRVA");
  EXPECT_EQ(ReturnSourceSeverName(*pod_, "JORV.ACCT1.2.X", true), "SRVA");
  EXPECT_EQ(ReturnSourceSeverName(*pod_, "JORV.ACCT1.2.X", true), "") << "removed by the first";

  // A server name that is not one never reaches the map (it would go into
  // the commands that remove the replica).
  for (const std::string& bad : std::vector<std::string>{"", "SRV A", "SRV'A", "SRVA SERVER=X", std::string(65, 'S')}) {
    Error e = AddNodeServerMapping(*pod_, bad, "JORV.ACCT1.2.Y");
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(errors::Code(e), errors::GRC_INTERNAL_ERROR);
  }
  EXPECT_FALSE(pod_->NodeServerMap.Contains("JORV.ACCT1.2.Y"));
}

// The partner sites the server knows outlive a restart of the stand-in.
TEST_F(VGTargetTest, TheServersTableIsKeptAcrossARestart) {
  Put("/servers/SRVA", {{"hlAddress", "127.0.0.1"}, {"llAddress", "1500"}});
  pod_->Admc.reset();
  standin_.Stop();
  ASSERT_TRUE(standin_.Start());
  auto tls = standin_.TLS();
  ASSERT_TRUE(tls.ok());
  auto c = kuvo::NewKuvoAdmc(testing::kAdmin, testing::kAdminPw, "127.0.0.1", standin_.port(), "", false, {}, 1, *tls);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto known = kuvo::ServerDefined(*c->first, "SRVA");
  ASSERT_TRUE(known.ok()) << known.error().Message();
  EXPECT_TRUE(*known);
  auto r = standin_.Control(http::verb::get, "/servers");
  EXPECT_EQ(r.body["servers"]["SRVA"]["llAddress"], "1500") << r.body.dump();
}

}  // namespace
}  // namespace jorv::controlagent::pod
