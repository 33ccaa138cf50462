/*
 * Checks the query by ID and the deletions against the fixture's server, judging them by what the
 * store still holds and by the verbs the server logged. Most objects are placed straight into the
 * store, which lets a test shape groups, stray parts and undecodable info without an upload.
 * Deletions then run through the session s_, and in the deletion tests a closing ping shows that
 * it still works after successes and refusals alike.
 */
#include "api/delete_ops.h"

#include <gtest/gtest.h>

#include "api/ingest.h"
#include "api/literal_name.h"
#include "api/ops_test_fixture.h"
#include "api/proto_errors.h"

namespace jorv::api {
namespace {

using testing::OpsTest;

class DeleteTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    // Put and Named both read fs_, so the file space has to exist before either is called.
    fs_ = MakeFS("/bucket");
  }
  // An object as an S3-style upload leaves it, put straight into the store.
  uint64_t Put(const std::string& hl, const std::string& ll, uint64_t group = 0, bool leader = false,
               std::string info = "") {
    ss::StoredObject o;
    o.node = "NODE1";
    o.fsId = fs_.ID;
    o.hl = hl, o.ll = ll;
    o.objType = ObjTypeFile;
    // A given string is stored as it stands, so a test can plant info that does not decode.
    o.objInfo = info.empty() ? objInfoWrapper::ForSize(10, {}).encode() : info;
    o.groupType = group ? 2 : 0;
    o.groupLeader = leader;
    return server_->state().Write([&](ss::State& st) {
      // The ID is drawn inside the same write that stores the object, so kSelf can become the
      // object's own ID: a head given ID 50 gets group 50, and its parts are then put with 50.
      o.id = st.objects.NextObjectID();
      o.groupId = group == kSelf ? o.id : group;
      st.objects.PutObject(o);
      return o.id;
    });
  }
  // Reads the store directly, so checking sends no verb and leaves the counts alone.
  bool Exists(uint64_t id) {
    return Stored([&](const ss::ObjectStore& st) { return st.FindObject(id) != nullptr; });
  }
  Object Named(const std::string& hl, const std::string& ll, uint64_t group = 0) {
    Object o;
    o.Filespace = fs_;
    o.ObjectName = {hl, ll};
    o.GroupID = group;
    return o;
  }
  // Not 0, which stands for an object outside any group.
  static constexpr uint64_t kSelf = ~uint64_t{0};
  Filespace fs_;
};

TEST_F(DeleteTest, QueryByObjectID) {
  Object dir = Named("/", "d");
  dir.ObjectType = ObjTypeDirectory;
  dir.Size = 77;
  auto id = SendObjBegin(*s_, bg_, dir, false, {}, 0);
  ASSERT_TRUE(id.ok());
  ASSERT_FALSE(SendObjEnd(*s_, bg_, dir, {}));

  auto [md, err] = QueryObjectByObjID(*s_, bg_, fs_, 0, *id);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(md);
  EXPECT_EQ(md->ObjectID, *id);
  EXPECT_EQ(md->ObjectName, (ObjectName{"/", "d"}));
  EXPECT_TRUE(md->IsDir);
  EXPECT_FALSE(md->InGroup);
  EXPECT_FALSE(md->OnTape);
  EXPECT_EQ(md->StrivelObjectInfo.Size, 77u);
  EXPECT_EQ(md->Filespace.Name, "/bucket");

  auto [none, nerr] = QueryObjectByObjID(*s_, bg_, fs_, 0, 4242);
  EXPECT_FALSE(none);
  ASSERT_TRUE(nerr.As<AbortError>());
  EXPECT_EQ(nerr.As<AbortError>()->AbortReason, AbortNoMatch);
  EXPECT_EQ(nerr.As<AbortError>()->AbortContext, AbortObject);

  // An object info that does not decode: tolerated on a Jorv session only.
  uint64_t bad = Put("/", "bad", 0, false, "short");
  auto [zero, zerr] = QueryObjectByObjID(*s_, bg_, fs_, 0, bad);
  ASSERT_FALSE(zerr) << zerr.Message();
  EXPECT_EQ(zero->StrivelObjectInfo, StrivelObjectInfo{});
  auto plain = NewSession(Client("NODE1", "node-pw-1"), bg_, JorvAgentSessionType, tls_.get(), SimpleAuthentication,
                          false, 1, nullptr);
  ASSERT_TRUE(plain.ok());
  auto [pmd, perr] = QueryObjectByObjID(**plain, bg_, fs_, 0, bad);
  EXPECT_FALSE(pmd);
  ASSERT_TRUE(perr.As<ProtocolError>());
  EXPECT_EQ(perr.As<ProtocolError>()->verbID, VB_BackQryRespEnhanced3);
  (*plain)->Close(bg_);
}

TEST_F(DeleteTest, DeleteByName) {
  uint64_t a = Put("/dir/", "a"), b = Put("/dir/", "b"), c = Put("/dir/", "c"), other = Put("/other/", "a");
  ASSERT_FALSE(Delete(*s_, bg_, Named("/dir/", "a")));
  EXPECT_FALSE(Exists(a));
  EXPECT_TRUE(Exists(b) && Exists(c) && Exists(other));
  // An empty LL takes every LL under the HL, one transaction each.
  ASSERT_FALSE(Delete(*s_, bg_, Named("/dir/", "")));
  EXPECT_FALSE(Exists(b) || Exists(c));
  EXPECT_TRUE(Exists(other));
  // One for a by name, then one each for b and c under the empty LL.
  EXPECT_EQ(Received(VB_BackDel), 3u);
  Error none = Delete(*s_, bg_, Named("/dir/", ""));
  ASSERT_TRUE(none.As<AbortError>());
  EXPECT_EQ(none.As<AbortError>()->AbortReason, AbortNoMatch);

  // Names from outside are literal: the wildcard byte is refused.
  size_t verbs = server_->verbLog().Since(0).size();
  EXPECT_TRUE(Delete(*s_, bg_, Named("/other/", "\x18")).Is<WildcardInName>());
  EXPECT_TRUE(Delete(*s_, bg_, Named("/\x18", "")).Is<WildcardInName>());
  ObjectMetadata md;
  md.Filespace = fs_;
  md.ObjectName = {"/other/", "\x18"};
  EXPECT_TRUE(DeleteSingleObject(*s_, bg_, md, 3).Is<WildcardInName>());
  // An unchanged log proves that a refusal comes before even the listing is sent.
  EXPECT_EQ(server_->verbLog().Since(0).size(), verbs);
  EXPECT_TRUE(Exists(other));

  md.ObjectName = {"/other/", "a"};
  ASSERT_FALSE(DeleteSingleObject(*s_, bg_, md, 3));
  EXPECT_FALSE(Exists(other));
  EXPECT_FALSE(s_->Ping(bg_));
}

TEST_F(DeleteTest, DeleteByGroupTakesOnlyThatGroup) {
  // The values are flags rather than group IDs: 1 makes the call pass the real ID of the head, 0
  // leaves the group to be found.
  for (uint64_t given : {uint64_t{1}, uint64_t{0}}) {
    SCOPED_TRACE(given ? "group given" : "group of the head found");
    uint64_t head = Put("/key", "head", kSelf, true);
    uint64_t p1 = Put("/key", "part1", head), p2 = Put("/key", "part2", head);
    // The parts of another upload of the same key.
    uint64_t stray = Put("/key", "part9", head + 1000);
    // The log keeps growing across both rounds, so the counts are taken just before the deletion.
    size_t dels = Received(VB_BackDel), txns = Received(VB_BeginTxn);
    ASSERT_FALSE(Delete(*s_, bg_, Named("/key", "", given ? head : 0)));
    EXPECT_FALSE(Exists(head) || Exists(p1) || Exists(p2));
    EXPECT_TRUE(Exists(stray));
    EXPECT_EQ(Received(VB_BackDel), dels + 3);
    // listing, policy query, the deletion
    EXPECT_EQ(Received(VB_BeginTxn), txns + 3);
    // Removed so that the second round starts with nothing under /key.
    server_->state().Write([&](ss::State& st) { st.objects.RemoveObject(stray); });
  }

  // Parts without their head: no leader, nothing deleted.
  uint64_t p = Put("/key2", "part1", 9999);
  size_t dels = Received(VB_BackDel);
  Error err = Delete(*s_, bg_, Named("/key2", ""));
  ASSERT_TRUE(err.As<GroupLeaderNotFound>()) << err.Message();
  EXPECT_TRUE(Exists(p));
  // The missing leader is noticed before any transaction for the deletion begins, so no BackDel
  // goes out.
  EXPECT_EQ(Received(VB_BackDel), dels);
  EXPECT_FALSE(s_->Ping(bg_));
}

}  // namespace
}  // namespace jorv::api
