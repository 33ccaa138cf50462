/*
 * Runs the reference-count, object-info, update-preparation, deletion and rename operations
 * against the fixture's server and checks what the server then stores and, for the renames, which
 * verbs it received. The tests create their objects through Store, keep the returned ids and read
 * the outcome back with Get; 4242 is an id the server does not hold. Both tests end with a Ping
 * that must succeed, so an abort on the way has to leave the session usable.
 */
#include "api/object_meta_ops.h"

#include <gtest/gtest.h>

#include "api/ingest.h"
#include "api/literal_name.h"
#include "api/ops_test_fixture.h"
#include "api/proto_errors.h"

namespace jorv::api {
namespace {

using testing::OpsTest;

class MetaTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    fs_ = MakeFS("/vol1");
  }
  // Inserts an object without data in a transaction of its own, a megablock when mb is set. Gives
  // the id from SendObjBegin, or 0 with the test marked as failed, since EXPECT does not stop it.
  uint64_t Store(const std::string& hl, const std::string& ll, bool mb = false) {
    Object o;
    o.Filespace = fs_;
    o.ObjectName = {hl, ll};
    auto id = SendObjBegin(*s_, bg_, o, mb, {}, 0);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    EXPECT_FALSE(SendObjEnd(*s_, bg_, o, {}));
    return id.ok() ? *id : 0;
  }
  // Copies the record out of the store. An unknown id gives a default record, which is how the
  // tests see a deletion: its id reads 0.
  ss::StoredObject Get(uint64_t id) {
    return Stored([&](const ss::ObjectStore& st) { return st.FindObject(id) ? *st.FindObject(id) : ss::StoredObject{}; });
  }
  // The verbs received from the last sequence number on.
  std::vector<uint32_t> VerbsSince(uint64_t seq) {
    std::vector<uint32_t> out;
    for (auto& e : server_->verbLog().Since(seq)) out.push_back(e.verb);
    return out;
  }
  // The mark for VerbsSince: taken just before a call, it keeps the verbs of the set-up out of the
  // comparison.
  uint64_t LastSeq() {
    auto all = server_->verbLog().Since(0);
    return all.empty() ? 0 : all.back().seq;
  }
  Filespace fs_;
};

TEST_F(MetaTest, ReferenceCountsObjectInfoAndUpdatePreparation) {
  uint64_t file = Store("/", "f");
  uint64_t mb = Store("", "", true);
  // The megablock enters the file's list in a transaction of its own.
  Object holder;
  holder.Filespace = fs_;
  // UpdateMbForObj opens no transaction itself, so the insert of holder is there to keep one open
  // around it.
  ASSERT_TRUE(SendObjBegin(*s_, bg_, holder, true, {}, 1).ok());
  ASSERT_FALSE(UpdateMbForObj(*s_, bg_, fs_.ID, 0, file, file, 0, mb));
  ASSERT_FALSE(SendObjEnd(*s_, bg_, holder, {}));
  EXPECT_EQ(GetObjRefCount(*s_, bg_, fs_.ID, file).first, 1);
  EXPECT_EQ(GetObjRefCount(*s_, bg_, fs_.ID, mb).first, 1);
  auto [none, nerr] = GetObjRefCount(*s_, bg_, fs_.ID, 4242);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(nerr.As<AbortError>()->AbortReason, AbortNoMatch);

  // Above 2^32, so that both halves of the header's size carry something: 5000000000 = 1 *
  // 4294967296 + 705032704.
  const uint64_t big = 5000000000ull;
  ObjTime t = ObjTime::FromSys(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours{3});
  ASSERT_FALSE(UpdateObjinfoByID(*s_, bg_, fs_.ID, 0, 7, 8, file, big, 16, 0755, t, t, t, 3));
  auto stored = Get(file);
  EXPECT_EQ(stored.size, big);
  ASSERT_GE(stored.objInfo.size(), objInfoHeaderSize);
  objInfoHeader h;
  ASSERT_TRUE(Unpack(ByteView(reinterpret_cast<const uint8_t*>(stored.objInfo.data()), objInfoHeaderSize), h));
  EXPECT_EQ(h.FileSizeHi, 1u);
  EXPECT_EQ(h.FileSizeLo, 705032704u);
  objInfoWrapper w;
  ASSERT_FALSE(w.parse(stored.objInfo));
  EXPECT_EQ(w.StrivelObjectInfo.Size, big);
  EXPECT_EQ(w.StrivelObjectInfo.ExistingObjID, file);
  EXPECT_EQ(w.StrivelObjectInfo.ParentInodeID, 8u);
  EXPECT_EQ(w.StrivelObjectInfo.ModificationTime, t);
  Error missing = UpdateObjinfoByID(*s_, bg_, fs_.ID, 0, 7, 8, 4242, 1, 0, 0, t, t, t, 0);
  ASSERT_TRUE(missing.As<AbortError>());
  EXPECT_EQ(missing.As<AbortError>()->AbortReason, AbortNoMatch);

  auto [same, perr] = DoPaObjUpdPrepare(*s_, bg_, fs_.ID, 0, file, file, false, true);
  EXPECT_FALSE(perr);
  EXPECT_EQ(same, file);
  auto [zero, ferr] = DoPaObjUpdPrepare(*s_, bg_, fs_.ID, 0, 4242, 4242, false, false);
  EXPECT_EQ(zero, 0u);
  EXPECT_EQ(ferr.Message(), "ObjUpdPrepare failed, check server logs");
  EXPECT_FALSE(s_->Ping(bg_));
}

TEST_F(MetaTest, RenameOntoAnExistingTargetReplacesItInOneTransaction) {
  uint64_t a = Store("/", "a");
  uint64_t b = Store("/", "b");
  uint64_t dir = Store("/", "d");

  // Without the target the name is still taken: the server refuses.
  Error clash = SendBackupRename(*s_, bg_, fs_.ID, 0, a, ObjTypeFile, "/", "b", 0, 0);
  ASSERT_TRUE(clash.As<AbortError>());
  EXPECT_EQ(Get(a).ll, "a");

  // The name "b" is taken until its object is deleted, as the refused call above shows, so
  // PaObjDel has to come before PaRename.
  uint64_t from = LastSeq();
  ASSERT_FALSE(SendBackupRename(*s_, bg_, fs_.ID, 0, a, ObjTypeFile, "/", "b", 0, b));
  EXPECT_EQ(VerbsSince(from), (std::vector<uint32_t>{VB_BeginTxn, VB_PaObjDel, VB_PaRename, VB_EndTxnEnhanced}));
  EXPECT_EQ(Get(a).ll, "b");
  EXPECT_EQ(Get(b).id, 0u) << "the replaced object is gone";

  from = LastSeq();
  ASSERT_FALSE(SendBackupRename(*s_, bg_, fs_.ID, 0, a, ObjTypeFile, "//d/", "c", dir, 0));
  EXPECT_EQ(VerbsSince(from), (std::vector<uint32_t>{VB_BeginTxn, VB_PaRename, VB_EndTxnEnhanced}));
  EXPECT_EQ(Get(a).hl, "//d/");
  EXPECT_EQ(Get(a).parentObjId, dir);

  // A failed target deletion undoes the rename with it.
  Error gone = SendBackupRename(*s_, bg_, fs_.ID, 0, a, ObjTypeFile, "/", "e", 0, 4242);
  ASSERT_TRUE(gone.As<AbortError>());
  EXPECT_EQ(Get(a).ll, "c");

  // 0x18 is tried in the low-level and then in the high-level name. The empty verb list shows that
  // not even BeginTxn went out.
  from = LastSeq();
  EXPECT_TRUE(SendBackupRename(*s_, bg_, fs_.ID, 0, a, ObjTypeFile, "/", std::string("x\x18", 2), 0, 0)
                  .Is<WildcardInName>());
  EXPECT_TRUE(SendBackupRename(*s_, bg_, fs_.ID, 0, a, ObjTypeFile, std::string("/\x18", 2), "x", 0, 0)
                  .Is<WildcardInName>());
  EXPECT_TRUE(VerbsSince(from).empty());

  ASSERT_FALSE(DoPaObjDel(*s_, bg_, fs_.ID, 0, a));
  EXPECT_EQ(Get(a).id, 0u);
  Error again = DoPaObjDel(*s_, bg_, fs_.ID, 0, a);
  ASSERT_TRUE(again.As<AbortError>());
  EXPECT_EQ(again.As<AbortError>()->AbortContext, AbortObject);
  EXPECT_FALSE(s_->Ping(bg_));
}

}  // namespace
}  // namespace jorv::api
