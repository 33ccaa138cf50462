// The proxy heartbeat and registry against the private MariaDB, proxy
// peers over real mutual TLS and (for the failed mount agents) the
// storage-server stand-in: the state table, the sync-up, the clean-up, the
// 30-day window, the load at a restart, the lock order of the sync-up.
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/proxies/proxy_heartbeat.h"
#include "control-agent/pod/standin_harness_test_util.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/db/resource_hwm.h"
#include "control-agent/db/testdb.h"
#include "control-agent/pod/core/pod_timings.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/proxies/heartbeat.h"
#include "control-agent/pod/proxies/proxy_registry.h"
#include "control-agent/pod/proxies/proxy_rest.h"
#include "control-agent/pod/proxies/proxy_test_util.h"

namespace jorv::controlagent::pod::proxies {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::AgentAndPeers;
namespace pp = jorv::platform::proxypeer;
namespace ht = jorv::http::testing;

class ProxyHeartbeatTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(agent_.Setup());
    savedTimes_ = FixedTimes();
    savedCalls_ = ProxyTimes();
    FixedTimes().ProxyHeartbeat = std::chrono::hours(1);  // rounds on demand only
    InstallProxyAgentOps();
    schema_ = NewSchema("px");
    pod_ = NewAccountPod();
  }
  void TearDown() override {
    for (auto& p : pods_) p->Threads.clear();
    pods_.clear();
    ProxyAgentOps() = {};
    ProxyVolumeOps() = {};
    FixedTimes() = savedTimes_;
    ProxyTimes() = savedCalls_;
    FailedMAWaits() = {};
    DbTest::TearDown();
  }

  // An account pod on the test's database with its proxy heartbeat running.
  std::shared_ptr<Pod> NewAccountPod(bool load = false) {
    auto p = *NewPod("acct1");
    p->Secret = agent_.SecretDir();
    p->BoundPath = "/srv/jorv/bound";
    p->StartTime = jorv::util::Time::Now();
    auto h = Open(schema_);
    EXPECT_TRUE(h.ok()) << h.error().Message();
    p->DbHandle = *h;
    p->resHWM = std::make_shared<db::ResourceHWM>(p->HWMOwner());
    EXPECT_FALSE(p->resHWM->InitHWM());
    if (load) {
      EXPECT_FALSE(LoadProxyAgents(*p));
    }
    p->Threads.emplace_back([raw = p.get()](std::stop_token st) { heartbeatWithProxies(*raw, std::move(st)); });
    pods_.push_back(p);
    return p;
  }

  std::shared_ptr<ProxyAgent> Register(const std::string& name, const pp::ProxyPeer& peer, Pod* pod = nullptr) {
    Pod& p = pod ? *pod : *pod_;
    auto [pa, err] = RegisterProxyAgent(p, Context::Background(), {name, peer.address(), std::to_string(peer.port())});
    EXPECT_FALSE(err) << err.Message();
    return pa;
  }
  void Round(Pod* pod = nullptr) { (void)ListProxyAgents(pod ? *pod : *pod_, false); }
  std::string DB() const { return *db::DatabaseName(schema_); }
  // The bodies of the POST system requests, in order.
  static std::vector<json> Systems(const pp::ProxyPeer& peer) {
    std::vector<json> out;
    for (auto& r : peer.RequestsOf("POST", "system")) out.push_back(json::parse(r.body));
    return out;
  }
  static bool IsInit(const json& j) { return j["init"] == true; }
  static bool IsStamp(const json& j) { return j["init"] == false && j["cleanup"] == false; }
  static bool IsPrune(const json& j) { return j["cleanup"] == true; }

  // A registered, pinned peer after one round (alive then).
  struct Proxy {
    ht::Identity cert;
    std::unique_ptr<pp::ProxyPeer> peer;
    std::shared_ptr<ProxyAgent> pa;
  };
  Proxy AliveProxy() {
    Proxy p;
    p.peer = agent_.NewPeer(p.cert);
    p.pa = Register("p1", *p.peer);
    AgentAndPeers::Pin(*pod_, p.pa->ID, p.cert);
    Round();
    return p;
  }

  // A pool whose node credential the proxy serves (password in a store of
  // the process's own).
  std::shared_ptr<Poolv1> ServedPool(ProxyAgent& pa) {
    store_ = sec::AgentCommonConfig::New();
    store_->Globalize();
    EXPECT_FALSE(ProtectNodeCredential("ACCT1-NODE", "pw", jorv::util::Time::Now()));
    auto pool = std::make_shared<Poolv1>();
    pool->ID = 3;
    pool->Name = "pool3";
    pool->PrimaryCredential->User = "ACCT1-NODE";
    pool->PrimaryCredential->ID = 9;
    pod_->PoolsHM.Store(3, pool);
    pa.ChainLock(nullptr);
    pa.Pool = pool;
    pa.Node = pool->PrimaryCredential;
    pa.UnChainLock(nullptr);
    return pool;
  }

  AgentAndPeers agent_;
  PodTimings savedTimes_;
  ProxyCallTimes savedCalls_;
  std::string schema_;
  std::shared_ptr<Pod> pod_;
  std::vector<std::shared_ptr<Pod>> pods_;
  std::shared_ptr<sec::AgentCommonConfig> store_;
};

TEST_F(ProxyHeartbeatTest, APinnedPeerInInitIsInitialisedAndSyncedInOneRound) {
  ht::Identity cert;
  auto peer = agent_.NewPeer(cert);
  peer->SetLogPath("/opt/proxy/log");
  auto pa = Register("p1", *peer);
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->GetStatus(), kProxyRegistered);
  EXPECT_EQ(pa->LastSyncTime, NeverSyncedTime());
  AgentAndPeers::Pin(*pod_, pa->ID, cert);
  Round();
  auto sys = Systems(*peer);
  ASSERT_EQ(sys.size(), 3u);
  EXPECT_TRUE(IsInit(sys[0]));
  EXPECT_EQ(sys[0]["bound_path"], "/srv/jorv/bound");
  EXPECT_TRUE(IsStamp(sys[1]));
  EXPECT_TRUE(IsPrune(sys[2]));
  EXPECT_EQ(peer->PodStatus(), "running");
  auto list = ListProxyAgents(*pod_, false);
  ASSERT_EQ(list.size(), 1u);
  nlohmann::ordered_json j = *list[0];
  EXPECT_EQ(j["status"], kProxyAlive);
  EXPECT_EQ(j["out_of_sync"], false);
  EXPECT_EQ(j["log_path"], "/opt/proxy/log");
  EXPECT_FALSE(j["version"].get<std::string>().empty());
  EXPECT_NE(list[0]->LastSyncTime, NeverSyncedTime());
  EXPECT_TRUE(pa->IsHealthy());
  EXPECT_EQ(Sql(fmt::format("SELECT status FROM `{}`.proxyattr WHERE id={}", DB(), pa->ID)), "1");
}

TEST_F(ProxyHeartbeatTest, AnUntrustedPeerStaysRegisteredAndIsSentNothing) {
  ht::Identity cert;
  auto peer = agent_.NewPeer(cert);
  // Trusted by the agent's CA pool, pinned for no record.
  ASSERT_FALSE(agent_.Identity()->OutputCertToCAs(sec::X509Der(cert.cert.get()), "p1.pem"));
  auto pa = Register("p1", *peer);
  Round();
  Round();
  EXPECT_EQ(pa->GetStatus(), kProxyRegistered);
  EXPECT_TRUE(peer->Requests().empty());
  EXPECT_EQ(peer->PodStatus(), "init");
}

TEST_F(ProxyHeartbeatTest, TheStateTable) {
  auto [cert, peer, pa] = AliveProxy();
  ASSERT_EQ(pa->GetStatus(), kProxyAlive);

  // Silent: unresponsive and out of sync; no request arrives meanwhile.
  peer->Stop();
  Round();
  EXPECT_EQ(pa->GetStatus(), kProxyUnresponsive);
  EXPECT_FALSE(pa->IsHealthy());
  Round();
  EXPECT_EQ(pa->GetStatus(), kProxyUnresponsive);  // no time limit

  // Back and running: sync-up, alive, healthy.
  { Error e = peer->Start(); ASSERT_FALSE(e) << e.Message(); }
  peer->ClearRequests();
  Round();
  EXPECT_EQ(pa->GetStatus(), kProxyAlive);
  EXPECT_TRUE(pa->IsHealthy());
  auto sys = Systems(*peer);
  ASSERT_EQ(sys.size(), 2u);
  EXPECT_TRUE(IsStamp(sys[0]));
  EXPECT_TRUE(IsPrune(sys[1]));

  // A round with nothing to do sends only the ping.
  peer->ClearRequests();
  Round();
  EXPECT_EQ(peer->Requests().size(), 1u);

  // Restarted ("init" again): init and sync-up in the same round.
  peer->BackToInit();
  peer->ClearRequests();
  Round();
  sys = Systems(*peer);
  ASSERT_EQ(sys.size(), 3u);
  EXPECT_TRUE(IsInit(sys[0]));
  EXPECT_TRUE(IsStamp(sys[1]));
  EXPECT_TRUE(IsPrune(sys[2]));
  EXPECT_TRUE(pa->IsHealthy());

  // A failed initialise: no status change this round, repeated next.
  peer->BackToInit();
  pp::ScriptedReply refuse;
  refuse.method = "POST";
  refuse.route = "system";
  refuse.status = 500;
  refuse.body = json{{"error", "not now"}};
  peer->Script(refuse);
  Round();
  EXPECT_EQ(pa->GetStatus(), kProxyAlive);
  {
    std::lock_guard<std::mutex> l(pa->statusMutex);
    EXPECT_TRUE(pa->OutOfSync);
  }
  Round();
  EXPECT_TRUE(pa->IsHealthy());
}

TEST_F(ProxyHeartbeatTest, ASyncUpFailingBeforeThePruneLeavesItOutOfSync) {
  auto [cert, peer, pa] = AliveProxy();
  // Volume 40 cannot be replayed (its subsystem is not installed): no prune.
  ServedPool(*pa);
  pa->Vols.Store(40, true);
  peer->BackToInit();
  peer->ClearRequests();
  Round();
  auto sys = Systems(*peer);
  ASSERT_EQ(sys.size(), 2u);  // init and the sync time, no prune
  EXPECT_EQ(peer->RequestsOf("POST", "pool").size(), 1u);
  EXPECT_FALSE(pa->IsHealthy());
  EXPECT_EQ(pa->GetStatus(), kProxyAlive);
  // Replayed once the volumes can be: pruned, healthy.
  ProxyVolumeOps().Replay = [](ProxyAgent&, int64_t) { return Error(); };
  Round();
  EXPECT_TRUE(pa->IsHealthy());
  EXPECT_TRUE(IsPrune(Systems(*peer).back()));
}

TEST_F(ProxyHeartbeatTest, RemovalShutsDownAndTheNextRoundCleansUp) {
  ht::Identity c1, c2;
  auto p1 = agent_.NewPeer(c1), p2 = agent_.NewPeer(c2, {"127.0.0.2"});
  auto a1 = Register("p1", *p1), a2 = Register("p2", *p2);
  AgentAndPeers::Pin(*pod_, a1->ID, c1);
  AgentAndPeers::Pin(*pod_, a2->ID, c2);
  Round();
  ASSERT_EQ(a1->GetStatus(), kProxyAlive);
  // Assignments in the tables: the clean-up must take them.
  Sql(fmt::format("INSERT INTO `{}`.proxynode VALUES ({}, 9, NOW())", DB(), a1->ID));
  for (auto& a : {a1, a2}) {
    Sql(fmt::format("INSERT INTO `{}`.proxyvolume VALUES ({}, 40, NOW())", DB(), a->ID));
    a->Vols.Store(40, true);
  }
  auto pool = std::make_shared<Poolv1>();
  pool->PrimaryCredential->ID = 9;
  a1->Pool = pool;
  a1->Node = pool->PrimaryCredential;
  // Each proxy's clean-up runs on its own thread.
  std::atomic<int> released{0};
  ProxyVolumeOps().Release = [&](ProxyAgent&, int64_t v) {
    EXPECT_EQ(v, 40);
    ++released;
    return Error();
  };

  EXPECT_EQ(errors::Code(RemoveProxyAgent(*pod_, 999, "")), errors::GRC_OBJECT_NOT_FOUND);
  EXPECT_EQ(errors::Code(RemoveProxyAgent(*pod_, 0, "nobody")), errors::GRC_OBJECT_NOT_FOUND);
  ASSERT_FALSE(RemoveProxyAgent(*pod_, a1->ID, "ignored"));
  ASSERT_FALSE(RemoveProxyAgent(*pod_, 0, "p2"));
  EXPECT_TRUE(pod::testing::Eventually([&] { return p1->Model()["shutdowns"] == 1 && p2->Model()["shutdowns"] == 1; }));
  auto listed = ListProxyAgents(*pod_, true);
  for (auto& a : listed) EXPECT_EQ(a->Status, kProxyShutdown);
  Round();
  EXPECT_TRUE(ListProxyAgents(*pod_, true).empty());
  EXPECT_EQ(released, 2);
  EXPECT_FALSE(a1->Pool);
  for (const char* t : {"proxyattr", "proxynode", "proxyvolume"}) EXPECT_EQ(Count(DB(), t), 0) << t;
  EXPECT_FALSE(std::filesystem::exists(ProxyPinDir(*pod_, a1->ID)));
  EXPECT_FALSE(std::filesystem::exists(ProxyPinDir(*pod_, a2->ID)));
}

TEST_F(ProxyHeartbeatTest, AFailedCleanUpIsRepeatedOnTheSameRows) {
  ht::Identity cert;
  auto peer = agent_.NewPeer(cert);
  auto pa = Register("p1", *peer);
  Sql(fmt::format("INSERT INTO `{}`.proxyvolume VALUES ({}, 41, NOW())", DB(), pa->ID));
  pa->Vols.Store(41, true);
  ASSERT_FALSE(RemoveProxyAgent(*pod_, pa->ID, ""));
  // The proxybundle table gone: the transaction fails before its commit.
  Sql(fmt::format("RENAME TABLE `{0}`.proxybundle TO `{0}`.proxybundle_away", DB()));
  Round();
  EXPECT_EQ(ListProxyAgents(*pod_, true).size(), 1u);
  EXPECT_TRUE(pa->Vols.Contains(41));  // memory untouched
  EXPECT_EQ(Count(DB(), "proxyvolume"), 1);
  Sql(fmt::format("RENAME TABLE `{0}`.proxybundle_away TO `{0}`.proxybundle", DB()));
  Round();
  EXPECT_TRUE(ListProxyAgents(*pod_, true).empty());
  EXPECT_EQ(Count(DB(), "proxyvolume"), 0);
}

TEST_F(ProxyHeartbeatTest, OnlyRegisteredRowsOlderThanThirtyDaysGo) {
  // Unreachable proxies registered 30 days less and more a minute ago.
  for (auto [id, offset] : {std::pair{101, "INTERVAL 30 DAY + INTERVAL 1 MINUTE"}, std::pair{102, "INTERVAL 30 DAY - INTERVAL 1 MINUTE"}})
    Sql(fmt::format("INSERT INTO `{}`.proxyattr VALUES ({}, 'old{}', '127.0.0.1', 9, 0, UTC_TIMESTAMP() - {}, NOW())",
                    DB(), id, id, offset));
  auto restarted = NewAccountPod(true);
  ASSERT_EQ(ListProxyAgents(*restarted, true).size(), 2u);
  Round(restarted.get());
  auto left = ListProxyAgents(*restarted, true);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->ID, 101);
  EXPECT_EQ(Count(DB(), "proxyattr"), 1);
}

TEST_F(ProxyHeartbeatTest, ARestartTurnsAliveUnresponsiveAndKeepsCreatedTime) {
  auto [cert, peer, pa] = AliveProxy();
  ASSERT_EQ(pa->GetStatus(), kProxyAlive);
  const std::string created = Sql(fmt::format("SELECT createtime FROM `{}`.proxyattr", DB()));
  // A stale node row of a proxy that is gone, and one of a node no pool holds.
  Sql(fmt::format("INSERT INTO `{}`.proxynode VALUES (999, 9, NOW() - INTERVAL 1 DAY)", DB()));
  Sql(fmt::format("INSERT INTO `{}`.proxynode VALUES ({}, 77, NOW() - INTERVAL 1 DAY)", DB(), pa->ID));
  pod_->Threads.clear();
  peer->Stop();

  std::this_thread::sleep_for(1100ms);  // the next start is a second later
  auto restarted = NewAccountPod(true);
  auto list = ListProxyAgents(*restarted, true);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Status, kProxyUnresponsive);
  EXPECT_TRUE(list[0]->OutOfSync);
  EXPECT_EQ(list[0]->CreatedTime.Unix(), pa->CreatedTime.Unix());
  EXPECT_FALSE(list[0]->Node);
  EXPECT_EQ(Sql(fmt::format("SELECT status FROM `{}`.proxyattr", DB())), "2");
  EXPECT_EQ(Sql(fmt::format("SELECT createtime FROM `{}`.proxyattr", DB())), created);
  EXPECT_EQ(Count(DB(), "proxynode"), 0);
  { Error e = peer->Start(); ASSERT_FALSE(e) << e.Message(); }
  Round(restarted.get());
  EXPECT_EQ(ListProxyAgents(*restarted, true)[0]->Status, kProxyAlive);
}

TEST_F(ProxyHeartbeatTest, APeerDelayingPastTheBoundsEndsTheRound) {
  ProxyTimes().shortCall = 400ms;
  ProxyTimes().longCall = 400ms;
  ht::Identity cert;
  auto peer = agent_.NewPeer(cert);
  auto pa = Register("p1", *peer);
  AgentAndPeers::Pin(*pod_, pa->ID, cert);
  pp::ScriptedReply slow;
  slow.method = "GET";
  slow.route = "system";
  slow.delay = 10s;
  slow.count = -1;
  peer->Script(slow);
  const auto start = std::chrono::steady_clock::now();
  Round();
  EXPECT_EQ(pa->GetStatus(), kProxyRegistered);
  ASSERT_FALSE(RemoveProxyAgent(*pod_, pa->ID, ""));
  Round();
  EXPECT_TRUE(ListProxyAgents(*pod_, true).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST_F(ProxyHeartbeatTest, TraceCollectionAsksTheProxy) {
  auto [cert, peer, pa] = AliveProxy();
  auto traces = ProxyAgentOps().CollectTraces(*pa);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].Type, "proxy_ca");
  peer->Stop();
  EXPECT_TRUE(ProxyAgentOps().CollectTraces(*pa).empty());
}

// The lock order of the sync-up: pool and credential before the agent. A
// credential writer waits for the credential while volume operations (pool,
// credential, then the agent, all shared) hold it and wait for the agent.
TEST_F(ProxyHeartbeatTest, ASlowSyncUpBesideACredentialWriterAndVolumeReadersCompletes) {
  auto [cert, peer, pa] = AliveProxy();
  auto pool = ServedPool(*pa);
  PoolCredential* node = pool->PrimaryCredential.get();
  // The sync time is slow to arrive: the credential writer and the readers
  // queue up while the sync-up holds the agent.
  pp::ScriptedReply slow;
  slow.method = "POST";
  slow.route = "system";
  slow.delay = 400ms;
  slow.passThrough = true;
  slow.count = -1;
  peer->Script(slow);

  std::atomic<int> readersDone{0};
  std::atomic<bool> writerDone{false};
  std::promise<Error> synced;
  auto syncedF = synced.get_future();
  std::vector<std::thread> threads;
  // Readers inside their chain (pool, credential) before the agent's turn.
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      pool->RChainLock(node);
      std::this_thread::sleep_for(150ms);
      pa->RChainLock(nullptr);
      pa->RUnChainLock(nullptr);
      pool->RUnChainLock(node);
      ++readersDone;
    });
  threads.emplace_back([&] { synced.set_value(syncup(*pa, true)); });
  std::this_thread::sleep_for(50ms);
  threads.emplace_back([&] {
    pool->ChainLock(node);  // waits for the readers' credential locks
    pool->UnChainLock(node);
    writerDone = true;
  });
  if (syncedF.wait_for(60s) != std::future_status::ready) {
    // The locks are held in a cycle: nothing can end this process cleanly.
    std::fprintf(stderr, "sync-up, credential writer and volume readers are deadlocked\n");
    std::abort();
  }
  EXPECT_FALSE(syncedF.get());
  for (auto& t : threads) t.join();
  EXPECT_EQ(readersDone.load(), 3);
  EXPECT_TRUE(writerDone.load());
  EXPECT_TRUE(pa->IsHealthy());
}

// Mount agents of a proxy in "failedma" are restarted once the storage
// server has been up 120 s.
class ProxyFailedMATest : public ProxyHeartbeatTest {
 protected:
  void SetUp() override {
    ProxyHeartbeatTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(standin_.Start());
    auto tls = standin_.TLS();
    ASSERT_TRUE(tls.ok());
    auto c = kuvo::NewKuvoAdmc(pod::testing::kAdmin, pod::testing::kAdminPw, "127.0.0.1", standin_.port(), "", false, {},
                               1, *tls);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    pod_->Admc = c->first;
  }
  void RestartedAgo(std::chrono::seconds ago) {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - ago);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    ASSERT_EQ(standin_.Control(boost::beast::http::verb::put, "/server", json{{"restartDate", buf}}).status, 200u);
  }
  pod::testing::StandinHarness standin_;
};

TEST_F(ProxyFailedMATest, RestartsAfterOneWaitOrAtOnce) {
  auto [cert, peer, pa] = AliveProxy();
  peer->SetPodStatus("failedma");
  FailedMAWaits().step = 6s;
  // The server is up 115 s: one wait, then the restart.
  RestartedAgo(115s);
  auto start = std::chrono::steady_clock::now();
  Round();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(peer->Model()["restarts"], 1);
  EXPECT_FALSE(pa->IsHealthy());  // until the proxy reports "running"
  // Up 125 s: at once.
  RestartedAgo(125s);
  start = std::chrono::steady_clock::now();
  Round();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_EQ(peer->Model()["restarts"], 2);
  peer->SetPodStatus("running");
  Round();
  EXPECT_TRUE(pa->IsHealthy());
  // No restart date: nothing restarted.
  peer->SetPodStatus("failedma");
  standin_.Stop();
  Round();
  EXPECT_EQ(peer->Model()["restarts"], 2);
}

}  // namespace
}  // namespace jorv::controlagent::pod::proxies
