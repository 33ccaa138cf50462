// Storage rules, sub-rules and node replication over an administrator
// session: each command with its return codes, the STGRULES and SUBRULES
// rows and the SELECTs the agent sends, faults, and the model's state file.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/storage-server/admin_control_test_util.h"
#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/rule_model.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {
namespace {

namespace http = boost::beast::http;
using json = nlohmann::json;

constexpr const char* kRule = "JORV.1FCEC409EA707C0A";
constexpr const char* kSub = "JORV.EA89BAFA95B8C932";

// Gives each test two nodes with file spaces of their own, so that ids which exist but belong to
// the wrong node can be tried, and builds the command texts the tests share.
class RuleCommandsTest : public AdminControlTest {
 protected:
  void SetUp() override {
    AdminControlTest::SetUp();
    for (const char* node : {"JORV.N.1", "JORV.N.2"})
      ASSERT_EQ(Control(http::verb::put, fmt::format("/accounts/node/{}", node), {{"password", "p"}, {"domain", "JORV.D"}})
                    .status,
                201u);
    // 3000000000 is above the signed 32-bit maximum of 2147483647 but fits unsigned 32 bits, so
    // ids handled as signed numbers on the way would show up as failures.
    ASSERT_EQ(Control(http::verb::put, "/filespaces/nextid", {{"nextId", 3000000000u}}).status, 200u);
    for (const char* fs : {"/v1", "/v2", "/v3"}) fsids_.push_back(MakeFilespace("JORV.N.1", fs));
    otherFs_ = MakeFilespace("JORV.N.2", "/w1");
    // Read back from NODES rather than assumed, since the server assigns the number; the SELECTs
    // on NODEID depend on it.
    nodeId_ = Rows("SELECT NODE_ID FROM NODES WHERE NODE_NAME='JORV.N.1'").first.at(0)["NODE_ID"];
  }
  // Uses EXPECT, not ASSERT, because a fatal assertion can't be used in a function that returns a
  // value; a reply without an id yields 0.
  uint32_t MakeFilespace(const std::string& node, const std::string& name) {
    auto r = Control(http::verb::post, "/filespaces", {{"node", node}, {"name", name}});
    EXPECT_EQ(r.status, 200u) << r.body.dump();
    return r.body.value("id", 0u);
  }
  // Serves for SELECTs too: 0 means at least one row matched and 11 that none did, so a query can
  // stand among the commands of a table of steps.
  uint16_t Rc(const std::string& cmd) { return api::Command(Admin(), bg_, cmd, true, true).first.ResultCode; }
  // A SELECT that finds a row just when fsid is a member of the sub-rule; the id columns are
  // compared with unquoted numbers.
  std::string Member(uint32_t fsid) {
    return fmt::format("SELECT 1 FROM SUBRULES WHERE PARENTRULENAME='{}' and SUBRULENAME='{}' and NODEID={} and FSID={}",
                       kRule, kSub, nodeId_, fsid);
  }
  std::string AddFs(uint32_t fsid, const char* sub = kSub) {
    return fmt::format("UPDATE SUBRULE {} {} addfilespace={} nametype=fsid", kRule, sub, fsid);
  }
  std::string RemFs(uint32_t fsid) { return fmt::format("UPDATE SUBRULE {} {} remfilespace={} nametype=fsid", kRule, kSub, fsid); }

  // The three file spaces of JORV.N.1, in order of creation; the expected row order below relies
  // on their rising ids.
  std::vector<uint32_t> fsids_;
  // Belongs to JORV.N.2, so it is a valid id that sub-rules of JORV.N.1 must refuse.
  uint32_t otherFs_ = 0;
  std::string nodeId_;
};

// Walks one rule through its whole life: refused while its server is missing, defined, given a
// sub-rule, changed, emptied and deleted. Each stage builds on the state the one before it left.
TEST_F(RuleCommandsTest, RulesAndSubRulesWithTheirReturnCodes) {
  const std::string define = fmt::format("DEFINE STGRULE {} SRVB ACTION=JORVNOREPLICATING MAXSESSION=60", kRule);
  const std::string defineSub = fmt::format("DEFINE SUBRULE {} {} JORV.N.1 filespace={} nametype=fsid ACTION=JORVREPLICATE",
                                            kRule, kSub, fsids_[0]);
  const std::string findSub =
      fmt::format("SELECT SUBRULE_ID FROM SUBRULES WHERE PARENTRULENAME='{}' AND SUBRULENAME='{}' FETCH FIRST ROW ONLY", kRule, kSub);
  // The steps run in order against one server, so a line can't be moved alone: the same define
  // command is expected to give 11, then 0, then 10 as the state changes around it.
  const struct {
    std::string command;
    uint16_t rc;
  } steps[] = {
      {define, api::ADMCMDRC_ITEM_NOT_FOUND},  // SRVB is not in SERVERS yet
      {defineSub, api::ADMCMDRC_ITEM_NOT_FOUND},  // no rule
      {"PUT SRVB", 0},
      {fmt::format("DEFINE STGRULE {} SRVB ACTION=JORVNOREPLICATING MAXSESSION=0", kRule), api::ADMCMDRC_SYNTAX_ERROR},
      {fmt::format("DEFINE STGRULE {} SRVB ACTION=JORVNOREPLICATING MAXSESSION=-3", kRule), api::ADMCMDRC_SYNTAX_ERROR},
      {fmt::format("DEFINE STGRULE {} SRVB MAXSESSION=4", kRule), api::ADMCMDRC_SYNTAX_ERROR},
      {define, 0},
      {define, api::ADMCMDRC_ITEM_ALREADY_EXISTS},
      {findSub, api::ADMCMDRC_ITEM_NOT_FOUND},
      {fmt::format("DEFINE SUBRULE {} {} JORV.N.9 filespace={} nametype=fsid ACTION=JORVREPLICATE", kRule, kSub, fsids_[0]),
       api::ADMCMDRC_ITEM_NOT_FOUND},  // no node
      {fmt::format("DEFINE SUBRULE {} {} JORV.N.1 filespace={} nametype=fsid ACTION=JORVREPLICATE", kRule, kSub, otherFs_),
       api::ADMCMDRC_ITEM_NOT_FOUND},  // another node's file space
      {fmt::format("DEFINE SUBRULE {} {} JORV.N.1 filespace=77 nametype=fsid ACTION=JORVREPLICATE", kRule, kSub),
       api::ADMCMDRC_ITEM_NOT_FOUND},
      {AddFs(fsids_[1]), api::ADMCMDRC_ITEM_NOT_FOUND},  // no sub-rule yet
      {defineSub, 0},
      {defineSub, api::ADMCMDRC_ITEM_ALREADY_EXISTS},
      {findSub, 0},
      {Member(fsids_[0]), 0},
      {Member(fsids_[1]), api::ADMCMDRC_ITEM_NOT_FOUND},
      {AddFs(fsids_[1]), 0},
      {AddFs(fsids_[1]), api::ADMCMDRC_ITEM_ALREADY_EXISTS},
      {AddFs(otherFs_), api::ADMCMDRC_ITEM_NOT_FOUND},
      {AddFs(fsids_[2], "JORV.OTHER"), api::ADMCMDRC_ITEM_NOT_FOUND},
      {AddFs(fsids_[2]), 0},
      {Member(fsids_[1]), 0},
      {fmt::format("DELETE STGRULE {}", kRule), 13},  // sub-rules remain
      {RemFs(otherFs_), api::ADMCMDRC_SYNTAX_ERROR},  // no member
      {RemFs(fsids_[1]), 0},
      {RemFs(fsids_[1]), api::ADMCMDRC_SYNTAX_ERROR},
      {Member(fsids_[1]), api::ADMCMDRC_ITEM_NOT_FOUND},
      {fmt::format("SELECT 1 FROM STGRULES WHERE RULENAME='{}' and TYPE='JORVNOREPLICATING' and TGTSRV='SRVB'", kRule), 0},
      {fmt::format("SELECT 1 FROM STGRULES WHERE RULENAME='{}' and TYPE='JORVNOREPLICATING' and TGTSRV='SRVC'", kRule),
       api::ADMCMDRC_ITEM_NOT_FOUND},
  };
  for (const auto& s : steps) {
    // Names the command in a failure message, as the same EXPECT line serves all steps.
    SCOPED_TRACE(s.command);
    // This entry is no administrator command but a marker: the server is added through the control
    // interface at this point, between the refused and the accepted definitions.
    if (s.command == "PUT SRVB") {
      ASSERT_EQ(Control(http::verb::put, "/servers/SRVB", {{"hlAddress", "10.0.0.2"}, {"llAddress", "1500"}}).status, 201u);
      continue;
    }
    EXPECT_EQ(Rc(s.command), s.rc);
  }

  auto rule = Rows("SELECT * FROM STGRULES").first;
  ASSERT_EQ(rule.size(), 1u);
  // Compares the whole row, so a column too many fails as well as a wrong value.
  EXPECT_EQ(rule[0], (std::map<std::string, std::string>{
                         {"RULENAME", kRule}, {"TYPE", "JORVNOREPLICATING"}, {"TGTSRV", "SRVB"}, {"MAXSESSION", "60"}}));
  auto subs = Rows(fmt::format("SELECT * FROM SUBRULES WHERE PARENTRULENAME='{}'", kRule)).first;
  // Three file spaces were added in all and fsids_[1] was removed again, which leaves two rows.
  ASSERT_EQ(subs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(subs[i]["SUBRULENAME"], kSub);
    // Both rows come from one sub-rule, so they must share its id; the value itself isn't fixed
    // here.
    EXPECT_EQ(subs[i]["SUBRULE_ID"], subs[0]["SUBRULE_ID"]);
    EXPECT_EQ(subs[i]["NODE_NAME"], "JORV.N.1");
    EXPECT_EQ(subs[i]["NODEID"], nodeId_);
    EXPECT_EQ(subs[i]["ACTION"], "JORVREPLICATE");
  }
  EXPECT_EQ(subs[0]["FSID"], std::to_string(fsids_[0]));
  EXPECT_EQ(subs[1]["FSID"], std::to_string(fsids_[2]));

  // A deleted file space leaves its sub-rule; the last removal leaves the
  // sub-rule without file space, one row with FSID null.
  ASSERT_EQ(Control(http::verb::delete_, fmt::format("/filespaces/{}", fsids_[2])).status, 200u);
  // Deleting the file space through the control interface must also drop it from the sub-rule,
  // without an UPDATE SUBRULE.
  EXPECT_EQ(Rc(Member(fsids_[2])), api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rc(RemFs(fsids_[0])), 0);
  subs = Rows("SELECT * FROM SUBRULES").first;
  ASSERT_EQ(subs.size(), 1u);
  // The row helper shows a null cell as "<nil>", which keeps it apart from an empty text.
  EXPECT_EQ(subs[0]["FSID"], "<nil>");
  EXPECT_EQ(Rc(findSub), 0);  // a leftover sub-rule is found
  // The emptied sub-rule still knows its node, so a file space of that node can be added again.
  EXPECT_EQ(Rc(AddFs(fsids_[0])), 0);

  // The sub-rule must go before its rule, which would otherwise answer 13; the second try of each
  // shows that it is really gone.
  EXPECT_EQ(Rc(fmt::format("DELETE SUBRULE {} {}", kRule, kSub)), 0);
  EXPECT_EQ(Rc(fmt::format("DELETE SUBRULE {} {}", kRule, kSub)), api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rc(fmt::format("DELETE STGRULE {}", kRule)), 0);
  EXPECT_EQ(Rc(fmt::format("DELETE STGRULE {}", kRule)), api::ADMCMDRC_ITEM_NOT_FOUND);
  // A SELECT without rows answers 11, so this also shows that the table itself is empty.
  EXPECT_EQ(Rows("SELECT * FROM STGRULES").second, api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rows("SELECT * FROM SUBRULES").second, api::ADMCMDRC_ITEM_NOT_FOUND);
}

// Follows a source node from no replication to enabled and back, then a replica that starts with a
// primary server; the two take different branches of REMOVE REPLNODE.
TEST_F(RuleCommandsTest, NodeReplicationStateAndItsRemoval) {
  ASSERT_EQ(Control(http::verb::put, "/servers/SRVB", {{"hlAddress", "h"}, {"llAddress", "1"}}).status, 201u);
  auto mode = [&](const char* node) {
    return Rows(fmt::format("SELECT REPL_MODE FROM NODES WHERE NODE_NAME='{}'", node)).first.at(0)["REPL_MODE"];
  };
  EXPECT_EQ(Rc("UPDATE NODE JORV.N.9 REPLSTATE=ENABLED"), api::ADMCMDRC_ITEM_NOT_FOUND);
  // Before replication is enabled both forms are refused, though SRVB is defined: a known server
  // alone is not enough.
  EXPECT_EQ(Rc("REMOVE REPLNODE JORV.N.1 SERVER=SRVB"), api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rc("REMOVE REPLNODE JORV.N.1 SERVER=\"\""), api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rc("UPDATE NODE JORV.N.1 REPLSTATE=ENABLED"), 0);
  EXPECT_EQ(mode("JORV.N.1"), "SEND");
  EXPECT_EQ(Rc("UPDATE NODE JORV.N.1 REPLSTATE=ENABLED"), api::ADMCMDRC_ITEM_ALREADY_EXISTS);
  // Not read as a password change: the node still signs on with its own.
  auto node = Open("JORV.N.1", "p", api::JorvAgentSessionType);
  ASSERT_TRUE(node.ok()) << node.error().Message();
  (*node)->Close(bg_);

  // SRVC is not in SERVERS, so the enabled node is refused here, while the same command with SRVB
  // succeeds below.
  EXPECT_EQ(Rc("REMOVE REPLNODE JORV.N.1 SERVER=SRVC"), api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rc("REMOVE REPLNODE JORV.N.9 SERVER=SRVB"), api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rc("REMOVE REPLNODE JORV.N.1 SERVER=SRVB"), 0);
  // Still 0 after the removal with SRVB, because that one leaves the node enabled with mode SEND;
  // this form resets both, as the mode check and the next two refusals show.
  EXPECT_EQ(Rc("REMOVE REPLNODE JORV.N.1 SERVER=\"\""), 0);
  EXPECT_EQ(mode("JORV.N.1"), "NONE");
  EXPECT_EQ(Rc("REMOVE REPLNODE JORV.N.1 SERVER=SRVB"), api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rc("REMOVE REPLNODE JORV.N.1 SERVER=\"\""), api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rc("UPDATE NODE JORV.N.1 REPLSTATE=ENABLED"), 0);  // enabled again later

  // A replica forgets its source server, then its mode.
  ASSERT_EQ(Control(http::verb::put, "/accounts/node/JORV.N.2", {{"replMode", "RECEIVE"}}).status, 200u);
  // Planted through the control interface, since none of the commands tested here makes a node a
  // replica.
  ASSERT_EQ(Control(http::verb::put, "/poolmodel/nodes/JORV.N.2", {{"replicationPrimaryServer", "SRVA"}}).status, 200u);
  // SRVA was never added to SERVERS: for a replica the name need just equal its stored primary
  // server.
  EXPECT_EQ(Rc("REMOVE REPLNODE JORV.N.2 SERVER=SRVA"), 0);
  EXPECT_EQ(Rows("SELECT REPLICATION_PRIMARY_SERVER FROM NODES WHERE NODE_NAME='JORV.N.2'").first.at(0)
                ["REPLICATION_PRIMARY_SERVER"],
            "<nil>");
  // Forgetting the primary server leaves the mode alone, so the reset that follows still has
  // something to clear.
  EXPECT_EQ(mode("JORV.N.2"), "RECEIVE");
  EXPECT_EQ(Rc("REMOVE REPLNODE JORV.N.2 SERVER=\"\""), 0);
  EXPECT_EQ(mode("JORV.N.2"), "NONE");
}

// Shows that an injected failure keeps the command from reaching the model, then that the model
// survives being saved and loaded.
TEST_F(RuleCommandsTest, FaultedCommandsChangeNothingAndTheModelIsKept) {
  ASSERT_EQ(Control(http::verb::put, "/servers/SRVB", {{"hlAddress", "h"}, {"llAddress", "1"}}).status, 201u);
  const std::string define = fmt::format("DEFINE STGRULE {} SRVB ACTION=JORVNOREPLICATING MAXSESSION=8", kRule);
  // With a count of 1 the fault hits the first matching command and is then used up, so the same
  // definition is refused with 24 and succeeds when sent again.
  auto r = Control(http::verb::post, "/faults",
                   {{"verb", "VB_AdmCmd"}, {"command", "DEFINE STGRULE"}, {"result", 24}, {"count", 1}});
  ASSERT_EQ(r.status, 201u) << r.body.dump();
  EXPECT_EQ(Rc(define), 24);
  // An empty STGRULES shows that the faulted definition was not half done; otherwise the repeat
  // would give 10 instead of 0.
  EXPECT_EQ(Rows("SELECT * FROM STGRULES").second, api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rc(define), 0);
  EXPECT_EQ(Rc(fmt::format("DEFINE SUBRULE {} {} JORV.N.1 filespace={} nametype=fsid ACTION=JORVREPLICATE", kRule, kSub,
                           fsids_[0])),
            0);

  // The model as its state file keeps it, and refused when malformed.
  const RuleModel model = server_->state().Read([](const State& s) { return s.rules; });
  RuleModel back;
  // Load returns a value that tests true on failure, so false here means that the saved text was
  // accepted.
  ASSERT_FALSE(back.Load(model.Save()));
  // Saving the loaded copy must give the same text, which covers the stored fields without
  // comparing them one by one.
  EXPECT_EQ(back.Save(), model.Save());
  // Members gives an entry of sub-rule, node and file space for the rule's single member, and an
  // empty list for a rule it doesn't know.
  EXPECT_EQ(back.Members(kRule), (std::vector<RuleMember>{{kSub, "JORV.N.1", fsids_[0]}}));
  EXPECT_TRUE(back.Members("JORV.NONE").empty());
  // Valid JSON of the wrong shape: "rules" is a number here, and Load must report that.
  EXPECT_TRUE(back.Load("{\"rules\": 3}"));
}

}  // namespace
}  // namespace jorv::platform::storageserver
