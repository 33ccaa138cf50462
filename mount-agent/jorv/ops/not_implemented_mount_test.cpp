// A real mount on /dev/fuse of a file system that defines only GETATTR and
// LOOKUP: what it leaves out reaches the kernel as ENOSYS, each refusal
// leaving one information line. Needs root.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "common/logs/logtest.h"
#include "fuse/errno.h"
#include "fuse/fuseutil/file_system_server.h"
#include "fuse/fuseutil/memfs_test_util.h"
#include "fuse/mount.h"
#include "mount-agent/jorv/ops/not_implemented_fs.h"

namespace jorv::mountagent::jorv {
namespace {

namespace fo = fuse::fuseops;
using namespace std::chrono_literals;

// The root with one file "f" (inode 2) and one symbolic link "l" (inode 3).
class LinkFreeFS : public NotImplementedFileSystem {
 public:
  // Only the root has entries, so any other parent gets ENOENT. Child is set before the attributes
  // are built, because they are chosen by that number: "l" gives 3 and thus a symbolic link's
  // mode.
  Error LookUpInode(const Context&, fo::LookUpInodeOp& op) override {
    if (op.Parent != fo::RootInodeID) return fuse::Errno(ENOENT);
    if (op.Name == "f") op.Entry.Child = 2;
    else if (op.Name == "l") op.Entry.Child = 3;
    else return fuse::Errno(ENOENT);
    op.Entry.Attributes = attributes(op.Entry.Child);
    return {};
  }
  Error GetInodeAttributes(const Context&, fo::GetInodeAttributesOp& op) override {
    // The inodes served are 1 (the root), 2 and 3; 4, for example, gets ENOENT.
    if (op.Inode < 1 || op.Inode > 3) return fuse::Errno(ENOENT);
    op.Attributes = attributes(op.Inode);
    return {};
  }

 private:
  static fo::InodeAttributes attributes(fo::InodeID id) {
    fo::InodeAttributes a;
    a.Uid = getuid();
    a.Gid = getgid();
    a.Nlink = id == 1 ? 2 : 1;
    // The | binds tighter than ?:, so inode 1 becomes a directory with 0755, inode 2 a plain 0644
    // file and inode 3 a link with 0777. An id outside 1 to 3 would also come out as a link, which
    // is why both callers check first.
    a.Mode = id == 1 ? fo::ModeDir | 0755 : id == 2 ? 0644 : fo::ModeSymlink | 0777;
    a.Size = id == 2 ? 5 : id == 3 ? 1 : 0;
    return a;
  }
};

TEST(NotImplementedMount, LinksAndReadlinkFailWithOneLineEach) {
  ASSERT_EQ(geteuid(), 0u) << "real FUSE mounts need root and /dev/fuse";
  ASSERT_EQ(access("/dev/fuse", R_OK | W_OK), 0) << "/dev/fuse is missing";
  logs::testing::TempDir logDir;
  const std::string log = logs::testing::SetupFileLogger(logDir.path());

  fuse::fuseutil::testutil::TempDir tmp;
  const std::string dir = tmp.path() + "/mnt";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  fuse::fuseutil::testutil::Watchdog watchdog(dir, 90s);
  // Declared before the server and the mount, so it is destroyed after them.
  LinkFreeFS fs;
  auto server = fuse::fuseutil::NewFileSystemServer(fs);
  fuse::MountConfig cfg;
  cfg.FSName = "kuvofs";
  auto m = fuse::Mount(dir, *server, cfg);
  ASSERT_TRUE(m.ok()) << m.error().Message();

  struct stat st;
  // lstat keeps the kernel from following "l", which would need ReadSymlink and add a second line
  // for it to the log.
  ASSERT_EQ(lstat((dir + "/f").c_str(), &st), 0) << strerror(errno);
  ASSERT_EQ(lstat((dir + "/l").c_str(), &st), 0) << strerror(errno);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // The kernel can ask for a new name only once LookUpInode has answered ENOENT for it, as it does
  // for "new" and "hard".
  EXPECT_EQ(symlink("f", (dir + "/new").c_str()), -1);  // ln -s
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(link((dir + "/f").c_str(), (dir + "/hard").c_str()), -1);  // ln
  // Newer kernels turn the file system's ENOSYS for a hard link into EPERM.
  EXPECT_TRUE(errno == ENOSYS || errno == EPERM) << strerror(errno);
  char target[16];
  EXPECT_EQ(readlink((dir + "/l").c_str(), target, sizeof target), -1);  // readlink
  EXPECT_EQ(errno, ENOSYS);

  // The mount must go before Join, which waits at most 20 seconds for serving to end; an Error
  // that tests false means success. The log is synced after that, so that the line from Destroy is
  // in it when it is read.
  ASSERT_EQ(umount2(dir.c_str(), MNT_DETACH), 0) << strerror(errno);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  EXPECT_FALSE((*m)->Join(ctx));
  logs::PackageLogger().Sync();

  const std::string text = logs::testing::ReadFile(log);
  for (const char* op : {"CreateSymlink", "CreateLink", "ReadSymlink", "Destroy"}) {
    // Matches, for example, a line ending in "[7] not_implemented_fs.cpp CreateLink:30". The $
    // right after the digits also demands that no fields follow.
    std::regex line(std::string(R"(\tINFO\t.*\t\[\d+\] not_implemented_fs\.cpp )") + op + R"(:\d+$)");
    int n = 0;
    for (const std::string& l : logs::testing::Lines(text)) n += std::regex_search(l, line);
    // Exactly one: 0 would mean a refusal without its line or under another name, 2 a request
    // logged twice. Lines of other operations the kernel may send are not counted.
    EXPECT_EQ(n, 1) << op << " in\n" << text;
  }
}

}  // namespace
}  // namespace jorv::mountagent::jorv
