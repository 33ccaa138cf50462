// The stand-in's node, domain and storage-pool commands as the pod's
// administrator client sees them over TLS, and the control routes that
// define pools and plant replica nodes.
#include <gtest/gtest.h>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "api/testing_tls.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "platform/storage-server/control.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/standin_test_fixture.h"

namespace jorv::controlagent::pod {
namespace pool_standin {

namespace ss = jorv::platform::storageserver;
namespace http = boost::beast::http;
using json = nlohmann::json;

constexpr const char* kAdmin = "VARNEL-JORV-ADMIN";
constexpr const char* kAdminPw = "adm-Pw_1";

// Connects one administrator client to a server started for the test, with a control server beside
// it for the HTTP routes. Tests send commands through Code and Rows, change the model through
// Control, and look at accounts in the server's state through Node.
class PoolStandinTest : public ss::StandinTest {
 protected:
  ss::ServerOptions Options() override {
    ss::ServerOptions o;
    // The administrator client in SetUp dials nodePort(), so that port has to take administrator
    // sessions too.
    o.onePort = true;
    return o;
  }
  void SetUp() override {
    ss::StandinTest::SetUp();
    // The account has to exist before the client signs on with the same name and password.
    server_->state().Write([](ss::State& s) { s.accounts.Put({kAdmin, ss::AccountKind::Admin, kAdminPw}); });
    auto tls = api::testing::TrustingTLS(server_->identity().trustPem, "");
    ASSERT_TRUE(tls.ok());
    tls_ = *tls;
    auto c = kuvo::NewKuvoAdmc(kAdmin, kAdminPw, "127.0.0.1", server_->nodePort(), "", false, {}, 1, tls_);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    admc_ = c->first;
    control_ = std::make_unique<ss::ControlServer>(*server_);
    // An Error is true when it holds a failure, so ASSERT_FALSE demands success. Port 0 lets the
    // system pick a free port, which Control reads back with port().
    ASSERT_FALSE(control_->Start(0));
  }
  void TearDown() override {
    // The control server was built on *server_ and the client talks to it, so both go before the
    // base fixture's own teardown.
    control_->Stop();
    admc_.reset();
    ss::StandinTest::TearDown();
  }

  // The result code of a command (0 when it succeeded).
  uint16_t Code(const std::string& cmd) {
    auto [r, e] = admc_->ExecSync(false, cmd, true, true, {});
    if (!e) return 0;
    // A failure without a result object gives 0xFFFF, which cannot be mistaken for one of the
    // server codes the tests expect.
    return r.Res ? r.Res->ResultCode : 0xFFFF;
  }
  std::vector<std::map<std::string, std::string>> Rows(const std::string& cmd) {
    // Code 11 is passed as tolerated, so a query that finds nothing yields an empty list; the
    // checks on emptied tables depend on this.
    auto [r, e] = admc_->ExecSync(false, cmd, true, true, {11});
    EXPECT_FALSE(e) << e.Message();
    std::vector<std::map<std::string, std::string>> out;
    if (r.Res)
      for (const auto& t : r.Res->Tables)
        for (const auto& row : t.Rows) {
          std::map<std::string, std::string> m;
          // Cells become text, and a column without a value reads "<nil>", as the checks on
          // FILE_SYSTEM and REPLICATION_PRIMARY_SERVER expect.
          for (const auto& [k, v] : row) m[k] = api::CellText(v);
          out.push_back(std::move(m));
        }
    return out;
  }
  ss::testing::ControlReply Control(http::verb m, const std::string& target, const json& body = nullptr) {
    return ss::testing::ControlRequest(control_->port(), m, target, body);
  }
  std::optional<ss::Account> Node(const std::string& name) {
    // The account is copied out while the state is being read, so the result stays valid
    // afterwards.
    return server_->state().Read([&](const ss::State& s) -> std::optional<ss::Account> {
      if (auto* a = s.accounts.Find(ss::AccountKind::Node, name)) return *a;
      return std::nullopt;
    });
  }

  sec::SSLCtxPtr tls_;
  std::shared_ptr<kuvo::KuvoAdmc> admc_;
  std::unique_ptr<ss::ControlServer> control_;
};

TEST_F(PoolStandinTest, DomainsAndNodesFollowTheServersCodes) {
  EXPECT_EQ(Code("define jorvdomain jorv.d1 destpool=POOL1"), 0);
  // Names are folded to upper case: jorv.d1 above and JORV.D1 here are one domain, so the second
  // define gets 10.
  EXPECT_EQ(Code("define jorvdomain JORV.D1 destpool=POOL1"), 10);
  auto doms = Rows("SELECT DOMAIN_NAME FROM DOMAINS WHERE DOMAINTYPE='JORV'");
  ASSERT_EQ(doms.size(), 1u);
  EXPECT_EQ(doms[0]["DOMAIN_NAME"], "JORV.D1");
  // The define also made the domain's ACTIVE/STANDARD/STANDARD copy group, with destpool as its
  // destination.
  auto dest = Rows("SELECT DESTINATION FROM BU_COPYGROUPS WHERE DOMAIN_NAME='JORV.D1' AND SET_NAME='ACTIVE' AND "
                   "CLASS_NAME='STANDARD' AND COPYGROUP_NAME='STANDARD'");
  ASSERT_EQ(dest.size(), 1u);
  EXPECT_EQ(dest[0]["DESTINATION"], "POOL1");

  // A password is one word whatever it holds; the contact a quoted value.
  const std::string pw = "a=b,(c)'d*e<f>!g";
  EXPECT_EQ(Code("REGISTER NODE n1 " + pw + " PASSExp=15 domain=JORV.D1 type=JorvClient contact=\"h 1\""), 0);
  // n1 was stored as N1, so this is a duplicate (10); the next line names a domain that was never
  // defined (11).
  EXPECT_EQ(Code("REGISTER NODE N1 other PASSExp=15 domain=JORV.D1 type=JorvClient contact=\"h\""), 10);
  EXPECT_EQ(Code("REGISTER NODE N2 pw PASSExp=15 domain=JORV.NONE type=JorvClient contact=\"h\""), 11);
  ASSERT_TRUE(Node("N1"));
  EXPECT_EQ(Node("N1")->password, pw);
  auto nodes = Rows("SELECT * FROM NODES WHERE DOMAIN_NAME='JORV.D1'");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["NODE_NAME"], "N1");
  EXPECT_EQ(nodes[0]["CONTACT"], "h 1");
  EXPECT_EQ(nodes[0]["NODETYPE"], "JORVCLIENT");
  EXPECT_EQ(nodes[0]["REPLICATION_PRIMARY_SERVER"], "<nil>");

  EXPECT_EQ(Code("UPDATE NODE N1 contact=\"h 1;unstaged\""), 0);
  // The blank and the ";unstaged" suffix come back unchanged. A pod marks an unstaged node in this
  // way, so the contact must survive the round trip, and the update must leave the password alone.
  EXPECT_EQ(Rows("SELECT CONTACT FROM NODES WHERE NODE_ID=" + nodes[0]["NODE_ID"])[0]["CONTACT"], "h 1;unstaged");
  EXPECT_EQ(Node("N1")->password, pw);
  EXPECT_EQ(Code("UPDATE NODE NX contact=\"h\""), 11);

  // A domain that still holds a node is refused with 13. Once N1 is removed the same command
  // succeeds, and a repeat finds nothing (11).
  EXPECT_EQ(Code("delete domain JORV.D1"), 13);
  EXPECT_EQ(Code("REMOVE NODE N1"), 0);
  EXPECT_EQ(Code("REMOVE NODE N1"), 11);
  EXPECT_EQ(Code("delete domain JORV.D1"), 0);
  EXPECT_EQ(Code("delete domain JORV.D1"), 11);
  // Deleting the domain took its copy group along.
  EXPECT_TRUE(Rows("SELECT * FROM BU_COPYGROUPS").empty());
}

TEST_F(PoolStandinTest, ControlRoutesDefinePoolsAndPlantReplicas) {
  // The given columns go on top of defaults: STG_TYPE is not set here and still reads DIRECTORY
  // below. The id 7 is the number SHOW SSP prints in parentheses.
  auto r = Control(http::verb::put, "/poolmodel/pools/POOL1",
                   {{"id", 7},
                    {"columns", {{"PCT_UTILIZED", "12.349"}}},
                    {"dirs", json::array({{{"dirName", "/d1"}, {"freeSpaceMB", "1,234"}}})}});
  ASSERT_EQ(r.status, 200u) << r.body.dump();
  // An unknown column refuses the whole request: the query below finds one pool, so BAD was not
  // stored.
  EXPECT_EQ(Control(http::verb::put, "/poolmodel/pools/BAD", {{"columns", {{"NOPE", "1"}}}}).status, 400u);
  auto pools = Rows("SELECT * FROM STGPOOLS");
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0]["STGPOOL_NAME"], "POOL1");
  EXPECT_EQ(pools[0]["STG_TYPE"], "DIRECTORY");
  EXPECT_EQ(pools[0]["PCT_UTILIZED"], "12.349");
  auto dirs = Rows("SELECT * FROM STGPOOL_DIRS WHERE STGPOOL_NAME='POOL1'");
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0]["FREE_SPACE_MB"], "1,234");
  EXPECT_EQ(dirs[0]["FILE_SYSTEM"], "<nil>");

  auto [ssp, e] = admc_->ExecSync(false, "SHOW SSP", true, true, {});
  ASSERT_FALSE(e) << e.Message();
  ASSERT_EQ(ssp.Res->RawTexts.size(), 2u);
  EXPECT_EQ(ssp.Res->RawTexts[0], "Pool POOL1");
  // The 18 characters compared are two blanks, "Pool POOL1 (7)", a blank and a "t". The indent
  // matters, because findPoolIDFromShowSSP skips a line in which the name's match starts at the
  // first character, like the line before this one.
  EXPECT_EQ(ssp.Res->RawTexts[1].substr(0, 18), "  Pool POOL1 (7) t");
  // Replaces the whole SHOW SSP reply, so a test can plant text that no pool would give, such as
  // an id that is not a number.
  ASSERT_EQ(Control(http::verb::put, "/poolmodel/ssp", {{"lines", {" Pool POOL1 (x)"}}}).status, 200u);
  std::tie(ssp, e) = admc_->ExecSync(false, "SHOW SSP", true, true, {});
  ASSERT_EQ(ssp.Res->RawTexts, std::vector<std::string>{" Pool POOL1 (x)"});

  // A replica node: the account, then what NODES shows of it.
  ASSERT_EQ(Control(http::verb::put, "/poolmodel/domains/jorv.rd", {{"destination", "POOL1"}}).status, 200u);
  // The answer is 201 because this PUT creates the account, while the PUTs on the pool model
  // answer 200.
  ASSERT_EQ(Control(http::verb::put, "/accounts/node/JORV.A.7.H",
                    {{"password", "p"}, {"domain", "JORV.RD"}, {"replMode", "RECEIVE"}})
                .status,
            201u);
  // The replication mode was given with the account and the primary server is given here to the
  // pool model; the NODES row joins the two.
  ASSERT_EQ(Control(http::verb::put, "/poolmodel/nodes/JORV.A.7.H", {{"replicationPrimaryServer", "SRV2"}}).status,
            200u);
  auto nodes = Rows("SELECT * FROM NODES WHERE DOMAIN_NAME='JORV.RD'");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["REPL_MODE"], "RECEIVE");
  EXPECT_EQ(nodes[0]["REPLICATION_PRIMARY_SERVER"], "SRV2");

  EXPECT_EQ(Control(http::verb::get, "/poolmodel").body["pools"].size(), 1u);
  EXPECT_EQ(Control(http::verb::delete_, "/poolmodel/pools/POOL1").status, 200u);
  // The 404 shows that the first delete really removed the pool.
  EXPECT_EQ(Control(http::verb::delete_, "/poolmodel/pools/POOL1").status, 404u);
  EXPECT_TRUE(Rows("SELECT * FROM STGPOOLS").empty());
}

}  // namespace pool_standin
}  // namespace jorv::controlagent::pod
