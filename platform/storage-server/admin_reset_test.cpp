// What a pool's hard reset sends over an administrator session, in its
// order, with the return codes the agent relies on: the node's sessions
// seen through SESSIONS until they end, every file space of the node at
// once, its replication entries, the node and its domain.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "platform/storage-server/admin_control_test_util.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {
namespace {

namespace http = boost::beast::http;

constexpr const char* kResetNode = "JORV.R.1";
constexpr const char* kResetOther = "JORV.R.2";
constexpr const char* kResetDomain = "JORV.RD";

class ResetCommandsTest : public AdminControlTest {
 protected:
  void SetUp() override {
    AdminControlTest::SetUp();
    ASSERT_EQ(Rc(fmt::format("DEFINE JORVDOMAIN {} DESTPOOL=POOL1", kResetDomain)), 0);
    for (const char* node : {kResetNode, kResetOther})
      ASSERT_EQ(Control(http::verb::put, fmt::format("/accounts/node/{}", node), {{"password", "node-pw"}, {"domain", kResetDomain}})
                    .status,
                201u);
    for (const char* fs : {"/v1", "/v2"}) MakeFilespace(kResetNode, fs);
    MakeFilespace(kResetOther, "/w1");
  }
  void MakeFilespace(const std::string& node, const std::string& name) {
    auto r = Control(http::verb::post, "/filespaces", {{"node", node}, {"name", name}});
    ASSERT_EQ(r.status, 200u) << r.body.dump();
  }
  uint16_t Rc(const std::string& cmd) { return api::Command(Admin(), bg_, cmd, true, false).first.ResultCode; }
  size_t FilespacesOf(const std::string& node) {
    return Rows(fmt::format("SELECT FILESPACE_ID FROM FILESPACES WHERE NODE_NAME='{}'", node)).first.size();
  }
  std::string Sessions(const std::string& node) { return fmt::format("SELECT 1 FROM SESSIONS WHERE CLIENT_NAME='{}'", node); }
};

TEST_F(ResetCommandsTest, ANodeGoesWithItsSessionsFileSpacesReplicationAndDomain) {
  // A signed-on session of the node shows; once closed, none (11).
  EXPECT_EQ(Rows(Sessions(kResetNode)).second, api::ADMCMDRC_ITEM_NOT_FOUND);
  auto node = Open(kResetNode, "node-pw", api::JorvAgentSessionType);
  ASSERT_TRUE(node.ok()) << node.error().Message();
  auto [live, liveRc] = Rows(Sessions(kResetNode));
  EXPECT_EQ(liveRc, 0);
  EXPECT_EQ(live.size(), 1u);
  EXPECT_EQ(Rows(Sessions(kResetOther)).second, api::ADMCMDRC_ITEM_NOT_FOUND);
  (*node)->Close(bg_);
  node->reset();
  EXPECT_TRUE(Eventually([&] { return Rows(Sessions(kResetNode)).second == api::ADMCMDRC_ITEM_NOT_FOUND; }));

  // "*" takes every file space of the node and no other node's.
  const std::string all = fmt::format("DELETE FILESPACE {} * wait=yes jorvdata=yes", kResetNode);
  EXPECT_EQ(FilespacesOf(kResetNode), 2u);
  EXPECT_EQ(Rc(all), 0);
  EXPECT_EQ(FilespacesOf(kResetNode), 0u);
  EXPECT_EQ(FilespacesOf(kResetOther), 1u);
  EXPECT_EQ(Rc(all), api::ADMCMDRC_ITEM_NOT_FOUND);
  // A quoted star is a file-space id, not a wildcard.
  EXPECT_EQ(Rc(fmt::format("DELETE FILESPACE {} '*' wait=yes jorvdata=yes", kResetOther)), api::ADMCMDRC_SYNTAX_ERROR);
  EXPECT_EQ(FilespacesOf(kResetOther), 1u);

  // Replication entries: none recorded is 11, which the reset accepts.
  EXPECT_EQ(Rc(fmt::format("REMOVE REPLNODE {} SERVER=SRVB", kResetNode)), api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rc(fmt::format("REMOVE REPLNODE {} SERVER=\"\"", kResetNode)), api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rc(fmt::format("UPDATE NODE {} REPLSTATE=ENABLED", kResetNode)), 0);
  EXPECT_EQ(Rc(fmt::format("REMOVE REPLNODE {} SERVER=\"\"", kResetNode)), 0);

  // The domain outlives its nodes only: 13 while one remains.
  EXPECT_EQ(Rc(fmt::format("REMOVE NODE {}", kResetNode)), 0);
  EXPECT_EQ(Rc(fmt::format("REMOVE NODE {}", kResetNode)), api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rc(fmt::format("DELETE DOMAIN {}", kResetDomain)), 13);
  EXPECT_EQ(Rc(fmt::format("DELETE FILESPACE {} * wait=yes jorvdata=yes", kResetOther)), 0);
  EXPECT_EQ(Rc(fmt::format("REMOVE NODE {}", kResetOther)), 0);
  EXPECT_EQ(Rc(fmt::format("DELETE DOMAIN {}", kResetDomain)), 0);
  EXPECT_EQ(Rc(fmt::format("DELETE DOMAIN {}", kResetDomain)), api::ADMCMDRC_ITEM_NOT_FOUND);
  EXPECT_EQ(Rows(fmt::format("SELECT 1 FROM NODES WHERE NODE_NAME='{}'", kResetNode)).second, api::ADMCMDRC_ITEM_NOT_FOUND);
}

}  // namespace
}  // namespace jorv::platform::storageserver
