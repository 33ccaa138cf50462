// The REST server once a file system is published: each route reaches its
// handler, the recovery gate, and heartbeats while slow handlers run. The
// file system here is a stand-in for the one to come: it overrides the
// health and three handlers and leaves the rest unwired.
#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "mount-agent/api/testing_api.h"

namespace jorv::mountagent::api {
namespace {

using testing::APIURL;
using testing::RouteTable;

// The settings are atomics because the test thread changes them while the server's threads read
// them in the middle of requests.
class StandInFilesystem final : public ApiFilesystem {
 public:
  jorv::HBStatus HBStatusGet() const override { return static_cast<jorv::HBStatus>(status.load()); }
  bool IsHBStatusRecoveryPending() const override { return recovery; }

  void apiVolumeUnmount(http::Request& r, http::Response& w) override {
    http::WriteJSON(w, "\"apiVolumeUnmount " + r.PathParam("id") + "\"");
  }
  void apiSnapshotDelete(http::Request&, http::Response& w) override { http::WriteJSON(w, "\"apiSnapshotDelete\""); }
  // Writes nothing to the response, which the route test sees as status 200 with an empty body.
  // With a gate set, the request stays in the handler until the gate lets it pass.
  void apiVolumeFlush(http::Request& r, http::Response&) override {
    // The loaded shared_ptr keeps the gate alive for as long as this request waits on it, even if
    // flushGate is reset meanwhile.
    if (auto g = flushGate.load()) g->Pass(r.ctx);
  }

  std::atomic<int> status{0};
  std::atomic<bool> recovery{false};
  std::atomic<std::shared_ptr<http::testing::Gate>> flushGate;
};

testing::AgentEnvironment* env;
std::shared_ptr<StandInFilesystem> fs;

// A process accepts only one publication, so the file system and the server are set up once for
// the suite and the tests share both.
class Published : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new testing::AgentEnvironment();
    fs = std::make_shared<StandInFilesystem>();
    // PublishFilesystem returns an error that tests false on success.
    ASSERT_FALSE(PublishFilesystem(fs));
    // Port 0 lets the system choose a free port; APIURL asks for the actual one later.
    auto stop = StartAPIServer(0);
    ASSERT_TRUE(stop.ok()) << stop.error().Message();
  }
  static void TearDownTestSuite() { ShutdownAPIServer(); }
  // Puts the shared file system back to its defaults, so that no test depends on which one ran
  // before it.
  void TearDown() override {
    fs->status = 0;
    fs->recovery = false;
    fs->flushGate.store(nullptr);
  }
};

TEST_F(Published, OnlyOnce) {
  EXPECT_TRUE(PublishFilesystem(std::make_shared<StandInFilesystem>()));
  EXPECT_TRUE(PublishFilesystem(nullptr));
  EXPECT_EQ(PublishedFilesystem(), fs);
}

TEST_F(Published, EveryRouteReachesItsHandler) {
  http::Client c = env->AgentClient();
  for (auto& row : RouteTable()) {
    auto r = c.Do({row.method, APIURL(row.path), {}, ""});
    ASSERT_TRUE(r.ok()) << row.path << ": " << r.error().Message();
    std::string handler = row.handler;
    if (handler == "apiHeartBeatStats") {
      EXPECT_EQ(r->body, R"({"Status":0})");
    } else if (handler == "apiVolumeUnmount") {
      // The 7 is the sample id in the RouteTable path "volume/7", handed back through the route's
      // :id variable.
      EXPECT_EQ(r->body, R"("apiVolumeUnmount 7")");
    } else if (handler == "apiSnapshotDelete") {
      EXPECT_EQ(r->body, R"("apiSnapshotDelete")");
    } else if (handler == "apiVolumeFlush") {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "");
    } else if (handler == "apiShowThreads") {
      EXPECT_EQ(r->status, 200);
      EXPECT_NE(r->body.find("thread "), std::string::npos);
    } else {
      EXPECT_EQ(r->status, 501) << row.path;
      EXPECT_EQ(r->body, fmt::format(R"({{"Error":"not implemented yet: {}"}})", handler)) << row.path;
    }
  }
  // The status is read afresh for each heartbeat, so a change after publication must show in the
  // next reply.
  fs->status = 2;
  auto hb = c.Get(APIURL("heartbeat"));
  ASSERT_TRUE(hb.ok());
  EXPECT_EQ(hb->body, R"({"Status":2})");
}

TEST_F(Published, RecoveryGateStopsCloneFlushAndSnapshotDelete) {
  fs->recovery = true;
  // A status other than the default shows that the heartbeat still reports the real value while
  // recovery is pending.
  fs->status = 2;
  http::Client c = env->AgentClient();
  for (auto& row : RouteTable()) {
    auto r = c.Do({row.method, APIURL(row.path), {}, ""});
    ASSERT_TRUE(r.ok()) << row.path;
    if (row.gate == testing::Gate::Recovery) {
      EXPECT_EQ(r->status, 500) << row.path;
      EXPECT_EQ(r->body, R"({"Error":"mount agent is pending for recovery, suspend all REST requests"})");
    } else {
      // Rows without the recovery gate must still reach their handlers, so the body has to hold
      // the handler's name. The thread dump holds it only through the names it lists.
      EXPECT_NE(r->body.find(row.gate == testing::Gate::Heartbeat ? "\"Status\":2" : row.handler),
                std::string::npos)
          << row.path << ": " << r->body;
    }
  }
}

TEST_F(Published, FiftyHeartbeatsWhileThreeFlushesWait) {
  auto gate = std::make_shared<http::testing::Gate>();
  fs->flushGate.store(gate);
  http::Client c = env->AgentClient();
  std::vector<std::future<Result<http::ClientResponse>>> flushes;
  // PostForm returns only with the reply, so each flush needs a thread of its own. The index is
  // captured by value because the loop goes on changing it.
  for (int i = 0; i < 3; ++i)
    flushes.push_back(std::async(std::launch::async, [&, i] {
      return c.PostForm(APIURL("volume/flush"), {{"f", std::to_string(i + 1)}});
    }));
  // Heartbeats start only once all three flushes are held inside the handler; otherwise they might
  // run before any flush is in the way.
  ASSERT_TRUE(gate->WaitForWaiting(3));
  for (int i = 0; i < 50; ++i) {
    auto hb = c.Get(APIURL("heartbeat"));
    ASSERT_TRUE(hb.ok()) << i << ": " << hb.error().Message();
    EXPECT_EQ(hb->body, R"({"Status":0})");
  }
  // A zero wait only polls: a flush that is ready here was not blocked during all the heartbeats,
  // and the test would prove nothing.
  for (auto& f : flushes) EXPECT_NE(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  gate->Open();
  for (auto& f : flushes) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
  }
}

}  // namespace
}  // namespace jorv::mountagent::api
