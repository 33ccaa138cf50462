// Replication from site A to site B end to end: a volume written through
// jorvmnt at SRVA, its group's sessions run by A's primary, the copy read
// through jorvmnt at SRVB as the replica node B took over.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "control-agent/jorvctl/site_volume_test_util.h"
#include "control-agent/jorvctl/two_sites_test_util.h"
#include "control-agent/pod/replication/repl_session.h"

namespace jorv::controlagent::jorvctl::testing {
namespace {

// Bytes that chunk apart from any other call's (seeded).
std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// The session once it left the followed states (or as it stood at the limit).
nlohmann::json FinishedSession(Site& a, const std::string& auth, int64_t id) {
  nlohmann::json s;
  eventually(
      [&] {
        Reply r = a.Call("GET", fmt::format("session/{}", id), {auth});
        s = nlohmann::json::parse(r.body, nullptr, false);
        return r.status == 200 && s.is_object() && !pod::IsFollowedStatus(s.value("status", ""));
      },
      60s);
  return s;
}

TEST(TwoSites, AVolumeReplicatesToBByItsGroupsSessionsAndReadsThereIdentical) {
  TwoSites sites;
  // The follow-up asks the server every second.
  ASSERT_TRUE(sites.Start("acct-repl1", {"JORVCTL_TEST_REPL_REFRESH_SECONDS=1"}));
  Site &a = sites.A(), &b = sites.B();
  const std::string auth = Site::Bearer(sites.AccountA());
  auto json = [](const Reply& r) { return nlohmann::json::parse(r.body, nullptr, false); };
  auto runs = [&] {
    return ss::testing::ControlRequest(a.KuvoControlPort(), boost::beast::http::verb::get, "/replication/runs").body["runs"];
  };
  auto chunksAtB = [&] {
    return ss::testing::ControlRequest(b.KuvoControlPort(), boost::beast::http::verb::get, "/chunks").body["chunks"].get<int64_t>();
  };

  // Two snapshots of the volume.
  SiteVolume v1(a, sites.AccountA(), "v1");
  VolumeFiles files = {{"a.txt", "first file\n"}, {"d/e/big.bin", Noise(400000, 1)}, {"gone.bin", Noise(150000, 2)}};
  ASSERT_TRUE(v1.Write(files));
  ASSERT_TRUE(v1.Snapshot("s1"));
  ASSERT_TRUE(v1.Snapshot("s2"));
  ASSERT_TRUE(v1.Load());
  ASSERT_EQ(v1.Snapshots().size(), 2u) << v1.Snapshots();
  std::map<std::string, int64_t> snapId;
  for (const auto& s : v1.Snapshots()) snapId[s["name"].get<std::string>()] = s["id"].get<int64_t>();
  ASSERT_LT(snapId["s1"], snapId["s2"]);

  Reply made = sites.PartnerAWithB();
  ASSERT_EQ(made.status, 200) << made.body;
  Reply g = a.Call("POST", "volumegroup", {auth},
                   nlohmann::json{{"volume_group_type", "JORV_REPLICATION"}, {"partner_id", json(made)["id"]}, {"name", "g1"},
                                  {"pool_id", a.PoolId()}, {"remote_pool_id", b.PoolId()}}
                       .dump());
  ASSERT_EQ(g.status, 200) << g.body;
  const int64_t group = json(g)["id"].get<int64_t>();
  Reply rel = a.Call("POST", fmt::format("volume/{}/relationship", v1.Id()), {auth},
                     nlohmann::json{{"volume_group_id", group}}.dump());
  ASSERT_EQ(rel.status, 200) << rel.body;
  const int64_t relId = json(rel)["id"].get<int64_t>();

  // One session: its snapshots mapped to B's copies; the relationship
  // records the success and the newer snapshot.
  auto session = [&](const std::set<int64_t>& mapped) {
    Reply started = a.Call("POST", fmt::format("volumegroup/{}/session", group), {auth});
    ASSERT_TRUE(started.status == 200 || started.status == 201) << started.status << " " << started.body;
    const int64_t id = json(started)["id"].get<int64_t>();
    nlohmann::json s = FinishedSession(a, auth, id);
    ASSERT_EQ(s.value("status", ""), "COMPLETED") << s.dump() << a.CALog();
    EXPECT_EQ(s["code"], 0) << s.dump();
    ASSERT_TRUE(s["remote_snapshot_copies"].is_array()) << s.dump();
    EXPECT_EQ(s["count_remote_snapshot_copies"], mapped.size()) << s.dump();
    std::set<int64_t> local, remote;
    for (const auto& m : s["remote_snapshot_copies"]) {
      EXPECT_EQ(m["relationship_id"], relId);
      EXPECT_EQ(m["volume_id"], v1.Id());
      EXPECT_NE(m["remote_volume_id"], 0);
      local.insert(m["snapshot_id"].get<int64_t>());
      remote.insert(m["remote_snapshot_id"].get<int64_t>());
    }
    EXPECT_EQ(local, mapped) << s.dump();
    EXPECT_EQ(remote.size(), mapped.size()) << s.dump();
    Reply r = a.Call("GET", fmt::format("relationship/{}", relId), {auth});
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json(r);
    if (j.is_array()) j = j.at(0);
    EXPECT_EQ(j["last_replication_successful"], true) << r.body;
    EXPECT_EQ(j["last_success_snapshot_id"], *mapped.rbegin()) << r.body;
  };

  ASSERT_NO_FATAL_FAILURE(session({snapId["s1"], snapId["s2"]}));
  // B took the replica node over at the session's refresh: its password is
  // in B's store, and the copy reads as written.
  auto there = ReadVolume(b, v1.Node(), "v1");
  ASSERT_TRUE(there.ok()) << there.error().Message();
  EXPECT_EQ(*there, files);
  auto first = runs();
  ASSERT_EQ(first.size(), 1u) << first.dump();
  const int64_t firstChunks = first[0]["chunks"].get<int64_t>();
  EXPECT_GT(firstChunks, 0) << first.dump();
  EXPECT_EQ(chunksAtB(), firstChunks) << "each chunk sent once";

  // Edits, a deletion and a third snapshot: the second run sends the new
  // chunks only and maps the new snapshot only.
  files["a.txt"] = "first file, edited\n";
  files["d/new.bin"] = Noise(120000, 4);
  files.erase("gone.bin");
  ASSERT_TRUE(v1.Write({{"a.txt", files["a.txt"]}, {"d/new.bin", files["d/new.bin"]}}, {"gone.bin"}));
  ASSERT_TRUE(v1.Snapshot("s3"));
  ASSERT_TRUE(v1.Load());
  ASSERT_EQ(v1.Snapshots().size(), 3u) << v1.Snapshots();
  for (const auto& s : v1.Snapshots()) snapId[s["name"].get<std::string>()] = s["id"].get<int64_t>();
  ASSERT_NO_FATAL_FAILURE(session({snapId["s3"]}));
  auto second = runs();
  ASSERT_EQ(second.size(), 2u) << second.dump();
  const int64_t newChunks = second[1]["chunks"].get<int64_t>();
  EXPECT_GT(newChunks, 0) << second.dump();
  EXPECT_EQ(chunksAtB(), firstChunks + newChunks) << second.dump();
  // Nothing of the unchanged files went again.
  EXPECT_LE(second[1]["bytes"].get<int64_t>(), static_cast<int64_t>(files["a.txt"].size() + files["d/new.bin"].size()))
      << second.dump();
  there = ReadVolume(b, v1.Node(), "v1");
  ASSERT_TRUE(there.ok()) << there.error().Message();
  EXPECT_EQ(*there, files);
  ASSERT_TRUE(a.StopPrimary());
  ASSERT_TRUE(b.StopPrimary());
}

}  // namespace
}  // namespace jorv::controlagent::jorvctl::testing
