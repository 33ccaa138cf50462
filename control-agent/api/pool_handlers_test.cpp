// The pool routes through the primary's HTTPS server with an account token,
// against the in-process storage-server stand-in over real TLS.
// These name jorv::api as "api" from inside jorv::controlagent, so they come
// before anything declares jorv::controlagent::api.
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/standin_harness_test_util.h"

#include "control-agent/api/pool_handlers.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/api/auth_token.h"
#include "control-agent/api/testing_primary.h"
#include "control-agent/pod/central/central_server.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/util/names.h"
#include "platform/storage-server/pool_model.h"
#include "security/sec/agent_security.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::api {
namespace {

namespace ss = jorv::platform::storageserver;
using testing::PrimaryFixture;
using pod::testing::kAdmin;
using pod::testing::kAdminPw;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kAccount = "acct1";
constexpr const char* kGuid = "server-guid-1";

// What RespondWithJSON writes for a payload.
std::string Body(const nlohmann::ordered_json& j) { return j.dump(2); }

class PoolRoutesTest : public PrimaryFixture {
 protected:
  void SetUp() override {
    PrimaryFixture::SetUp();
    ASSERT_TRUE(standin_.Start());
    // The agent's identity trusts the stand-in: node clients sign on with it.
    std::filesystem::create_directories(secDir_.path() + "/CAs");
    // The temporary stream closes at the end of this statement, so the certificate is completely
    // on disk before the security configuration is built from the same directory.
    std::ofstream(secDir_.path() + "/CAs/standin.pem") << standin_.trustPem();
    auto id = sec::NewAgentSecurityConfig(secDir_.path(), "", {"127.0.0.1"}, false);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    (*id)->Globalize();
    // Node passwords go to a store kept on disk.
    store_ = sec::NewAgentCommonConfiguration();
    store_->Encrypt().Bind(storeDir_.path(), "api").Globalize();
    acct_ = AddAccount(kAccount, "acct-key", "acct-secret-0016");
    ASSERT_TRUE(acct_);
    // NodeName() derives its expected names from the same GUID, so the two must stay equal or the
    // node checks look for the wrong node.
    acct_->KuvoS.ServerGUID = kGuid;
    acct_->KuvoS.ServerAddr = "127.0.0.1";
    acct_->KuvoS.ServerPort = standin_.port();
    auto tls = standin_.TLS();
    ASSERT_TRUE(tls.ok()) << tls.error().Message();
    auto c = kuvo::NewKuvoAdmc(kAdmin, kAdminPw, "127.0.0.1", standin_.port(), "", false, {}, 1, *tls);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    acct_->Admc = c->first;
    Start();
  }

  // Signs a fresh token for each call, good for 86400 seconds, which is one day. The account and
  // key names must match those given to AddAccount in SetUp.
  Headers Bearer() const {
    const int64_t now = jorv::util::Time::Now().Unix();
    TokenClaims c{kAccount, "acct-key", "JORV Control Agent", now, now, now + 86400};
    return {{"Authorization", "Bearer " + *SignToken(c, *env_->tokenKey())}};
  }
  http::ClientResponse Do(const std::string& method, const std::string& path) const {
    return Call(method, API(path), Bearer());
  }

  // Changes the server's side only. The pod learns of the pool through a refresh, which is why the
  // tests send GET pool before they use a new id.
  void PutPool(ss::StgPoolRow p) {
    standin_.server().state().Write([&](ss::State& s) { s.pools.PutPool(std::move(p)); });
  }
  std::string NodeName(int64_t poolId) {
    auto n = util::GenerateNodeName(kAccount, poolId, kGuid);
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : "";
  }
  std::string Contact(const std::string& node) {
    return standin_.server().state().Read([&](const ss::State& s) {
      auto it = s.pools.nodes.find(node);
      return it == s.pools.nodes.end() ? std::string("<none>") : it->second.contact;
    });
  }
  std::shared_ptr<pod::Poolv1> Registered(int64_t id) {
    auto p = acct_->PoolsHM.Load(id);
    return p ? *p : nullptr;
  }

  pod::testing::StandinHarness standin_;
  logs::testing::TempDir secDir_, storeDir_;
  std::shared_ptr<pod::Pod> acct_;
};

void ExpectJSONReply(const http::ClientResponse& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, body);
}

TEST_F(PoolRoutesTest, GetPoolListsDirectoryPoolsWithTheirFigures) {
  ExpectJSONReply(Do("GET", "pool"), 200, "[]");

  struct Case {
    const char* name;
    const char* pct;
    const char* cap;
    const char* yes;
    double wantPct;
    const char* wantStatus;
  } cases[] = {
      {"P1", "12.349", "100000", "YES", 12.34, "NORMAL"},
      {"P2", "99.999", "10000000", "Yes", 99.99, "WARNING"},
      {"P3", "0.29", "1000", "yes", 0.29, "CRITICAL"},
  };
  int64_t id = 1;
  for (const auto& c : cases)
    PutPool(ss::NewStgPoolRow(c.name, id++, {{"PCT_UTILIZED", c.pct}, {"EST_CAPACITY_MB", c.cap}, {"COMPRESSED", c.yes},
                                   {"DEDUPLICATE", "no"}, {"ENCRYPTED", c.yes}, {"DEDUP_SPACE_SAVED_MB", "1,024"}}));
  // A pool of type FILE must be left out of the list, so the expected size stays at the three
  // cases.
  PutPool(ss::NewStgPoolRow("FILEPOOL", 20, {{"STG_TYPE", "FILE"}}));

  auto r = Do("GET", "pool");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  auto list = nlohmann::ordered_json::parse(r.body);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), std::size(cases));
  // Two-space indent, each pool as its record writes itself.
  nlohmann::ordered_json want = nlohmann::ordered_json::array();
  // Built from the pod's own records, this pins the layout and the order but not the figures;
  // those are compared with the table's constants further down.
  for (const auto& p : list) want.push_back(*Registered(p["pool_id"].get<int64_t>()));
  EXPECT_EQ(r.body, Body(want));
  std::map<std::string, nlohmann::ordered_json> byName;
  for (const auto& p : list) byName[p["pool_name"].get<std::string>()] = p;
  EXPECT_FALSE(byName.count("FILEPOOL"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(byName.count(c.name));
    const auto& p = byName[c.name];
    // Counts the fields of a pool's JSON, so adding or dropping one there means changing this
    // number too.
    EXPECT_EQ(p.size(), 18u);
    EXPECT_DOUBLE_EQ(p["percent_utilized"].get<double>(), c.wantPct);
    EXPECT_EQ(p["pool_status"], c.wantStatus);
    EXPECT_EQ(p["pool_type"], "DIRECTORY");
    EXPECT_EQ(p["is_compression"], true);
    EXPECT_EQ(p["is_deduplication"], false);
    EXPECT_EQ(p["is_encrption"], true);
    // The server reports "1,024" megabytes with a thousands separator; the reply holds bytes, 1024
    // * 1048576 = 1073741824.
    EXPECT_EQ(p["dedup_saving"], 1024 * 1048576LL);
    EXPECT_EQ(p["unstaged"], 0);
    EXPECT_EQ(p["node_credential"], nlohmann::ordered_json({{"kuvo_pool_node", ""}}));
  }

  // A pool the server no longer reports leaves the list.
  standin_.server().state().Write([](ss::State& s) { s.pools.RemovePool("P2"); });
  r = Do("GET", "pool");
  ASSERT_EQ(r.status, 200) << r.body;
  list = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(list.size(), std::size(cases) - 1);
  for (const auto& p : list) EXPECT_NE(p["pool_name"], "P2");

  // A refresh that fails answers with the status of its code and its text.
  PutPool(ss::NewStgPoolRow("P7", 7, {{"COMPRESSED", "maybe"}}));
  r = Do("GET", "pool");
  EXPECT_GE(r.status, 400) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(ErrorText(r.body).empty()) << r.body;
}

TEST_F(PoolRoutesTest, StgdirListsThePoolsDirectoriesAndUnknownIdsAreNotFound) {
  auto p = ss::NewStgPoolRow("DP", 9);
  // The separators go and a unit is added on the way to the reply: "1,234" comes back as "1234M".
  p.dirs.push_back({"/data/d1", "READWRITE", "1,234", "10,000", "", ""});
  PutPool(p);
  PutPool(ss::NewStgPoolRow("EMPTY", 10));
  ASSERT_EQ(Do("GET", "pool").status, 200);

  auto r = Do("GET", "pool/9/stgdir");
  ASSERT_EQ(r.status, 200) << r.body;
  auto dirs = nlohmann::ordered_json::parse(r.body);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0]["directory"], "/data/d1");
  EXPECT_EQ(dirs[0]["free_capacity"], "1234M");
  EXPECT_EQ(dirs[0]["total_capacity"], "10000M");
  nlohmann::ordered_json want = nlohmann::ordered_json::array();
  {
    // The directories are read under the pool's own mutex. The guard keeps just a reference to it;
    // the pool outlives the temporary pointer because the registry holds it too.
    std::lock_guard l(Registered(9)->mu);
    for (const auto& d : Registered(9)->Dirs) want.push_back(d);
  }
  ExpectJSONReply(r, 200, Body(want));

  // A known pool without directories is a success with an empty array, unlike an unknown id, which
  // gets 404.
  ExpectJSONReply(Do("GET", "pool/10/stgdir"), 200, "[]");
  ExpectJSONReply(Do("GET", "pool/99/stgdir"), 404, "{\n  \"error\": \"Pool 99 not found\"\n}");
  // Text that is not a decimal id counts as 0.
  for (const char* bad : {"abc", "9x", "0x9"})
    ExpectJSONReply(Do("GET", std::string("pool/") + bad + "/stgdir"), 404,
                    "{\n  \"error\": \"Pool 0 not found\"\n}");
}

// The first POST creates the pool's node on the server and makes its primary credential valid; a
// repeat finds that done and answers 201 with the same body.
TEST_F(PoolRoutesTest, PostAddsThePoolOnceThen201) {
  PutPool(ss::NewStgPoolRow("AP", 4));
  ASSERT_EQ(Do("GET", "pool").status, 200);

  ExpectJSONReply(Do("POST", "pool/4"), 200, "null");
  const std::string node = NodeName(4);
  EXPECT_EQ(Contact(node), "agent-host");
  EXPECT_TRUE(Registered(4)->IsPrimaryValid());
  ExpectJSONReply(Do("POST", "pool/4"), 201, "null");
  ExpectJSONReply(Do("POST", "pool/77"), 404, "{\n  \"error\": \"Pool 77 not found\"\n}");

  // The listing shows the node the pool now has.
  auto list = nlohmann::ordered_json::parse(Do("GET", "pool").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["node_credential"]["kuvo_pool_node"], node);
}

// Either request may win, so the statuses are compared as a multiset: exactly one 200 and one 201,
// in whichever order they finish.
TEST_F(PoolRoutesTest, TwoPostsAtOnceGive200And201) {
  PutPool(ss::NewStgPoolRow("CP", 8));
  ASSERT_EQ(Do("GET", "pool").status, 200);
  auto a = std::async(std::launch::async, [&] { return Do("POST", "pool/8"); });
  auto b = std::async(std::launch::async, [&] { return Do("POST", "pool/8"); });
  std::multiset<int> statuses;
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    EXPECT_EQ(r.body, "null");
    statuses.insert(r.status);
  }
  EXPECT_EQ(statuses, (std::multiset<int>{200, 201}));
  EXPECT_EQ(Contact(NodeName(8)), "agent-host");
}

// A plain DELETE needs a pool that is in use: it is refused with "unstaged 0" before the POST and
// with "unstaged 1" after the first DELETE. With the flag on, the pool's state does not matter and
// a job is queued instead. Of repeated parameters the first decides, so "no" then "y" is off and
// "yes" then "no" is on.
TEST_F(PoolRoutesTest, DeleteUnstagesThen400AndHardResetQueues) {
  PutPool(ss::NewStgPoolRow("UP", 11));
  ASSERT_EQ(Do("GET", "pool").status, 200);
  // Not usable before it is added.
  ExpectJSONReply(Do("DELETE", "pool/11"), 400, "{\n  \"error\": \"Pool 11 cannot be deleted: unstaged 0\"\n}");
  ASSERT_EQ(Do("POST", "pool/11").status, 200);
  const std::string node = NodeName(11);

  ExpectJSONReply(Do("DELETE", "pool/11"), 200, "null");
  EXPECT_EQ(Contact(node), "agent-host;unstaged");
  EXPECT_TRUE(Registered(11)->IsUnstaged());
  // Only "y" and "yes" turn the flag on.
  for (const char* off : {"", "?hardreset=Y", "?hardreset=true", "?hardreset=no&hardreset=y", "?hardreset="})
    ExpectJSONReply(Do("DELETE", std::string("pool/11") + off), 400,
                    "{\n  \"error\": \"Pool 11 cannot be deleted: unstaged 1\"\n}");
  ExpectJSONReply(Do("DELETE", "pool/99"), 404, "{\n  \"error\": \"Pool 99 not found\"\n}");

  std::shared_ptr<pod::resourceWrite> job;
  // Neither the plain delete nor the refused ones may leave a job behind; the pops below rely on
  // an empty queue here.
  ASSERT_NE(acct_->RWCh.TryPop(job), sync::QueueStatus::Ok) << "nothing queued yet";
  for (const char* on : {"?hardreset=y", "?hardreset=yes", "?hardreset=yes&hardreset=no"}) {
    SCOPED_TRACE(on);
    ExpectJSONReply(Do("DELETE", std::string("pool/11") + on), 200, "null");
    ASSERT_EQ(acct_->RWCh.TryPop(job), sync::QueueStatus::Ok);
    EXPECT_EQ(job->kind, 1);
    EXPECT_EQ(job->action, 1);
    // any_cast needs the exact stored type, so the job must carry a pointer to agentResource; a
    // pointer to the pool's own class would throw here.
    EXPECT_EQ(std::any_cast<std::shared_ptr<pod::agentResource>>(job->resource)->ResourceName(), "UP");
  }
  // A usable pool is queued as well, and is not unstaged.
  ExpectJSONReply(Do("POST", "pool/11"), 200, "null");
  ExpectJSONReply(Do("DELETE", "pool/11?hardreset=y"), 200, "null");
  ASSERT_EQ(acct_->RWCh.TryPop(job), sync::QueueStatus::Ok);
  EXPECT_TRUE(Registered(11)->IsPrimaryValid());
}

// "+" alone is too short to lose its sign and does not parse. "+-1" keeps its plus, since dropping
// it would let the rest through as -1. "0x10" reads as 0 but stops at the x, so the result is 0
// either way.
TEST(PoolIDOf, DecimalOrZero) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"7", 7}, {"+7", 7}, {"-3", -3}, {"007", 7}, {"", 0}, {"abc", 0}, {"7a", 0},
               {" 7", 0}, {"0x10", 0}, {"99999999999999999999", 0}, {"+", 0}, {"+-1", 0}};
  for (const auto& c : cases) EXPECT_EQ(PoolIDOf(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace jorv::controlagent::api
