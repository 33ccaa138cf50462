// The records of this family on a real session against the stand-in: the
// session's log form, and a recon-order download of an object the stand-in
// does not hold failing cleanly.
#include <gtest/gtest.h>

#include "api/objects.h"
#include "api/proto_errors.h"
#include "api/recon_order.h"
#include "api/session_test_fixture.h"

namespace jorv::api::testing {
namespace {

TEST_F(SessionTest, SessionLogFormAndAReconOrderOfNoObject) {
  EXPECT_TRUE(LogFields(static_cast<const Session*>(nullptr)).empty());
  auto s = NewSession(Client("NODE1", "node-pw-1"), bg_, JorvAgentSessionType, tls_.get(), SimpleAuthentication,
                      true, 1, nullptr);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  logs::Fields f = LogFields(s->get());
  std::vector<std::string> keys;
  for (const auto& x : f) keys.push_back(x.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"node", "endpoint", "id", "srvSessNum", "requests", "requestId",
                                            "CredentialCaptureTime", "clientCredentialUpdateTime"}));
  EXPECT_EQ(std::get<std::string>(f[0].value), "NODE1");
  EXPECT_EQ(std::get<std::string>(f[1].value), NodeEndpoint());
  EXPECT_EQ(std::get<int64_t>(f[3].value), (*s)->GetSessID());
  EXPECT_GT((*s)->GetSessID(), 0);

  auto parser = DownloadReconOrder(bg_, (*s)->channel(), 17);
  ASSERT_FALSE(parser.ok());
  EXPECT_TRUE(parser.error().Is<ReconOrderDownloadError>()) << parser.error().Message();
  EXPECT_FALSE((*s)->UnrecoverableError());
  EXPECT_FALSE((*s)->Ping(bg_));  // the abort was answered: the session is in step
  EXPECT_EQ(Received(VB_PaDownloadReconOrderIdent), 1u);
}

}  // namespace
}  // namespace jorv::api::testing
