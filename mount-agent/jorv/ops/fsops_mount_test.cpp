// The file system served on /dev/fuse over kuvo-standin and MariaDB: what
// POSIX calls on the mount see. Needs root.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <set>

#include "mount-agent/jorv/ops/mount_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::MountTest;
using namespace std::chrono_literals;

class FsOpsMount : public MountTest {
 protected:
  std::set<std::string> List(const std::string& rel) {
    std::set<std::string> out;
    DIR* d = opendir(Path(rel).c_str());
    EXPECT_NE(d, nullptr) << rel << ": " << strerror(errno);
    if (!d) return out;
    while (dirent* e = readdir(d)) out.insert(e->d_name);
    closedir(d);
    return out;
  }
  size_t OpenHandles() {
    std::shared_lock<std::shared_mutex> l(fs_->handleTable.handleLock);
    return fs_->handleTable.openHandles.size();
  }
};

TEST_F(FsOpsMount, StatfsReportsTheFixedFigures) {
  struct statvfs st;
  ASSERT_EQ(statvfs(dir_.c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.f_frsize, 1048576u);
  EXPECT_EQ(st.f_bsize, 134217728u);  // the kernel shows the I/O size here
  EXPECT_EQ(st.f_blocks, 1073741824u);
  EXPECT_EQ(st.f_bfree, 1073741824u);
  EXPECT_EQ(st.f_bavail, 1073741824u);
  EXPECT_EQ(st.f_files, 1152921504606846975ull);
  EXPECT_EQ(st.f_ffree, 1152921504606846975ull);
}

TEST_F(FsOpsMount, StatAndListVolumesFilesAndDirectories) {
  api::Filespace vol = SeedVolume("vol1");
  SeedFile(vol, "a", "hello", 0640);
  const uint64_t d = Put(vol.ID, {.ll = "d", .dir = true});
  SeedFile(vol, "inner", "", 0600, d);

  EXPECT_TRUE(List("").contains("vol1"));
  EXPECT_EQ(List("vol1"), (std::set<std::string>{".", "..", "a", "d"}));
  EXPECT_EQ(List("vol1/d"), (std::set<std::string>{".", "..", "inner"}));

  struct Case {
    const char* path;
    mode_t mode;
    off_t size;
  } cases[] = {
      {"vol1", S_IFDIR | 0755, 0},
      {"vol1/a", S_IFREG | 0640, 5},
      {"vol1/d", S_IFDIR | 0755, 0},
      {"vol1/d/inner", S_IFREG | 0600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st;
    ASSERT_EQ(stat(Path(c.path).c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_mode, c.mode);
    if (S_ISREG(c.mode)) {
      EXPECT_EQ(st.st_size, c.size);
    }
    EXPECT_EQ(st.st_uid, getuid());
  }
  struct stat st;
  EXPECT_EQ(stat(Path("vol1/A").c_str(), &st), -1) << "names match byte for byte";
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(stat(Path("vol1/missing").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FsOpsMount, ALongListingComesWholeOverManyReads) {
  api::Filespace vol = SeedVolume("big");
  std::set<std::string> want{".", ".."};
  for (int i = 0; i < 600; ++i) {
    const std::string name = fmt::format("file-with-a-longish-name-{:04}", i);
    Put(vol.ID, {.ll = name});
    want.insert(name);
  }
  EXPECT_EQ(List("big"), want);
}

TEST_F(FsOpsMount, ReadsOfFilesWhoseDataIsOnTheServer) {
  api::Filespace vol = SeedVolume("data");
  std::string data(700 * 1024 + 13, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 7);
  SeedFile(vol, "f", data);
  SeedFile(vol, "empty", "");

  EXPECT_TRUE(ReadAll(Path("data/f")) == data);
  {
    // Small sequential reads: after ten of them the history asks for read-ahead.
    const int fd = open(Path("data/f").c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string got;
    alignas(4096) static char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fd);
    EXPECT_TRUE(got == data) << got.size();
  }
  EXPECT_EQ(ReadAll(Path("data/empty")), "");
  const int fd = open(Path("data/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  struct Case {
    const char* name;
    off_t offset;
    size_t length;
    size_t want;
  } cases[] = {
      {"inside", 4096, 10000, 10000},
      {"across the end", static_cast<off_t>(data.size() - 100), 4096, 100},
      {"at the end", static_cast<off_t>(data.size()), 4096, 0},
      {"past the end", static_cast<off_t>(data.size() + 5000), 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf(c.length, '\0');
    const ssize_t n = pread(fd, buf.data(), buf.size(), c.offset);
    ASSERT_EQ(n, static_cast<ssize_t>(c.want)) << strerror(errno);
    EXPECT_TRUE(buf.substr(0, c.want) == data.substr(std::min<size_t>(c.offset, data.size()), c.want));
  }
  close(fd);
  EXPECT_TRUE(Eventually([&] { return OpenHandles() == 0; })) << "released handles close";
}

TEST_F(FsOpsMount, LinksAndSymlinksAreRefused) {
  api::Filespace vol = SeedVolume("links");
  SeedFile(vol, "f", "x");
  EXPECT_EQ(symlink("f", Path("links/s").c_str()), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(link(Path("links/f").c_str(), Path("links/h").c_str()), -1);
  // Newer kernels turn the file system's ENOSYS for a hard link into EPERM.
  EXPECT_TRUE(errno == ENOSYS || errno == EPERM) << strerror(errno);
  const int fd = open(Path("links/f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(fallocate(fd, 0, 0, 100), -1);
  EXPECT_TRUE(errno == ENOSYS || errno == EOPNOTSUPP) << strerror(errno);
  close(fd);
}

TEST_F(FsOpsMount, RecoveryPendingRefusesWithEagainYetReleasesClose) {
  api::Filespace vol = SeedVolume("rec");
  SeedFile(vol, "f", "data");
  const int fd = open(Path("rec/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  DIR* d = opendir(Path("rec").c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(OpenHandles(), 2u);
  fs_->hbStatus = HBStatusRecoveryPending;
  struct stat st;
  EXPECT_EQ(stat(Path("rec/f").c_str(), &st), -1);
  EXPECT_EQ(errno, EAGAIN);
  char c;
  EXPECT_EQ(pread(fd, &c, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(fd);
  closedir(d);
  EXPECT_TRUE(Eventually([&] { return OpenHandles() == 0; })) << "releases are served while recovery is pending";
  fs_->hbStatus = HBStatusOK;
  EXPECT_EQ(ReadAll(Path("rec/f")), "data");
}

// touch -d of the real tool, run without a shell.
int Touch(const std::string& when, const std::string& path) {
  std::vector<std::string> args{"touch", "-d", when, path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "touch", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FsOpsMount, ModeAndTimeChangesAreStoredAndComeBackAfterARemount) {
  api::Filespace vol = SeedVolume("attrs");
  SeedFile(vol, "f", "abc", 0644);
  SeedFile(vol, "g", "xyz", 0644);
  Put(vol.ID, {.ll = "d", .dir = true});

  ASSERT_EQ(chmod(Path("attrs/f").c_str(), 0600), 0) << strerror(errno);
  ASSERT_EQ(chmod(Path("attrs/d").c_str(), 0710), 0) << strerror(errno);
  ASSERT_EQ(Touch("2011-06-07 08:09:10 UTC", Path("attrs/f")), 0);
  const timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("attrs/d").c_str(), times, 0), 0) << strerror(errno);
  {
    // Through an open file: stored at once, not at a write-back.
    const int fd = open(Path("attrs/g").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(fchmod(fd, 0604), 0) << strerror(errno);
    close(fd);
  }

  struct Case {
    const char* path;
    mode_t mode;
    time_t atime, mtime;  // 0: not checked
  } cases[] = {
      {"attrs/f", S_IFREG | 0600, 1307434150, 1307434150},
      {"attrs/g", S_IFREG | 0604, 0, 0},
      {"attrs/d", S_IFDIR | 0710, 1000000000, 1200000000},
  };
  auto check = [&](const char* when) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(when) + " " + c.path);
      struct stat st;
      ASSERT_EQ(stat(Path(c.path).c_str(), &st), 0) << strerror(errno);
      EXPECT_EQ(st.st_mode, c.mode);
      if (c.atime) {
        EXPECT_EQ(st.st_atim.tv_sec, c.atime);
      }
      if (c.mtime) {
        EXPECT_EQ(st.st_mtim.tv_sec, c.mtime);
      }
    }
  };
  check("mounted");
  Remount(true);
  ASSERT_FALSE(HasFatalFailure());
  Volume(vol);
  check("after a remount on a reset store");
}

TEST_F(FsOpsMount, OwnersStayAndFixedDirectoriesKeepTheirAttributes) {
  api::Filespace vol = SeedVolume("own");
  SeedFile(vol, "f", "abc");
  const std::string f = Path("own/f");
  EXPECT_EQ(chown(f.c_str(), getuid() + 1, static_cast<gid_t>(-1)), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(chown(f.c_str(), static_cast<uid_t>(-1), getgid() + 1), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(chown(f.c_str(), getuid(), getgid()), 0) << "no change is no refusal";
  for (const std::string& p : {dir_, Path("own")}) {
    EXPECT_EQ(chmod(p.c_str(), 0700), -1) << p;
    EXPECT_EQ(errno, EROFS) << p;
  }
  struct stat st;
  ASSERT_EQ(stat(Path("own").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
