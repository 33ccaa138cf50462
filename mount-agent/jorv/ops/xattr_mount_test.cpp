// Extended attributes on the real mount: the virtual "fsid" with the switch
// off, and stored attributes (switch on) that survive an unmount, a rebuild
// on a reset store and a mount. Needs root.
#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <thread>

#include "mount-agent/jorv/journal/write_path_test_util.h"
#include "mount-agent/jorv/ops/mount_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::MountTest;
namespace fo = fuse::fuseops;
namespace ss = platform::storageserver;
using namespace std::chrono_literals;

// The request records, as the kernel's requests give them.
fo::GetXattrOp GetOp(uint64_t ino, std::string name, std::span<uint8_t> dst) {
  fo::GetXattrOp op;
  op.Inode = ino;
  op.Name = std::move(name);
  op.Dst = dst;
  return op;
}
fo::ListXattrOp ListOp(uint64_t ino, std::span<uint8_t> dst) {
  fo::ListXattrOp op;
  op.Inode = ino;
  op.Dst = dst;
  return op;
}
fo::SetXattrOp SetOp(uint64_t ino, std::string name, std::string_view value) {
  fo::SetXattrOp op;
  op.Inode = ino;
  op.Name = std::move(name);
  op.Value = std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size());
  return op;
}
fo::RemoveXattrOp RemoveOp(uint64_t ino, std::string name) {
  fo::RemoveXattrOp op;
  op.Inode = ino;
  op.Name = std::move(name);
  return op;
}

// -1 with errno, or the length.
ssize_t Get(const std::string& path, const char* name, size_t size, std::string* out = nullptr) {
  std::string buf(size, '\0');
  ssize_t n = getxattr(path.c_str(), name, size ? buf.data() : nullptr, size);
  if (n >= 0 && out) *out = buf.substr(0, static_cast<size_t>(n));
  return n;
}

std::set<std::string> XattrNames(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = listxattr(path.c_str(), buf.data(), buf.size());
  EXPECT_GE(n, 0) << strerror(errno);
  std::set<std::string> out;
  for (size_t i = 0; n > 0 && i < static_cast<size_t>(n);) {
    std::string name(buf.c_str() + i);
    i += name.size() + 1;
    out.insert(name);
  }
  return out;
}

class XattrMount : public MountTest {
 protected:
  // A volume whose file-space id is id (the stand-in numbers them in turn).
  api::Filespace VolumeWithID(uint32_t id) {
    api::Filespace fs;
    for (int i = 0; i < 10 && fs.ID < id; ++i) fs = MakeFS(fmt::format("/v{}", i));
    EXPECT_EQ(fs.ID, id);
    Volume(fs);
    return fs;
  }
};

TEST_F(XattrMount, FsidWithTheSwitchOff) {
  api::Filespace vol = VolumeWithID(5);
  const std::string dir = Path(fmt::format("v{}", vol.ID - 1));
  SeedFile(vol, "f", "x");
  for (const std::string& p : {dir, dir + "/f"}) {
    SCOPED_TRACE(p);
    std::string got;
    ASSERT_EQ(Get(p, "fsid", 10, &got), 4) << strerror(errno);
    EXPECT_EQ(got, std::string("\0\0\0\5", 4));
    EXPECT_EQ(Get(p, "fsid", 0), 4) << "a size-only request";
    EXPECT_EQ(Get(p, "fsid", 2), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(Get(p, "user.x", 10), -1);
    EXPECT_EQ(errno, ENODATA);
  }
  // The kernel turns the file system's ENOSYS into EOPNOTSUPP.
  char buf[64];
  EXPECT_EQ(listxattr(dir.c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(setxattr((dir + "/f").c_str(), "user.a", "1", 1, 0), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(removexattr((dir + "/f").c_str(), "user.a"), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);

  // Recovery pending: "fsid" waits for it, the switch answers the rest
  // first. Asked of the file system itself: the kernel's own attribute
  // refresh before an attribute read would be refused as well.
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0) << strerror(errno);
  const uint64_t top = st.st_ino;
  fs_->hbStatus = HBStatusRecoveryPending;
  auto answer = [](const std::function<Error()>& op) { return fuse::ErrnoOf(op()).value_or(0); };
  std::array<uint8_t, 10> dst{};
  struct Case {
    const char* what;
    std::function<Error()> call;
    int want;
  } cases[] = {
      {"get fsid", [&] { fo::GetXattrOp op = GetOp(top, "fsid", dst); return fs_->GetXattr(bg_, op); },
       EAGAIN},
      {"get user.x", [&] { fo::GetXattrOp op = GetOp(top, "user.x", dst); return fs_->GetXattr(bg_, op); },
       ENODATA},
      {"list", [&] { fo::ListXattrOp op = ListOp(top, dst); return fs_->ListXattr(bg_, op); }, ENOSYS},
      {"set", [&] { fo::SetXattrOp op = SetOp(top, "user.x", ""); return fs_->SetXattr(bg_, op); }, ENOSYS},
      {"remove", [&] { fo::RemoveXattrOp op = RemoveOp(top, "user.x"); return fs_->RemoveXattr(bg_, op); },
       ENOSYS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(answer(c.call), c.want);
  }
  fs_->hbStatus = HBStatusOK;
  fo::GetXattrOp op = GetOp(top, "fsid", dst);
  EXPECT_FALSE(fs_->GetXattr(bg_, op));
  EXPECT_EQ(op.BytesRead, 4);
}

// Stored attributes need the chunk write path and container uploads: the
// attribute megablock's chunks reach the server through them.
class StoredXattrMount : public XattrMount {
 protected:
  void SetUp() override {
    XattrMount::SetUp();
    if (HasFatalFailure()) return;
    StartWritePath();
  }
  void TearDown() override {
    Unmount();
    StopWritePath();
    XattrMount::TearDown();
  }
  void StartWritePath() {
    fs_->enableXattr = true;
    fs_->Options->ContainerUploaderCount = 1;
    ContainerPoolTuning t;
    t.monitorPeriod = 100ms;
    t.noSpacePause = 20ms;
    testing::StartChunkWritePath(*fs_, tmp_.path() + fmt::format("/cntr{}", pools_++), t);
  }
  void StopWritePath() {
    if (fs_) testing::StopChunkWritePath(*fs_);
  }
  void Rebuild(const api::Filespace& vol, bool resetStore) {
    Unmount();
    StopWritePath();
    Remount(resetStore);
    ASSERT_FALSE(HasFatalFailure());
    Volume(vol);
    StartWritePath();
  }
  static uint64_t Ino(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
    return st.st_ino;
  }
  // Every container written so far is on the server.
  bool Uploaded() {
    return Count("containers") > 0 && Count("containers", fmt::format("state < {}", db::CntrStateDone)) == 0;
  }
  int pools_ = 0;
};

TEST_F(StoredXattrMount, SetGetListRemoveSurviveARebuild) {
  api::Filespace vol = SeedVolume("xa");
  SeedFile(vol, "f", "data");
  SeedFile(vol, "g", "");
  const std::string f = Path("xa/f"), g = Path("xa/g");
  const std::string bin("\0\1\2\377<&>", 7);

  // Nothing stored yet: nothing is read.
  EXPECT_EQ(Get(f, "user.a", 10), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_TRUE(XattrNames(f).empty());
  EXPECT_EQ(setxattr(f.c_str(), "user.a", "1", 1, XATTR_REPLACE), -1);
  EXPECT_EQ(errno, ENODATA);

  ASSERT_EQ(setxattr(f.c_str(), "user.a", "first", 5, XATTR_CREATE), 0) << strerror(errno);
  EXPECT_EQ(setxattr(f.c_str(), "user.a", "again", 5, XATTR_CREATE), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(setxattr(f.c_str(), "user.a", "second", 6, XATTR_REPLACE), 0) << strerror(errno);
  ASSERT_EQ(setxattr(f.c_str(), "user.bin", bin.data(), bin.size(), 0), 0) << strerror(errno);
  ASSERT_EQ(setxattr(f.c_str(), "user.gone", "x", 1, 0), 0) << strerror(errno);
  ASSERT_EQ(setxattr(f.c_str(), "fsid", "shadow", 6, 0), 0) << strerror(errno);
  ASSERT_EQ(removexattr(f.c_str(), "user.gone"), 0) << strerror(errno);
  EXPECT_EQ(removexattr(f.c_str(), "user.gone"), -1);
  EXPECT_EQ(errno, ENODATA);
  ASSERT_EQ(setxattr(g.c_str(), "user.empty", "", 0, 0), 0) << strerror(errno);
  // A volume's top and the root refuse changes; a removal on the top is no
  // refusal, only finds nothing.
  EXPECT_EQ(setxattr(Path("xa").c_str(), "user.a", "1", 1, 0), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(setxattr(dir_.c_str(), "user.a", "1", 1, 0), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(removexattr(Path("xa").c_str(), "user.a"), -1);
  EXPECT_EQ(errno, ENODATA);

  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    struct Case {
      std::string path;
      const char* name;
      std::string want;  // "-": ENODATA
    } cases[] = {
        {f, "user.a", "second"}, {f, "user.bin", bin}, {f, "user.gone", "-"},
        {f, "fsid", std::string("\0\0\0", 3) + char(vol.ID)}, {g, "user.empty", ""}, {g, "user.a", "-"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string got;
      ssize_t n = Get(c.path, c.name, 64, &got);
      if (c.want == "-") {
        EXPECT_EQ(n, -1);
        EXPECT_EQ(errno, ENODATA);
      } else {
        EXPECT_EQ(n, static_cast<ssize_t>(c.want.size())) << strerror(errno);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(Get(c.path, c.name, 0), static_cast<ssize_t>(c.want.size())) << "a size-only request";
      }
    }
    EXPECT_EQ(Get(f, "user.a", 3), -1) << "a buffer shorter than the value";
    EXPECT_EQ(errno, ERANGE);
    // Stored "fsid" is listed like any stored name; the virtual one is not.
    EXPECT_EQ(XattrNames(f), (std::set<std::string>{"fsid", "user.a", "user.bin"}));
    EXPECT_EQ(XattrNames(g), (std::set<std::string>{"user.empty"}));
    const ssize_t total = listxattr(f.c_str(), nullptr, 0);
    EXPECT_EQ(total, ssize_t{5 + 7 + 9});
    char small[8];
    EXPECT_EQ(listxattr(f.c_str(), small, sizeof small), -1);
    EXPECT_EQ(errno, ERANGE);
  };
  check("mounted");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4) << "the file's size stays";
  EXPECT_EQ(ReadAll(f), "data");

  ASSERT_TRUE(Eventually([&] { return Uploaded(); }, 60s)) << "the attribute megablocks' containers reach the server";
  Rebuild(vol, false);
  ASSERT_FALSE(HasFatalFailure());
  check("after a rebuild on the kept store");
  Rebuild(vol, true);
  ASSERT_FALSE(HasFatalFailure());
  // Two readers of a map not yet loaded read it from the server once.
  const size_t before = Received(api::VB_ObjRtrv);
  std::string a, b;
  std::jthread other([&] { Get(g, "user.empty", 8, &a); });
  Get(g, "user.empty", 8, &b);
  other.join();
  EXPECT_EQ(Received(api::VB_ObjRtrv) - before, 1u);
  EXPECT_EQ(a, "");

  check("after a rebuild on a reset store");
  EXPECT_EQ(ReadAll(f), "data") << "the file's data megablock stays attached";

  // The object information names the stored size and, for a file at a
  // volume's top, no parent object.
  auto info = fs_->getInodeFromWorkerPool(bg_, Ino(f), false).first;
  ASSERT_TRUE(info);
  const ss::StoredObject stored =
      server_->state().Read([&](const ss::State& st) { return *st.objects.FindObject(info->ObjID); });
  api::objInfoWrapper w;
  ASSERT_FALSE(w.parse(stored.objInfo));
  EXPECT_EQ(w.StrivelObjectInfo.ExtAttrSize, info->ExtAttrSize);
  EXPECT_GT(info->ExtAttrSize, 2u);
  EXPECT_EQ(w.StrivelObjectInfo.ParentObjectID, 0u);
  EXPECT_TRUE(stored.megablocks.contains(-1) && stored.megablocks.contains(0));

  // A change after the rebuild reads the stored map first.
  ASSERT_EQ(removexattr(f.c_str(), "user.bin"), 0) << strerror(errno);
  EXPECT_EQ(XattrNames(f), (std::set<std::string>{"fsid", "user.a"}));
  // The last one gone: the empty object is stored.
  ASSERT_EQ(removexattr(g.c_str(), "user.empty"), 0) << strerror(errno);
  EXPECT_EQ(fs_->getInodeFromWorkerPool(bg_, Ino(g), false).first->ExtAttrSize, 2u);
  EXPECT_TRUE(XattrNames(g).empty());
}

// Refusals of the roots and of clones, a file inside a directory, and maps
// that cannot be read; asked of the file system itself.
TEST_F(StoredXattrMount, RefusalsAndUnreadableMaps) {
  api::Filespace vol = SeedVolume("rf");
  const uint64_t dirObj = Put(vol.ID, {.ll = "d", .dir = true});
  SeedFile(vol, "inner", "abc", 0644, dirObj);
  SeedFile(vol, "f", "abc");
  Put(vol.ID, {.ll = "cf", .size = 3, .snap = 7});
  Put(vol.ID, {.ll = "rf", .size = 3, .snap = 8});
  Result<Namespace::cloneMount> rw = fs_->ns.MountClone(vol.ID, 7, false);
  ASSERT_TRUE(rw.ok()) << rw.error().Message();
  Result<Namespace::cloneMount> ro = fs_->ns.MountClone(vol.ID, 8, true);
  ASSERT_TRUE(ro.ok()) << ro.error().Message();
  auto childOf = [&](uint64_t top, const std::string& name) -> uint64_t {
    auto t = fs_->getInodeFromWorkerPool(bg_, top, false).first;
    if (!t) return 0;
    for (const Dirent& d : t->Children)
      if (d.Name == name) return d.Inode;
    return 0;
  };
  const uint64_t rwFile = childOf(rw->inodeID, "cf"), roFile = childOf(ro->inodeID, "rf");
  ASSERT_NE(rwFile, 0u);
  ASSERT_NE(roFile, 0u);
  const uint64_t volTop = Ino(Path("rf"));
  const std::string value = "v";
  auto set = [&](uint64_t ino) {
    fo::SetXattrOp op = SetOp(ino, "user.x", value);
    return fuse::ErrnoOf(fs_->SetXattr(bg_, op)).value_or(0);
  };
  auto remove = [&](uint64_t ino) {
    fo::RemoveXattrOp op = RemoveOp(ino, "user.x");
    return fuse::ErrnoOf(fs_->RemoveXattr(bg_, op)).value_or(0);
  };
  struct Case {
    const char* what;
    uint64_t ino;
    int set, remove;
  } cases[] = {
      {"the root", RootInodeID, EROFS, ENODATA},
      {"the clones directory", SnapshotsRootInodeID, EROFS, ENODATA},
      {"a volume's top", volTop, EROFS, ENODATA},
      {"a clone's top", rw->inodeID, EROFS, EOPNOTSUPP},
      {"a file of a writable clone", rwFile, EOPNOTSUPP, EOPNOTSUPP},
      {"a file of a read-only clone", roFile, EROFS, EROFS},
      {"an unknown number, whose load fails", 987654321, EIO, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(set(c.ino), c.set);
    EXPECT_EQ(remove(c.ino), c.remove);
  }

  // A file inside a directory names the directory's object as its parent.
  const uint64_t inner = Ino(Path("rf/d/inner"));
  ASSERT_EQ(set(inner), 0);
  auto info = fs_->getInodeFromWorkerPool(bg_, inner, false).first;
  ASSERT_TRUE(info);
  const std::string objInfo =
      server_->state().Read([&](const ss::State& st) { return st.objects.FindObject(info->ObjID)->objInfo; });
  api::objInfoWrapper w;
  ASSERT_FALSE(w.parse(objInfo));
  EXPECT_EQ(w.StrivelObjectInfo.ParentObjectID, dirObj);
  EXPECT_EQ(w.StrivelObjectInfo.ExtAttrSize, uint32_t{std::string_view(R"({"user.x":"dg=="})").size()});

  // Something stored but no attribute megablock: every request is EIO.
  auto f = fs_->getInodeFromWorkerPool(bg_, Ino(Path("rf/f")), false).first;
  ASSERT_TRUE(f);
  {
    std::unique_lock<std::shared_mutex> l(f->extAttrMutex);
    f->ExtAttrSize = 10;
    f->ExtAttrMap.reset();
    std::atomic_store(&f->MbList, std::make_shared<api::MbList>());
  }
  std::array<uint8_t, 16> dst{};
  fo::GetXattrOp get = GetOp(f->ID, "user.x", dst);
  EXPECT_EQ(fuse::ErrnoOf(fs_->GetXattr(bg_, get)), EIO);
  fo::ListXattrOp list = ListOp(f->ID, dst);
  EXPECT_EQ(fuse::ErrnoOf(fs_->ListXattr(bg_, list)), EIO);
  EXPECT_EQ(set(f->ID), EIO);
  EXPECT_EQ(remove(f->ID), EIO);
  fo::GetXattrOp fsid = GetOp(f->ID, "fsid", dst);
  EXPECT_FALSE(fs_->GetXattr(bg_, fsid)) << "the virtual attribute needs no map";
}

}  // namespace
}  // namespace jorv::mountagent::jorv
