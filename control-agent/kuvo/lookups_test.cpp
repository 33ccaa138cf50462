// The server lookups against the stand-in over TLS, in both certificate
// modes: each reads back what the stand-in was given.
#include "control-agent/kuvo/lookups.h"
#include "control-agent/util/names.h"

#include <gtest/gtest.h>


#include "control-agent/kuvo/testing_standin.h"
#include "platform/storage-server/control.h"
#include "platform/storage-server/control_http_test_util.h"

namespace jorv::controlagent::kuvo {
namespace {

using namespace std::chrono;
namespace http = boost::beast::http;
using json = nlohmann::json;
using testing::KuvoStandinTest;
namespace ss = jorv::platform::storageserver;

class LookupsTest : public KuvoStandinTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because both the control server and the client are made from the
    // running server_.
    KuvoStandinTest::SetUp();
    control_ = std::make_unique<ss::ControlServer>(*server_);
    ASSERT_FALSE(control_->Start(0));
    admc_ = Admc();
    ASSERT_TRUE(admc_);
  }
  void TearDown() override {
    control_->Stop();
    KuvoStandinTest::TearDown();
  }
  // Through the stand-in's control interface, as a test script would.
  void Put(const std::string& target, const json& body) {
    auto r = ss::testing::ControlRequest(control_->port(), http::verb::put, target, body);
    // A fatal assertion in a helper leaves only the helper. The test body runs on after a failed
    // Put, but is still marked as failed.
    ASSERT_LT(r.status, 300u) << target << ": " << r.body.dump();
  }
  void Server(const json& body) { Put("/server", body); }
  void Node(const std::string& name, const std::string& domain, const std::string& mode) {
    std::string path;  // the name as one path segment
    // Letters, digits and dots stay and other bytes become %XX: "JORV.O'NEIL.1" is sent as
    // "JORV.O%27NEIL.1", since the quote is 0x27.
    for (unsigned char ch : name) path += std::isalnum(ch) || ch == '.' ? std::string(1, ch) : fmt::format("%{:02X}", ch);
    Put("/accounts/node/" + path, {{"password", "pw"}, {"domain", domain}, {"replMode", mode}});
  }
  std::unique_ptr<ss::ControlServer> control_;
  std::shared_ptr<KuvoAdmc> admc_;
};
JORV_KUVO_CERT_MODES(LookupsTest);

TEST_P(LookupsTest, GuidNameAndVersion) {
  // The four version numbers are those read back as VERSION, RELEASE, LEVEL and SUBLEVEL, in that
  // order.
  Server({{"machineGuid", "01.02.03"}, {"serverName", "SRV-A"}, {"version", {8, 1, 23, 4}}});
  auto guid = ExtractKuvoGUID(*admc_);
  ASSERT_TRUE(guid.ok()) << guid.error().Message();
  EXPECT_EQ(*guid, std::optional<std::string>("01.02.03"));
  auto nv = ExtractKuvoNameAndVersion(*admc_);
  ASSERT_TRUE(nv.ok()) << nv.error().Message();
  ASSERT_TRUE(nv->has_value());
  EXPECT_EQ((*nv)->ServerName, "SRV-A");
  EXPECT_EQ((*nv)->ServerV, "8.1.23.4");
  // No SUBLEVEL value reads as 0.
  Server({{"version", {8, 1, 23, nullptr}}});
  // The null reaches the lookup as a cell without text, which takes the "0" default.
  nv = ExtractKuvoNameAndVersion(*admc_);
  ASSERT_TRUE(nv.ok());
  EXPECT_EQ((*nv)->ServerV, "8.1.23.0");
}

TEST_P(LookupsTest, RestartDate) {
  Server({{"restartDate", "2024-05-23 08:17:00"}});
  auto t = ExtractKuvoRestartDate(*admc_);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(*t, sys_days(2024y / May / 23) + 8h + 17min);

  // The restart date has whole seconds only. Without the floor, a restart at 10.2 s after a clock
  // reading of 10.1 s would read as 10 and seem to come before it.
  const auto before = floor<seconds>(system_clock::now());
  ASSERT_EQ(ss::testing::ControlRequest(control_->port(), http::verb::post, "/server/restart").status, 200u);
  t = ExtractKuvoRestartDate(*admc_);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_GE(*t, before);
  EXPECT_LE(*t, system_clock::now());

  // The control interface takes only well-formed dates (or none); the
  // stand-in's state takes any text, as a server's table might.
  const struct {
    const char* value;
    const char* message;
  } bad[] = {
      {"", "parsing  to time failed it is not written as YYYY-MM-DD HH:MM:SS"},
      {"2024-02-30 08:17:00", "parsing 2024-02-30 08:17:00 to time failed no such day"},
      {"2024-05-23 24:00:00", "parsing 2024-05-23 24:00:00 to time failed no such time of day"},
      {"23.05.2024 08:17", "parsing 23.05.2024 08:17 to time failed it is not written as YYYY-MM-DD HH:MM:SS"},
  };
  // The cases cover an empty value, a day missing from the calendar, an hour past 23 and a wrong
  // layout. The message must repeat the value as it was read.
  for (const auto& b : bad) {
    server_->state().Write([&](ss::State& s) { s.server.restartDate = b.value; });
    auto e = ExtractKuvoRestartDate(*admc_);
    ASSERT_FALSE(e.ok()) << b.value;
    EXPECT_EQ(errors::Code(e.error()), errors::GRC_INTERNAL_ERROR);
    EXPECT_EQ(e.error().Message(), b.message);
  }
  // A server that does not answer: the client's code.
  ss::Fault f;
  // This lookup tolerates no result code, so the fault comes back as the client's error and not as
  // a parse failure with code 5.
  f.result = 9;
  f.count = 1;
  CommandFault("SELECT RESTART_DATE", f);
  auto refused = ExtractKuvoRestartDate(*admc_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(errors::Code(refused.error()), errors::GRC_KUVO_INTERNAL_ERROR);
}

TEST_P(LookupsTest, FindHuxNode) {
  const std::string quoted = "JORV.O'NEIL.1";
  Node("JORV.A.1", util::ConvertNodeToDomain("JORV.A.1"), "RECEIVE");
  Node("JORV.A.2", util::ConvertNodeToDomain("JORV.A.2"), "SYNCSEND");
  Node("JORV.A.3", util::ConvertNodeToDomain("JORV.A.3"), "SEND");
  Node(quoted, util::ConvertNodeToDomain(quoted), "NONE");
  Node("JORV.A.4", util::ConvertNodeToDomain("JORV.A.4"), "SYNCRECEIVE");
  Node("JORV.BAD", "STANDARD", "SEND");
  const uint64_t id2 = server_->state().Read([](const ss::State& s) {
    return s.accounts.Find(ss::AccountKind::Node, "JORV.A.2")->nodeId;
  });

  // The sending modes matter as much as the receiving ones: SYNCSEND shares a prefix with
  // SYNCRECEIVE and still must not count as a replica.
  const struct {
    std::string name;
    bool found, replica;
  } cases[] = {
      {"JORV.A.1", true, true},
      {"JORV.A.2", true, false},
      {"JORV.A.3", true, false},
      // Only a receiving node is a replica: any other mode is an ordinary node.
      {quoted, true, false},
      {"JORV.A.4", true, true},
      {"JORV.NONE", false, false},
      // A quote cannot change the query.
      {"X' OR NODE_NAME<>'", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = FindHuxNode(*admc_, c.name);
    // A node that does not exist is a successful lookup without a value, so ok() must hold for the
    // rows with found false too.
    ASSERT_TRUE(n.ok()) << n.error().Message();
    // This must be fatal, because the checks further down dereference the optional.
    ASSERT_EQ(n->has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ((*n)->User, c.name);
    EXPECT_EQ((*n)->IsReplica, c.replica);
    EXPECT_GT((*n)->ID, 0);
  }
  EXPECT_EQ(FindHuxNode(*admc_, "JORV.A.2")->value().ID, static_cast<int64_t>(id2));

  // JORV.BAD exists, but its domain STANDARD is not the one derived from its name. That must be an
  // error, not a missing node.
  auto bad = FindHuxNode(*admc_, "JORV.BAD");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(errors::Code(bad.error()), errors::GRC_INTERNAL_ERROR);
  EXPECT_EQ(bad.error().Message(),
            "Node name JORV.BAD is defined but the associated domain STANDARD conflicts with JORV rule (expected "
            "domain name " + util::ConvertNodeToDomain("JORV.BAD") +
                "), please contact Storage Strivel administrator and remove this node.");
}

TEST_P(LookupsTest, ServerDefinedInTheServersTable) {
  // The servers are added in the test itself, and only these two names may be found.
  Put("/servers/SRVB", {{"hlAddress", "127.0.0.1"}, {"llAddress", "1500"}});
  Put("/servers/O'NEIL", {{"hlAddress", "10.0.0.2"}, {"llAddress", "1500"}});
  const struct {
    std::string name;
    bool defined;
  } cases[] = {
      {"SRVB", true},
      {"O'NEIL", true},  // the quote is doubled, not read as the literal's end
      {"SRVC", false},
      {"srvb", false},  // the server keeps names upper-cased; the match is exact
      {"X' OR SERVER_NAME<>'", false},
  };
  for (const auto& c : cases) {
    auto r = ServerDefined(*admc_, c.name);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.defined) << c.name;
  }
  // The lookup must follow the deletion: the same name that was true in the loop is now false,
  // without an error. The second delete answers 404, which confirms that the entry itself is gone.
  auto gone = ss::testing::ControlRequest(control_->port(), http::verb::delete_, "/servers/SRVB");
  EXPECT_EQ(gone.status, 200u) << gone.body.dump();
  auto r = ServerDefined(*admc_, "SRVB");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(ss::testing::ControlRequest(control_->port(), http::verb::delete_, "/servers/SRVB").status, 404u);
}

// Domain, destination and set must all fit at once. OLDPOOL has the right domain but an inactive
// set, OTHER has no group, and JORV.A.2 belongs to another domain. The entries without a setName
// are found as active ones.
TEST_P(LookupsTest, DoesDomainExist) {
  const std::string node = "JORV.A.1", quotedPool = "POOL'X";
  Put("/copygroups", {{"copygroups",
                       {{{"domain", util::ConvertNodeToDomain(node)}, {"destination", "DEDUP1"}},
                        {{"domain", util::ConvertNodeToDomain(node)}, {"destination", quotedPool}},
                        {{"domain", util::ConvertNodeToDomain(node)}, {"destination", "OLDPOOL"}, {"setName", "INACTIVE"}}}}});
  EXPECT_TRUE(DoesDomainExist(*admc_, node, "DEDUP1"));
  EXPECT_TRUE(DoesDomainExist(*admc_, node, quotedPool));
  EXPECT_FALSE(DoesDomainExist(*admc_, node, "OTHER"));
  EXPECT_FALSE(DoesDomainExist(*admc_, node, "OLDPOOL"));
  EXPECT_FALSE(DoesDomainExist(*admc_, "JORV.A.2", "DEDUP1"));
  // If the quote ended the literal early, the condition would match the other groups and the
  // answer would be true.
  EXPECT_FALSE(DoesDomainExist(*admc_, node, "X' OR DESTINATION<>'"));
  // The fault hits one command. The first call therefore answers false though the copy group
  // exists, and the second answers true, so a false from a failure is not remembered.
  ss::Fault drop;
  drop.drop = true;
  drop.count = 1;
  CommandFault("SELECT 1 FROM BU_COPYGROUPS", drop);
  EXPECT_FALSE(DoesDomainExist(*admc_, node, "DEDUP1"));
  EXPECT_TRUE(DoesDomainExist(*admc_, node, "DEDUP1"));
}

}  // namespace
}  // namespace jorv::controlagent::kuvo
