// Test fixture: an in-process stand-in on one port with its control
// interface, and an administrator session over real TLS whose commands'
// tables read back as text.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/admin_command.h"
#include "api/session.h"
#include "api/testing_tls.h"
#include "platform/storage-server/control.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/standin_test_fixture.h"

namespace jorv::platform::storageserver {

class AdminControlTest : public StandinTest {
 protected:
  ServerOptions Options() override {
    ServerOptions o;
    o.onePort = true;
    return o;
  }
  // The base fixture has to come up first: control_ is built on *server_, and tls_ trusts the PEM
  // taken from that server's identity. Each ASSERT leaves SetUp at once, so tls_ stays empty when
  // the control server does not start.
  void SetUp() override {
    StandinTest::SetUp();
    control_ = std::make_unique<ControlServer>(*server_);
    ASSERT_FALSE(control_->Start(0));
    auto tls = api::testing::TrustingTLS(server_->identity().trustPem);
    ASSERT_TRUE(tls.ok());
    tls_ = *tls;
  }
  // Takes things down in reverse order, so the session closes before the control interface stops
  // and before the base fixture ends. admin_ is set only in tests that called Admin().
  void TearDown() override {
    if (admin_) admin_->Close(bg_);
    control_->Stop();
    StandinTest::TearDown();
  }
  testing::ControlReply Control(boost::beast::http::verb m, const std::string& target,
                                const nlohmann::json& body = nullptr) {
    return testing::ControlRequest(control_->port(), m, target, body);
  }
  Result<api::SessionPtr> Open(const std::string& name, const std::string& pw, api::SessionType type) {
    auto c = api::NewStrivelClient(name, "", pw, NodeEndpoint(), false, NodeEndpoint());
    // The flag after the authentication kind follows from type, so a caller chooses the kind of
    // session in one place.
    return api::NewSession(c, bg_, type, tls_.get(), api::SimpleAuthentication, type == api::JorvAgentSessionType, 1,
                           nullptr);
  }
  // Signs on at the first call and returns the same session afterwards, so the commands of one
  // test share a sign-on and tests without commands never open one.
  api::Session& Admin() {
    if (!admin_) {
      auto s = Open("ADMIN1", "admin-pw", api::AdminGenSessionType);
      EXPECT_TRUE(s.ok()) << s.error().Message();
      if (s.ok()) admin_ = *s;
    }
    return *admin_;
  }
  // The rows of a command's first table, cells as text; and its result code.
  std::pair<std::vector<std::map<std::string, std::string>>, uint16_t> Rows(const std::string& cmd) {
    auto [res, err] = api::Command(Admin(), bg_, cmd, true, true);
    std::vector<std::map<std::string, std::string>> out;
    // A reply without tables, such as a SELECT that matches nothing, gives an empty list; the
    // result code tells the reason.
    if (!res.Tables.empty())
      for (const auto& row : res.Tables[0].Rows) {
        std::map<std::string, std::string> r;
        for (const auto& [k, v] : row) r[k] = api::CellText(v);
        out.push_back(std::move(r));
      }
    return {out, res.ResultCode};
  }

  const Context bg_ = Context::Background();
  std::unique_ptr<ControlServer> control_;
  sec::SSLCtxPtr tls_;
  api::SessionPtr admin_;
};

}  // namespace jorv::platform::storageserver
