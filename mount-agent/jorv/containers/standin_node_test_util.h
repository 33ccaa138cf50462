// Tests' kuvo-standin process (KUVO_STANDIN, set by ctest) with node NODE1,
// and the session pools of that node on it over loopback TLS.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/session_pool.h"
#include "api/testing_pool.h"
#include "api/testing_tls.h"
#include "common/logs/logtest.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/standin_process.h"
#include "security/sec/tls.h"

namespace jorv::mountagent::jorv::testing {

// Starts the stand-in with its trust anchor in dir and adds node NODE1
// ("node-pw-1"); tls trusts the stand-in. Call under ASSERT_NO_FATAL_FAILURE.
inline void StartNodeStandin(const std::string& dir, std::unique_ptr<::jorv::platform::storageserver::StandinProcess>& standin,
                             sec::SSLCtxPtr& tls) {
  namespace ss = ::jorv::platform::storageserver;
  const char* bin = std::getenv("KUVO_STANDIN");
  ASSERT_NE(bin, nullptr) << "KUVO_STANDIN is not set (the test is run by ctest)";
  const std::string trust = dir + "/trust.pem";
  standin = std::make_unique<ss::StandinProcess>(bin, std::vector<std::string>{"--trust-out", trust});
  ASSERT_TRUE(standin->ok()) << standin->error().Message();
  const auto r = ss::testing::ControlRequest(standin->controlPort(), boost::beast::http::verb::put,
                                             "/accounts/node/NODE1", {{"password", "node-pw-1"}});
  ASSERT_EQ(r.status, 201u) << r.body.dump();
  auto t = api::testing::TrustingTLS(logs::testing::ReadFile(trust));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  tls = *t;
}

// A client of node NODE1 signing on with password to the stand-in.
inline std::shared_ptr<api::StrivelClient> NodeClient(const ::jorv::platform::storageserver::StandinProcess& standin,
                                                      const std::string& password = "node-pw-1") {
  const std::string node = "127.0.0.1:" + std::to_string(standin.nodePort());
  const std::string admin = "127.0.0.1:" + std::to_string(standin.adminPort());
  return api::NewStrivelClient("NODE1", "PARTNER", password, node, false, admin);
}

// The agent's pool settings for a test: a session lives long enough for
// any test's requests.
inline api::PoolConfiguration NodePoolConfiguration(sec::SSLCtxPtr tls, int32_t destPool, int64_t sessions) {
  api::PoolConfiguration c = api::testing::AgentPoolConfiguration(std::move(tls), destPool, sessions);
  c.MaxRequests = 1000;
  return c;
}

}  // namespace jorv::mountagent::jorv::testing
