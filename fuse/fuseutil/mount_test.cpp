// Real mounts on /dev/fuse: the kernel drives our layer and a small
// in-memory file system. Needs root (the unprivileged case forks a child that
// drops to "nobody" and mounts through the fusermount3 helper).
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fuse/fuseutil/file_system_server.h"
#include "fuse/fuseutil/memfs_test_util.h"
#include "fuse/mount.h"

namespace jorv::fuse::fuseutil {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

MountConfig AgentLikeConfig() {
  MountConfig cfg;
  cfg.FSName = "kuvofs";
  cfg.Options = {{"allow_other", ""}};
  cfg.DisableWritebackCaching = true;
  cfg.ReadAhead = 1024;
  return cfg;
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

bool WriteAll(const std::string& path, const std::string& data, size_t chunk) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  for (size_t off = 0; off < data.size(); off += chunk) {
    size_t n = std::min(chunk, data.size() - off);
    if (write(fd, data.data() + off, n) != static_cast<ssize_t>(n)) {
      close(fd);
      return false;
    }
  }
  return close(fd) == 0;
}

std::string ReadAll(const std::string& path, size_t chunk) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<open failed>";
  std::string out;
  std::vector<char> buf(chunk);
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) out.append(buf.data(), n);
  close(fd);
  return out;
}

// Files of many sizes under dir/sub, written and read in chunks that do not
// line up with the kernel's pages.
void WriteAndReadManySizes(const std::string& dir) {
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0) << strerror(errno);
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 65536, 131073, 1 << 20, (3 << 20) + 7};
  const size_t chunks[] = {1000, 4096, 65537, 1 << 20};
  unsigned seed = 1;
  for (size_t n : sizes) {
    for (size_t chunk : chunks) {
      std::string path = dir + "/sub/f" + std::to_string(n) + "_" + std::to_string(chunk);
      std::string data = Pattern(n, seed++);
      ASSERT_TRUE(WriteAll(path, data, chunk)) << path << ": " << strerror(errno);
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(static_cast<size_t>(st.st_size), n) << path;
      EXPECT_TRUE(ReadAll(path, chunk + 3) == data) << path;
    }
  }
}

class RealMount : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0u) << "real FUSE mounts need root and /dev/fuse";
    ASSERT_EQ(access("/dev/fuse", R_OK | W_OK), 0) << "/dev/fuse is missing";
    dir_ = tmp_.path() + "/mnt";
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    watchdog_ = std::make_unique<Watchdog>(dir_, 90s);
    server_ = NewFileSystemServer(fs_);
  }
  void TearDown() override {
    if (mfs_) {
      if (!MountsLine(dir_).empty()) umount2(dir_.c_str(), MNT_DETACH);
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
      EXPECT_FALSE(mfs_->Join(ctx)) << "serving did not end after unmount";
      mfs_.reset();
    }
    watchdog_.reset();
  }
  void DoMount(MountConfig cfg) {
    auto m = Mount(dir_, *server_, cfg);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    mfs_ = std::move(*m);
  }

  TempDir tmp_;
  std::string dir_;
  MemFS fs_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<MountedFileSystem> mfs_;
  std::unique_ptr<Watchdog> watchdog_;
};

TEST_F(RealMount, KernelSeesOurFileSystem) {
  DoMount(AgentLikeConfig());
  EXPECT_EQ(mfs_->Dir(), dir_);

  std::string line = MountsLine(dir_);
  ASSERT_FALSE(line.empty());
  std::istringstream ls(line);
  std::string src, mnt, type, opts;
  ls >> src >> mnt >> type >> opts;
  EXPECT_EQ(src, "kuvofs");
  EXPECT_EQ(type, "fuse");
  for (const char* o : {"rw", "nosuid", "nodev", "user_id=0", "group_id=0", "default_permissions",
                        "allow_other"})
    EXPECT_NE(("," + opts + ",").find(std::string(",") + o + ","), std::string::npos) << o << " in " << opts;

  WriteAndReadManySizes(dir_);

  // A read at an offset inside a large file.
  {
    std::string path = dir_ + "/sub/f1048576_4096";
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[100];
    ASSERT_EQ(pread(fd, buf, sizeof buf, 500000), 100);
    close(fd);
    std::string all = ReadAll(path, 1 << 20);
    EXPECT_EQ(std::string(buf, 100), all.substr(500000, 100));
  }

  ASSERT_EQ(symlink("sub/f1_1000", (dir_ + "/ln").c_str()), 0) << strerror(errno);
  char target[64] = {};
  ASSERT_EQ(readlink((dir_ + "/ln").c_str(), target, sizeof target), 11);
  EXPECT_STREQ(target, "sub/f1_1000");

  std::string listing = RunCmd("ls -la " + dir_ + "/sub");
  EXPECT_NE(listing.find(" .\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" ..\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("-rw-r--r-- 1 root root 3145735 "), std::string::npos) << listing;
  EXPECT_NE(listing.find(" f3145735_1048576\n"), std::string::npos) << listing;
  EXPECT_EQ(RunCmd("stat -c '%s %F %a' " + dir_ + "/sub/f4097_1000"), "4097 regular file 644\n");
  EXPECT_EQ(RunCmd("stat -c '%F %a' " + dir_ + "/sub"), "directory 755\n");
  EXPECT_EQ(RunCmd("find " + dir_ + " -name 'f4096_*' | sort"),
            dir_ + "/sub/f4096_1000\n" + dir_ + "/sub/f4096_1048576\n" + dir_ + "/sub/f4096_4096\n" +
                dir_ + "/sub/f4096_65537\n");
  EXPECT_EQ(RunCmd("find " + dir_ + " | wc -l"), std::to_string(1 + 1 + 1 + 36) + "\n");

  // Rename across directories and unlink, as the kernel sees them.
  std::string from = dir_ + "/sub/f65536_4096", to = dir_ + "/moved";
  std::string before = ReadAll(from, 4096);
  ASSERT_EQ(rename(from.c_str(), to.c_str()), 0) << strerror(errno);
  struct stat st;
  EXPECT_EQ(stat(from.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ReadAll(to, 8192), before);
  ASSERT_EQ(unlink(to.c_str()), 0);
  EXPECT_EQ(stat(to.c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(rmdir((dir_ + "/sub").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);

  // Truncation through SETATTR.
  ASSERT_EQ(truncate((dir_ + "/sub/f4097_4096").c_str(), 10), 0);
  EXPECT_EQ(ReadAll(dir_ + "/sub/f4097_4096", 100).size(), 10u);

  struct statvfs sv;
  ASSERT_EQ(statvfs(dir_.c_str(), &sv), 0);
  EXPECT_EQ(sv.f_blocks, 1000u);
  EXPECT_EQ(sv.f_bavail, 500u);
  EXPECT_EQ(sv.f_frsize, 4096u);
  EXPECT_EQ(sv.f_files, 100u);
  EXPECT_EQ(sv.f_namemax, 255u);

  // The helper's lazy unmount ends serving; Destroy runs once.
  ASSERT_EQ(std::system(("fusermount3 -uz " + dir_).c_str()), 0);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  EXPECT_FALSE(mfs_->Join(ctx));
  EXPECT_EQ(fs_.destroyed.load(), 1);
  EXPECT_GT(fs_.forgets.load(), 0) << "the kernel's forgets reach the file system";
  EXPECT_TRUE(MountsLine(dir_).empty());
}

TEST_F(RealMount, WritebackCaching) {
  MountConfig cfg = AgentLikeConfig();
  cfg.DisableWritebackCaching = false;
  DoMount(cfg);
  WriteAndReadManySizes(dir_);
  // Overwrite inside a cached file: the kernel reads the page back first.
  std::string path = dir_ + "/sub/f4097_4096";
  std::string want = ReadAll(path, 4096);
  ASSERT_EQ(want.size(), 4097u);
  want[4095] = want[4096] = 'Z';
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "ZZ", 2, 4095), 2);
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
  EXPECT_TRUE(ReadAll(path, 4096) == want);
}

TEST_F(RealMount, JoinHonoursItsContext) {
  DoMount(AgentLikeConfig());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  Error err = mfs_->Join(ctx);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is<sync::DeadlineExceededError>()) << err.Message();
}

void OnSignal(int) {}

TEST_F(RealMount, InterruptCancelsReadInFlight) {
  fs_.AddSlowFile("slow");
  DoMount(AgentLikeConfig());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test killed by its watchdog
    struct sigaction sa {};
    sa.sa_handler = OnSignal;  // no SA_RESTART: the read must see the interrupt
    sigaction(SIGUSR1, &sa, nullptr);
    int fd = open((dir_ + "/slow").c_str(), O_RDONLY);
    if (fd < 0) _exit(10);
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    _exit(n < 0 && errno == EINTR ? 0 : 11);
  }
  for (int i = 0; i < 1000 && !fs_.slowReadStarted; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs_.slowReadStarted) << "the read never reached the file system";
  auto start = std::chrono::steady_clock::now();
  kill(child, SIGUSR1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the read waited out its sleep";
}

// Gives this process a mount namespace of its own in which /dev/fuse has the
// usual 0666 mode of a stock system (here the device is root-only, which
// would stop fusermount3 as any user). Returns false on failure.
bool PrivateWorldReadableFuseDevice(const std::string& scratch) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::string dev = scratch + "/dev";
  if (mkdir(dev.c_str(), 0755) != 0) return false;
  if (mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0) return false;
  std::string node = dev + "/fuse";
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(10, 229)) != 0) return false;
  if (chmod(node.c_str(), 0666) != 0) return false;
  return mount(node.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr) == 0;
}

// As an unprivileged user the mount call is refused and fusermount3 mounts.
TEST_F(RealMount, UnprivilegedMountGoesThroughHelper) {
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // its device closes with it, ending the mount
    close(toParent[0]);
    close(toChild[1]);
    if (!PrivateWorldReadableFuseDevice(tmp_.path())) _exit(19);
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(20);
    MemFS fs;
    auto server = NewFileSystemServer(fs);
    MountConfig cfg;
    cfg.FSName = "kuvofs";
    auto m = Mount(dir_, *server, cfg);
    if (!m.ok()) {
      std::fprintf(stderr, "child mount: %s\n", m.error().Message().c_str());
      _exit(21);
    }
    std::string data = Pattern(200000, 7);
    bool ok = WriteAll(dir_ + "/f", data, 65536) && ReadAll(dir_ + "/f", 4096) == data;
    char c = ok ? 'y' : 'n';
    if (write(toParent[1], &c, 1) != 1) _exit(22);
    if (read(toChild[0], &c, 1) != 1) _exit(23);  // parent has looked at /proc/mounts
    if (std::system(("fusermount3 -u " + dir_).c_str()) != 0) _exit(24);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    if ((*m)->Join(ctx)) _exit(25);
    _exit(ok && fs.destroyed == 1 ? 0 : 26);
  }
  close(toParent[1]);
  close(toChild[0]);
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1) << "child failed before mounting";
  EXPECT_EQ(c, 'y') << "writes and reads as nobody";
  // The mount lives in the child's namespace.
  std::string line = MountsLine(dir_, "/proc/" + std::to_string(child) + "/mounts");
  EXPECT_NE(line.find("kuvofs " + dir_ + " fuse "), std::string::npos) << line;
  EXPECT_NE(line.find("user_id=65534,group_id=65534"), std::string::npos) << line;
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child exit " << WEXITSTATUS(status);
  close(toParent[0]);
  close(toChild[1]);
}

}  // namespace
}  // namespace jorv::fuse::fuseutil
