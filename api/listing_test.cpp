/*
 * Checks the listing calls against the fixture's server: each test stores objects straight into
 * the server state, lists them through the session s_ with the context bg_, and compares the
 * returned records. The ids handed out while storing are reused as parents, groups and lookup
 * keys, so leaders and directories have to be stored before the objects that refer to them.
 */
#include "api/listing.h"

#include <gtest/gtest.h>

#include "api/ops_test_fixture.h"
#include "api/query_verbs.h"

namespace jorv::api {
namespace {

using testing::OpsTest;

class ListingTest : public OpsTest {
 protected:
  // Bypasses the client API and returns the new id for later calls. The parent argument and the
  // parent inside the blob are independent; a test that needs them to agree must pass both, as the
  // entry "g" does.
  uint64_t Put(uint32_t fsId, std::string hl, std::string ll, std::string blob, uint64_t parent = 0,
               uint8_t objType = ObjTypeFile, uint64_t groupId = 0, uint8_t state = ss::kStateActive) {
    return server_->state().Write([&](ss::State& s) {
      ss::StoredObject o;
      o.id = s.objects.NextObjectID();
      o.node = "NODE1";
      o.fsId = fsId;
      o.hl = std::move(hl);
      o.ll = std::move(ll);
      o.objInfo = std::move(blob);
      o.parentObjId = parent;
      o.objType = objType;
      o.groupId = groupId;
      // A nonzero group id also gets a nonzero group type, because ObjectMetadataFromReply derives
      // InGroup from the type and not from the id.
      o.groupType = groupId ? groupTypePeer : 0;
      o.state = state;
      s.objects.PutObject(o);
      return o.id;
    });
  }
  static std::string Blob(uint64_t size, uint32_t mode, uint64_t parent) {
    StrivelObjectInfo info;
    info.Size = size;
    info.Mode = mode;
    info.ParentObjectID = parent;
    return objInfoWrapper::ForSize(size, info).encode();
  }
};

TEST_F(ListingTest, DirectoriesByParentAndNoMatch) {
  Filespace fs = MakeFS("/vol1");
  const uint64_t dir = Put(fs.ID, "/", "d", Blob(0, 0x800001ED, 0), 0, ObjTypeDirectory);
  Put(fs.ID, "/", "f", Blob(10, 0644, 0), 0);
  Put(fs.ID, "/d", "g", Blob(20, 0644, dir), dir);

  Filespace byName{"NODE1", "/vol1"};  // id resolved by name
  auto top = QueryPaDirectoryByParentObj(*s_, bg_, byName, 0, 0);
  ASSERT_TRUE(top.ok()) << top.error().Message();
  // "d" and "f" have parent 0; "g" has the id of "d" as its parent and must not appear here.
  ASSERT_EQ(top->size(), 2u);
  EXPECT_TRUE((*top)[0]->IsDir);
  EXPECT_FALSE((*top)[1]->IsDir);
  EXPECT_EQ((*top)[1]->StrivelObjectInfo.Size, 10u);
  EXPECT_EQ((*top)[0]->Filespace.ID, fs.ID);
  auto sub = QueryPaDirectoryByParentObj(*s_, bg_, fs, 0, static_cast<int64_t>(dir));
  ASSERT_TRUE(sub.ok());
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0]->ObjectName.LL, "g");
  auto none = QueryPaDirectoryByParentObj(*s_, bg_, fs, 0, 12345);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());

  Filespace empty = MakeFS("/vol2");
  auto all = ListPaObjects(*s_, bg_, empty, 0);
  ASSERT_FALSE(all.ok());
  ASSERT_TRUE(all.error().Is<AbortError>());
  EXPECT_EQ(all.error().As<AbortError>()->AbortReason, AbortNoMatch);
  auto q = QueryPaObjectsByName(*s_, bg_, fs, 0, "/", "f");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->size(), 1u);
  // The wildcard covers the low-level name only: "d" and "f" under "/" match, "g" under "/d" does
  // not.
  auto byPattern = QueryObjectsByName(*s_, bg_, fs, "/", std::string(zeroOrMore));
  ASSERT_TRUE(byPattern.ok()) << byPattern.error().Message();
  EXPECT_EQ(byPattern->size(), 2u);
}

// An entry whose blob does not decode is listed in a Jorv session, with an
// object info of its own (zero), never the previous entry's.
TEST_F(ListingTest, UndecodableBlobInheritsNothing) {
  Filespace fs = MakeFS("/vol1");
  // The good entry goes first and carries nonzero values, 5 and 7, so anything carried over into
  // the next record would show up in the final comparison.
  Put(fs.ID, "/", "good", Blob(5, 0755, 7), 0);
  Put(fs.ID, "/", "bad", "not a blob", 0);
  auto list = ListPaObjects(*s_, bg_, fs, 0);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->StrivelObjectInfo.Size, 5u);
  EXPECT_EQ((*list)[0]->StrivelObjectInfo.ParentObjectID, 7u);
  EXPECT_EQ((*list)[1]->ObjectName.LL, "bad");
  EXPECT_EQ((*list)[1]->StrivelObjectInfo, StrivelObjectInfo{});
}

TEST_F(ListingTest, GroupsAndObjectsById) {
  Filespace fs = MakeFS("/bucket");
  const uint64_t head = Put(fs.ID, "/key", "head", Blob(0, 0, 0));
  Put(fs.ID, "/key", "part1", Blob(5, 0, 0), 0, ObjTypeFile, head);
  Put(fs.ID, "/key", "part2", Blob(6, 0, 0), 0, ObjTypeFile, head, ss::kStateInactive);
  Put(fs.ID, "/other", "x", Blob(1, 0, 0));

  // The leader was stored with group id 0, so the expected two are the parts, one active and one
  // inactive.
  auto [any, e1] = listObjectsByGroupID(*s_, bg_, head, "", "", ObjTypeFile, fs, ObjStateAnyMatch);
  ASSERT_FALSE(e1) << e1.Message();
  ASSERT_EQ(any.size(), 2u);
  for (const auto& m : any) {
    EXPECT_TRUE(m.InGroup);
    EXPECT_EQ(m.GroupID, head);
  }
  auto [active, e2] = listObjectsByGroupID(*s_, bg_, head, "", "", ObjTypeFile, fs, ObjStateActive);
  ASSERT_FALSE(e2) << e2.Message();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].ObjectName.LL, "part1");
  EXPECT_EQ(active[0].ObjectState, ObjStateActive);

  auto [md, e3] = QueryObjectById(*s_, bg_, fs, head, ObjStateActive);
  ASSERT_FALSE(e3) << e3.Message();
  ASSERT_TRUE(md);
  EXPECT_EQ(md->ObjectID, head);
  EXPECT_EQ(md->ObjectName.LL, "head");
  // An unknown id gives a null record without an error, so callers have to test the pointer as
  // well as the error.
  auto [none, e4] = QueryObjectById(*s_, bg_, fs, 424242, ObjStateActive);
  EXPECT_FALSE(md == nullptr);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(e4) << e4.Message();
}

}  // namespace
}  // namespace jorv::api
