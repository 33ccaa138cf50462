// The heartbeats of an account pod against the stand-in over real TLS: the
// server going down, coming back and restarting, the restart job of the
// "quarn" driver, triggers, quiesced cycles, and the proxy cycles.
#include "control-agent/pod/proxies/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/logs/logs.h"
#include "common/logs/trace.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/central/central_server.h"
#include "control-agent/pod/core/pod_timings.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/standin_harness_test_util.h"

namespace jorv::controlagent::pod {
namespace {

using namespace std::chrono_literals;
using testing::CountLogged;
using testing::Eventually;
namespace http = boost::beast::http;
namespace ss = testing::ss;

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    logFile_ = logs::testing::SetupFileLogger(logDir_.path());
    logs::TraceFlags.TraceEnable("api,detail1", true);
    logs::TraceStatus = true;
    saved_ = FixedTimes();
    ASSERT_TRUE(standin_.Start());
    auto tls = standin_.TLS();
    ASSERT_TRUE(tls.ok()) << tls.error().Message();
    tls_ = *tls;
    pod_ = *NewPod("hbacct");
    pod_->KuvoS.ServerAddr = "127.0.0.1";
    pod_->KuvoS.ServerPort = standin_.port();
    pod_->KuvoS.ServerName = "STANDIN";
    auto c = kuvo::NewKuvoAdmc(testing::kAdmin, testing::kAdminPw, "127.0.0.1", standin_.port(), "", false, {}, 3,
                               tls_);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    pod_->Admc = c->first;
  }
  void TearDown() override {
    if (pod_) {
      pod_->Threads.clear();
      pod_.reset();
    }
    FixedTimes() = saved_;
    ProxyAgentOps() = {};
  }

  void Run(void (*body)(Pod&, std::stop_token)) {
    pod_->Threads.emplace_back([p = pod_.get(), body](std::stop_token st) { body(*p, std::move(st)); });
  }
  int Logged(const std::string& text) { return CountLogged(logFile_, text); }
  int64_t Status() {
    std::lock_guard<std::mutex> l(pod_->KuvoS.Mutex);
    return pod_->KuvoS.Status;
  }
  jorv::util::Time RestartDate() {
    std::lock_guard<std::mutex> l(pod_->KuvoS.Mutex);
    return pod_->KuvoS.RestartDate;
  }
  // The stand-in's restart becomes now: a later date than the old one.
  void RestartServerDate() { ASSERT_EQ(standin_.Control(http::verb::post, "/server/restart").status, 200u); }

  logs::testing::TempDir logDir_;
  std::string logFile_;
  PodTimings saved_;
  testing::StandinHarness standin_;
  sec::SSLCtxPtr tls_;
  std::shared_ptr<Pod> pod_;
  // What the proxy beats record; members, so that they outlive the threads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, int> beatsById_;
  int inside_ = 0, most_ = 0;
  std::atomic<int> beats_{0};
};

TEST_F(HeartbeatTest, ServerDownBackAndRestarted) {
  FixedTimes().KuvoHeartbeat = 50ms;
  Run(heartbeatWithKuvo);
  // The first cycle reads the old date, a restart as far as the pod knows.
  ASSERT_TRUE(Eventually([&] { return Logged("Updated Storage Strivel server restart date") == 1; }));
  const jorv::util::Time old = RestartDate();
  EXPECT_EQ(old, jorv::util::Time::Date(2024, 5, 23, 8, 17, 0));
  EXPECT_TRUE(Eventually([&] { return Logged("(hbacct) Storage Strivel server is online") > 0; }));
  EXPECT_TRUE(Eventually([&] { return Logged("(hbacct) Storage Strivel server name and version set") > 0; }));

  standin_.Stop();
  ASSERT_TRUE(Eventually([&] { return Status() == 1; }));
  EXPECT_TRUE(Eventually([&] { return Logged("(hbacct) Storage Strivel server not responding") >= 2; }))
      << "one warning per cycle while the server is down";
  EXPECT_EQ(RestartDate(), old);

  // Back on its state: the same restart date.
  ASSERT_TRUE(standin_.Start());
  ASSERT_TRUE(Eventually([&] { return Logged("(hbacct) Storage Strivel server is back online") == 1; }));
  EXPECT_EQ(Status(), 0);
  EXPECT_EQ(RestartDate(), old);
  EXPECT_EQ(Logged("Updated Storage Strivel server restart date"), 1);

  RestartServerDate();
  ASSERT_TRUE(Eventually([&] { return Logged("Updated Storage Strivel server restart date") == 2; }));
  EXPECT_GT(RestartDate(), old);
  EXPECT_EQ(Logged("quarn is queued for restart"), 0);
  EXPECT_EQ(pod_->RWCh.size(), 0u) << "only the quarn driver restarts its database";
}

TEST_F(HeartbeatTest, QuarnRestartQueuesTheDatabaseRestart) {
  FixedTimes().KuvoHeartbeat = 50ms;
  pod_->S.DBDriver = "quarn";
  Run(heartbeatWithKuvo);
  ASSERT_TRUE(Eventually([&] { return Logged("(hbacct) quarn is queued for restart") == 1; }));
  std::shared_ptr<resourceWrite> job;
  ASSERT_EQ(pod_->RWCh.TryPop(job), sync::QueueStatus::Ok);
  EXPECT_EQ(job->kind, 9);
  EXPECT_EQ(job->action, 2);
  EXPECT_FALSE(job->resource.has_value());
  ASSERT_TRUE(job->result);

  // Down, restarted meanwhile, back: noticed at the first good cycle.
  standin_.Stop();
  ASSERT_TRUE(Eventually([&] { return Status() == 1; }));
  ASSERT_TRUE(standin_.Start());
  RestartServerDate();
  ASSERT_TRUE(Eventually([&] { return Logged("(hbacct) quarn is queued for restart") == 2; }));
  EXPECT_EQ(Logged("Storage Strivel server is back online"), 1);
  ASSERT_EQ(pod_->RWCh.TryPop(job), sync::QueueStatus::Ok);
  EXPECT_EQ(job->kind, 9);
  EXPECT_EQ(pod_->RWCh.size(), 0u);
}

TEST_F(HeartbeatTest, EmptyStatusCountsAsNoAnswer) {
  standin_.server().state().Write([](ss::State& s) { s.server.restartDate = ""; });
  Run(heartbeatWithKuvo);
  ASSERT_TRUE(Eventually([&] { return Status() == 1; }));
  EXPECT_EQ(Logged("(hbacct) Storage Strivel server not responding"), 1);
  EXPECT_TRUE(RestartDate().IsZero());
}

TEST_F(HeartbeatTest, TriggerRunsACycleAndIsDroppedWhileOneRuns) {
  Run(heartbeatWithKuvo);  // 60 s ticker: every further cycle is a trigger's
  ASSERT_TRUE(Eventually([&] { return standin_.Received("SELECT RESTART_DATE") == 1; }));
  // A trigger sent before the heartbeat waits again is dropped; keep trying.
  ASSERT_TRUE(Eventually([&] {
    TriggerKuvoHeartbeat(*pod_);
    return standin_.Received("SELECT RESTART_DATE") >= 2;
  }));
  EXPECT_TRUE(Eventually([&] { return Logged("Received heartbeat, refreshing signal") >= 1; }));

  // While a cycle hangs on the server, triggers are dropped and no further
  // cycle follows it.
  const int before = standin_.Received("SELECT RESTART_DATE");
  ss::Fault slow;
  slow.verb = api::VB_AdmCmd;
  slow.command = "SELECT RESTART_DATE";
  slow.delay = 3s;
  slow.count = 1;
  standin_.server().faults().Add(slow);
  ASSERT_TRUE(Eventually([&] {
    TriggerKuvoHeartbeat(*pod_);
    return standin_.FaultsFired();
  }));
  for (int i = 0; i < 20; ++i) TriggerKuvoHeartbeat(*pod_);
  ASSERT_TRUE(Eventually([&] { return standin_.Received("SELECT RESTART_DATE") == before + 1; }));
  ASSERT_TRUE(Eventually([&] { return Logged("Storage Strivel server is online") == before + 1; }));
  EXPECT_EQ(standin_.Received("SELECT RESTART_DATE"), before + 1);
}

TEST_F(HeartbeatTest, ServerIsAskedWithoutHoldingTheStatusLock) {
  ss::Fault slow;
  slow.verb = api::VB_AdmCmd;
  slow.command = "SELECT RESTART_DATE";
  slow.delay = 5s;
  slow.count = 1;
  standin_.server().faults().Add(slow);
  Run(heartbeatWithKuvo);
  ASSERT_TRUE(Eventually([&] { return standin_.FaultsFired(); }));
  // The query is held by the server now; admission reads the status.
  std::unique_lock<std::mutex> l(pod_->KuvoS.Mutex, std::try_to_lock);
  EXPECT_TRUE(l.owns_lock());
}

TEST_F(HeartbeatTest, QuiescedCyclesAreSkipped) {
  FixedTimes().KuvoHeartbeat = 20ms;
  FixedTimes().ProxyHeartbeat = 20ms;
  auto pa = std::make_shared<ProxyAgent>();
  pa->ID = 1;
  pod_->ProxyAgentsHM.Store(1, pa);
  ProxyAgentOps().Heartbeat = [this](ProxyAgent&) { ++beats_; };

  pod_->S.Quiesce();
  Run(heartbeatWithKuvo);
  Run(heartbeatWithProxies);
  ASSERT_TRUE(Eventually([&] { return Logged("Storage Strivel heartbeat interval time reached") >= 5; }));
  ASSERT_TRUE(Eventually([&] { return Logged("Proxy agent heartbeat interval time reached") >= 5; }));
  // A proxy listing that waits for a fresh cycle gets its reply after the skipped one.
  TriggerProxyHeartbeat(*pod_, std::make_shared<sync::BoundedQueue<Signal>>(0));
  EXPECT_EQ(standin_.Received("SELECT RESTART_DATE"), 0);
  EXPECT_EQ(beats_.load(), 0);

  pod_->S.Unquiesce();
  EXPECT_TRUE(Eventually([&] { return standin_.Received("SELECT RESTART_DATE") > 0; }));
  TriggerProxyHeartbeat(*pod_, std::make_shared<sync::BoundedQueue<Signal>>(0));
  EXPECT_GT(beats_.load(), 0);
}

TEST_F(HeartbeatTest, ProxyCycleBeatsEveryProxyInParallel) {
  // 60 s ticker: cycles come from the first start and from requests.
  static constexpr int kProxies = 4;
  for (int i = 1; i <= kProxies; ++i) {
    auto pa = std::make_shared<ProxyAgent>();
    pa->ID = i;
    pod_->ProxyAgentsHM.Store(i, pa);
  }
  ProxyAgentOps().Heartbeat = [this](ProxyAgent& pa) {
    std::unique_lock<std::mutex> l(mu_);
    ++beatsById_[pa.ID];
    most_ = std::max(most_, ++inside_);
    cv_.notify_all();
    // The first cycle's beats wait for each other: they run side by side.
    cv_.wait_for(l, 30s, [&] { return most_ == kProxies; });
    --inside_;
  };
  Run(heartbeatWithProxies);
  auto resp = std::make_shared<sync::BoundedQueue<Signal>>(0);
  TriggerProxyHeartbeat(*pod_, resp);
  std::lock_guard<std::mutex> l(mu_);
  EXPECT_EQ(most_, kProxies);
  ASSERT_EQ(beatsById_.size(), static_cast<size_t>(kProxies));
  for (const auto& [id, n] : beatsById_) EXPECT_GE(n, 2) << "the first cycle and the requested one, proxy " << id;
  EXPECT_EQ(inside_, 0) << "the reply comes once the cycle is over";
}

TEST_F(HeartbeatTest, ProxyRequestWithoutReplyQueue) {
  auto pa = std::make_shared<ProxyAgent>();
  pod_->ProxyAgentsHM.Store(7, pa);
  ProxyAgentOps().Heartbeat = [this](ProxyAgent&) { ++beats_; };
  Run(heartbeatWithProxies);
  ASSERT_TRUE(Eventually([&] { return beats_.load() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    TriggerProxyHeartbeat(*pod_);
    return beats_.load() >= 2;
  }));
  EXPECT_TRUE(Eventually([&] { return Logged("Received heartbeat refreshing signal") >= 1; }));
}

}  // namespace
}  // namespace jorv::controlagent::pod
