// Snapshot mounts: mounting, reloading, unmounting, fake inode ranges and
// the busy checks.
#include <set>

#include "api/verbs.h"
#include "mount-agent/jorv/ns_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;
namespace ss = testing::ss;
using namespace std::chrono_literals;

constexpr uint64_t kMax = ~uint64_t{0};

class SnapMountsTest : public NamespaceTest {
 protected:
  uint64_t Mount(uint32_t fsID, int64_t snap, bool readOnly = false) {
    Result<Namespace::cloneMount> m = fs_->ns.MountClone(fsID, snap, readOnly);
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return m.ok() ? m->inodeID : 0;
  }
  std::shared_ptr<SnapMount> MountOf(uint64_t id) {
    std::shared_lock<std::shared_mutex> l(fs_->ns.SnapMountMutex);
    auto it = fs_->ns.SnapMountMap.find(id);
    return it == fs_->ns.SnapMountMap.end() ? nullptr : it->second;
  }
  Error Unmount(uint64_t id) { return fs_->ns.UnmountVolume(id).error(); }
  uint64_t StoredMark() { return fs_->Journal->dbHandle->GetInodeHwm(db::InodeWMTypeFakeInodeLWM); }
  // (inode, place among the clones from 1), in listing order. The record
  // the cache may turn away is rebuilt with "." and ".." first, so offsets
  // are only required to rise.
  std::vector<std::pair<uint64_t, uint64_t>> Clones() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    uint64_t last = 0;
    for (const auto& d : Load(SnapshotsRootInodeID)->Children) {
      EXPECT_GT(d.Offset, last) << d.Name;
      last = d.Offset;
      if (d.Name != "." && d.Name != "..") out.emplace_back(d.Inode, out.size() + 1);
    }
    return out;
  }
  // Nothing of the mount id is left in the store or the maps.
  void ExpectGone(uint64_t id) {
    EXPECT_FALSE(MountOf(id));
    EXPECT_EQ(Count("snapinode", fmt::format("snapmountinodeid = {}", id)), 0);
    EXPECT_EQ(Count("snapmount", fmt::format("inodeid = {}", id)), 0);
    EXPECT_FALSE(fs_->ns.cachedInode(id));
    for (const auto& [inode, offset] : Clones()) EXPECT_NE(inode, id);
  }
};

TEST_F(SnapMountsTest, MountingAndUnmountingClones) {
  api::Filespace fs = MakeFS("/vol1");
  Put(fs.ID, {.ll = "f", .size = 3, .snap = 7});
  // Not a volume here: the file space is found on the server.
  const uint64_t a = Mount(fs.ID, 7);
  Result<Namespace::cloneMount> again = fs_->ns.MountClone(fs.ID, 7, true);
  ASSERT_TRUE(again.ok());
  const uint64_t b = again->inodeID;
  EXPECT_NE(a, b);
  EXPECT_EQ(again->path, "/clones/" + std::to_string(b));
  auto clones = Load(SnapshotsRootInodeID);
  std::set<std::string> names;
  for (const auto& d : clones->Children) {
    names.insert(d.Name);
    EXPECT_EQ(d.Type, fuse::fuseutil::DT_Directory);
  }
  EXPECT_TRUE(names.contains(std::to_string(a)) && names.contains(std::to_string(b)));
  EXPECT_TRUE(MountOf(b)->ReadOnly);
  EXPECT_TRUE(fs_->ns.ClonesExistsForSnapshot(7));
  EXPECT_FALSE(fs_->ns.ClonesExistsForSnapshot(8));
  EXPECT_EQ(Count("snapmount"), 2);
  EXPECT_EQ(fmt::format("fsid {} not found", 999), fs_->ns.MountClone(999, 7, false).error().Message());

  // The clone's own inode outlives the unmount in its users' hands.
  auto top = Load(a);
  ASSERT_TRUE(top);
  auto child = Load(top->Children[2].Inode);
  ASSERT_TRUE(child);
  ASSERT_FALSE(Unmount(a));
  ExpectGone(a);
  EXPECT_FALSE(fs_->ns.cachedInode(child->ID));
  EXPECT_EQ(snapMountOf(child->Filespace)->InodeID, a) << "still shared by the record";
  ASSERT_FALSE(Unmount(b));
  ExpectGone(b);
  EXPECT_FALSE(fs_->ns.ClonesExistsForSnapshot(7));
  EXPECT_EQ(StoredMark(), kMax) << "no mount left: the mark goes back to the top";
}

TEST_F(SnapMountsTest, StoredMountsReloadWithFakeRanges) {
  api::Filespace fs = MakeFS("/vol1");
  std::vector<uint64_t> ids{Mount(fs.ID, 1), Mount(fs.ID, 2), Mount(fs.ID, 3, true)};
  // The snapmount table is made afresh at every start: the rows go back in
  // before the file system is built.
  auto reload = [&] {
    auto rows = fs_->Journal->dbHandle->SnapMountCacheGetAll();
    ASSERT_TRUE(rows.ok());
    Build(false, true, [&](db::DbHandle& store) {
      for (const auto& r : *rows) ASSERT_FALSE(store.SnapMountCacheSet(r));
    });
  };
  reload();
  ASSERT_EQ(Count("snapmount"), 3);
  std::vector<uint64_t> tops;
  for (uint64_t id : ids) {
    auto m = MountOf(id);
    ASSERT_TRUE(m) << id;
    EXPECT_EQ(m->InodeRangeCurrent, m->InodeCurrent);
    EXPECT_EQ(m->Filespace.ID, fs.ID);
    EXPECT_EQ(snapMountOf(m->FilespaceRecord()), m);
    tops.push_back(m->InodeRangeCurrent);
  }
  EXPECT_EQ(tops, (std::vector<uint64_t>{kMax, kMax - 4096, kMax - 8192}));
  EXPECT_TRUE(MountOf(ids[2])->ReadOnly);
  EXPECT_EQ(StoredMark(), kMax - 12288);
  EXPECT_EQ(fs_->ns.fakeInodeRangeLWM, kMax - 12288);
  EXPECT_EQ(Clones(), (std::vector<std::pair<uint64_t, uint64_t>>{{ids[0], 1}, {ids[1], 2}, {ids[2], 3}}));

  // The middle one goes: the others keep their order, renumbered.
  ASSERT_FALSE(Unmount(ids[1]));
  EXPECT_EQ(Clones(), (std::vector<std::pair<uint64_t, uint64_t>>{{ids[0], 1}, {ids[2], 2}}));
  EXPECT_EQ(StoredMark(), kMax - 8192 - 4096) << "below the lowest range still mounted";

  // A stored mark is where the next start begins.
  auto rows = fs_->Journal->dbHandle->SnapMountCacheGetAll();
  ASSERT_TRUE(rows.ok());
  Build(false, true, [&](db::DbHandle& store) {
    for (const auto& r : *rows) ASSERT_FALSE(store.SnapMountCacheSet(r));
    ASSERT_FALSE(store.SetInodeHwm(db::InodeWMTypeFakeInodeLWM, kMax - 40960));
  });
  EXPECT_EQ(MountOf(ids[0])->InodeRangeCurrent, kMax - 40960);
  EXPECT_EQ(MountOf(ids[2])->InodeRangeCurrent, kMax - 40960 - 4096);

  // A row that does not parse fails the start.
  const std::string sound = snapMountJSON(*MountOf(ids[0]));
  jfs_ = {};
  Result<std::unique_ptr<db::DbHandle>> h =
      db::NewDbHandle(db::testing::Opener(db_, dbName_), dbName_, false);
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE((*h)->SnapMountCacheSet({ids[0], sound}));
  ASSERT_FALSE((*h)->SnapMountCacheSet({ids[2], "not json"}));
  JorvFSConfig cfg;
  cfg.SessPool = pool_.get();
  cfg.dbHandle = std::move(*h);
  cfg.settings = Settings();
  Result<JorvFS> bad = NewNamespaceFS(std::move(cfg));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find(
                fmt::format("unable to parse snapshot cache in database for inodeID {}", ids[2])),
            std::string::npos)
      << bad.error().Message();
}

TEST_F(SnapMountsTest, AFailedMountLeavesNothing) {
  api::Filespace fs = MakeFS("/vol1");
  Put(fs.ID, {.ll = "a", .size = 1, .snap = 5});
  Put(fs.ID, {.ll = "b", .size = 1, .snap = 5, .extAttrSize = 9});  // its megablock is missing
  ASSERT_TRUE(Load(SnapshotsRootInodeID));
  Result<Namespace::cloneMount> m = fs_->ns.MountClone(fs.ID, 5, false);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(Count("snapinode"), 0) << "the row of the first object went again";
  EXPECT_EQ(Count("inodemap"), 0);
  {
    std::shared_lock<std::shared_mutex> l(fs_->ns.SnapMountMutex);
    EXPECT_TRUE(fs_->ns.SnapMountMap.empty());
  }
  EXPECT_TRUE(Clones().empty());

  ss::Fault drop;
  drop.verb = api::VB_PaObjQryParentObjId;
  drop.drop = true;
  drop.count = 1;
  Arm(drop);
  m = fs_->ns.MountClone(fs.ID, 6, false);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(Count("inodemap"), 0);
  EXPECT_EQ(Count("snapmount"), 0);
  EXPECT_TRUE(Clones().empty());
  EXPECT_TRUE(Mount(fs.ID, 6)) << "a later mount works";
}

TEST_F(SnapMountsTest, OpenHandlesOfACloneAreClosedAfterTheTries) {
  api::Filespace fs = MakeFS("/vol1");
  Put(fs.ID, {.ll = "f", .size = 3, .snap = 7});
  const uint64_t id = Mount(fs.ID, 7);
  auto top = Load(id);
  Result<std::shared_ptr<Handle>> h = fs_->handleTable.makeHandle(bg_, top->Children[2].Inode, nullptr, true);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_TRUE(fs_->handleTable.HasOpenHandleForSnapmount(id, true));
  ASSERT_FALSE(Unmount(id));
  EXPECT_TRUE((*h)->IsClosed);
  EXPECT_FALSE(fs_->handleTable.HasOpenHandleForSnapmount(id, false));
  fs_->handleTable.closeHandle(bg_, *h);  // the kernel's release after the forced close
}

TEST_F(SnapMountsTest, WalksOfAClone) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t d = Put(fs.ID, {.ll = "d", .dir = true, .snap = 7});
  const uint64_t e = Put(fs.ID, {.hl = "/d", .ll = "e", .parent = d, .dir = true, .snap = 7});
  Put(fs.ID, {.hl = "/d/e", .ll = "f", .parent = e, .size = 1, .snap = 7});
  const uint64_t id = Mount(fs.ID, 7);
  auto top = Load(id);
  ASSERT_FALSE(fs_->ns.cacheSnapChildren(bg_, *top));
  EXPECT_EQ(Count("snapinode", fmt::format("snapmountinodeid = {}", id)), 3) << "every inode below has its row";
  fs_->ns.inodeCache->Wait();
  for (const auto& c : top->Children) {
    if (c.Name != "d") continue;
    EXPECT_FALSE(fs_->ns.cachedInode(c.Inode)) << "walked without caching";
  }

  // Removing from memory needs every inode below; one found nowhere fails.
  ASSERT_FALSE(fs_->ns.removeInMemoryInodeCaches(bg_, *top));
  EXPECT_FALSE(fs_->ns.cachedInode(id));
  inodeInfo orphan;
  orphan.ID = 7777;
  orphan.IsDir = true;
  orphan.Children = {{1, 7777, ".", 4}, {2, 1, "..", 4}, {3, 424242, "lost", 8}};
  EXPECT_EQ(fs_->ns.removeInMemoryInodeCaches(bg_, orphan).Message(), "Failed to find inode 424242");
  EXPECT_FALSE(fs_->ns.removeInMemoryInodeCaches(bg_, orphan, true));
}

TEST_F(SnapMountsTest, BusyAndUploadChecks) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t vol = Volume(fs);
  EXPECT_EQ(fs_->ns.CheckUploadCacheForFs(fs.ID, vol, true), std::make_pair(false, false));
  for (int mb = 0; mb < 3; ++mb) QueueUpload(fs.ID, 60, mb);
  EXPECT_EQ(fs_->ns.CheckUploadCacheForFs(fs.ID, vol, true), std::make_pair(true, false));
  EXPECT_EQ(fs_->ns.IsFilespaceBusy(fs.ID, vol), std::make_pair(true, false));
  Sql("UPDATE uploadcache SET damaged = 1 WHERE mbseq = 0");
  EXPECT_EQ(fs_->ns.CheckUploadCacheForFs(fs.ID, vol, false), std::make_pair(true, true));
  Sql("DELETE FROM uploadcache");
  EXPECT_EQ(fs_->ns.IsFilespaceBusy(fs.ID, vol), std::make_pair(false, false));

  // A handle that wrote makes the file space busy; one that only read does not.
  Result<std::shared_ptr<Handle>> h = fs_->handleTable.makeHandle(bg_, vol, nullptr, true);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(fs_->ns.IsFilespaceBusy(fs.ID, vol), std::make_pair(false, false));
  (*h)->AttributesUpdated.Store(1);
  EXPECT_EQ(fs_->ns.IsFilespaceBusy(fs.ID, vol), std::make_pair(true, false));
  fs_->handleTable.closeHandle(bg_, *h);
  EXPECT_EQ(fs_->ns.GetUploadStatus().UcCount, 0);
}

TEST_F(SnapMountsTest, StoredFormRoundTrip) {
  SnapMount m;
  m.Filespace = {"NODE1", "/vol1", 4, 2, 9, 17};
  m.SnapID = 9;
  m.InodeID = 33;
  m.InodeRangeCurrent = kMax;
  m.InodeCurrent = kMax - 1;
  m.ReadOnly = true;
  const std::string json = snapMountJSON(m);
  EXPECT_EQ(json,
            R"({"Filespace":{"Node":"NODE1","Name":"/vol1","ID":4,"PaType":2,"SnapID":9,"FsInodeID":17},)"
            R"("SnapID":9,"InodeID":33,"InodeRangeCurrent":18446744073709551615,)"
            R"("InodeCurrent":18446744073709551614,"ReadOnly":true})");
  ASSERT_FALSE(fs_->Journal->snapMountCacheSet(m));
  auto all = fs_->Journal->snapMountCacheLoadAll();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  const SnapMount& back = *all->front();
  EXPECT_EQ(back.Filespace.JSON(), m.Filespace.JSON());
  EXPECT_FALSE(back.Filespace.SnapMount);
  EXPECT_EQ(snapMountJSON(back), json);
  auto partial = parseSnapMount(R"({"InodeID":5})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ((*partial)->InodeID, 5u);
  EXPECT_EQ((*partial)->SnapID, 0);
  EXPECT_FALSE(parseSnapMount(R"({"InodeID":"five"})").ok());
}

}  // namespace
}  // namespace jorv::mountagent::jorv
