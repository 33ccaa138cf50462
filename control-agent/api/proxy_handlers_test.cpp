// The proxy routes through the primary's HTTPS server with an account
// token, against the private MariaDB and proxy peers over real mutual TLS.
#include "control-agent/api/proxy_handlers.h"

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/api/auth_token.h"
#include "control-agent/api/testing_db_primary.h"
#include "control-agent/db/resource_hwm.h"
#include "control-agent/pod/core/pod_timings.h"
#include "control-agent/pod/proxies/heartbeat.h"
#include "control-agent/pod/proxies/proxy_heartbeat.h"
#include "control-agent/pod/proxies/proxy_test_util.h"

namespace jorv::controlagent::api {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::DbPrimaryFixture;
using pod::proxies::testing::AgentAndPeers;
namespace pp = jorv::platform::proxypeer;
namespace ht = jorv::http::testing;

constexpr const char* kAccount = "acct1";

// Gives each test one account pod with its own schema and a running heartbeat thread, reached
// through the server with a signed token. The timing settings and agent hooks are shared by the
// whole process, so they are saved or reset around each test.
class ProxyRoutesTest : public DbPrimaryFixture {
 protected:
  void SetUp() override {
    DbPrimaryFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so its failure has to be
    // checked before going on.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(agent_.Setup());
    savedTimes_ = pod::FixedTimes();
    savedCalls_ = pod::proxies::ProxyTimes();
    // With timed rounds an hour apart, the status changes the tests look for come from the rounds
    // they ask for with "async=n".
    pod::FixedTimes().ProxyHeartbeat = std::chrono::hours(1);
    pod::proxies::InstallProxyAgentOps();
    acct_ = AddAccount(kAccount, "acct-key", "acct-secret-0016");
    ASSERT_TRUE(acct_);
    acct_->Secret = agent_.SecretDir();
    acct_->StartTime = jorv::util::Time::Now();
    auto h = db_.Open(db_.NewSchema("routes"));
    ASSERT_TRUE(h.ok()) << h.error().Message();
    acct_->DbHandle = *h;
    acct_->resHWM = std::make_shared<db::ResourceHWM>(acct_->HWMOwner());
    ASSERT_FALSE(acct_->resHWM->InitHWM());
    // The thread holds a plain pointer to the pod, so it has to end before acct_ is released;
    // TearDown clears Threads first.
    acct_->Threads.emplace_back([p = acct_.get()](std::stop_token st) { pod::heartbeatWithProxies(*p, std::move(st)); });
    Start();
  }
  // The order matters: the heartbeat thread ends and the server is torn down before the hooks and
  // timings they use are put back.
  void TearDown() override {
    if (acct_) acct_->Threads.clear();
    DbPrimaryFixture::TearDown();
    pod::ProxyAgentOps() = {};
    pod::FixedTimes() = savedTimes_;
    pod::proxies::ProxyTimes() = savedCalls_;
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A new token is signed for each request with the server's own key; its last time lies 86400
  // seconds, one day, ahead.
  Headers Bearer() const {
    const int64_t now = jorv::util::Time::Now().Unix();
    TokenClaims c{kAccount, "acct-key", "JORV Control Agent", now, now, now + 86400};
    return {{"Authorization", "Bearer " + *SignToken(c, *env_->tokenKey())}};
  }
  // Each call builds its own client, so tests may call this from several threads. A transport
  // failure is recorded as a test failure and yields an empty response, so the caller still runs
  // on.
  http::ClientResponse Do(const std::string& method, const std::string& path, const std::string& body = "") const {
    http::ClientRequest req;
    req.method = method;
    req.url = URL(API(path));
    req.body = body;
    for (auto& [k, v] : Bearer()) req.headers.Add(k, v);
    auto client = ht::ClientWith(ht::ClientContext(nullptr, {ca_.cert.get()}));
    auto r = client.Do(req);
    EXPECT_TRUE(r.ok()) << method << " " << path << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : http::ClientResponse{};
  }
  // The port is sent as text, since the route refuses a JSON number.
  static std::string Req(const std::string& name, const std::string& addr, const std::string& port) {
    return json{{"name", name}, {"addr", addr}, {"port", port}}.dump();
  }
  // Parsing does not throw; a body that is not JSON comes back as a discarded value.
  json Post(const std::string& body, int want) {
    auto r = Do("POST", "proxy", body);
    EXPECT_EQ(r.status, want) << body << " -> " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json List(const std::string& query = "") {
    auto r = Do("GET", "proxy" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  AgentAndPeers agent_;
  pod::PodTimings savedTimes_;
  pod::proxies::ProxyCallTimes savedCalls_;
  std::shared_ptr<pod::Pod> acct_;
};

// No peer is started here: a registration succeeds without one, and the new proxy has status 0.
TEST_F(ProxyRoutesTest, PostProxyTable) {
  json first = Post(Req("p1", "127.0.0.1", "4431"), 200);
  std::vector<std::string> keys;
  // The listing is parsed again as ordered_json because plain json sorts its keys and would hide
  // the order being checked.
  const auto listed = nlohmann::ordered_json::parse(Do("GET", "proxy").body);
  for (auto it = listed[0].begin(); it != listed[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "addr", "port", "status", "created_time", "last_sync_time",
                                            "log_path", "version", "node", "offline_ma", "out_of_sync"}));
  EXPECT_EQ(first["status"], 0);
  EXPECT_EQ(first["port"], 4431);
  EXPECT_TRUE(first["node"].is_null());
  EXPECT_EQ(first["last_sync_time"], pod::FormatReplyTime(pod::NeverSyncedTime()));
  // The first 19 characters run up to the seconds, which leaves any fraction and zone out of the
  // comparison.
  EXPECT_EQ(first["last_sync_time"].get<std::string>().substr(0, 19), "1999-11-30T00:00:00");
  // Repeating the same name, address and port answers 201 with the existing id instead of making a
  // second record.
  json again = Post(Req("p1", "127.0.0.1", "4431"), 201);
  EXPECT_EQ(again["id"], first["id"]);

  struct Case {
    std::string body;
    int status;
    std::string error;  // a part of it
  };
  // The first two cases each clash with p1 in part: the same name with another port, then another
  // name at the same address and port. The case with three bad fields pins the sorting and the ";"
  // between texts.
  std::vector<Case> cases = {
      {Req("p1", "127.0.0.1", "4432"), 500, "is already registered but with a different setting"},
      {Req("p9", "127.0.0.1", "4431"), 500, "is already registered but with a different setting"},
      {json{{"addr", "127.0.0.3"}, {"port", "1"}}.dump(), 400, "name: non zero value required"},
      {json{{"name", "p2"}, {"port", "1"}}.dump(), 400, "addr: non zero value required"},
      {json{{"name", "p2"}, {"addr", "127.0.0.3"}}.dump(), 400, "port: non zero value required"},
      {Req("p2", "127.0.0.3", "0"), 400, "port: 0 does not validate as port"},
      {Req("p2", "127.0.0.3", "70000"), 400, "port: 70000 does not validate as port"},
      {Req("p2", "127.0.0.3", "44x"), 400, "does not validate as port"},
      {json{{"name", "p2"}, {"addr", "127.0.0.3"}, {"port", 4431}}.dump(), 400, "json decoding failed"},
      {Req("p2", "host name", "4431"), 400, "addr: host name does not validate as host"},
      {Req("p 2", "127.0.0.3", "4431"), 400, "name: p 2 does not validate as alphanumplus"},
      {Req("", "bad host", "0"), 400,
       "addr: bad host does not validate as host;name: non zero value required;port: 0 does not validate as port"},
      {"", 400, "json decoding failed"},
      {"[1]", 400, "json decoding failed"},
  };
  for (const auto& c : cases) {
    json r = Post(c.body, c.status);
    EXPECT_NE(r.value("error", "").find(c.error), std::string::npos) << c.body << " -> " << r.dump();
  }
  // None of the refused cases may leave a record, neither in the pod's list nor in the table.
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(db_.Count(acct_->DbHandle->Schema, "proxyattr"), 1);
}

TEST_F(ProxyRoutesTest, OneNameOrOneAddressTwiceAtOnceMakesOneRecord) {
  for (bool sameName : {true, false}) {
    std::vector<std::jthread> posts;
    std::atomic<int> created{0};
    for (int i = 0; i < 8; ++i)
      posts.emplace_back([&, i] {
        const std::string name = sameName ? "race" : fmt::format("addr{}", i);
        const std::string addr = sameName ? fmt::format("10.0.0.{}", i + 1) : "10.0.9.9";
        if (Do("POST", "proxy", Req(name, addr, "4431")).status == 200) ++created;
      });
    // Clearing joins the threads, so the count is final before it is read and the captured locals
    // outlive their users.
    posts.clear();
    EXPECT_EQ(created.load(), 1) << (sameName ? "one name" : "one address");
  }
  // One record is left from each pass.
  EXPECT_EQ(List().size(), 2u);
}

TEST_F(ProxyRoutesTest, GetProxyListsAfterARoundAndRefusesOtherAsyncValues) {
  ht::Identity cert;
  auto peer = agent_.NewPeer(cert);
  json p = Post(Req("p1", peer->address(), std::to_string(peer->port())), 200);
  // The certificate is pinned under the id, which is known only once the registration has
  // answered.
  AgentAndPeers::Pin(*acct_, p["id"].get<int64_t>(), cert);
  auto bad = Do("GET", "proxy?async=YES");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorText(bad.body), "invalid async value");
  // "async=n" runs a heartbeat round before listing, so the peer has been reached and status shows
  // 1.
  json l = List("?async=n");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["status"], 1);
  EXPECT_EQ(l[0]["out_of_sync"], false);
  EXPECT_FALSE(l[0]["version"].get<std::string>().empty());
  EXPECT_FALSE(l[0]["log_path"].get<std::string>().empty());
  // Absent, empty and each accepted spelling must all list the one proxy.
  for (const char* q : {"", "?async=", "?async=y", "?async=yes", "?async=no"}) EXPECT_EQ(List(q).size(), 1u) << q;
}

TEST_F(ProxyRoutesTest, DeleteByIdAndByName) {
  ht::Identity c1, c2;
  auto p1 = agent_.NewPeer(c1), p2 = agent_.NewPeer(c2, {"127.0.0.2"});
  json a1 = Post(Req("p1", p1->address(), std::to_string(p1->port())), 200);
  json a2 = Post(Req("p2", p2->address(), std::to_string(p2->port())), 200);
  AgentAndPeers::Pin(*acct_, a1["id"].get<int64_t>(), c1);
  AgentAndPeers::Pin(*acct_, a2["id"].get<int64_t>(), c2);
  // This round reaches both peers before the deletions.
  List("?async=n");
  auto missing = Do("DELETE", "proxy/777");
  EXPECT_EQ(missing.status, 404);
  // The text is compared exactly, including the two spaces before the id.
  EXPECT_EQ(ErrorText(missing.body), "(acct1) proxy agent  777 is not found on the registered list");
  EXPECT_EQ(Do("DELETE", "proxy/0?name=nobody").status, 404);
  EXPECT_EQ(Do("DELETE", fmt::format("proxy/{}", a1["id"].get<int64_t>())).body, "null");
  EXPECT_EQ(Do("DELETE", "proxy/0?name=p2").status, 200);
  // The wait allows for shutdown calls that reach the peers after the deletions have answered.
  EXPECT_TRUE(ht::WaitFor([&] { return p1->Model()["shutdowns"] == 1 && p2->Model()["shutdowns"] == 1; }));
  // A deleted proxy stays listed with status 3 until a round removes it, which the "async=n"
  // listing below brings about.
  for (const auto& a : List()) EXPECT_EQ(a["status"], 3);
  EXPECT_TRUE(List("?async=n").empty());
}

TEST_F(ProxyRoutesTest, APeerDelayingPastTheBoundsLeavesListingsAndDeleteAnswering) {
  // Calls to the peer are cut to 400ms, far below its scripted 20s delay; TearDown restores the
  // saved limits.
  pod::proxies::ProxyTimes().shortCall = 400ms;
  pod::proxies::ProxyTimes().longCall = 400ms;
  ht::Identity cert;
  auto peer = agent_.NewPeer(cert);
  json a = Post(Req("p1", peer->address(), std::to_string(peer->port())), 200);
  AgentAndPeers::Pin(*acct_, a["id"].get<int64_t>(), cert);
  pp::ScriptedReply slow;
  slow.method = "GET";
  slow.route = "system";
  slow.delay = 20s;
  slow.count = -1;
  peer->Script(slow);
  const auto start = std::chrono::steady_clock::now();
  // The delayed answer never arrives within the limit, so the round ends with the proxy still at
  // status 0.
  EXPECT_EQ(List("?async=n").at(0)["status"], 0);
  EXPECT_EQ(Do("DELETE", fmt::format("proxy/{}", a["id"].get<int64_t>())).status, 200);
  EXPECT_TRUE(List("?async=n").empty());
  // The bound covers both listings and the deletion together. At 15s it is shorter than a single
  // 20s delay, so it fails if any of them waits for the peer's answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

}  // namespace
}  // namespace jorv::controlagent::api
