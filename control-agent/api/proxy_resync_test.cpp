// A proxy agent's resynchronisation, clean-up and reload with real volumes
// and shares: through the primary's HTTPS server against a started account
// pod (the private MariaDB, the in-process stand-in) and proxy peers over
// real mutual TLS.
#include "control-agent/api/proxy_routes_test_util.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/shares/share.h"
#include "control-agent/pod/volumes/volume.h"
#include "platform/proxy-peer/peer.h"

namespace jorv::controlagent::api {
namespace {

using testing::Json;
namespace pp = jorv::platform::proxypeer;

class ProxyResyncTest : public testing::ProxyRoutesTest {
 protected:
  // What the peer was sent, heartbeat pings left out, one line per call:
  // "system init", "system sync", "system prune", "pool", "volume <id>",
  // "share <volume id>", or method and route.
  static std::vector<std::string> Calls(const pp::ProxyPeer& peer) {
    std::vector<std::string> out;
    for (const auto& r : peer.Requests()) {
      if (r.method == "GET" && r.route == "system") continue;
      const Json b = Json::parse(r.body, nullptr, false);
      if (r.method == "POST" && r.route == "system") {
        if (b.value("init", false))
          out.push_back("system init");
        else if (b.value("cleanup", false))
          out.push_back("system prune");
        else
          out.push_back("system sync");
      } else if (r.method == "POST" && r.route == "pool") {
        out.push_back("pool");
      } else if (r.method == "POST" && r.route == "volume") {
        out.push_back(fmt::format("volume {}", b.value("volume_id", int64_t{0})));
      } else if (r.method == "POST" && pp::ProxyPeer::RouteMatches("volume/*/share", r.route)) {
        out.push_back("share " + r.route.substr(7, r.route.size() - 13));
      } else {
        out.push_back(r.method + " " + r.route);
      }
    }
    return out;
  }
  std::shared_ptr<pod::ProxyAgent> Agent(int64_t id) {
    auto a = pod_->ProxyAgentsHM.Load(id);
    return a ? *a : nullptr;
  }
  int SyncCommands() { return standin_.Received("synchronize volume"); }
  int64_t ShareOf(int64_t vol) {
    auto r = PostShare(vol);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false).value("id", int64_t{0});
  }
  // A proxy, alive, serving two new volumes.
  struct Served {
    pp::ProxyPeer& peer;
    int64_t pa, v1, v2;
  };
  Served ProxyWithTwoVolumes() {
    int64_t pa = 0;
    auto& peer = NewProxy("p1", pa);
    const int64_t v1 = NewVolume(peer, "v1"), v2 = NewVolume(peer, "v2");
    EXPECT_EQ(Assign(v1, pa).status, 200);
    EXPECT_EQ(Assign(v2, pa).status, 200);
    return {peer, pa, v1, v2};
  }
};

TEST_F(ProxyResyncTest, AProxyBackInInitGetsPoolVolumesAndSharesReplayedThenPrunes) {
  auto [peer, pa, v1, v2] = ProxyWithTwoVolumes();
  ASSERT_FALSE(HasFailure());
  const int64_t share = ShareOf(v1);
  const int synced = SyncCommands();
  ASSERT_EQ(synced, 2);

  peer.BackToInit();
  peer.ClearRequests();
  MakeAlive();
  auto calls = Calls(peer);
  ASSERT_EQ(calls.size(), 7u) << Json(calls).dump();
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"system init", "system sync", "pool"}));
  // The volumes come in no fixed order; a volume's share follows it.
  std::vector<std::string> vols(calls.begin() + 3, calls.end() - 1);
  const auto at = [&](const std::string& c) { return std::find(vols.begin(), vols.end(), c) - vols.begin(); };
  EXPECT_EQ(std::set<std::string>(vols.begin(), vols.end()),
            (std::set<std::string>{fmt::format("volume {}", v1), fmt::format("volume {}", v2), fmt::format("share {}", v1)}));
  EXPECT_LT(at(fmt::format("volume {}", v1)), at(fmt::format("share {}", v1)));
  EXPECT_EQ(calls.back(), "system prune");
  // The pool carries the node's stored password; no volume is synchronised.
  auto pools = peer.RequestsOf("POST", "pool");
  ASSERT_EQ(pools.size(), 1u);
  const std::string node = (*pod_->PoolsHM.Load(3))->PrimaryCredential->User;
  EXPECT_EQ(Json::parse(pools[0].body)["node_pwd"], pod::GetNodeCredential(node).password);
  EXPECT_EQ(Json::parse(pools[0].body)["node_name"], node);
  EXPECT_EQ(SyncCommands(), synced);
  auto posted = peer.RequestsOf("POST", "volume/*/share");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(Json::parse(posted[0].body)["share_id"], share);
  // The peer keeps everything: each was stamped after the sync time.
  auto model = peer.Model();
  EXPECT_EQ(model["pod_status"], "running");
  EXPECT_EQ(model["volumes"].size(), 2u) << model.dump();
  EXPECT_EQ(model["shares"].size(), 1u) << model.dump();
  EXPECT_FALSE(Agent(pa)->OutOfSync);
  EXPECT_EQ(Json::parse(Do("GET", fmt::format("volume/{}", v1)).body)["proxy_addr"], "127.0.0.1");

  // A volume gone behind the pod's back: the replay stops, nothing is pruned
  // and the proxy stays out of sync.
  pod_->VolumesHM2->Del(v2);
  Sql(fmt::format("DELETE FROM `{}`.volumes WHERE id={}", Db(), v2));
  peer.BackToInit();
  peer.ClearRequests();
  MakeAlive();
  calls = Calls(peer);
  ASSERT_GE(calls.size(), 3u) << Json(calls).dump();
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"system init", "system sync", "pool"}));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "system prune"), 0) << Json(calls).dump();
  EXPECT_TRUE(Agent(pa)->OutOfSync);
  EXPECT_EQ(SyncCommands(), synced);
}

TEST_F(ProxyResyncTest, RemovingAProxyDropsItsSharesHereAndKeepsItsVolumesUnassigned) {
  auto [peer, pa, v1, v2] = ProxyWithTwoVolumes();
  ASSERT_FALSE(HasFailure());
  const int64_t share = ShareOf(v1);
  ASSERT_EQ(Rows("shares"), 1);
  const int32_t nodeId = (*pod_->PoolsHM.Load(3))->PrimaryCredential->ID;
  ASSERT_EQ(Rows("proxynode", fmt::format("proxyid={} and nodeid={}", pa, nodeId)), 1);

  peer.ClearRequests();
  ASSERT_TRUE(std::filesystem::exists(pod::proxies::ProxyPinDir(*pod_, pa)));
  ASSERT_EQ(Do("DELETE", fmt::format("proxy/{}", pa)).status, 200);
  // The next round cleans it up.
  MakeAlive();
  EXPECT_FALSE(Agent(pa));
  EXPECT_FALSE(std::filesystem::exists(pod::proxies::ProxyPinDir(*pod_, pa))) << "its pinned certificate goes";
  EXPECT_TRUE(ht::WaitFor([&] { return !peer.RequestsOf("POST", "shutdown").empty(); }));
  EXPECT_TRUE(peer.RequestsOf("DELETE", "share/*").empty());
  EXPECT_TRUE(peer.RequestsOf("DELETE", "volume/*").empty());
  EXPECT_EQ(Rows("shares"), 0);
  EXPECT_EQ(Rows("proxyvolume") + Rows("proxynode") + Rows("proxyattr"), 0);
  EXPECT_EQ(Do("GET", fmt::format("share/{}", share)).status, 404);
  for (int64_t v : {v1, v2}) {
    auto r = Do("GET", fmt::format("volume/{}", v));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["proxy_addr"], "") << v;
    EXPECT_EQ(Json::parse(r.body)["share_id"], 0) << v;
  }
  // Unassigned, a volume can go to another proxy.
  int64_t other = 0;
  auto& peer2 = NewProxy("p2", other, "127.0.0.2");
  peer2.SetFilespaceId(v1, (*pod_->VolumesHM2->TimeoutGet(v1))->get()->KuvoId);
  EXPECT_EQ(Assign(v1, other).status, 200);
}

TEST_F(ProxyResyncTest, AStartBindsEachProxyToItsNodeAndVolumesAndSweepsGoneVolumes) {
  int64_t pa = 0, idle = 0;
  auto& peer = NewProxy("p1", pa);
  NewProxy("p2", idle, "127.0.0.2");
  const int64_t v1 = NewVolume(peer, "v1"), v2 = NewVolume(peer, "v2");
  ASSERT_EQ(Assign(v1, pa).status, 200);
  ASSERT_EQ(Assign(v2, pa).status, 200);
  const int64_t share = ShareOf(v1);
  auto pool = *pod_->PoolsHM.Load(3);
  const int32_t nodeId = pool->PrimaryCredential->ID;
  // A row of a volume deleted since, and one of a node no pool has.
  // Stamped as this run stamps its rows.
  Sql(fmt::format("INSERT INTO `{0}`.proxyvolume (proxyid, volid, starttime) "
                  "SELECT proxyid, 424242, starttime FROM `{0}`.proxyvolume WHERE volid={1}",
                  Db(), v1));
  Sql(fmt::format("INSERT INTO `{0}`.proxynode (proxyid, nodeid, starttime) "
                  "SELECT {1}, 9999, starttime FROM `{0}`.proxyvolume WHERE volid={2}",
                  Db(), idle, v1));

  // Down across the start, so the start's own round finds it unresponsive
  // as the load left it.
  peer.Stop();
  ASSERT_TRUE(StartPod()) << startErr_.Message();
  MakeAlive();
  auto a = Agent(pa);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetStatus(), pod::kProxyUnresponsive);
  EXPECT_TRUE(a->OutOfSync);
  ASSERT_TRUE(a->Pool && a->Node);
  EXPECT_EQ(a->Pool->ID, 3);
  EXPECT_EQ(a->Node->ID, nodeId);
  std::set<int64_t> vols;
  a->Vols.Range([&](const int64_t& v, const bool&) {
    vols.insert(v);
    return true;
  });
  EXPECT_EQ(vols, (std::set<int64_t>{v1, v2}));
  auto idleAgent = Agent(idle);
  ASSERT_TRUE(idleAgent);
  EXPECT_FALSE(idleAgent->Pool || idleAgent->Node);
  EXPECT_EQ(Rows("proxyvolume", "volid=424242"), 0);
  EXPECT_EQ(Rows("proxynode", "nodeid=9999"), 0);
  EXPECT_EQ(Rows("proxyvolume", fmt::format("proxyid={}", pa)), 2);
  EXPECT_EQ(Rows("proxynode", fmt::format("proxyid={} and nodeid={}", pa, nodeId)), 1);
  for (int64_t v : {v1, v2})
    EXPECT_EQ(Json::parse(Do("GET", fmt::format("volume/{}", v)).body)["proxy_addr"], "127.0.0.1") << v;
  auto s = pod_->SharesHM2->TimeoutGet(share);
  ASSERT_TRUE(s.ok() && s->has_value());
  EXPECT_EQ((**s)->PAId, pa);

  // Back: the first round replays the whole assignment onto it.
  ASSERT_FALSE(peer.Start());
  peer.ClearRequests();
  MakeAlive();
  EXPECT_EQ(Agent(pa)->GetStatus(), pod::kProxyAlive);
  auto calls = Calls(peer);
  ASSERT_EQ(calls.size(), 6u) << Json(calls).dump();
  EXPECT_EQ(calls[0], "system sync");
  EXPECT_EQ(calls[1], "pool");
  EXPECT_EQ(calls.back(), "system prune");
  EXPECT_FALSE(Agent(pa)->OutOfSync);
  // The bound proxy serves: its volume is unassigned through it, and the
  // share goes through it too.
  peer.ClearRequests();
  EXPECT_EQ(Do("DELETE", fmt::format("share/{}", share)).status, 200);
  EXPECT_EQ(peer.RequestsOf("DELETE", fmt::format("share/{}", share)).size(), 1u);
  EXPECT_EQ(Do("DELETE", "assignment", Json{{"volume_id", v2}}.dump()).status, 200);
  EXPECT_EQ(peer.RequestsOf("DELETE", fmt::format("volume/{}", v2)).size(), 1u);
  EXPECT_EQ(Rows("proxyvolume", fmt::format("volid={}", v2)), 0);
}

// Sync-ups hold the agent and read each volume under its own lock while
// shares and assignments change beside them; afterwards one more sync-up
// leaves the peer with exactly what the pod assigns.
TEST_F(ProxyResyncTest, ReplaysGoOnBesideShareAndAssignmentChanges) {
  auto [peer, pa, v1, v2] = ProxyWithTwoVolumes();
  ASSERT_FALSE(HasFailure());
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    while (!stop) {
      peer.BackToInit();
      MakeAlive();
      ++rounds;
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      // A proxy just back in init refuses calls until it is initialised.
      if (PostShare(v1).status == 200) {
        EXPECT_TRUE(ht::WaitFor([&] { return Do("DELETE", fmt::format("volume/{}/share", v1)).status == 200; }));
      }
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      // Refused while the proxy is out of sync; never stuck.
      if (Do("DELETE", "assignment", Json{{"volume_id", v2}}.dump()).status == 200) (void)Assign(v2, pa);
    }
  });
  EXPECT_TRUE(ht::WaitFor([&] { return rounds.load() >= 8; })) << rounds.load();
  stop = true;
  threads.clear();

  peer.BackToInit();
  MakeAlive();
  auto agent = Agent(pa);
  ASSERT_TRUE(agent);
  EXPECT_FALSE(agent->OutOfSync);
  std::set<int64_t> served, held;
  agent->Vols.Range([&](const int64_t& v, const bool&) {
    served.insert(v);
    return true;
  });
  const Json model = peer.Model();
  for (const auto& v : model["volumes"]) held.insert(v["volume_id"].get<int64_t>());
  EXPECT_EQ(held, served);
  EXPECT_EQ(model["shares"].size(), static_cast<size_t>(Rows("shares")));
}

TEST_F(ProxyResyncTest, PathCallsForwardThePathAlone) {
  int64_t pa = 0;
  auto& peer = NewProxy("p1", pa);
  const int64_t vol = NewVolume(peer, "v1");
  ASSERT_EQ(Assign(vol, pa).status, 200);
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    peer.ClearRequests();
    auto r = Do(method, fmt::format("volume/{}/path?verbose=1&path=/a/b&recursive=yes&x=..%2F..", vol));
    EXPECT_EQ(r.status, 200) << r.body;
    auto got = peer.RequestsOf(method, fmt::format("volume/{}/path", vol));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].query, "path=%2Fa%2Fb");
    EXPECT_EQ(got[0].body, "");
  }
}

}  // namespace
}  // namespace jorv::controlagent::api
