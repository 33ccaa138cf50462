// Server objects: the stored Object form, and new entries made against
// kuvo-standin over TLS (volumes) or as clone-inode rows (clones), with the
// test MariaDB.
#include <sys/mount.h>

#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "api/verbs.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/containers/container_pool.h"
#include "mount-agent/jorv/ns_test_fixture.h"
#include "platform/storage-server/control.h"
#include "platform/storage-server/control_http_test_util.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;
namespace ss = testing::ss;
namespace http = boost::beast::http;

api::ObjTime At(int64_t sec, int64_t nsec, int32_t offset = 0) {
  return api::ObjTime{util::Time::FromUnix(sec, nsec), offset};
}

TEST(ObjectJSONTest, GoldenBytesOfAFileAndADirectory) {
  api::Object f;
  f.ObjectName = {"/a/b/", "c<&>.txt"};
  f.ObjectType = api::ObjTypeFile;
  f.Filespace = {"NODE1", "/vol1", 7, 3, 42, 9001, nullptr};
  f.Range = {16, 32};
  f.User = "u";
  f.Size = 1024;
  f.ObjectID = 77;
  f.ParentObjectID = 76;
  f.GroupLeader = true;
  f.S3StorageClass = "STANDARD";
  f.CreationTime = At(1700000000, 123456789);
  f.ModificationTime = At(1700000000, 500000000, 3600);
  f.Atime = At(1700000000, 0);
  f.SnapID = 5;
  f.InodeID = 1234;
  f.ParentInodeId = 1200;
  f.ExtAttrSize = 17;
  f.Mode = 0644;
  const std::string file =
      R"({"HL":"/a/b/","LL":"c\u003c\u0026\u003e.txt","ObjectType":1,"Strategy":0,"Node":"NODE1","Name":"/vol1",)"
      R"("ID":7,"PaType":3,"FsInodeID":9001,"Offset":16,"Length":32,"User":"u","Size":1024,"ObjectID":77,)"
      R"("ParentObjectID":76,"GroupLeader":true,"GroupID":0,"S3StorageClass":"STANDARD",)"
      R"("CreationTime":"2023-11-14T22:13:20.123456789Z","ModificationTime":"2023-11-14T23:13:20.5+01:00",)"
      R"("Atime":"2023-11-14T22:13:20Z","SnapID":5,"InodeID":1234,"ParentInodeId":1200,"ExtAttrSize":17,"Mode":420})";
  EXPECT_EQ(ObjectJSON(f), file);

  api::Object d;
  d.ObjectName = {"/", "dir"};
  d.ObjectType = api::ObjTypeDirectory;
  d.Filespace.Name = "/vol1";
  d.Filespace.ID = 7;
  d.InodeID = 9;
  d.Mode = 0x80000000u | 0755;
  const std::string dir =
      R"({"HL":"/","LL":"dir","ObjectType":2,"Strategy":0,"Node":"","Name":"/vol1","ID":7,"PaType":0,)"
      R"("FsInodeID":0,"Offset":0,"Length":0,"User":"","Size":0,"ObjectID":0,"ParentObjectID":0,)"
      R"("GroupLeader":false,"GroupID":0,"S3StorageClass":"","CreationTime":"0001-01-01T00:00:00Z",)"
      R"("ModificationTime":"0001-01-01T00:00:00Z","Atime":"0001-01-01T00:00:00Z","SnapID":0,"InodeID":9,)"
      R"("ParentInodeId":0,"ExtAttrSize":0,"Mode":2147484141})";
  EXPECT_EQ(ObjectJSON(d), dir);

  // Read back: every field, but the file space's SnapID, which is not written.
  Result<api::Object> back = ObjectFromJSON(file);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Filespace.SnapID, 0);
  EXPECT_EQ(back->SnapID, 5);
  EXPECT_EQ(back->ObjectName.LL, "c<&>.txt");
  EXPECT_EQ(back->ModificationTime, f.ModificationTime);
  EXPECT_EQ(ObjectJSON(*back), file);
  back = ObjectFromJSON(dir);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(ObjectJSON(*back), dir);
}

TEST(ObjectJSONTest, ReadingFaults) {
  struct Case {
    const char* json;
    const char* err;  // empty: read
  };
  const Case cases[] = {
      {R"({"Mode":420,"Unknown":[1]})", ""},
      {R"({"mode":420,"hl":"/x/"})", ""},
      {"null", ""},
      {"[1]", "object must be a JSON object, not array"},
      {"{", "object is not valid JSON"},
      {R"({"ObjectType":300})", "object: ObjectType must be an unsigned 8-bit number, not 300"},
      {R"({"GroupLeader":1})", "object: GroupLeader must be true or false, not 1"},
      {R"({"Atime":"yesterday"})", "*"},
  };
  for (const Case& c : cases) {
    Result<api::Object> r = ObjectFromJSON(c.json);
    if (!*c.err) {
      EXPECT_TRUE(r.ok()) << c.json;
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      if (std::string_view(c.err) != "*") {
        EXPECT_EQ(r.error().Message(), c.err);
      }
    }
  }
  Result<api::Object> r = ObjectFromJSON(R"({"mode":420,"hl":"/x/"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Mode, 0644u);
  EXPECT_EQ(r->ObjectName.HL, "/x/");
  EXPECT_EQ(r->ObjectType, 0) << "absent: zero";
}

class ServerObjectsTest : public NamespaceTest {
 protected:
  // The stand-in's record of object id, as its control interface shows it.
  nlohmann::json Shown(uint64_t id) {
    ss::ControlServer ctl(*server_);
    EXPECT_FALSE(ctl.Start(0));
    auto r = ss::testing::ControlRequest(ctl.port(), http::verb::get, "/filespaces");
    ctl.Stop();
    EXPECT_EQ(r.status, 200u);
    for (const auto& fs : r.body)
      for (const auto& o : fs["objects"])
        if (o["id"] == id) return o;
    ADD_FAILURE() << "object " << id << " not shown";
    return {};
  }
};

TEST_F(ServerObjectsTest, EntriesAtAVolumesTopAndTwoLevelsDown) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t vol = Volume(fs);
  struct Step {
    std::string name;
    uint8_t type;
    uint32_t perm;
    std::string hl;
    uint32_t mode;
  };
  const Step steps[] = {
      {"a", api::ObjTypeDirectory, 0750, "/", 0x80000000u | 0750},
      {"b", api::ObjTypeDirectory, 0700, "/a/", 0x80000000u | 0700},
      {"c", api::ObjTypeFile, 0600 | 0x80000000u, "/a/b/", 0600},  // a kind bit in perm is not taken
  };
  uint64_t parent = vol, parentObj = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto dir = Load(parent);
    fs_->ns.inodeCache->Wait();  // cache offers are applied asynchronously
    ServerObjects::newEntryResult r = fs_->serverObjects.sendEmptyObject(bg_, parent, s.name, s.type, s.perm);
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_TRUE(r.info);
    EXPECT_EQ(r.info->ID, r.id);
    EXPECT_EQ(r.info->HL, s.hl);
    EXPECT_EQ(r.info->Parent, parent);
    EXPECT_EQ(r.info->IsDir, s.type == api::ObjTypeDirectory);
    EXPECT_EQ(r.info->Attributes.Mode, s.mode);
    const nlohmann::json o = Shown(r.info->ObjID);
    EXPECT_EQ(o["hl"], s.hl);
    EXPECT_EQ(o["ll"], s.name);
    EXPECT_EQ(o["parentObjId"], parentObj);
    EXPECT_EQ(o["objType"], s.type);
    EXPECT_EQ(o["mode"], s.mode);
    EXPECT_EQ(o["groupId"], 0);
    // Cached, mapped, and in the cached parent's listing once.
    EXPECT_EQ(fs_->ns.cachedInode(r.id), r.info);
    Result<InodeMapEntry> m = fs_->ns.GetObjIDForInodeID(r.id);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m, (InodeMapEntry{r.info->ObjID, vol, parent}));
    EXPECT_EQ(std::count_if(dir->Children.begin(), dir->Children.end(),
                            [&](const Dirent& d) { return d.Inode == r.id && d.Name == s.name; }),
              1);
    parent = r.id;
    parentObj = r.info->ObjID;
  }
}

TEST_F(ServerObjectsTest, FailuresCacheNoInode) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t vol = Volume(fs);
  Load(vol);
  ss::Fault f;
  f.verb = api::VB_BackInsNormEnhanced;
  f.result = 0;  // no object id: the insert failed
  f.count = 1;
  Arm(f);
  const uint64_t next = fs_->ns.getNewInodeID();
  ServerObjects::newEntryResult r = fs_->serverObjects.sendEmptyObject(bg_, vol, "refused", api::ObjTypeFile, 0644);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.id, 0u);
  EXPECT_FALSE(r.info);
  EXPECT_FALSE(fs_->ns.cachedInode(next + 1)) << "the number taken for it holds nothing";
  EXPECT_EQ(Count("inodemap", fmt::format("inodeid = {}", next + 1)), 0);
  EXPECT_EQ(Names(Load(vol)), (std::vector<std::string>{".", ".."}));

  r = fs_->serverObjects.sendEmptyObject(bg_, 999999, "orphan", api::ObjTypeFile, 0644);
  EXPECT_TRUE(r.err.Is<MissingInodeDescriptorError>()) << r.err.Message();
  EXPECT_EQ(r.id, 0u);
}

TEST_F(ServerObjectsTest, ACloneEntryIsOneRowAndNoServerCall) {
  api::Filespace fs = MakeFS("/vol1");
  Put(fs.ID, {.ll = "d", .dir = true, .snap = 7});
  Result<Namespace::cloneMount> m = fs_->ns.MountClone(fs.ID, 7, false);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto top = Load(m->inodeID);
  const int64_t rows = Count("snapinode");
  const size_t verbs = VerbCount();
  ServerObjects::newEntryResult r = fs_->serverObjects.sendEmptyObject(bg_, m->inodeID, "new", api::ObjTypeFile, 0640);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.info);
  EXPECT_EQ(VerbCount(), verbs) << "nothing sent";
  EXPECT_EQ(Count("snapinode"), rows + 1);
  Result<db::DbSnapInode> row = fs_->Journal->dbHandle->SnapInodeGet(r.id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->SnapMountInodeID, m->inodeID);
  EXPECT_EQ(row->ParentInodeID, m->inodeID);
  EXPECT_EQ(row->ObjType, 8u);
  EXPECT_EQ(row->Hl, "/");
  EXPECT_EQ(row->Ll, "new");
  EXPECT_EQ(row->Mode, 0640u);
  EXPECT_EQ(row->ObjID, 0u);
  EXPECT_EQ(r.info->LL, "new");

  r = fs_->serverObjects.sendEmptyObject(bg_, m->inodeID, "sub", api::ObjTypeDirectory, 0755);
  ASSERT_FALSE(r.err) << r.err.Message();
  row = fs_->Journal->dbHandle->SnapInodeGet(r.id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->ObjType, 4u);
  EXPECT_EQ(row->Mode, 0x80000000u | 0755);
  EXPECT_EQ(VerbCount(), verbs);
}

TEST(ObjectNamingTest, MegablocksAndMainObjects) {
  inodeInfo n;
  n.ID = 4242;
  n.ObjID = 99;
  n.Filespace = {"NODE1", "/vol1", 7, 3, 12, 500, nullptr};
  n.Attributes.Mode = 0640;
  struct Case {
    bool xattr;
    uint64_t size, mbObj, wantObj, wantInode;
  };
  for (const Case& c : {Case{false, 1 << 20, 31, 31, 4242}, Case{false, 5, 0, 0, 4242}, Case{true, 17, 31, 0, 0}}) {
    const auto before = std::chrono::system_clock::now();
    api::Object o = megablockObject(n, c.size, c.mbObj, c.xattr);
    EXPECT_EQ(o.ObjectName, (api::ObjectName{"/jorv", "4242"}));
    EXPECT_EQ(o.Filespace.Name, "/vol1");
    EXPECT_EQ(o.GroupID, 99u);
    EXPECT_EQ(o.Mode, 0640u);
    EXPECT_EQ(o.SnapID, 12);
    EXPECT_EQ(o.Size, c.size);
    EXPECT_EQ(o.ObjectID, c.wantObj);
    EXPECT_EQ(o.InodeID, c.wantInode);
    EXPECT_EQ(o.ParentObjectID, 0u);
    EXPECT_FALSE(o.GroupLeader);
    EXPECT_EQ(o.ObjectType, 0);
    EXPECT_GE(o.CreationTime.utc.ToSys(), std::chrono::time_point_cast<std::chrono::seconds>(before));
    EXPECT_EQ(o.CreationTime, o.Atime);
  }
  inodeInfo top, dir;
  top.IsFilespace = true;
  top.HL = "/";
  top.LL = "/vol1";
  dir.HL = "/a/";
  dir.LL = "b";
  EXPECT_EQ(objectHLUnder(top), "/");
  EXPECT_EQ(objectHLUnder(dir), "/a/b/");
}

TEST_F(ServerObjectsTest, UpdatePreparation) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t obj = Put(fs.ID, {.ll = "f", .size = 3});
  auto [id, err] = fs_->serverObjects.doPaObjUpdPrepare(bg_, fs.ID, 0, 40, obj, false);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Received(api::VB_PaObjUpdPrepare), 1u);
  const uint64_t firstId = id;
  // The server's all-ones answer is a failure; the session goes with it.
  ss::Fault f;
  f.verb = api::VB_PaObjUpdPrepare;
  f.result = -1;
  f.count = 1;
  Arm(f);
  std::tie(id, err) = fs_->serverObjects.doPaObjUpdPrepare(bg_, fs.ID, 0, 40, firstId ? firstId : obj, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "ObjUpdPrepare failed, check server logs");
  EXPECT_EQ(id, 0u);
}

// A clone file with stored pages in a clone container on a tmpfs: deleting
// it frees every slot, lowers the mount's page count and leaves neither
// cached inode nor clone-inode row; the clone's size is kept in its row.
TEST_F(ServerObjectsTest, CloneFilesSizeAndDelete) {
  char tmpl[] = "/tmp/jorv-objects-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0700,size=64m"), 0)
      << "the clone container needs a tmpfs, which needs root: " << std::strerror(errno);
  struct Unmount {
    std::string d;
    ~Unmount() {
      ::umount2(d.c_str(), MNT_DETACH);
      ::rmdir(d.c_str());
    }
  } unmount{dir};
  const uint64_t page = static_cast<uint64_t>(fs_->Options->ClonePageSize);
  auto pool = NewContainerPool(fs_, fs_->Journal->dbHandle.get(), 100, 16 * page + 8192, 8 * page, 4096, page, dir);
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  fs_->CntrPool = std::move(*pool);

  api::Filespace fs = MakeFS("/vol1");
  Put(fs.ID, {.ll = "d", .dir = true, .snap = 7});
  Result<Namespace::cloneMount> m = fs_->ns.MountClone(fs.ID, 7, false);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  Load(m->inodeID);
  ServerObjects::newEntryResult keep = fs_->serverObjects.sendEmptyObject(bg_, m->inodeID, "keep", api::ObjTypeFile, 0644);
  ServerObjects::newEntryResult gone = fs_->serverObjects.sendEmptyObject(bg_, m->inodeID, "gone", api::ObjTypeFile, 0644);
  ASSERT_FALSE(keep.err || gone.err);

  Result<std::shared_ptr<Container>> cntr = fs_->CntrPool->AcquireCloneContainer();
  ASSERT_TRUE(cntr.ok()) << cntr.error().Message();
  const int32_t freeAtStart = (*cntr)->FreePageCount.load();
  auto store = [&](uint64_t inode, int64_t pageNum) {
    Result<uint64_t> slot = fs_->pages.clones.AcquirePageForCloneWrite(*cntr);
    ASSERT_TRUE(slot.ok()) << slot.error().Message();
    ASSERT_FALSE(fs_->pages.clones.snapPageSetFast(m->inodeID, fs.ID, 7, inode, {pageNum, (*cntr)->CntrID, *slot, 1}));
  };
  for (int64_t n : {0, 1, 63, 64, 200}) store(gone.id, n);  // several regions, one twice
  store(keep.id, 0);
  ASSERT_EQ((*cntr)->FreePageCount.load(), freeAtStart - 6);
  ASSERT_EQ(fs_->pages.clones.GetSnapPagesStatus()[m->inodeID].SnapPageCount, 6);

  ASSERT_FALSE(fs_->serverObjects.deleteSnapObjectFast(bg_, *gone.info, gone.info->Filespace));
  EXPECT_EQ((*cntr)->FreePageCount.load(), freeAtStart - 1) << "the five slots are free again";
  EXPECT_EQ(fs_->pages.clones.GetSnapPagesStatus()[m->inodeID].SnapPageCount, 1);
  EXPECT_FALSE(fs_->pages.clones.snapPageGetFast(m->inodeID, gone.id, 64).ok());
  EXPECT_TRUE(fs_->pages.clones.snapPageGetFast(m->inodeID, keep.id, 0).ok());
  EXPECT_FALSE(fs_->ns.cachedInode(gone.id));
  EXPECT_EQ(Count("snapinode", fmt::format("inodeid = {}", gone.id)), 0);
  // A second delete finds nothing left to free or delete.
  EXPECT_FALSE(fs_->serverObjects.deleteSnapObjectFast(bg_, *gone.info, gone.info->Filespace));
  EXPECT_EQ((*cntr)->FreePageCount.load(), freeAtStart - 1);

  // The size of a clone file is its row's.
  auto h = std::make_shared<Handle>();
  h->Inode = keep.info;
  h->ObjSize = 123456;
  ASSERT_FALSE(fs_->serverObjects.sendSingleObjectToTempStorage(bg_, *h, nullptr));
  EXPECT_EQ(fs_->Journal->dbHandle->SnapInodeGet(keep.id)->ObjSize, 123456u);
  h->Inode = gone.info;
  EXPECT_TRUE(fs_->serverObjects.sendSingleObjectToTempStorage(bg_, *h, nullptr)) << "no row";
  ASSERT_FALSE((*cntr)->Release(false));
  cntr->reset();
  fs_->CntrPool.reset();
}

TEST(SnapMountJSONTest, GoldenBytesWithNamesThatNeedEscapes) {
  SnapMount m;
  m.Filespace = {"N\xff" "1", "/v<1>&\"x\"", 4, 2, -9, 17, nullptr};
  m.SnapID = -9;
  m.InodeID = 33;
  m.ReadOnly = false;
  const std::string json = snapMountJSON(m);
  EXPECT_EQ(json,
            R"({"Filespace":{"Node":"N)" "\xEF\xBF\xBD" R"(1","Name":"/v\u003c1\u003e\u0026\"x\"","ID":4,"PaType":2,"SnapID":-9,)"
            R"("FsInodeID":17},"SnapID":-9,"InodeID":33,"InodeRangeCurrent":0,"InodeCurrent":0,"ReadOnly":false})");
  Result<std::shared_ptr<SnapMount>> back = parseSnapMount(json);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ((*back)->Filespace.Name, "/v<1>&\"x\"");
  EXPECT_EQ((*back)->Filespace.SnapID, -9);
  EXPECT_EQ(snapMountJSON(**back), json);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
