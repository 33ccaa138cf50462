// The two-site arrangement itself: both primaries come up with their own
// storage server, database, store and account, and list their own pool.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace jorv::controlagent::jorvctl::testing
