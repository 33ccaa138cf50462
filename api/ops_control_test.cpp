// The policy, pool statistics and inode mark the stand-in hands out, set
// through its control interface and read back over a session.
#include <gtest/gtest.h>

#include "api/filespace_ops.h"
#include "api/ops_test_fixture.h"
#include "api/policy.h"
#include "platform/storage-server/control.h"
#include "platform/storage-server/control_http_test_util.h"

namespace jorv::api {
namespace {

using testing::OpsTest;
using json = nlohmann::json;
namespace http = boost::beast::http;

class ControlTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    control_ = std::make_unique<ss::ControlServer>(*server_);
    ASSERT_FALSE(control_->Start(0));
  }
  void TearDown() override {
    control_->Stop();
    OpsTest::TearDown();
  }
  ss::testing::ControlReply Call(http::verb m, const std::string& target, const json& body = nullptr) {
    return ss::testing::ControlRequest(control_->port(), m, target, body);
  }
  std::unique_ptr<ss::ControlServer> control_;
};

TEST_F(ControlTest, PolicyPoolsAndInodeMarkAsTheSessionSeesThem) {
  json policy = {{"domain", "GOLDDOM"},
                 {"domainType", 0},
                 {"defaultClass", "GOLD"},
                 {"classes",
                  {{{"name", "GOLD"},
                    {"id", 12},
                    {"copyGroup", {{"id", 13}, {"name", "GOLDCG"}, {"destination", "GOLDPOOL"}, {"containerStg", true}}}},
                   {{"name", "SILVER"}, {"id", 14}}}}};
  auto put = Call(http::verb::put, "/policy", policy);
  ASSERT_EQ(put.status, 200u) << put.body.dump();
  EXPECT_EQ(Call(http::verb::get, "/policy").body, put.body);
  auto pc = GetPolicyAndMgmtClass(*s_, bg_);
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  EXPECT_EQ(pc->policy.Domain, "GOLDDOM");
  EXPECT_EQ(pc->standard->Name, "GOLD");
  EXPECT_EQ(pc->standard->CopyGroup->CopyGroupDest, "GOLDPOOL");
  EXPECT_EQ(pc->policy.CopyGroupID, 13u);

  ASSERT_EQ(Call(http::verb::put, "/stgpools/9", {{"numFiles", 5}, {"capacity", 1000}, {"free", 600}}).status, 200u);
  auto [st, serr] = GetStgpoolStats(*s_, bg_, 9);
  EXPECT_FALSE(serr);
  EXPECT_EQ(st, (StgpoolStats{5, 1000, 0, 600, 0, 0}));

  ASSERT_EQ(Call(http::verb::put, "/nodes/NODE1/inodehwm", {{"inodeHwm", 4096}}).status, 200u);
  EXPECT_EQ(GetNodeInodeIDHwm(*s_, bg_).first, 4096u);

  MakeFS("/vol1");
  auto fss = Call(http::verb::get, "/filespaces");
  ASSERT_EQ(fss.status, 200u);
  ASSERT_EQ(fss.body.size(), 1u);
  EXPECT_EQ(fss.body[0]["name"], "/vol1");
  EXPECT_EQ(fss.body[0]["type"], "API:Jorv");

  struct Bad {
    http::verb method;
    std::string target;
    json body;
    unsigned status;
  } bad[] = {
      {http::verb::put, "/policy", {{"classes", {{{"id", 1}}}}}, 400},
      {http::verb::put, "/policy", json::array(), 400},
      {http::verb::put, "/stgpools/nine", {{"free", 1}}, 400},
      {http::verb::put, "/nodes/NODE1/inodehwm", {{"inodeHwm", -1}}, 400},
      {http::verb::post, "/policy", {{"domain", "X"}}, 405},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.target);
    EXPECT_EQ(Call(b.method, b.target, b.body).status, b.status);
  }
  EXPECT_EQ(Call(http::verb::get, "/policy").body, put.body) << "a refused change changes nothing";
}

}  // namespace
}  // namespace jorv::api
