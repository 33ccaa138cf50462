// Test fixture of the file system's server side: a kuvo-standin process
// with node NODE1, trusted over TLS, and a real session pool of that node
// for the file system's target pool kPool.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/session_pool.h"
#include "api/testing_pool.h"
#include "api/testing_tls.h"
#include "common/logs/logtest.h"
#include "mount-agent/jorv/containers/standin_node_test_util.h"
#include "mount-agent/jorv/filesystem.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/standin_process.h"

namespace jorv::mountagent::jorv::testing {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace ss = ::jorv::platform::storageserver;
using json = nlohmann::json;

inline constexpr int32_t kPool = 7;

class StandinPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    log_ = logs::testing::SetupFileLogger(dir_.path());
    ASSERT_NO_FATAL_FAILURE(StartNodeStandin(dir_.path(), standin_, tls_));
    pool_ = Pool("node-pw-1");
    fs_.SessPool = pool_.get();
    fs_.targetPool.targetPoolID = kPool;
  }
  void TearDown() override {
    pool_.reset();
    if (standin_) standin_->Stop();
  }

  ss::testing::ControlReply Control(http::verb m, const std::string& target, const json& body = nullptr) {
    return ss::testing::ControlRequest(standin_->controlPort(), m, target, body);
  }
  void SetPool(const json& figures) {
    ASSERT_EQ(Control(http::verb::put, "/stgpools/" + std::to_string(kPool), figures).status, 200u);
  }

  std::unique_ptr<api::SessionPool> Pool(const std::string& password) {
    return std::make_unique<api::SessionPool>(NodeClient(*standin_, password), NodePoolConfiguration(tls_, kPool, 4));
  }

  logs::testing::TempDir dir_;
  std::string log_;
  std::unique_ptr<ss::StandinProcess> standin_;
  sec::SSLCtxPtr tls_;
  std::unique_ptr<api::SessionPool> pool_;
  Filesystem fs_;
  const Context ctx_ = Context::Background();
};

}  // namespace jorv::mountagent::jorv::testing
