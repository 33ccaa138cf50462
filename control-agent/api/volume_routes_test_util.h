// Test fixture of the volume and snapshot route tests: the account route
// fixture with pools P1 (id 3) and P2 (id 4) on the stand-in and the pod and
// primary started. For tests only. Include it first (see
// testing_account_routes.h).
#pragma once

#include "control-agent/api/testing_account_routes.h"

#include <map>
#include <string>

#include "control-agent/pod/pools/pool.h"

namespace jorv::controlagent::api::testing {

namespace http_verb = boost::beast::http;
namespace ss = pod::testing::ss;
using Json = nlohmann::ordered_json;

class VolumeRoutesTest : public AccountRoutesTest {
 protected:
  void SetUp() override {
    AccountRoutesTest::SetUp();
    if (HasFatalFailure()) return;
    acct_ = Account("rest");
    ASSERT_EQ(standin_.Control(http_verb::verb::put, "/poolmodel/pools/P1", {{"id", 3}}).status, 200u);
    ASSERT_EQ(standin_.Control(http_verb::verb::put, "/poolmodel/pools/P2", {{"id", 4}}).status, 200u);
    ASSERT_TRUE(StartPod());
    primary_.Start();
  }

  http::ClientResponse PostVolume(const Json& body) { return Do("POST", "volume", body.dump()); }

  std::map<std::string, uint32_t> Filespaces(const std::string& node) {
    return standin_.server().state().Read([&](const ss::State& s) {
      std::map<std::string, uint32_t> out;
      for (const auto& [id, fs] : s.objects.filespaces())
        if (fs.node == node) out[fs.name] = id;
      return out;
    });
  }
  std::string PrimaryNode() {
    auto pool = pod_->PoolsHM.Load(3);
    return pool ? (*pool)->PrimaryCredential->User : "";
  }
};

}  // namespace jorv::controlagent::api::testing
