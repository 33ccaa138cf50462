// Loading inodes that no cache holds, and the inode worker pool's limits.
#include <atomic>
#include <future>
#include <latch>
#include <set>

#include "api/verbs.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/ns_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;
namespace ss = testing::ss;
using namespace std::chrono_literals;

class InodeLoadTest : public NamespaceTest {
 protected:
  // A clone mounted by hand (the mount operations have their own tests).
  std::shared_ptr<SnapMount> Mount(const api::Filespace& fs, int64_t snap) {
    auto m = std::make_shared<SnapMount>();
    m->Filespace = fs;
    m->Filespace.SnapID = snap;
    m->SnapID = snap;
    m->InodeID = fs_->ns.getNewInodeID();
    std::unique_lock<std::shared_mutex> l(fs_->ns.SnapMountMutex);
    fs_->ns.SnapMountMap[m->InodeID] = m;
    return m;
  }
  // An object of the volume with its number in the inode map only.
  uint64_t Mapped(uint64_t volInode, uint64_t objID) {
    Result<uint64_t> id = fs_->ns.GetOrAssignInodeIDForObjID(volInode, objID, volInode);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }
};

TEST_F(InodeLoadTest, RootAndClonesDirectory) {
  auto root = Load(RootInodeID);
  ASSERT_TRUE(root);
  EXPECT_EQ(Load(RootInodeID), root);
  EXPECT_EQ(Names(root), std::vector<std::string>{"clones"});

  auto clones = Load(SnapshotsRootInodeID);
  ASSERT_TRUE(clones && clones->IsDir);
  EXPECT_TRUE(clones->Children.empty()) << "no snapshot mounted";
  EXPECT_EQ(clones->HL, "/clones");

  api::Filespace fs = MakeFS("/vol1");
  auto a = Mount(fs, 7), b = Mount(fs, 8);
  fs_->ns.DeleteInodeCache(SnapshotsRootInodeID);
  clones = Load(SnapshotsRootInodeID);
  const std::vector<std::string> listed = Names(clones);
  std::set<std::string> names{listed.begin() + 2, listed.end()};
  ASSERT_EQ(clones->Children.size(), 4u);
  EXPECT_EQ(clones->Children[0].Name, ".");
  EXPECT_EQ(clones->Children[1].Inode, RootInodeID);
  EXPECT_EQ(names, (std::set<std::string>{std::to_string(a->InodeID), std::to_string(b->InodeID)}));
}

TEST_F(InodeLoadTest, SourcesInOrder) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t vol = Volume(fs);
  const uint64_t fileObj = Put(fs.ID, {.ll = "f", .size = 10});
  auto mount = Mount(fs, 7);

  // The tops of a snapshot mount and of a volume.
  auto top = Load(mount->InodeID);
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->IsFilespace);
  EXPECT_EQ(top->Parent, SnapshotsRootInodeID);
  EXPECT_EQ(snapMountOf(top->Filespace), mount);
  EXPECT_EQ(top->PageSize, 1 << 16);
  auto volTop = Load(vol);
  ASSERT_TRUE(volTop);
  EXPECT_TRUE(volTop->IsFilespace);
  EXPECT_EQ(volTop->Parent, RootInodeID);
  EXPECT_EQ(Names(volTop), (std::vector<std::string>{".", "..", "f"}));

  // A store inode-cache row, and a clone-inode row, for numbers no cache has.
  db::DbCacheInode row;
  row.InodeID = 500;
  row.FsInodeID = vol;
  row.ParentInodeID = vol;
  row.ObjID = 4242;
  row.ObjSize = 77;
  row.Hl = "//";
  row.Ll = "cached";
  row.Mode = 0640;
  ASSERT_FALSE(fs_->Journal->dbHandle->InodeCacheSet(row));
  db::DbSnapInode snap;
  snap.InodeID = 501;
  snap.SnapMountInodeID = mount->InodeID;
  snap.ParentInodeID = mount->InodeID;
  snap.ObjID = 0;  // made in the clone: not on the server
  snap.ObjSize = 5;
  snap.Hl = "/";
  snap.Ll = "new";
  snap.ObjType = 8;
  snap.Mode = 0600;
  ASSERT_FALSE(fs_->Journal->dbHandle->SnapInodeSet(db::TxnToken(), snap));
  // Both rows for one number: the inode-cache row is asked first.
  snap.InodeID = 500;
  ASSERT_FALSE(fs_->Journal->dbHandle->SnapInodeSet(db::TxnToken(), snap));

  const size_t verbs = VerbCount();
  auto cached = Load(500);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->LL, "cached");
  EXPECT_EQ(cached->HL, "/");
  EXPECT_EQ(cached->ObjID, 4242u);
  EXPECT_EQ(cached->Attributes.Size, 77u);
  EXPECT_EQ(cached->Attributes.Mode, 0640u);
  auto cloneFile = Load(501);
  ASSERT_TRUE(cloneFile);
  EXPECT_EQ(cloneFile->LL, "new");
  EXPECT_EQ(snapMountOf(cloneFile->Filespace), mount);
  EXPECT_EQ(Count("inodemap", "inodeid = 501"), 0) << "object id 0 gets no map entry";
  EXPECT_EQ(VerbCount(), verbs) << "store rows need no server";
  auto parent = Load(vol);
  const std::vector<std::string> listed = Names(parent);
  std::set<std::string> inVol(listed.begin(), listed.end());
  EXPECT_TRUE(inVol.contains("cached")) << "entered into its cached parent";

  // The volume search: a mapped object no cache holds.
  fs_->ns.DeleteInodeCache(vol);
  const uint64_t fileID = parent->Children[2].Inode;
  fs_->ns.DeleteInodeCache(fileID);
  ASSERT_FALSE(fs_->ns.cachedInode(fileID));
  auto file = Load(fileID);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->ObjID, fileObj);
  EXPECT_EQ(Received(api::VB_PaObjQryObjId, fs.ID), 1u);

  // Found nowhere: no record, no error.
  EXPECT_FALSE(Load(424242));

  // An inode-cache row of a clone that is mounted no more.
  row.InodeID = 502;
  row.FsInodeID = 987654;
  ASSERT_FALSE(fs_->Journal->dbHandle->InodeCacheSet(row));
  auto [none, err] = fs_->getInodeFromWorkerPool(bg_, 502, false);
  EXPECT_EQ(err.Message(), "filespace 987654 not found for inode 502");
}

TEST_F(InodeLoadTest, ListedChildrenLoadWithoutTheServer) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t vol = Volume(fs);
  const uint64_t dirObj = Put(fs.ID, {.ll = "d", .dir = true});
  Put(fs.ID, {.ll = "f", .size = 3});
  Put(fs.ID, {.hl = "/d", .ll = "g", .parent = dirObj, .size = 4});
  auto top = Load(vol);
  ASSERT_EQ(Names(top), (std::vector<std::string>{".", "..", "d", "f"}));
  const size_t verbs = VerbCount();
  auto f = Load(top->Children[3].Inode);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Attributes.Size, 3u);
  EXPECT_EQ(VerbCount(), verbs) << "the listing cached the child";

  // A listed directory lists its own children on first use; a failed
  // listing is reported and tried again by the next load.
  ss::Fault drop;
  drop.verb = api::VB_PaObjQryParentObjId;
  drop.drop = true;
  drop.count = 1;
  Arm(drop);
  auto [d, err] = fs_->getInodeFromWorkerPool(bg_, top->Children[2].Inode, false);
  EXPECT_TRUE(err);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->needChildListLoad);
  d = Load(top->Children[2].Inode);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->needChildListLoad);
  EXPECT_EQ(Names(d), (std::vector<std::string>{".", "..", "g"}));
  EXPECT_EQ(d->Children[1].Inode, vol);
}

TEST_F(InodeLoadTest, ANoMatchVolumeIsAskedOnce) {
  api::Filespace a = MakeFS("/a"), b = MakeFS("/b");
  const uint64_t va = Volume(a), vb = Volume(b);
  ASSERT_TRUE(va && vb);
  ASSERT_FALSE(fs_->Journal->InsertInodeMapping(db::TxnToken(), 700, vb, 123456, vb));
  EXPECT_FALSE(Load(700));
  EXPECT_EQ(Received(api::VB_PaObjQryObjId, a.ID), 1u);
  EXPECT_EQ(Received(api::VB_PaObjQryObjId, b.ID), 1u);
}

TEST_F(InodeLoadTest, TheFiftyFirstLoadWaitsForASlot) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t vol = Volume(fs);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(Mapped(vol, Put(fs.ID, {.ll = "f" + std::to_string(i), .size = 1})));
  ASSERT_TRUE(Load(RootInodeID));
  const auto armed = std::chrono::steady_clock::now();
  Arm(testing::DelayFault(api::VB_PaObjQryObjId, 2s, 50));

  std::atomic<int> done{0};
  // When the 51st ended. A slot comes free only once its load's query has
  // been answered, 2 s after it was sent, and a load ends only a little
  // after its slot is free, so a count of ended loads would race with it.
  std::chrono::steady_clock::time_point extraEnded;
  std::vector<std::jthread> loads;
  for (uint64_t id : ids)
    loads.emplace_back([&, id] {
      auto [info, err] = fs_->getInodeFromWorkerPool(bg_, id, false);
      EXPECT_TRUE(info) << err.Message();
      ++done;
    });
  ASSERT_TRUE(Eventually([&] { return fs_->ns.inodeRespPool->available() == 0; }));
  ASSERT_EQ(done.load(), 0);
  std::jthread extra([&] {
    auto [root, err] = fs_->getInodeFromWorkerPool(bg_, RootInodeID, false);  // a cache hit
    EXPECT_TRUE(root);
    extraEnded = std::chrono::steady_clock::now();
  });
  loads.clear();
  extra.join();
  EXPECT_GE(extraEnded - armed, 2s) << "it had to wait for a slot";
}

TEST_F(InodeLoadTest, ParallelLoadsOfOneInodeShareOneLoad) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t vol = Volume(fs);
  const uint64_t id = Mapped(vol, Put(fs.ID, {.ll = "f", .size = 1}));
  ASSERT_TRUE(Load(RootInodeID));
  Arm(testing::DelayFault(api::VB_PaObjQryObjId, 300ms, 1));
  constexpr int kThreads = 32;
  std::vector<std::shared_ptr<inodeInfo>> got(kThreads);
  std::latch start(kThreads);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < kThreads; ++i)
      ts.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = fs_->getInodeFromWorkerPool(bg_, id, false).first;
      });
  }
  ASSERT_TRUE(got[0]);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(Received(api::VB_PaObjQryObjId, fs.ID), 1u);

  // A refresh runs a load of its own.
  auto fresh = Load(id, true);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, got[0]);
  EXPECT_EQ(Received(api::VB_PaObjQryObjId, fs.ID), 2u);
}

TEST_F(InodeLoadTest, SkipSetInMemoryCacheLeavesCloneInodesOut) {
  api::Filespace fs = MakeFS("/vol1");
  auto mount = Mount(fs, 7);
  db::DbSnapInode snap;
  snap.InodeID = 600;
  snap.SnapMountInodeID = mount->InodeID;
  snap.ParentInodeID = mount->InodeID;
  snap.Hl = "/";
  snap.Ll = "x";
  snap.ObjType = 8;
  ASSERT_FALSE(fs_->Journal->dbHandle->SnapInodeSet(db::TxnToken(), snap));
  const Context skip = Context::WithValue(bg_, kSkipSetInMemoryCache, true);
  for (uint64_t id : {mount->InodeID, uint64_t{600}}) {
    auto [info, err] = fs_->getInodeFromWorkerPool(skip, id, false);
    ASSERT_TRUE(info) << err.Message();
    fs_->ns.inodeCache->Wait();
    EXPECT_FALSE(fs_->ns.cachedInode(id)) << id;
  }
}

TEST_F(InodeLoadTest, TheBuiltRootNamesEveryFileSpaceOnce) {
  MakeFS("/a/b");
  MakeFS("/");
  MakeFS("/..");
  MakeFS("vol2");
  // Nothing knows this number: the search ends with a root built from the
  // server's file spaces.
  EXPECT_FALSE(Load(424242));
  // That root is not the file system's own: it is found under 1 only once
  // the cache has applied the offer.
  fs_->ns.inodeCache->Wait();
  auto root = Load(RootInodeID);
  EXPECT_EQ(Names(root), (std::vector<std::string>{"clones", "ab", "vol2"}));
  std::shared_lock<std::shared_mutex> l(fs_->ns.FilespMutex);
  EXPECT_EQ(fs_->ns.FilespaceMap.size(), 4u);
}

// A directory's record gone from the cache (its store row kept, as at an
// eviction) loads again; a file created in it once that load has read the
// listing finds no record cached to enter its name in: the name goes into
// the record the load gives, not lost until the next eviction.
TEST_F(InodeLoadTest, ANameCreatedWhileItsDirectoryLoadsAgainIsInTheRecordLoaded) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t vol = Volume(fs);
  const uint64_t dirObj = Put(fs.ID, {.ll = "d", .dir = true});
  auto top = Load(vol);
  ASSERT_EQ(Names(top), (std::vector<std::string>{".", "..", "d"}));
  const uint64_t dirID = top->Children[2].Inode;
  auto d = Load(dirID);
  ASSERT_TRUE(d);
  fs_->ns.inodeCache->Wait();
  ASSERT_FALSE(fs_->Journal->dbHandle->InodeCacheSet(inodeCacheRow(*d)));
  fs_->ns.inodeCache->Del(dirID);
  ASSERT_FALSE(fs_->ns.cachedInode(dirID));

  std::promise<void> listed, go;
  std::shared_future<void> goOn = go.get_future().share();
  fs_->ns.dirListedHook = [&](uint64_t id) {
    if (id != dirID) return;
    listed.set_value();
    goOn.wait();
  };
  auto reload = std::async(std::launch::async, [&] { return Load(dirID); });
  listed.get_future().wait();
  // The create: its object committed on the server, then its record made.
  const uint64_t obj = Put(fs.ID, {.hl = "/d", .ll = "new", .parent = dirObj, .size = 1});
  api::ObjectMetadata om;
  om.ObjectName.HL = "/d/";
  om.ObjectName.LL = "new";
  om.ObjectID = obj;
  om.StrivelObjectInfo.Size = 1;
  om.StrivelObjectInfo.Mode = 0644;
  om.StrivelObjectInfo.ParentObjectID = dirObj;
  om.StrivelObjectInfo.ParentInodeID = dirID;
  const uint64_t newID = fs_->ns.getNewInodeID();
  auto made = std::async(std::launch::async, [&] { return fs_->ns.cacheInodebyObjectMeta(d->Filespace, newID, om, false); });
  // A create that does not wait for the load has ended by then; one that
  // waits goes on once the load does.
  made.wait_for(1s);
  go.set_value();
  ASSERT_TRUE(reload.get());
  EXPECT_FALSE(made.get().second);
  fs_->ns.dirListedHook = nullptr;
  auto now = Load(dirID);
  ASSERT_TRUE(now);
  const Dirent* e = now->Children.findName("new");
  ASSERT_TRUE(e) << "the name created during the load is listed";
  EXPECT_EQ(e->Inode, newID);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
