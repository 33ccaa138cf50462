// The two-site arrangement itself: both primaries come up with their own
// storage server, database, store and account, and list their own pool.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "control-agent/jorvctl/site_volume_test_util.h"
#include "control-agent/jorvctl/two_sites_test_util.h"

namespace jorv::controlagent::jorvctl::testing {
namespace {

TEST(TwoSites, BothSitesServeTheirAccountAndPool) {
  TwoSites sites;
  ASSERT_TRUE(sites.Start("acct-partners1"));
  const std::vector<std::pair<Site*, const Site::Account*>> both = {{&sites.A(), &sites.AccountA()},
                                                                    {&sites.B(), &sites.AccountB()}};
  EXPECT_NE(sites.A().ApiPort(), sites.B().ApiPort());
  EXPECT_NE(sites.AccountA().apiKey, sites.AccountB().apiKey);
  for (auto [site, acct] : both) {
    SCOPED_TRACE("site " + site->Name());
    // Its pool, as its storage server has it.
    Reply pools = site->Call("GET", "pool", {Site::Bearer(*acct)});
    ASSERT_EQ(pools.status, 200) << pools.body;
    auto list = nlohmann::json::parse(pools.body, nullptr, false);
    ASSERT_TRUE(list.is_array()) << pools.body;
    ASSERT_EQ(list.size(), 1u) << pools.body;
    EXPECT_EQ(list[0]["pool_name"], site->PoolName());
    EXPECT_EQ(list[0]["pool_id"], site->PoolId());
    // The account's database, named after it, with the partners table.
    Site& s = *site;
    EXPECT_EQ(s.Database().Query("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema LIKE "
                                 "'jorv\\_%' AND table_name='partners' AND column_name='hostname'"),
              "1");
    EXPECT_TRUE(contains(s.CALog(), "(acct-partners1) Pod for Storage Strivel Plus account initialized")) << s.CALog();
  }
  // Each storage server knows the other's.
  for (auto [mine, other] : {std::pair{&sites.A(), &sites.B()}, std::pair{&sites.B(), &sites.A()}}) {
    auto r = ss::testing::ControlRequest(mine->KuvoControlPort(), boost::beast::http::verb::get, "/servers");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body["servers"][other->ServerName()]["llAddress"], std::to_string(other->KuvoPort())) << r.body.dump();
    EXPECT_EQ(r.body["servers"].size(), 1u) << r.body.dump();
  }
  // The secrets are each site's own: A's token and key mean nothing at B.
  EXPECT_EQ(sites.B().Call("GET", "pool", {Site::Bearer(sites.AccountA())}).status, 401);
  EXPECT_FALSE(sites.B().Token(sites.AccountA().apiKey, sites.AccountA().apiSecret).ok());
  ASSERT_TRUE(sites.A().StopPrimary());
  ASSERT_TRUE(sites.B().StopPrimary());
}

// Files of a site's CA directory whose names end with suffix.
int CAFiles(const Site& s, const std::string& dir, const std::string& suffix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(s.SecretDir() + "/" + dir, ec))
    n += e.path().filename().string().ends_with(suffix);
  return n;
}

// A partners with B: each side files the other's certificate, the
// partnership outlives restarts of both primaries without a new exchange,
// and its deletion removes both files.
TEST(TwoSites, APartnershipOutlivesRestartsAndIsRemovedOnBothSides) {
  TwoSites sites;
  ASSERT_TRUE(sites.Start("acct-partners2"));
  Site &a = sites.A(), &b = sites.B();
  const nlohmann::json body = {{"remote_addr", "127.0.0.1"},
                               {"remote_port", b.ApiPort()},
                               {"api_key", sites.AccountB().apiKey},
                               {"api_secret", sites.AccountB().apiSecret}};
  Reply made = a.Call("POST", "partner?partner_type=jorv", {Site::Bearer(sites.AccountA())}, body.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  auto partner = nlohmann::json::parse(made.body);
  EXPECT_EQ(partner["api_secret"], "");
  EXPECT_EQ(CAFiles(a, "CAs", "_target.crt"), 1);
  EXPECT_EQ(CAFiles(b, "CAs", "_source.crt"), 1);
  EXPECT_EQ(CAFiles(b, "CAs.accounts", "_source.crt"), 1);

  ASSERT_TRUE(a.StopPrimary());
  ASSERT_TRUE(b.StopPrimary());
  ASSERT_TRUE(b.StartPrimary(true));
  ASSERT_TRUE(a.StartPrimary(true));
  Reply listed = a.Call("GET", "partner", {Site::Bearer(sites.AccountA())});
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(nlohmann::json::parse(listed.body).size(), 1u) << listed.body;
  // The removal reaches B over the certificates exchanged before the restarts.
  Reply del = a.Call("DELETE", "partner/" + std::to_string(partner["id"].get<int64_t>()), {Site::Bearer(sites.AccountA())});
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(CAFiles(a, "CAs", "_target.crt"), 0);
  // B drops the pair one file after the other: wait for both.
  eventually([&] { return CAFiles(b, "CAs", "_source.crt") == 0 && CAFiles(b, "CAs.accounts", "_source.crt") == 0; });
  EXPECT_EQ(CAFiles(b, "CAs", "_source.crt"), 0) << b.CALog();
  EXPECT_EQ(CAFiles(b, "CAs.accounts", "_source.crt"), 0);
  ASSERT_TRUE(a.StopPrimary());
  ASSERT_TRUE(b.StopPrimary());
}

// A volume of A's pool written through jorvmnt, snapshotted on SRVA and
// loaded by A; volume groups on A toward B: B defines the replica's domain
// once and names its pool, SRVA holds a rule toward SRVB per group and a
// sub-rule of their volumes; B's deletion is refused while groups remain,
// and forced takes rules, sub-rules, rows and both certificate files.
TEST(TwoSites, GroupsTowardBGoWithAForcedDeletionOfB) {
  TwoSites sites;
  ASSERT_TRUE(sites.Start("acct-groups1"));
  Site &a = sites.A(), &b = sites.B();
  const std::string auth = Site::Bearer(sites.AccountA());
  auto json = [](const Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); };

  SiteVolume v1(a, sites.AccountA(), "v1");
  const VolumeFiles files = {{"a.txt", "first file\n"}, {"d/e/b.bin", std::string(300000, '\x5a') + "tail"}};
  ASSERT_TRUE(v1.Write(files));
  ASSERT_TRUE(v1.Snapshot("s1"));
  ASSERT_TRUE(v1.Load());
  ASSERT_EQ(v1.Snapshots().size(), 1u) << v1.Snapshots();
  EXPECT_EQ(v1.Snapshots()[0]["name"], "s1");
  auto back = ReadVolume(a, v1.Node(), "v1");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, files);
  Reply v2 = a.Call("POST", "volume", {auth},
                    nlohmann::json{{"name", "v2"}, {"volume_type", "filesystem"}, {"pool_id", a.PoolId()}}.dump());
  ASSERT_EQ(v2.status, 200) << v2.body;
  const int64_t v2id = json(v2)["id"].get<int64_t>();

  Reply made = sites.PartnerAWithB();
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t partner = json(made)["id"].get<int64_t>();
  std::vector<int64_t> groups;
  for (const char* name : {"g1", "g2"}) {
    Reply g = a.Call("POST", "volumegroup", {auth},
                     nlohmann::json{{"volume_group_type", "JORV_REPLICATION"}, {"partner_id", partner}, {"name", name},
                                    {"pool_id", a.PoolId()}, {"remote_pool_id", b.PoolId()}}
                         .dump());
    ASSERT_EQ(g.status, 200) << g.body;
    EXPECT_EQ(json(g)["remote_pool_name"], b.PoolName());
    groups.push_back(json(g)["id"].get<int64_t>());
  }
  EXPECT_EQ(CommandsWith(b, "define jorvdomain"), 1) << "the replica's domain, once";
  auto rules = ServerRows(a, "SELECT * FROM STGRULES");
  ASSERT_EQ(rules.size(), 2u);
  for (auto& r : rules) {
    EXPECT_EQ(r["TGTSRV"], b.ServerName());
    EXPECT_EQ(r["MAXSESSION"], "60");
  }
  for (auto [vol, group] : {std::pair{v1.Id(), groups[0]}, std::pair{v1.Id(), groups[1]}, std::pair{v2id, groups[0]}}) {
    Reply r = a.Call("POST", fmt::format("volume/{}/relationship", vol), {auth},
                     nlohmann::json{{"volume_group_id", group}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(ServerRows(a, "SELECT * FROM SUBRULES").size(), 3u);

  const std::string schema =
      a.Database().Query("SELECT schema_name FROM information_schema.schemata WHERE schema_name LIKE 'jorv\\_%'");
  ASSERT_FALSE(schema.empty());
  auto rows = [&] {
    std::vector<std::string> n;
    for (const char* t : {"partners", "volumegroup", "relationships"})
      n.push_back(a.Database().Query(fmt::format("SELECT COUNT(*) FROM `{}`.{}", schema, t)));
    return n;
  };
  auto certFiles = [&] {
    return std::vector<int>{CAFiles(a, "CAs", "_target.crt"), CAFiles(b, "CAs", "_source.crt"),
                            CAFiles(b, "CAs.accounts", "_source.crt")};
  };
  ASSERT_EQ(rows(), (std::vector<std::string>{"1", "2", "3"}));
  ASSERT_EQ(certFiles(), (std::vector<int>{1, 1, 1}));

  // Without force: code 5, nothing deleted.
  Reply refused = a.Call("DELETE", fmt::format("partner/{}", partner), {auth});
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(ServerRows(a, "SELECT * FROM STGRULES").size(), 2u);
  EXPECT_EQ(ServerRows(a, "SELECT * FROM SUBRULES").size(), 3u);
  EXPECT_EQ(rows(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(certFiles(), (std::vector<int>{1, 1, 1}));

  Reply forced = a.Call("DELETE", fmt::format("partner/{}?force=yes", partner), {auth});
  EXPECT_EQ(forced.status, 200) << forced.body;
  EXPECT_TRUE(ServerRows(a, "SELECT * FROM STGRULES").empty());
  EXPECT_TRUE(ServerRows(a, "SELECT * FROM SUBRULES").empty());
  EXPECT_EQ(rows(), (std::vector<std::string>{"0", "0", "0"}));
  eventually([&] { return certFiles() == std::vector<int>{0, 0, 0}; });
  EXPECT_EQ(certFiles(), (std::vector<int>{0, 0, 0})) << b.CALog();
  ASSERT_TRUE(a.StopPrimary());
  ASSERT_TRUE(b.StopPrimary());
}

}  // namespace
}  // namespace jorv::controlagent::jorvctl::testing
