// The journal's facade of the store, megablock lists of server objects and
// the stored form of extended attributes.
#include "api/verbs.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/ns_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;
namespace ss = testing::ss;
using namespace std::chrono_literals;

class JournalTest : public NamespaceTest {
 protected:
  void Recon(uint32_t fsID, uint64_t inode, int32_t mb) {
    db::ReconOrderInsertItem it;
    it.FsID = fsID;
    it.InodeID = inode;
    it.MbSeq = mb;
    it.Size = 10;
    ASSERT_FALSE(fs_->Journal->dbHandle->InsertReconOrderEntry(db::StmtToken(), it));
  }
  Journal& J() { return *fs_->Journal; }
};

TEST_F(JournalTest, InodeMapPassThroughs) {
  ASSERT_FALSE(J().InsertInodeMapping(db::TxnToken(), 10, 3, 0, 3));  // a clone object: id 0
  ASSERT_FALSE(J().InsertInodeMapping(db::TxnToken(), 11, 3, 500, 3));
  EXPECT_EQ(*J().GetInodeIdForObjID(db::TxnToken(), 3, 0), 0u) << "object id 0 is never looked up";
  EXPECT_EQ(*J().GetInodeIdForObjID(db::TxnToken(), 3, 500), 11u);
  EXPECT_EQ(*J().GetInodeIdForObjID(db::TxnToken(), 4, 500), 0u);
  Result<db::InodeMapRow> none = J().GetObjIDForInode(db::TxnToken(), 99);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->ObjID + none->FsInodeID + none->ParentInodeID, 0u);
  EXPECT_TRUE(J().InsertInodeMapping(db::TxnToken(), 12, 3, 500, 3).Is<db::DuplicateKeyError>());

  fs_->ns.setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, 11, InodeMapEntry{500, 3, 3}, 24);
  fs_->ns.inodeMapCache->Wait();
  ASSERT_FALSE(J().DeleteFilespaceInodeMappingChildren(db::TxnToken(), 3));
  EXPECT_FALSE(fs_->ns.inodeMapCache->Get(11).has_value());
  EXPECT_EQ(Count("inodemap"), 0);
  EXPECT_FALSE(J().DeleteFilespaceInodeMappingChildren(db::TxnToken(), 3)) << "no children: success";

  J().InsertEventRecord("CreateVolumeEntry", 1, 2, 3, 4, 5, 6, "vol", errors::New("boom"));
  // Written by the event writers, soon.
  for (int i = 0; i < 6000 && Count("eventrecords", "eventtype = 'CreateVolumeEntry'") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Count("eventrecords", "eventtype = 'CreateVolumeEntry'"), 1);
}

TEST_F(JournalTest, DroppingAFilesUploadState) {
  QueueUpload(1, 20, 0);
  QueueUpload(1, 20, 1);
  QueueUpload(1, 21, 0);
  Recon(1, 20, 0);
  Recon(1, 20, 1);
  auto [ids, err] = J().UploadCacheQueryInodeIDListByFs(1);
  ASSERT_FALSE(err);
  EXPECT_EQ(ids, (std::set<uint64_t>{20, 21}));
  EXPECT_TRUE(J().UploadCacheQueryInodeIDListByFs(2).first.empty());

  inodeInfo file;
  file.ID = 20;
  file.MbList = std::make_shared<api::MbList>();
  file.MbList->Set(0, 0);
  file.MbList->Set(1, 777);
  ASSERT_FALSE(J().DeleteUploadCacheInodeForce(1, 20, &file, true));
  EXPECT_EQ(Count("uploadcache", "inodeid = 20"), 0);
  EXPECT_EQ(Count("reconorder", "inodeid = 20"), 0);
  EXPECT_EQ(Count("uploadcache"), 1);
  // Every lock it took is free again.
  EXPECT_TRUE(fs_->tryLockUploadCacheMb(20, 1, "test"));
  fs_->unlockUploadCacheMb(20, 1);
  EXPECT_TRUE(fs_->lockUploadCache(20, "test"));
  fs_->unlockUploadCache(20);
  EXPECT_FALSE(J().DeleteUploadCacheInodeForce(1, 20, &file, true)) << "rows already gone";
}

TEST_F(JournalTest, MegablockListsMarkWhatIsStillQueued) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t file = Put(fs.ID, {.ll = "f", .size = 1});
  server_->state().Write([&](ss::State& s) { s.objects.FindObject(file)->megablocks = {{0, 9000}, {1, 9001}}; });
  QueueUpload(fs.ID, 40, 1);
  QueueUpload(fs.ID, 40, 2);  // queued, not yet on the server

  // Another thread holds a megablock lock: without locks nobody waits.
  std::atomic<bool> held{false}, release{false};
  std::jthread holder([&] {
    ASSERT_TRUE(fs_->lockUploadCacheMb(40, 1, "holder"));
    held = true;
    while (!release) std::this_thread::sleep_for(1ms);
    fs_->unlockUploadCacheMb(40, 1);
  });
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  auto [list, err] = fs_->queryMbForObjWithLock(bg_, nullptr, fs.ID, 0, 40, file, false);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(list->Snapshot(), (std::map<int32_t, uint64_t>{{0, 9000}, {1, 0}, {2, 0}}));
  release = true;
  holder.join();

  auto [locked, lerr] = fs_->queryMbForObjWithLock(bg_, s_.get(), fs.ID, 0, 40, file, true);
  ASSERT_FALSE(lerr);
  EXPECT_EQ(locked->Snapshot(), list->Snapshot());
  EXPECT_TRUE(fs_->tryLockUploadCacheMb(40, 2, "test")) << "released in turn";
  fs_->unlockUploadCacheMb(40, 2);

  auto [missing, merr] = fs_->queryMbForObjWithLock(bg_, nullptr, fs.ID, 0, 40, 424242, false);
  EXPECT_FALSE(missing);
  EXPECT_TRUE(merr.Is<api::AbortError>()) << merr.Message();
}

TEST_F(JournalTest, ExtendedAttributesStoredForm) {
  EXPECT_EQ(*encodeExtAttrMap({}), "{}");
  EXPECT_EQ(*encodeExtAttrMap({{"user.a", std::string("\x01\x02", 2)}}), R"({"user.a":"AQI="})");
  EXPECT_EQ(*encodeExtAttrMap({{"b<&>", "x"}, {"a", ""}}), R"({"a":"","b\u003c\u0026\u003e":"eA=="})");
  auto back = decodeExtAttrMap(R"({"user.a":"AQI=","b":""})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->at("user.a"), std::string("\x01\x02", 2));
  EXPECT_EQ(back->at("b"), "");
  EXPECT_FALSE(decodeExtAttrMap(R"(["x"])").ok());
  EXPECT_FALSE(decodeExtAttrMap(R"({"a":1})").ok());
  EXPECT_FALSE(decodeExtAttrMap(R"({"a":"***"})").ok());

  // A retrieval that fails is reported as itself.
  api::Filespace fs = MakeFS("/vol1");
  auto [attrs, err] = fs_->ns.queryExtAttrFromMb(bg_, fs, 5, 424242, 10, true);
  EXPECT_FALSE(attrs);
  EXPECT_TRUE(err.Is<api::AbortError>()) << err.Message();
}

}  // namespace
}  // namespace jorv::mountagent::jorv
