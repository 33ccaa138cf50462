// The volume-group and relationship routes through the primary's HTTPS
// server with an account token, against a started account pod on the
// private MariaDB and the in-process stand-in over real TLS, with a
// scripted partner over mutual TLS, its leaf filed as the partner's pin.
// These name jorv::api as "api" from inside jorv::controlagent, so they come
// before anything declares jorv::controlagent::api.
#include "control-agent/api/testing_account_routes.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/db/schema.h"
#include "control-agent/db/testdb.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/replication/scripted_partner_test_util.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/util/names.h"

namespace jorv::controlagent::api {
namespace {

namespace bv = boost::beast::http;
using Json = nlohmann::json;
// The raw JSON body in the refusal test spells these two ids out as 7 and 3, so a change here has
// to be made there as well.
constexpr int64_t kPool = 3, kPartner = 7;

// Each test gets a fresh account with a served pool, a running partner and two volumes, v1 and v2,
// whose ids stand in that order in vols_. The groups and relationships are left to the tests,
// which therefore start from an empty list and an empty rule table.
class ReplicationRoutesTest : public testing::AccountRoutesTest {
 protected:
  void SetUp() override {
    AccountRoutesTest::SetUp();
    if (HasFatalFailure()) return;
    acct_ = Account("repl");
    // The name has to match the one StartPartner gives the partner's row, since a group's rule is
    // later expected to have SRVB as its TGTSRV.
    ASSERT_EQ(standin_.Control(bv::verb::put, "/servers/SRVB", {{"hlAddress", "127.0.0.1"}, {"llAddress", "1500"}}).status,
              201u);
    ServePool();
    if (HasFatalFailure()) return;
    StartPartner();
    if (HasFatalFailure()) return;
    for (const char* name : {"v1", "v2"}) {
      vols_.push_back(NewVolume(name));
      // Stops at the first volume that could not be made, so that the tests may use vols_[0] and
      // vols_[1] without checking them.
      ASSERT_GT(vols_.back(), 0);
    }
  }
  // The reverse of SetUp: the partner started last and stops first, before the base takes down
  // what it was started with.
  void TearDown() override {
    partner_.Stop();
    AccountRoutesTest::TearDown();
  }

  // The partner B: its row and registry entry as a creation leaves them, a
  // scripted server over mutual TLS, its leaf filed as its pin.
  void StartPartner() { partner_.StartWithRow(*pod_, dir_.path() + "/secret", kPartner, "SRVB"); }
  // The count grows over the whole test. An unchanged value between two requests shows that the
  // later one was settled without asking the partner.
  size_t PartnerCalls() { return partner_.Seen().size(); }

  std::vector<std::map<std::string, std::string>> ServerRows(const std::string& select) {
    return pod::testing::ServerRows(*pod_, select);
  }
  // Goes through the same translation of group name and account as the agent's utilities offer, so
  // the tests do not depend on how a rule name is spelled.
  std::string Rule(const std::string& vg) { return util::TranslateVGToStgrule(vg, acct_); }
  std::set<std::string> Members(const std::string& rule) {
    std::set<std::string> out;
    for (auto& r : ServerRows(fmt::format("SELECT FSID FROM SUBRULES WHERE PARENTRULENAME='{}'", rule))) out.insert(r["FSID"]);
    return out;
  }
  // The volume's FSID as text, the form in which ServerRows returns columns. An ASSERT cannot be
  // used in a function that returns a value, so a missing volume is recorded by EXPECT and gives
  // "", which then matches no member.
  std::string Fs(int64_t volId) {
    auto v = pod_->VolumesHM2->TimeoutGet(volId);
    EXPECT_TRUE(v.ok() && v->has_value());
    return v.ok() && v->has_value() ? std::to_string((**v)->KuvoFsid()) : "";
  }
  // An empty body becomes a null value here because Json::parse throws on empty input.
  Json Body(const http::ClientResponse& r) { return r.body.empty() ? Json() : Json::parse(r.body); }
  // Expects 200, so an empty result means an existing but empty list and not a 404. A body of
  // "null" would also give an empty set, as iterating a null value visits nothing.
  std::set<int64_t> Ids(const std::string& route) {
    auto r = Do("GET", route);
    EXPECT_EQ(r.status, 200) << route << " " << r.body;
    std::set<int64_t> out;
    for (const auto& e : Body(r)) out.insert(e["id"].get<int64_t>());
    return out;
  }
  // A complete body except for max_parallel_volumes, which is left out so that the default of 60
  // applies. Remote pool 40 is the one whose name comes back as PB.
  static Json GroupBody(const std::string& name) {
    return Json{{"volume_group_type", "JORV_REPLICATION"}, {"partner_id", kPartner}, {"name", name},
                {"pool_id", kPool}, {"remote_pool_id", 40}};
  }
  // Gives 0 on failure, which callers must check before using the id. A 201 counts as a failure
  // too, since it would mean that the name was already taken.
  int64_t NewGroup(const std::string& name) {
    auto r = Do("POST", "volumegroup", GroupBody(name).dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Body(r)["id"].get<int64_t>() : 0;
  }

  pod::testing::ScriptedPartner partner_;
  std::vector<int64_t> vols_;
};

TEST_F(ReplicationRoutesTest, AGroupIsARuleTowardThePartnersServer) {
  auto made = Do("POST", "volumegroup", GroupBody("g1").dump());
  ASSERT_EQ(made.status, 200) << made.body;
  Json g = Body(made);
  EXPECT_EQ(g["max_parallel_volumes"], 60);  // none given
  EXPECT_EQ(g["name"], "g1");
  EXPECT_EQ(g["pool_name"], "P1");
  EXPECT_EQ(g["remote_pool_name"], "PB");
  EXPECT_EQ(g["remote_pool_id"], 40);
  EXPECT_EQ(g["partner_id"], kPartner);
  EXPECT_EQ(g["num_volumes"], 0);
  EXPECT_EQ(g["volume_group_type"], "JORV_REPLICATION");
  // Creation asks the partner exactly once; the same figure after the repeated POST below shows
  // that the repeat asked nothing.
  EXPECT_EQ(PartnerCalls(), 1u);
  auto rules = ServerRows("SELECT * FROM STGRULES");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["RULENAME"], Rule("g1"));
  EXPECT_EQ(rules[0]["TGTSRV"], "SRVB");
  // The default is applied before the rule is defined, so the server holds 60 as well and not just
  // the reply.
  EXPECT_EQ(rules[0]["MAXSESSION"], "60");
  const int64_t id = g["id"].get<int64_t>();

  auto one = Do("GET", fmt::format("volumegroup/{}", id));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(Body(one), g);
  EXPECT_EQ(Ids("volumegroup"), (std::set<int64_t>{id}));
  // An id that is no number is treated like a missing one and gives the list, whereas the
  // well-formed but unknown 999 below is a 404.
  EXPECT_EQ(Ids("volumegroup/abc"), (std::set<int64_t>{id}));
  auto none = Do("GET", "volumegroup/999");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "null");

  // The name taken: the group itself, 201, nothing asked of the partner.
  auto again = Do("POST", "volumegroup", GroupBody("g1").dump());
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(Body(again), g);
  EXPECT_EQ(PartnerCalls(), 1u);

  Json badType = GroupBody("g2");
  badType["volume_group_type"] = "OTHER";
  auto refused = Do("POST", "volumegroup", badType.dump());
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(ErrorOf(refused), "Bad type OTHER, only type JORV_REPLICATION supported");
  // Starts again from a valid body, so that the unknown partner 99 is the only thing wrong with
  // it; a count of 8 is within the range.
  Json noPartner = GroupBody("g2");
  noPartner["partner_id"] = 99;
  noPartner["max_parallel_volumes"] = 8;
  EXPECT_EQ(Do("POST", "volumegroup", noPartner.dump()).status, 404);

  auto gone = Do("DELETE", fmt::format("volumegroup/{}", id));
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "null");
  EXPECT_TRUE(ServerRows("SELECT * FROM STGRULES").empty());
  EXPECT_TRUE(Ids("volumegroup").empty());
  // The first deletion removed the record, so repeating it finds nothing and is not answered as a
  // success.
  EXPECT_EQ(Do("DELETE", fmt::format("volumegroup/{}", id)).status, 404);
}

TEST_F(ReplicationRoutesTest, ABadNameOrCountIsRefusedBeforeAnythingIsSent) {
  // One byte more than the longest name allowed; the 256-byte name at the end of the test is the
  // longest that passes.
  const std::string long257(257, 'a');
  const struct {
    const char* what;
    std::string body;
    std::string error;  // a prefix for the decoder's texts
  } cases[] = {
      {"no name", R"({"volume_group_type":"JORV_REPLICATION","partner_id":7,"pool_id":3})",
       "name: non zero value required"},
      {"empty name", GroupBody("").dump(), "name: non zero value required"},
      {"257 bytes", GroupBody(long257).dump(), "name: " + long257 + " does not validate as length(1|256)"},
      {"invalid UTF-8", R"({"volume_group_type":"JORV_REPLICATION","partner_id":7,"pool_id":3,"name":"g)" "\xff" R"("})",
       "the request body is not JSON: invalid text at byte"},
      {"negative count", [] {
         Json b = GroupBody("g1");
         b["max_parallel_volumes"] = -1;
         return b.dump();
       }(),
       "max_parallel_volumes: -1 does not validate as range(0|2147483647)"},
      {"count beyond int32", [] {
         Json b = GroupBody("g1");
         // One more than the largest 32-bit signed value, 2147483647. The LL suffix keeps the
         // number 64 bits wide on its way into the JSON.
         b["max_parallel_volumes"] = 2147483648LL;
         return b.dump();
       }(),
       "max_parallel_volumes: 2147483648 does not validate as range(0|2147483647)"},
      {"both", [] {
         // Two broken rules are reported together, joined by a semicolon, with
         // max_parallel_volumes ahead of name.
         Json b = GroupBody("");
         b["max_parallel_volumes"] = -5;
         return b.dump();
       }(),
       "max_parallel_volumes: -5 does not validate as range(0|2147483647);name: non zero value required"},
      {"empty body", "", "the request body is empty"},
  };
  // Taken before the loop because setting up the fixture may already have sent such commands; only
  // the difference counts.
  const int defines = standin_.Received("DEFINE STGRULE"), updates = standin_.Received("UPDATE NODE");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Do("POST", "volumegroup", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    // A prefix is enough because the decoder's message goes on with the byte position and its own
    // wording. The validation texts are given in full.
    EXPECT_TRUE(ErrorOf(r).starts_with(c.error)) << ErrorOf(r);
  }
  EXPECT_EQ(PartnerCalls(), 0u);
  EXPECT_EQ(standin_.Received("DEFINE STGRULE"), defines);
  EXPECT_EQ(standin_.Received("UPDATE NODE"), updates);
  EXPECT_TRUE(ServerRows("SELECT * FROM STGRULES").empty());
  EXPECT_TRUE(Ids("volumegroup").empty());

  // The bounds themselves pass.
  Json edge = GroupBody(std::string(256, 'b'));
  // Together with the 256-byte name this puts both limits into one request, which shows that the
  // ranges include their ends.
  edge["max_parallel_volumes"] = 2147483647;
  auto made = Do("POST", "volumegroup", edge.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(Body(made)["max_parallel_volumes"], 2147483647);
  EXPECT_EQ(Body(made)["name"], std::string(256, 'b'));
}

// Follows two relationships in one group from creation to deletion. The agent's lists, the group's
// num_volumes and the server's subrules are compared along the way, since all three must tell the
// same story.
TEST_F(ReplicationRoutesTest, RelationshipsAreListedAlikeAndHoldTheirGroup) {
  const int64_t g = NewGroup("g1");
  ASSERT_NE(g, 0);
  auto r1 = Do("POST", fmt::format("volume/{}/relationship", vols_[0]),
               Json{{"volume_group_id", g}, {"volume_id", 999}}.dump());
  ASSERT_EQ(r1.status, 200) << r1.body;
  Json rel1 = Body(r1);
  EXPECT_EQ(rel1["volume_id"], vols_[0]);  // the path's
  EXPECT_EQ(rel1["volume_name"], "v1");
  EXPECT_EQ(rel1["volume_group_id"], g);
  EXPECT_EQ(rel1["partner_id"], kPartner);
  EXPECT_EQ(rel1["relationship_type"], "JORV_REPLICATION");
  EXPECT_EQ(rel1["remote_addr"], "127.0.0.1");
  auto r2 = Do("POST", fmt::format("volume/{}/relationship", vols_[1]),
               Json{{"volume_group_id", g}, {"remote_volume_id", 77}}.dump());
  ASSERT_EQ(r2.status, 200) << r2.body;
  Json rel2 = Body(r2);
  EXPECT_EQ(rel2["remote_volume_id"], 77);
  const int64_t id1 = rel1["id"].get<int64_t>(), id2 = rel2["id"].get<int64_t>();
  // Both volumes have become subrules of the group's one rule; no rule of their own is made for
  // them.
  EXPECT_EQ(Members(Rule("g1")), (std::set<std::string>{Fs(vols_[0]), Fs(vols_[1])}));

  // The same pair again: the relationship itself, 201.
  auto dup = Do("POST", fmt::format("volume/{}/relationship", vols_[0]), Json{{"volume_group_id", g}}.dump());
  EXPECT_EQ(dup.status, 201);
  EXPECT_EQ(Body(dup)["id"], id1);

  // The three lists agree.
  const std::set<int64_t> both{id1, id2};
  EXPECT_EQ(Ids("relationship"), both);
  EXPECT_EQ(Ids("relationship/0"), both);
  EXPECT_EQ(Ids(fmt::format("volumegroup/{}/relationship", g)), both);
  std::set<int64_t> byVol = Ids(fmt::format("volume/{}/relationship", vols_[0]));
  EXPECT_EQ(byVol, (std::set<int64_t>{id1}));
  // Joins the two per-volume lists. Their union must be the full list, so no relationship is
  // missing from its volume's view.
  byVol.merge(Ids(fmt::format("volume/{}/relationship", vols_[1])));
  EXPECT_EQ(byVol, both);
  auto one = Do("GET", fmt::format("relationship/{}", id2));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(Body(one), rel2);
  EXPECT_EQ(Body(Do("GET", fmt::format("volumegroup/{}", g)))["num_volumes"], 2);
  // An unknown id, volume or group is a 404 with a null body. A known volume or group without
  // relationships answers 200 with an empty list, as the checks after the deletions show.
  for (const std::string route : {"relationship/999", "volume/999/relationship", "volumegroup/999/relationship"}) {
    auto r = Do("GET", route);
    EXPECT_EQ(r.status, 404) << route;
    EXPECT_EQ(r.body, "null") << route;
  }

  // A group with relationships stays.
  auto held = Do("DELETE", fmt::format("volumegroup/{}", g));
  EXPECT_EQ(held.status, 500);
  EXPECT_EQ(ErrorOf(held), fmt::format("({}) Relationship attached to volume group {} still exists", acct_, g));
  // The refusal comes before anything is removed at the server: the rule is still there.
  EXPECT_EQ(ServerRows("SELECT * FROM STGRULES").size(), 1u);

  // By volume: the body names the type.
  const std::string byV1 = fmt::format("volume/{}/relationship", vols_[0]);
  // Without a body there is no type to go by, which is a 400; a type that matches none of the
  // volume's relationships is a 404. Neither removes anything, as the deletion that follows still
  // finds its relationship.
  EXPECT_EQ(Do("DELETE", byV1).status, 400);
  EXPECT_EQ(Do("DELETE", byV1, R"({"relationship_type":"OTHER"})").status, 404);
  auto gone1 = Do("DELETE", byV1, R"({"relationship_type":"JORV_REPLICATION"})");
  EXPECT_EQ(gone1.status, 200) << gone1.body;
  EXPECT_EQ(gone1.body, "null");
  // Only v1's file space leaves the rule; the relationship of v2 in the same group is untouched.
  EXPECT_EQ(Members(Rule("g1")), (std::set<std::string>{Fs(vols_[1])}));
  auto gone2 = Do("DELETE", fmt::format("relationship/{}", id2));
  EXPECT_EQ(gone2.status, 200) << gone2.body;
  EXPECT_EQ(Do("DELETE", fmt::format("relationship/{}", id2)).status, 404);
  EXPECT_TRUE(Members(Rule("g1")).empty());
  EXPECT_TRUE(Ids("relationship").empty());
  EXPECT_TRUE(Ids(fmt::format("volumegroup/{}/relationship", g)).empty());
  EXPECT_TRUE(Ids(byV1).empty());
  // The group outlives its last relationship. With num_volumes back at 0, the deletion that was
  // refused above can succeed.
  EXPECT_EQ(Body(Do("GET", fmt::format("volumegroup/{}", g)))["num_volumes"], 0);

  // Now the group goes, and its rule with it.
  auto deleted = Do("DELETE", fmt::format("volumegroup/{}", g));
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(ServerRows("SELECT * FROM STGRULES").empty());
  EXPECT_TRUE(Ids("volumegroup").empty());
}

}  // namespace
}  // namespace jorv::controlagent::api
