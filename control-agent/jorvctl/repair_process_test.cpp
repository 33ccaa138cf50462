// `jorvctl repair-credentials` as a process: against a site's storage
// server, database and store (two_sites_test_util.h) while its primary is
// down, every idle node gets a new password that the next primary signs on
// with; while the primary runs, the command leaves its store alone.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "control-agent/jorvctl/two_sites_test_util.h"
#include "control-agent/util/banner.h"

namespace jorv::controlagent::jorvctl::testing {
namespace {

namespace sst = ::jorv::platform::storageserver::testing;
using verb = boost::beast::http::verb;

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(RepairCredentials, GivesTheIdleNodesNewPasswordsThatTheNextPrimaryUses) {
  auto u = testUser();
  ASSERT_TRUE(u);
  Site site("A", *u, 3);
  ASSERT_TRUE(site.Prepare());
  auto acct = site.Register("acctrepair1");
  ASSERT_TRUE(acct.ok()) << acct.error().Message();
  Reply added = site.Call("POST", "pool/3", {Site::Bearer(*acct)});
  ASSERT_EQ(added.status, 200) << added.body;
  std::string node;
  const auto accounts = sst::ControlRequest(site.KuvoControlPort(), verb::get, "/accounts");
  for (const auto& a : accounts.body["accounts"])
    if (a["kind"] == "node") node = a["name"].get<std::string>();
  ASSERT_FALSE(node.empty());
  const std::string config = site.Dir() + "/config_primary.json";
  const std::vector<std::string> repair = {jorvctl(), "repair-credentials", "-c", config};

  // The running primary holds the store.
  Ran busy = runToEnd(repair, site.Dir(), site.AsUser());
  EXPECT_EQ(busy.status, 1) << busy.out << busy.err;
  EXPECT_TRUE(contains(busy.out + busy.err + site.CALog(), "Error preparing secret store.")) << busy.out << busy.err;

  ASSERT_TRUE(site.StopPrimary());
  const int changes = Count(site.CALog(), "Setting new password and date");
  Ran r = runToEnd(repair, site.Dir(), site.AsUser());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, util::GetBannerText())) << "no banner: " << r.out;
  // Two entries per change: in progress, then under the node's name.
  EXPECT_EQ(Count(site.CALog(), "Setting new password and date"), changes + 2) << site.CALog();
  for (const char* failure : {"Failed to look up sessions", "Failed to update password on server", "Failed to save new password"})
    EXPECT_FALSE(contains(site.CALog(), failure)) << failure;

  // The next primary's node client signs on with the repaired password.
  ASSERT_TRUE(site.StartPrimary());
  auto token = site.Token(acct->apiKey, acct->apiSecret);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  const uint64_t signOns =
      sst::ControlRequest(site.KuvoControlPort(), verb::get, "/accounts/node/" + node).body.value("signOns", uint64_t{0});
  Reply vol = site.Call("POST", "volume", {"Authorization: Bearer " + *token},
                        nlohmann::json{{"name", "v1"}, {"volume_type", "filesystem"}, {"pool_id", 3}}.dump());
  EXPECT_EQ(vol.status, 200) << vol.body;
  EXPECT_GT(sst::ControlRequest(site.KuvoControlPort(), verb::get, "/accounts/node/" + node).body.value("signOns", uint64_t{0}),
            signOns);
}

}  // namespace
}  // namespace jorv::controlagent::jorvctl::testing
