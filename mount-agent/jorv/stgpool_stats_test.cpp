// The target pool's figures, set on kuvo-standin through its control
// interface and read over TLS through a real session pool.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/session_pool.h"
#include "api/testing_tls.h"
#include "common/logs/logtest.h"
#include "mount-agent/jorv/filesystem.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/standin_process.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace ss = ::jorv::platform::storageserver;
using json = nlohmann::json;

// The same number goes into the control path, fs_.targetPoolID and the session configuration, so
// the figures a test sets are those of the pool that fs_ asks about.
constexpr int32_t kPool = 7;

class StgpoolStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a connection the peer has closed would otherwise raise SIGPIPE and end the test
    // process instead of returning an error.
    signal(SIGPIPE, SIG_IGN);
    log_ = logs::testing::SetupFileLogger(dir_.path());
    const char* bin = std::getenv("KUVO_STANDIN");
    ASSERT_NE(bin, nullptr) << "KUVO_STANDIN is not set (the test is run by ctest)";
    const std::string trust = dir_.path() + "/trust.pem";
    // The trust file's path is passed here and the file is read only after ok() has been checked.
    standin_ = std::make_unique<ss::StandinProcess>(bin, std::vector<std::string>{"--trust-out", trust});
    ASSERT_TRUE(standin_->ok()) << standin_->error().Message();
    // The node must be registered with the password that pool_ signs on with below.
    ASSERT_EQ(Control(http::verb::put, "/accounts/node/NODE1", {{"password", "node-pw-1"}}).status, 201u);
    auto tls = api::testing::TrustingTLS(logs::testing::ReadFile(trust));
    ASSERT_TRUE(tls.ok()) << tls.error().Message();
    tls_ = *tls;
    pool_ = Pool("node-pw-1");
    // fs_ gets a plain pointer while the fixture keeps ownership, so a pool has to stay alive as
    // long as fs_ may use it.
    fs_.SessPool = pool_.get();
    fs_.targetPoolID = kPool;
  }
  void TearDown() override {
    // The sessions go while the server is still running. The null check below is for a SetUp that
    // failed before the process was made, since TearDown runs then too.
    pool_.reset();
    if (standin_) standin_->Stop();
  }

  ss::testing::ControlReply Control(http::verb m, const std::string& target, const json& body = nullptr) {
    return ss::testing::ControlRequest(standin_->controlPort(), m, target, body);
  }
  void SetPool(const json& figures) {
    ASSERT_EQ(Control(http::verb::put, "/stgpools/" + std::to_string(kPool), figures).status, 200u);
  }

  // The password is a parameter so that a test can also build a pool whose sign-on the server
  // turns down.
  std::unique_ptr<api::SessionPool> Pool(const std::string& password) {
    const std::string node = "127.0.0.1:" + std::to_string(standin_->nodePort());
    const std::string admin = "127.0.0.1:" + std::to_string(standin_->adminPort());
    api::PoolConfiguration c;
    c.MaxSessions = 4;
    c.Timeout = 60s;
    c.MaxWait = 10s;
    c.MaxTime = 1h;
    c.SessionType = api::JorvAgentSessionType;
    c.TLSConfig = tls_;
    c.AuthMode = api::SimpleAuthentication;
    c.JorvSess = true;
    c.DestPoolID = kPool;
    c.MaxRequests = 1000;
    c.OpenTimeout = 10s;
    return std::make_unique<api::SessionPool>(
        api::NewStrivelClient("NODE1", "PARTNER", password, node, false, admin), c);
  }

  // The order matters for the brace lists in the tests: {1000, 100, 900, 0, 1} is capacity, used,
  // free, access, compression. Used is what the control interface calls occupancy.
  struct Figures {
    uint64_t capacity, used, free;
    uint8_t access, compression;
    bool operator==(const Figures&) const = default;
  };
  // One shared lock covers all five reads, so the copy can't mix figures from before and after an
  // update made under the exclusive lock.
  Figures Read() {
    std::shared_lock<std::shared_mutex> l(fs_.targetPoolStateMutex);
    return {fs_.targetPoolCapacity, fs_.targetPoolUsedSpace, fs_.targetPoolFreeSpace, fs_.targetPoolAccess,
            fs_.targetPoolCompression};
  }

  // Members are destroyed in reverse order, so the directory with the log and the trust file
  // outlasts the rest.
  logs::testing::TempDir dir_;
  std::string log_;
  std::unique_ptr<ss::StandinProcess> standin_;
  sec::SSLCtxPtr tls_;
  std::unique_ptr<api::SessionPool> pool_;
  Filesystem fs_;
  const Context ctx_ = Context::Background();
};

TEST_F(StgpoolStatsTest, FiguresOfTheTargetPool) {
  struct Case {
    const char* name;
    json figures;
    Figures want;
  } cases[] = {
      {"compressing, writable",
       {{"numFiles", 3}, {"capacity", 1000}, {"occupancy", 100}, {"free", 900}, {"access", 0}, {"compress", 1}},
       {1000, 100, 900, 0, 1}},
      {"not compressing, not accessible",
       {{"capacity", 5000}, {"occupancy", 4999}, {"free", 1}, {"access", 2}, {"compress", 0}},
       {5000, 4999, 1, 2, 0}},
  };
  // The second case changes all five figures, so a value left over from the first would fail the
  // comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetPool(c.figures);
    // A true result means the refresh failed.
    ASSERT_FALSE(fs_.refreshStgpoolStats(ctx_));
    EXPECT_EQ(Read(), c.want);
  }
}

// A failed query must not leave zeros behind: an access code of 0 would
// read as writable.
TEST_F(StgpoolStatsTest, AFailedQueryKeepsTheFigures) {
  SetPool({{"capacity", 1000}, {"occupancy", 100}, {"free", 900}, {"access", 3}, {"compress", 1}});
  ASSERT_FALSE(fs_.refreshStgpoolStats(ctx_));
  const Figures before = Read();
  ASSERT_EQ(before, (Figures{1000, 100, 900, 3, 1}));
  // The server now differs from the kept figures in all five values, so a failed query that stored
  // any of them would show.
  SetPool({{"capacity", 0}, {"occupancy", 0}, {"free", 0}, {"access", 0}, {"compress", 0}});

  struct Case {
    const char* name;
    json fault;  // on the statistics query; none: no session to be had
  } cases[] = {
      {"connection dropped", {{"verb", "VB_PaQryStgpoolStats"}, {"drop", true}, {"count", 1}}},
      {"answer cut short", {{"verb", "VB_PaQryStgpoolStats"}, {"shortBody", 10}, {"count", 1}}},
      {"no session", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the branch so that it outlives the refresh; fs_.SessPool is set back to
    // pool_ before this one is destroyed at the end of the pass.
    std::unique_ptr<api::SessionPool> refused;
    if (c.fault.is_null()) {
      refused = Pool("wrong-password");
      fs_.SessPool = refused.get();
    } else {
      // Dividing by 100 accepts any 2xx status, for example 201 / 100 = 2.
      ASSERT_EQ(Control(http::verb::post, "/faults", c.fault).status / 100, 2u);
    }
    EXPECT_TRUE(fs_.refreshStgpoolStats(ctx_));
    EXPECT_EQ(Read(), before);
    fs_.SessPool = pool_.get();
  }
  EXPECT_NE(logs::testing::ReadFile(log_).find("error getting query session"), std::string::npos);

  // The next good query reads the server's figures again.
  ASSERT_FALSE(fs_.refreshStgpoolStats(ctx_));
  // Zeros are right here because the server reports them, which also shows that the earlier
  // figures stayed because the queries failed.
  EXPECT_EQ(Read(), (Figures{0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace jorv::mountagent::jorv
