// The host's network list of a pod and the proxies' trace descriptions.
#include "control-agent/pod/proxies/network_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/logs/logtest.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/standin_harness_test_util.h"

namespace jorv::controlagent::pod {
namespace {

// (interface, address) of every address the list must hold, read apart.
std::set<std::pair<std::string, std::string>> ExpectedAddresses() {
  std::set<std::pair<std::string, std::string>> out;
  ifaddrs* list = nullptr;
  // A failed listing gives an empty set, so the comparison with a list that has entries fails
  // instead of passing unnoticed.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may report an interface with a null address, so the pointer is tested before
    // sa_family is read through it.
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    // These three flag tests are the rule the refresh keeps: up, able to broadcast, not
    // point-to-point. The loopback drops out here because it lacks IFF_BROADCAST.
    if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_BROADCAST) || (a->ifa_flags & IFF_POINTOPOINT)) continue;
    // INET6_ADDRSTRLEN is the longer of the two text limits, so one buffer serves both families.
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    else if (a->ifa_addr->sa_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
    else
      continue;
    out.insert({a->ifa_name, buf});
  }
  ::freeifaddrs(list);
  return out;
}

// Gives each test its own log file in a temporary directory, so log lines can be counted, and a
// fresh pod labelled netacct. The proxy hooks are process-wide, so TearDown resets them; otherwise
// a CollectTraces set by one test would answer in the next.
class NetworkInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logFile_ = logs::testing::SetupFileLogger(dir_.path());
    pod_ = *NewPod("netacct");
  }
  void TearDown() override { ProxyAgentOps() = {}; }
  logs::testing::TempDir dir_;
  std::string logFile_;
  std::shared_ptr<Pod> pod_;
};

TEST_F(NetworkInfoTest, AnEntryPerAddressOfTheKeptInterfaces) {
  ASSERT_FALSE(RefreshNetworkInfo(*pod_));
  std::set<std::pair<std::string, std::string>> got;
  for (const auto& n : NetworksOf(*pod_)) {
    EXPECT_NE(n->Name, "lo") << "the loopback does not broadcast";
    EXPECT_EQ(n->ID, n->MAC);
    // Sixteen bytes hold the binary form of either family. inet_pton returns 1 only for a valid
    // address text.
    unsigned char raw[sizeof(in6_addr)];
    EXPECT_TRUE(::inet_pton(AF_INET, n->IP.c_str(), raw) == 1 || ::inet_pton(AF_INET6, n->IP.c_str(), raw) == 1)
        << n->IP;
    EXPECT_EQ(n->IP.find('/'), std::string::npos);
    got.insert({n->Name, n->IP});
  }
  // Comparing sets ignores order, so this checks which addresses are listed, not their sequence.
  EXPECT_EQ(got, ExpectedAddresses());
  EXPECT_EQ(testing::CountLogged(logFile_, "(netacct) Refreshing network info..."), 1);
  // A fresh pod has no old list to drop, so the removal message is absent; the next test starts
  // with one entry and expects it once.
  EXPECT_EQ(testing::CountLogged(logFile_, "Removing all old network interfaces"), 0);
}

TEST_F(NetworkInfoTest, ARefreshReplacesTheOldList) {
  // Entries that the host does not have are gone after the refresh.
  auto stale = std::make_shared<Network>();
  stale->Name = "gone0";
  // Written without NetworksMutex, as no other thread uses the pod yet.
  pod_->Networks = {stale};
  ASSERT_FALSE(RefreshNetworkInfo(*pod_));
  for (const auto& n : NetworksOf(*pod_)) EXPECT_NE(n->Name, "gone0");
  EXPECT_EQ(testing::CountLogged(logFile_, "(netacct) Removing all old network interfaces"), 1);
}

TEST_F(NetworkInfoTest, ReadersNeverSeeAListBeingBuilt) {
  ASSERT_FALSE(RefreshNetworkInfo(*pod_));
  // Taken before the thread starts as the size to compare with after 30 refreshes; this presumes
  // that the host's addresses stay the same during the test.
  const size_t full = NetworksOf(*pod_).size();
  std::atomic<bool> done{false};
  std::thread refresher([&] {
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(RefreshNetworkInfo(*pod_));
    done = true;
  });
  // Copies the list again and again while the other thread replaces it; a null entry would betray
  // a half-built list.
  while (!done)
    for (const auto& n : NetworksOf(*pod_)) ASSERT_TRUE(n) << "size " << full;
  refresher.join();
  EXPECT_EQ(NetworksOf(*pod_).size(), full);
}

TEST(NetworkText, HardwareAddressAndJson) {
  const unsigned char mac[] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  // The first byte, 0x0a, shows that a leading zero is kept: "0a", not "a".
  EXPECT_EQ(HardwareAddrText(mac, 6), "0a:1b:2c:3d:4e:5f");
  EXPECT_EQ(HardwareAddrText(mac, 0), "");
  Network n{"0a:1b:2c:3d:4e:5f", "eth0", "0a:1b:2c:3d:4e:5f", "10.0.0.5", std::nullopt};
  // ordered_json keeps insertion order, so the dump also pins the order of the keys.
  nlohmann::ordered_json j = n;
  EXPECT_EQ(j.dump(), R"({"ID":"0a:1b:2c:3d:4e:5f","name":"eth0","hw_addr":"0a:1b:2c:3d:4e:5f","ip_addrs":"10.0.0.5","services":null})");
  n.Services = std::vector<std::string>{"nfs4"};
  EXPECT_EQ(nlohmann::ordered_json(n)["services"], nlohmann::ordered_json::array({"nfs4"}));
}

std::shared_ptr<ProxyAgent> Proxy(int64_t id, int64_t status, std::string addr, std::string log) {
  auto pa = std::make_shared<ProxyAgent>();
  pa->ID = id;
  pa->Status = status;
  pa->Addr = std::move(addr);
  pa->LogPath = std::move(log);
  return pa;
}

TEST_F(NetworkInfoTest, TraceRecordsOfTheProxies) {
  EXPECT_TRUE(CollectPATraceRecords(*pod_).empty());
  pod_->ProxyAgentsHM.Store(1, Proxy(1, 0, "10.1.1.1", "/var/log/p1"));
  pod_->ProxyAgentsHM.Store(2, Proxy(2, kProxyAlive, "10.1.1.2", "/var/log/p2"));
  pod_->ProxyAgentsHM.Store(3, Proxy(3, 2, "10.1.1.3", "/var/log/p3"));

  // A live proxy's call failing gives none of its records.
  auto records = CollectPATraceRecords(*pod_);
  ASSERT_EQ(records.size(), 2u);
  std::set<std::string> hosts;
  for (const auto& r : records) {
    EXPECT_EQ(r.Type, "proxy_ca");
    EXPECT_EQ(r.TraceClasses, "all");
    EXPECT_EQ(r.Account, "netacct");
    EXPECT_EQ(r.LogPath, "/var/log/p" + r.Host.substr(r.Host.size() - 1));
    hosts.insert(r.Host);
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"10.1.1.1", "10.1.1.3"}));

  // What a live proxy reports carries the pod's account and the proxy's host.
  ProxyAgentOps().CollectTraces = [](ProxyAgent& pa) {
    // Only agent 2 is alive, so the hook must not be called for agents 1 and 3.
    EXPECT_EQ(pa.ID, 2);
    return std::vector<util::TraceRecord>{{"api", "/l/ca.log", "other", "elsewhere", "proxy_ca"},
                                          {"fs", "/l/ma.log", "", "", "ma"}};
  };
  records = CollectPATraceRecords(*pod_);
  // Two records made for agents 1 and 3, plus the two that agent 2 reports.
  ASSERT_EQ(records.size(), 4u);
  int live = 0;
  for (const auto& r : records) {
    EXPECT_EQ(r.Account, "netacct");
    if (r.Host == "10.1.1.2") ++live;
  }
  // Both reported hosts, "elsewhere" and the empty one, must have become 10.1.1.2.
  EXPECT_EQ(live, 2);
}

}  // namespace
}  // namespace jorv::controlagent::pod
