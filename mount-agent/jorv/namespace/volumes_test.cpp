// Volumes under the root and their write-access states.
#include <cerrno>
#include <latch>
#include <set>

#include <nlohmann/json.hpp>

#include "fuse/errno.h"
#include "mount-agent/jorv/ns_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;
using namespace std::chrono_literals;

class VolumesTest : public NamespaceTest {
 protected:
  void SetState(uint32_t fsID, int state) {
    std::unique_lock<std::shared_mutex> l(fs_->ns.volumeAccess.VolAccessMapMutex);
    fs_->ns.volumeAccess.VolAccessMap[fsID].WriteState = static_cast<VolumeWriteAccessState>(state);
  }
  std::optional<int> State(uint32_t fsID) {
    std::shared_lock<std::shared_mutex> l(fs_->ns.volumeAccess.VolAccessMapMutex);
    auto it = fs_->ns.volumeAccess.VolAccessMap.find(fsID);
    if (it == fs_->ns.volumeAccess.VolAccessMap.end()) return std::nullopt;
    return it->second.WriteState;
  }
  std::string Message(uint64_t inode) {
    Result<uint32_t> r = fs_->ns.UnmountVolume(inode);
    return r.ok() ? "" : r.error().Message();
  }
};

TEST_F(VolumesTest, CreateVolume) {
  api::Filespace a = MakeFS("/vola"), b = MakeFS("/volb");
  // Offsets 1, 2 and 5 at the root: the next is 6.
  auto root = Load(RootInodeID);
  root->Children.push_back({2, 900, "x", 4});
  root->Children.push_back({5, 901, "y", 4});
  Result<uint64_t> va = fs_->ns.CreateVolume(*s_, a.ID, "");
  ASSERT_TRUE(va.ok()) << va.error().Message();
  ASSERT_EQ(root->Children.size(), 4u);
  EXPECT_EQ(root->Children.back().Offset, 6u);
  EXPECT_EQ(root->Children.back().Name, "vola") << "the server's name, without its slash";
  {
    std::shared_lock<std::shared_mutex> l(fs_->ns.FilespMutex);
    EXPECT_EQ(fs_->ns.FilespaceMap.at(*va).FsInodeID, *va);
  }
  Result<uint64_t> vb = fs_->ns.CreateVolume(*s_, b.ID, "volb");
  ASSERT_TRUE(vb.ok()) << vb.error().Message();

  struct Case {
    uint32_t id;
    std::string name, want;
  } cases[] = {
      {a.ID, "other", fmt::format("volume with id {} already exists", a.ID)},
      {999, "volb", "volume volb already exists"},
      {999, "none", "volume none with id 999 doesn't exist on the kuvo server"},
      {999, "", "volume with id 999 doesn't exist on the kuvo server"},
  };
  for (const Case& c : cases) {
    Result<uint64_t> r = fs_->ns.CreateVolume(*s_, c.id, c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  api::Filespace c = MakeFS("/volc");
  SetState(c.ID, VolumeFlushing);
  Result<uint64_t> r = fs_->ns.CreateVolume(*s_, c.ID, "");
  EXPECT_EQ(r.error().Message(),
            fmt::format("inconsistent state, no FilespaceMap for volId {} but found access state record", c.ID));

  auto list = nlohmann::json::parse(*fs_->ns.GetVolumeListBytes());
  ASSERT_EQ(list.size(), 2u);
  std::set<std::string> names{list[0]["Name"], list[1]["Name"]};
  EXPECT_EQ(names, (std::set<std::string>{"/vola", "/volb"}));
  EXPECT_FALSE(list[0].contains("SnapMount"));
}

TEST_F(VolumesTest, ParallelCreationsOfOneVolumeMakeOneEntry) {
  api::Filespace a = MakeFS("/vola");
  ASSERT_TRUE(Load(RootInodeID));
  constexpr int kThreads = 8;
  std::vector<Result<uint64_t>> got(kThreads, Result<uint64_t>(Error()));
  std::latch start(kThreads);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < kThreads; ++i)
      ts.emplace_back([&, i] {
        auto s = pool_->Session(bg_);
        ASSERT_TRUE(s.ok());
        start.arrive_and_wait();
        got[i] = fs_->ns.CreateVolume(**s, a.ID, "vola");
        pool_->Recycle(bg_, *s);
      });
  }
  int made = 0;
  for (const auto& r : got) made += r.ok();
  EXPECT_EQ(made, 1);
  auto root = Load(RootInodeID);
  EXPECT_EQ(Names(root), (std::vector<std::string>{"clones", "vola"}));
}

TEST_F(VolumesTest, DismountAVolume) {
  api::Filespace a = MakeFS("/a"), b = MakeFS("/b"), c = MakeFS("/c");
  const uint64_t va = Volume(a), vb = Volume(b), vc = Volume(c);
  const uint64_t dirObj = Put(b.ID, {.ll = "d", .dir = true});
  Put(b.ID, {.hl = "/d", .ll = "g", .parent = dirObj, .size = 2});
  const uint64_t goneObj = Put(b.ID, {.ll = "gone", .size = 1});
  auto top = Load(vb);
  ASSERT_EQ(top->Children.size(), 4u);
  const uint64_t gone = top->Children[3].Inode;
  RemoveObject(goneObj);  // the walk finds it nowhere any more
  fs_->ns.DeleteInodeCache(gone);
  SetState(b.ID, VolumeReadOnly);

  Result<uint32_t> r = fs_->ns.UnmountVolume(vb);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, b.ID);
  EXPECT_EQ(Names(Load(RootInodeID)), (std::vector<std::string>{"clones", "a", "c"}));
  EXPECT_EQ(State(b.ID), std::nullopt);
  {
    std::shared_lock<std::shared_mutex> l(fs_->ns.FilespMutex);
    EXPECT_FALSE(fs_->ns.FilespaceMap.contains(vb));
  }
  EXPECT_EQ(Count("inodemap", fmt::format("inodeid = {} or fsinodeid = {}", vb, vb)), 0);
  for (const auto& d : top->Children) {
    if (d.Name == "..") continue;  // the root is cached again
    EXPECT_FALSE(fs_->ns.cachedInode(d.Inode)) << d.Name;
  }
  EXPECT_TRUE(Load(va) && Load(vc));
  EXPECT_EQ(Message(vb), fmt::format("volume matching inode ID {} not found", vb));
}

TEST_F(VolumesTest, ADismountThatCannotStartPutsTheStateBack) {
  api::Filespace a = MakeFS("/a");
  const uint64_t va = Volume(a);
  auto top = Load(va);

  // Megablocks still to upload: refused, the prior state back.
  QueueUpload(a.ID, 50, 0);
  QueueUpload(a.ID, 51, 1);
  SetState(a.ID, VolumeReadOnly);
  EXPECT_EQ(Message(va), fmt::format("volume {} has pending uploads", a.ID));
  EXPECT_EQ(State(a.ID), VolumeReadOnly);
  EXPECT_EQ(Count("uploadcache"), 2);

  // Damaged rows can go; an open handle cannot.
  Sql("UPDATE uploadcache SET damaged = 1");
  {
    std::unique_lock<std::shared_mutex> l(fs_->ns.volumeAccess.VolAccessMapMutex);
    fs_->ns.volumeAccess.VolAccessMap.erase(a.ID);
  }
  Result<std::shared_ptr<Handle>> h = fs_->handleTable.makeHandle(bg_, va, top, false);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(Message(va), fmt::format("volume {} is busy", a.ID));
  EXPECT_EQ(State(a.ID), std::nullopt) << "no record before, none after";
  fs_->handleTable.closeHandle(bg_, *h);

  Result<uint32_t> r = fs_->ns.UnmountVolume(va);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Count("uploadcache"), 0);
}

// The table of write-access states, written out from its rules.
Error Want(int op, int state) {
  if (state < 0 || state > 3) state = 0;
  auto err = [](int e) { return fuse::Errno(e); };
  switch (op) {
    case 0: case 4: case 15: case 21: case 28:
      return {};
    case 1: case 2: case 13: case 14: case 16: case 17: case 22: case 24: case 25:
      return state == 3 ? err(EIO) : Error();
    case 3: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 18: case 23: case 26:
      return state == 0 ? Error() : state == 3 ? err(EIO) : err(EROFS);
    case 12: case 19: case 20: case 27:
      return state == 2 ? err(EROFS) : state == 3 ? err(EIO) : Error();
    default:
      return err(EIO);
  }
}

TEST_F(VolumesTest, OperationsByWriteAccessState) {
  api::Filespace a = MakeFS("/a");
  const uint64_t va = Volume(a);
  for (int state : {0, 1, 2, 3, 7}) {
    SetState(a.ID, state);
    for (int op = 0; op <= 29; ++op) {
      Error got = fs_->ns.OpValidForVolumeState(va, static_cast<FilesystemOpCode>(op));
      EXPECT_EQ(fuse::ErrnoOf(got), fuse::ErrnoOf(Want(op, state))) << "op " << op << " state " << state;
      EXPECT_EQ(static_cast<bool>(got), static_cast<bool>(Want(op, state))) << "op " << op << " state " << state;
    }
  }
  // The root and inodes that cannot be loaded.
  EXPECT_FALSE(fs_->ns.OpValidForVolumeState(RootInodeID, OpWriteFile));
  EXPECT_EQ(fuse::ErrnoOf(fs_->ns.OpValidForVolumeState(424242, OpLookUpInode)), EIO);

  // A clone of a dismounting volume is never refused.
  Result<Namespace::cloneMount> m = fs_->ns.MountClone(a.ID, 3, false);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  SetState(a.ID, VolumeDismounting);
  EXPECT_FALSE(fs_->ns.OpValidForVolumeState(m->inodeID, OpWriteFile));
}

}  // namespace
}  // namespace jorv::mountagent::jorv
