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

#include "mount-agent/jorv/cache_chunk_writes.h"
#include "mount-agent/jorv/containerpool.h"
#include "mount-agent/jorv/mount_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::MountTest;
namespace fo = fuse::fuseops;
using namespace std::chrono_literals;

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
      {"get fsid", [&] { fo::GetXattrOp op{.Inode = top, .Name = "fsid", .Dst = dst}; return fs_->GetXattr(bg_, op); },
       EAGAIN},
      {"get user.x", [&] { fo::GetXattrOp op{.Inode = top, .Name = "user.x", .Dst = dst}; return fs_->GetXattr(bg_, op); },
       ENODATA},
      {"list", [&] { fo::ListXattrOp op{.Inode = top, .Dst = dst}; return fs_->ListXattr(bg_, op); }, ENOSYS},
      {"set", [&] { fo::SetXattrOp op{.Inode = top, .Name = "user.x"}; return fs_->SetXattr(bg_, op); }, ENOSYS},
      {"remove", [&] { fo::RemoveXattrOp op{.Inode = top, .Name = "user.x"}; return fs_->RemoveXattr(bg_, op); },
       ENOSYS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(answer(c.call), c.want);
  }
  fs_->hbStatus = HBStatusOK;
  fo::GetXattrOp op{.Inode = top, .Name = "fsid", .Dst = dst};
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
    fs_->targetPoolID = 1;
    fs_->Options->ContainerUploaderCount = 1;
    const std::string cntr = tmp_.path() + fmt::format("/cntr{}", pools_++);
    ASSERT_EQ(::mkdir(cntr.c_str(), 0700), 0);
    ContainerPoolTuning t;
    t.monitorPeriod = 100ms;
    t.noSpacePause = 20ms;
    auto p = NewContainerPool(fs_, fs_->Journal->dbHandle.get(), 5, 64 << 20, 8388736, 4096, 4096, cntr, t);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    fs_->CntrPool = std::move(*p);
    fs_->startChunkHashers();
    ASSERT_FALSE(fs_->startChunkWriters());
    auto txns = StartChunkCacheTxnService(fs_);
    ASSERT_TRUE(txns.ok()) << txns.error().Message();
    fs_->ChunkCacheTxns = std::move(*txns);
  }
  void StopWritePath() {
    if (!fs_) return;
    fs_->ChunkCacheTxns.reset();
    fs_->CntrPool.reset();
  }
  void RemountOnResetStore(const api::Filespace& vol) {
    Unmount();
    StopWritePath();
    Remount(true);
    ASSERT_FALSE(HasFatalFailure());
    Volume(vol);
    StartWritePath();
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

  ASSERT_TRUE(Eventually(
      [&] {
        return Uploaded();
      },
      60s))
      << "the attribute megablocks' containers reach the server";
  RemountOnResetStore(vol);
  ASSERT_FALSE(HasFatalFailure());
  check("after a rebuild on a reset store");
  EXPECT_EQ(ReadAll(f), "data") << "the file's data megablock stays attached";

  // A change after the rebuild reads the stored map first.
  ASSERT_EQ(removexattr(f.c_str(), "user.bin"), 0) << strerror(errno);
  EXPECT_EQ(XattrNames(f), (std::set<std::string>{"fsid", "user.a"}));
}

}  // namespace
}  // namespace jorv::mountagent::jorv
