// The volume and snapshot routes through the primary's HTTPS server with an
// account token, against a started account pod on the private MariaDB and
// the in-process stand-in over real TLS.
// It names jorv::api as "api" from inside jorv::controlagent, so it comes
// before anything declares jorv::controlagent::api.
#include "control-agent/api/volume_routes_test_util.h"

#include "control-agent/api/volume_handlers.h"

#include <future>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/api/body.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/pod/volumes/volume_cache.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::api {
namespace {

namespace http_verb = boost::beast::http;
namespace ss = pod::testing::ss;
using Json = nlohmann::ordered_json;
using testing::VolumeRoutesTest;

// Replies are indented by two, and ordered_json keeps the order of the keys, so a parsed record
// dumped this way can be compared with a reply byte for byte.
std::string Body(const Json& j) { return j.dump(2); }

// Takes the first reply as the reference and compares every later way of reading the volume with
// that exact text.
TEST_F(VolumeRoutesTest, PostVolumeMakesItOnceAndGetShowsTheSame) {
  // The pool has to be added first; a volume on a pool that is not added gets 406.
  ASSERT_EQ(Do("POST", "pool/3").status, 200);
  auto made = PostVolume({{"name", "v1"}, {"volume_type", "filesystem"}, {"pool_id", 3}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.headers.Get("Content-Type"), "application/json");
  auto v = Json::parse(made.body);
  // Fixes the number of fields, so adding one to the reply or dropping one fails here.
  ASSERT_EQ(v.size(), 14u);
  EXPECT_EQ(v["name"], "v1");
  EXPECT_EQ(v["remote_copies"], Json::array());
  const std::string node = PrimaryNode();
  auto fss = Filespaces(node);
  // The file space is named after the volume with a slash in front.
  ASSERT_EQ(fss.count("/v1"), 1u);
  EXPECT_EQ(standin_.server().state().Read([&](const ss::State& s) { return s.objects.FindFilespace(fss["/v1"])->type; }),
            "API:Jorv");
  const std::string id = std::to_string(v["id"].get<int64_t>());
  auto got = Do("GET", "volume/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, made.body);
  EXPECT_EQ(Do("GET", "volume?id=" + id).body, made.body);
  // Keys in any case, unknown keys ignored, the first value only.
  auto again = Do("POST", "volume", R"({"NAME": "v1", "Volume_Type": "filesystem", "pool_id": 3, "x": 1} trailing)");
  // Creating the same volume again is no error: it answers 201 with the existing record, and the
  // next check finds no second file space.
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, made.body);
  EXPECT_EQ(Filespaces(node).size(), 1u);

  // Read back from the tables, the volume is the same.
  pod_->VolumesHM2->Del(v["id"].get<int64_t>());
  EXPECT_EQ(Do("GET", "volume/" + id).body, made.body);
  // The listing has it.
  auto list = Json::parse(Do("GET", "volume").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Body(list[0]), made.body);

  // Ids that are unknown or not numbers and a name nobody has all end the same way, as 404 with
  // null.
  for (const char* path : {"volume/999", "volume/abc", "volume?id=abc", "volume?name=none"}) {
    auto r = Do("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "null") << path;
  }
}

TEST_F(VolumeRoutesTest, BodiesAreReadLenientlyAndValidatedByRule) {
  ASSERT_EQ(Do("POST", "pool/3").status, 200);
  // The two sides of the length limit: 256 characters pass, 257 do not.
  const std::string n257(257, 'a'), n256(256, 'b');
  // An empty error on a 400 case means that the wording is left open; the reply must still carry
  // some text.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "the request body is empty"},
      {"   ", 400, "the request body is empty"},
      {"{\"name\": \"v\"", 400, ""},
      {"[1]", 400, "the request body is not a JSON object"},
      {R"({"name": "v", "volume_type": "filesystem", "pool_id": 1e999})", 400,
       "the request body is not JSON: a number out of range"},
      {R"({"name": 5, "volume_type": "filesystem", "pool_id": 3})", 400, "the request body's field name is not a string"},
      {R"({"name": "v", "volume_type": "filesystem", "pool_id": "3"})", 400, "the request body's field pool_id is not a 64-bit integer"},
      {"{}", 400, "name: non zero value required;volume_type: non zero value required"},
      {"null", 400, "name: non zero value required;volume_type: non zero value required"},
      {R"({"name": "a b", "volume_type": "filesystem", "pool_id": 3})", 400, "name: a b does not validate as alphanumplus"},
      {R"({"name": ")" + n257 + R"(", "volume_type": "filesystem", "pool_id": 3})", 400,
       "name: " + n257 + " does not validate as length(1|256)"},
      {R"({"name": "v", "volume_type": "block", "pool_id": 3})", 400, "volume_type: block does not validate as in(filesystem)"},
      {R"({"name": "a/b", "volume_type": "nfs"})", 400,
       "name: a/b does not validate as alphanumplus;volume_type: nfs does not validate as in(filesystem)"},
      {R"({"name": "v", "volume_type": "filesystem"})", 400, "neither poolid nor snapshot id is provided"},
      {R"({"name": "v", "volume_type": "filesystem", "pool_id": 0, "snapshot_id": 0})", 400,
       "neither poolid nor snapshot id is provided"},
      {R"({"name": ")" + n256 + R"(", "volume_type": "filesystem", "pool_id": 3})", 200, ""},
      {R"({"name": "v.1-_", "volume_type": "filesystem", "pool_id": 3, "snapshot_id": null})", 200, ""},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, as some bodies hold a name of over 250.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto r = Do("POST", "volume", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_FALSE(ErrorOf(r.body).empty()) << r.body;
      if (!c.error.empty()) {
        EXPECT_EQ(ErrorOf(r.body), c.error);
      }
    }
  }
  // The two cases that expect 200 use different names, so each adds one file space and the refused
  // bodies none.
  EXPECT_EQ(Filespaces(PrimaryNode()).size(), 2u) << "only the accepted bodies made file spaces";
}

// Covers first a pool that was not added, then two creations of one name that overlap in time.
TEST_F(VolumeRoutesTest, APoolNotAddedIs406AndTwoAtOnceGive200And201Null) {
  ASSERT_EQ(Do("GET", "pool").status, 200);
  auto r = PostVolume({{"name", "v1"}, {"volume_type", "filesystem"}, {"pool_id", 4}});
  EXPECT_EQ(r.status, 406);
  EXPECT_EQ(ErrorOf(r.body), "(" + acct_ + ") Pool 4 not added");
  EXPECT_EQ(PostVolume({{"name", "v1"}, {"volume_type", "filesystem"}, {"pool_id", 77}}).status, 406);

  ASSERT_EQ(Do("POST", "pool/3").status, 200);
  // The first creation's file space takes a while: the second comes meanwhile.
  ss::Fault f;
  // Holds a file space creation at the server for 1.5 seconds. With a count of 1 the fault applies
  // once only, to the first request.
  f.verb = jorv::api::VB_FSAdd;
  f.delay = std::chrono::milliseconds(1500);
  f.count = 1;
  standin_.server().faults().Add(std::move(f));
  auto a = std::async(std::launch::async, [&] { return PostVolume({{"name", "twin"}, {"volume_type", "filesystem"}, {"pool_id", 3}}); });
  // Waits until the first creation has reached the server; without this the second request could
  // overtake it and the statuses would swap.
  ASSERT_TRUE(pod::testing::Eventually([&] { return standin_.FaultsFired(); }));
  auto b = PostVolume({{"name", "twin"}, {"volume_type", "filesystem"}, {"pool_id", 3}});
  auto first = a.get();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(b.status, 201);
  // The first creation has no finished record yet, so the body is null. Once it is done, a repeat
  // gets the 201 with the full record, as in the test above.
  EXPECT_EQ(b.body, "null");
  EXPECT_EQ(Filespaces(PrimaryNode()).size(), 1u);
}

// With "disablecaching" the pod's volume cache holds one entry: records the
// sweeper has expired read back from the tables as they were made, before
// and after a restart.
TEST_F(VolumeRoutesTest, WithoutCachingRecordsReadBackTheSame) {
  // Expiry waits for the primary's server, which the pods then share.
  struct Started final : pod::HTTPServer {
    // Nothing to stop: the object only has to exist for the pods to see a server.
    void Shutdown(std::chrono::milliseconds) override {}
  };
  // This and the caching switch are set on the common pod before StartPod, since the account pod
  // takes them over when it starts.
  pod::CommonPod->S.HttpSrv = std::make_shared<Started>();
  pod::CommonPod->DisableCaching = true;
  ASSERT_TRUE(StartPod());
  ASSERT_TRUE(pod_->DisableCaching);
  // The pod's own bound and tiers; only the sweeper's pause is shortened.
  hashmap::HashMap2Options quick;
  quick.sweepInterval = std::chrono::milliseconds(50);
  // Swapped in before any volume is made, so that all three records go through the quick sweeper.
  pod_->VolumesHM2 = pod::NewVolumeCache(*pod_, quick);
  // Shows that the pod's own expiry time survived the change of options; only the pause between
  // sweeps differs.
  ASSERT_EQ(pod_->VolumesHM2->MinimalExpDuring(), std::chrono::seconds(1));

  ASSERT_EQ(Do("POST", "pool/3").status, 200);
  // The creation reply of each volume by id, the reference for every later read.
  std::map<int64_t, std::string> made;
  for (const char* name : {"a", "b", "c"}) {
    auto r = PostVolume({{"name", name}, {"volume_type", "filesystem"}, {"pool_id", 3}});
    ASSERT_EQ(r.status, 200) << r.body;
    made[Json::parse(r.body)["id"].get<int64_t>()] = r.body;
  }
  // Looks into the cache without loading: an ordinary read would bring the record back and the
  // wait would never end.
  auto expired = [&] {
    for (const auto& [id, body] : made)
      if (pod_->VolumesHM2->UnsafeCacheGet(id)) return false;
    return true;
  };
  // Three entries in a cache of one: every idle one goes.
  ASSERT_TRUE(pod::testing::Eventually(expired));
  // Each GET now misses the cache and has to rebuild the record from the tables.
  for (const auto& [id, body] : made) EXPECT_EQ(Do("GET", "volume/" + std::to_string(id)).body, body);
  auto list = Json::parse(Do("GET", "volume").body);
  ASSERT_EQ(list.size(), made.size());
  for (const auto& v : list) EXPECT_EQ(Body(v), made[v["id"].get<int64_t>()]);

  ASSERT_TRUE(StartPod());
  ASSERT_TRUE(pod_->DisableCaching);
  for (const auto& [id, body] : made) {
    // Drops whatever the start has put into the cache, so the GET really reads the tables.
    pod_->VolumesHM2->Del(id);
    EXPECT_EQ(Do("GET", "volume/" + std::to_string(id)).body, body);
  }
  // Still three: neither reading back nor restarting made a file space again.
  EXPECT_EQ(Filespaces(PrimaryNode()).size(), made.size());
}

TEST_F(VolumeRoutesTest, ByNameOnThePrimaryAndAReplicaNodeAndSnapshotsAfterARestart) {
  ASSERT_EQ(Do("POST", "pool/3").status, 200);
  auto made = PostVolume({{"name", "v1"}, {"volume_type", "filesystem"}, {"pool_id", 3}});
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t id = Json::parse(made.body)["id"];
  // The first value() unwraps the result and the second the optional; either throws if the volume
  // is missing. The fsid addresses the file space in the snapshot request below.
  const uint32_t fsid = pod_->VolumesHM2->TimeoutGet(id).value().value()->KuvoFsid();
  // A replica node of the account on the pool with a volume of that name.
  const std::string primaryNode = PrimaryNode();
  const std::string replica = "JORV." + acct_ + ".3.PARTNERHASH";
  standin_.server().state().Write([&](ss::State& s) {
    ss::Account a{replica, ss::AccountKind::Node, "partner-pw"};
    // Puts the replica into the same domain as the primary node; the RECEIVE mode is what marks
    // its volume as a replica.
    a.domain = util::ConvertNodeToDomain(primaryNode);
    a.replMode = "RECEIVE";
    s.accounts.Put(a);
    s.pools.nodes[replica].replicationPrimaryServer = "PARTNERSRV";
  });
  ASSERT_EQ(standin_.Control(http_verb::verb::post, "/filespaces", {{"node", replica}, {"name", "/v1"}}).status, 200u);
  // The size is given as text and replDate as null on purpose: below they have to come out as the
  // number 2048 and as the zero time.
  ASSERT_EQ(standin_.Control(http_verb::verb::put, fmt::format("/filespaces/{}/snapshots/5", fsid),
                             {{"desc", "s1"}, {"size", "2048"}, {"crtDate", "2026-03-01 00:00:00"}, {"replDate", nullptr}})
                .status,
            200u);
  ASSERT_TRUE(StartPod());

  auto byName = Do("GET", "volume?name=v1");
  ASSERT_EQ(byName.status, 200) << byName.body;
  auto vols = Json::parse(byName.body);
  ASSERT_EQ(vols.size(), 2u);
  // A multiset, because the order in which the pools and nodes are walked is not fixed: one of the
  // two must be the replica, whichever comes first.
  std::multiset<bool> replicas{vols[0]["is_replica"].get<bool>(), vols[1]["is_replica"].get<bool>()};
  EXPECT_EQ(replicas, (std::multiset<bool>{false, true}));
  // The replica of the same name leaves the original record as it was.
  EXPECT_EQ(Do("GET", "volume/" + std::to_string(id)).body, made.body);
  EXPECT_EQ(Json::parse(Do("GET", "volume").body).size(), 2u);

  // The volume's snapshots, the pod's, and one by id with its clones.
  auto snaps = Do("GET", "volume/" + std::to_string(id) + "/snapshot");
  ASSERT_EQ(snaps.status, 200) << snaps.body;
  auto list = Json::parse(snaps.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].size(), 12u);
  EXPECT_EQ(list[0]["name"], "s1");
  EXPECT_EQ(list[0]["size_used"], 2048);
  EXPECT_EQ(list[0]["parent_id"], id);
  EXPECT_EQ(list[0]["time_created"], pod::ReplyTime(jorv::util::Time::Date(2026, 3, 1, 0, 0, 0)));
  // The null replication date is shown as the zero time, not as null.
  EXPECT_EQ(list[0]["time_replicated"], "0001-01-01T00:00:00Z");
  // The version id follows from the names of node, volume and snapshot, so it can be worked out
  // here without asking the pod.
  EXPECT_EQ(list[0]["version_id"], util::SythethizeVersionID(primaryNode, "v1", "s1"));
  auto all = Json::parse(Do("GET", "snapshot").body);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], list[0]);
  const std::string sid = std::to_string(list[0]["id"].get<int64_t>());
  auto one = Do("GET", "snapshot/" + sid);
  ASSERT_EQ(one.status, 200);
  auto detail = Json::parse(one.body);
  EXPECT_EQ(detail["clone_volumes"], Json::array());
  // Apart from the clone list, the single record has to equal the one in the listing; taking that
  // field out lets the two be compared whole.
  detail.erase("clone_volumes");
  EXPECT_EQ(detail, list[0]);
  for (const char* path : {"snapshot/999", "snapshot/abc"}) {
    auto r = Do("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "null");
  }
  auto none = Do("GET", "volume/999/snapshot");
  EXPECT_EQ(none.status, 404);
  // This route names the bad id in an error text, unlike the reads of a single record, which
  // answer 404 with null.
  EXPECT_EQ(ErrorOf(none.body), "volume 999 is not valid");
}

// Exercises the body checks alone, without a server or a pod. A leading underscore and a trailing
// dot are accepted; an empty label, a leading hyphen, a space and an empty host are not.
TEST(RequestBodies, HostAndPortRules) {
  struct Case {
    const char* host;
    bool ok;
  } hosts[] = {{"10.0.0.1", true}, {"::1", true},        {"host-1.example", true}, {"_srv.example.", true},
               {"a..b", false},    {"-a.example", false}, {"a b", false},           {"", false}};
  for (const auto& c : hosts) EXPECT_EQ(IsHost(c.host), c.ok) << c.host;
  // DNS allows a label 63 characters, so 64 is the first length that fails.
  EXPECT_FALSE(IsHost(std::string(64, 'a') + ".example")) << "a label of 64";
  Validator v;
  // The calls run port, bad, addr, name, but the text comes out as addr, bad, name: failures are
  // ordered by field, not by call. 65535 is the highest port and passes, so "port" is absent.
  v.Port("port", "65535").Port("bad", "0").Host("addr", "a b").Required("name", "");
  EXPECT_EQ(v.Text(), "addr: a b does not validate as host;bad: 0 does not validate as port;name: non zero value required");
  Validator list;
  // The second argument is the number of entries; 0 counts as missing.
  list.RequiredList("Options.allowed_hosts", 0);
  EXPECT_EQ(list.Text(), "Options.allowed_hosts: non zero value required");
}

}  // namespace
}  // namespace jorv::controlagent::api
