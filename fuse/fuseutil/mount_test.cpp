// Real mounts on /dev/fuse: the kernel drives our layer and a small
// in-memory file system. Needs root (the unprivileged case forks a child that
// drops to "nobody" and mounts through the fusermount3 helper).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <grp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fuse/fuseutil/file_system_server.h"
#include "fuse/fuseutil/memfs_test_util.h"
#include "fuse/mount.h"

namespace jorv::fuse::fuseutil {
namespace {

using namespace testutil;
using namespace std::chrono_literals;
namespace fo = fuseops;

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

// An open descriptor, closed when the scope ends, so that a failed assertion
// cannot leave the mount busy and its unmount waiting.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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

// A child that reads `path` (opened with direct I/O by MemFS's slow files, so
// the read is its own request) and exits 0 when the read ends with EINTR
// after SIGUSR1.
pid_t StartSlowReader(const std::string& path) {
  pid_t child = fork();
  if (child != 0) return child;
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test killed by its watchdog
  struct sigaction sa {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: the read must see the interrupt
  sigaction(SIGUSR1, &sa, nullptr);
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) _exit(10);
  char buf[16];
  ssize_t n = read(fd, buf, sizeof buf);
  _exit(n < 0 && errno == EINTR ? 0 : 11);
}

// Signals the slow reader; true when it ended within `bound`, its read
// interrupted.
testing::AssertionResult InterruptedWithin(pid_t child, std::chrono::seconds bound) {
  auto start = std::chrono::steady_clock::now();
  kill(child, SIGUSR1);
  int status = 0;
  if (waitpid(child, &status, 0) != child) return testing::AssertionFailure() << "waitpid failed";
  auto took = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return testing::AssertionFailure() << "reader status " << status << ": the read was not interrupted";
  if (took >= bound) return testing::AssertionFailure() << "the read waited out its delay";
  return testing::AssertionSuccess();
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(RealMount, InterruptCancelsReadInFlight) {
  fs_.AddSlowFile("slow");
  DoMount(AgentLikeConfig());
  pid_t child = StartSlowReader(dir_ + "/slow");
  ASSERT_GE(child, 0);
  ASSERT_TRUE(WaitFor([&] { return fs_.slowReadStarted.load(); }, 10s))
      << "the read never reached the file system";
  EXPECT_TRUE(InterruptedWithin(child, 15s));
}

// One slow READ holds up only itself: stat loops beside it go on (each stat
// is a LOOKUP and a GETATTR), and the INTERRUPT for it is read at once.
TEST_F(RealMount, SlowReadHoldsUpOnlyItself) {
  constexpr auto kDelay = 30s;
  fs_.AddSlowFile("slow", kDelay);
  DoMount(AgentLikeConfig());
  constexpr int kLoops = 4, kStats = 500;
  for (int i = 0; i < kLoops; ++i) ASSERT_TRUE(WriteAll(dir_ + "/f" + std::to_string(i), "x", 1));
  pid_t child = StartSlowReader(dir_ + "/slow");
  ASSERT_GE(child, 0);
  ASSERT_TRUE(WaitFor([&] { return fs_.slowReadsRunning.load() == 1; }, 10s))
      << "the read never reached the file system";

  std::atomic<int> failures{0};
  std::vector<std::thread> loops;
  for (int i = 0; i < kLoops; ++i) {
    loops.emplace_back([&, path = dir_ + "/f" + std::to_string(i)] {
      struct stat st;
      for (int n = 0; n < kStats; ++n)
        if (stat(path.c_str(), &st) != 0) ++failures;
    });
  }
  for (auto& t : loops) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fs_.slowReadsRunning.load(), 1) << "the stats waited for the slow read";
  EXPECT_TRUE(InterruptedWithin(child, kDelay / 2));
}

// Times the kernel sends beyond what a Time holds saturate (they used to
// wrap, 99999999999 reading back as 2216); times the file system gives the
// kernel arrive whole, before 1970 included.
TEST_F(RealMount, TimesOutsideTheNanosecondRange) {
  DoMount(AgentLikeConfig());
  std::string f = dir_ + "/f";
  ASSERT_TRUE(WriteAll(f, "x", 1));
  struct Case {
    int64_t sec;
    long nsec;
    int64_t wantSec;
    long wantNsec;
  } cases[] = {
      {99999999999, 0, 9223372036, 854775807},    // year 5138: the latest Time
      {-99999999999, 0, -9223372037, 145224192},  // year -1199: the earliest
      {4102444800, 123456789, 4102444800, 123456789},
      {-100, 5, -100, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sec);
    timespec ts[2] = {{c.sec, c.nsec}, {c.sec, c.nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0) << strerror(errno);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, c.wantSec);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.wantNsec);
    EXPECT_EQ(st.st_atim.tv_sec, c.wantSec);
  }
  EXPECT_EQ(RunCmd("touch -d @99999999999 " + f + " && stat -c %Y " + f), "9223372036\n");

  struct FromFS {
    fo::Time t;
    int64_t sec;
    long nsec;
  } fromFS[] = {
      {fo::Time::max(), 9223372036, 854775807},
      {fo::Time(std::chrono::seconds(-5000000000) + std::chrono::nanoseconds(3)), -5000000000, 3},
  };
  for (const auto& c : fromFS) {
    fs_.SetMtime("f", c.t);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, c.sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.nsec);
  }
}

// A name that is not UTF-8 (here Latin-1) is refused with EINVAL by every
// call that makes, finds or renames an entry or names an xattr; the same
// names in UTF-8 work.
TEST_F(RealMount, NamesThatAreNotUTF8AreRefused) {
  DoMount(AgentLikeConfig());
  const std::string f = dir_ + "/f";
  ASSERT_TRUE(WriteAll(f, "x", 1));
  for (const std::string word : {"\xe9t\xe9", "\xc3\xa9t\xc3\xa9"}) {
    const bool utf8 = word.size() == 5;
    SCOPED_TRACE(utf8 ? "UTF-8" : "Latin-1");
    const std::string p = dir_ + "/" + word;
    auto expect = [&](int rc, const char* what) {
      if (utf8) {
        EXPECT_EQ(rc, 0) << what << ": " << strerror(errno);
      } else {
        EXPECT_EQ(rc, -1) << what;
        EXPECT_EQ(errno, EINVAL) << what << ": " << strerror(errno);
      }
    };
    int fd = open((p + "-file").c_str(), O_CREAT | O_WRONLY, 0644);
    expect(fd < 0 ? -1 : close(fd), "create");
    struct stat st;
    expect(stat((p + "-file").c_str(), &st), "stat");
    expect(mkdir((p + "-dir").c_str(), 0755), "mkdir");
    expect(mknod((p + "-fifo").c_str(), S_IFIFO | 0644, 0), "mknod");
    expect(symlink("f", (p + "-ln").c_str()), "symlink");
    expect(link(f.c_str(), (p + "-hard").c_str()), "link");
    ASSERT_TRUE(WriteAll(dir_ + "/r", "y", 1));
    expect(rename((dir_ + "/r").c_str(), (p + "-renamed").c_str()), "rename to");
    if (utf8) expect(rename((p + "-renamed").c_str(), (dir_ + "/r").c_str()), "rename from");
    const std::string xname = "user." + word;
    expect(setxattr(f.c_str(), xname.c_str(), "v", 1, 0), "setxattr");
    char v[8];
    expect(getxattr(f.c_str(), xname.c_str(), v, sizeof v) == 1 ? 0 : -1, "getxattr");
    expect(removexattr(f.c_str(), xname.c_str()), "removexattr");
  }
  std::string listing = RunCmd("ls " + dir_);
  EXPECT_EQ(listing, "f\nr\n\xc3\xa9t\xc3\xa9-dir\n\xc3\xa9t\xc3\xa9-fifo\n\xc3\xa9t\xc3\xa9-file\n"
                     "\xc3\xa9t\xc3\xa9-hard\n\xc3\xa9t\xc3\xa9-ln\n");
}

// SETATTR's owner and group reach the file system, which may keep or
// refuse them.
TEST_F(RealMount, OwnerChangesReachTheFileSystem) {
  DoMount(AgentLikeConfig());
  const std::string f = dir_ + "/f";
  ASSERT_TRUE(WriteAll(f, "x", 1));
  ASSERT_EQ(chown(f.c_str(), 1234, 5678), 0) << strerror(errno);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  ASSERT_EQ(chown(f.c_str(), static_cast<uid_t>(-1), 42), 0);
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 42u);
}

// A connection that fails its INIT exchange: it reads the kernel's INIT,
// leaves it unanswered and closes the device.
Result<std::unique_ptr<Connection>> RefuseInit(int dev, const MountConfig&) {
  std::vector<char> buf(1 << 16);
  (void)!read(dev, buf.data(), buf.size());
  close(dev);
  return errors::New("Init: refused by the test");
}

// When the INIT exchange fails the mount is taken back: left in place it
// would fail every use of the directory with ENOTCONN.
TEST_F(RealMount, FailedInitUnmounts) {
  auto m = internal_mount::mountWith(dir_, *server_, AgentLikeConfig(), RefuseInit);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "newConnection: Init: refused by the test");
  EXPECT_TRUE(MountsLine(dir_).empty()) << MountsLine(dir_);
  struct stat st;
  EXPECT_EQ(stat(dir_.c_str(), &st), 0) << strerror(errno);
}

// The test file system keeps the rules of a POSIX one where the kernel
// leaves them to it.
TEST_F(RealMount, MemFSOpenFileOutlivesItsName) {
  DoMount(AgentLikeConfig());
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  Fd fd(open(a.c_str(), O_CREAT | O_RDWR, 0644));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(write(fd.get(), "hello", 5), 5);
  ASSERT_TRUE(WriteAll(b, "other", 5));
  Fd fdB(open(b.c_str(), O_RDONLY));
  ASSERT_GE(fdB.get(), 0);
  ASSERT_EQ(unlink(a.c_str()), 0);
  ASSERT_EQ(rename((dir_ + "/x").c_str(), b.c_str()), -1);  // no such source
  ASSERT_TRUE(WriteAll(dir_ + "/c", "new", 3));
  ASSERT_EQ(rename((dir_ + "/c").c_str(), b.c_str()), 0);  // b's old inode loses its name
  ASSERT_EQ(pwrite(fd.get(), "J", 1, 0), 1);
  char buf[16] = {};
  ASSERT_EQ(pread(fd.get(), buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "Jello");
  struct stat st;
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_size, 5);
  char bufB[16] = {};
  ASSERT_EQ(pread(fdB.get(), bufB, sizeof bufB, 0), 5);
  EXPECT_STREQ(bufB, "other");
  EXPECT_EQ(ReadAll(b, 16), "new");
}

TEST_F(RealMount, MemFSRenameRules) {
  DoMount(AgentLikeConfig());
  auto p = [&](const char* n) { return dir_ + "/" + n; };
  ASSERT_EQ(mkdir(p("full").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(p("full/x").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(p("empty").c_str(), 0755), 0);
  ASSERT_TRUE(WriteAll(p("f"), "f", 1));
  ASSERT_EQ(link(p("f").c_str(), p("g").c_str()), 0);
  struct Case {
    const char *from, *to;
    int err;
  } cases[] = {
      {"empty", "full", ENOTEMPTY},
      {"f", "empty", EISDIR},
      {"empty", "f", ENOTDIR},
      {"full", "full/x/in", EINVAL},
      {"f", "g", 0},  // two names of one inode: nothing happens
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(rename(p(c.from).c_str(), p(c.to).c_str()), c.err ? -1 : 0) << c.from << " -> " << c.to;
    EXPECT_EQ(errno, c.err) << c.from << " -> " << c.to;
  }
  struct stat st;
  EXPECT_EQ(stat(p("full/x").c_str(), &st), 0) << "a refused rename keeps the target's entries";
  EXPECT_EQ(stat(p("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  // A directory replaces an empty one; link counts follow.
  ASSERT_EQ(stat(p("full").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 3u);
  ASSERT_EQ(rename(p("full/x").c_str(), p("empty").c_str()), 0);
  ASSERT_EQ(stat(p("full").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(rmdir(p("full").c_str()), 0);
  EXPECT_EQ(unlink(p("g").c_str()), 0);
  ASSERT_EQ(stat(p("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

// Directory offsets are cookies: removing entries already listed, or adding
// new ones, while a listing runs neither repeats nor skips the others.
TEST_F(RealMount, MemFSReaddirOffsetsStable) {
  DoMount(AgentLikeConfig());
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(WriteAll(dir_ + "/n" + std::to_string(i), "", 1));
  Fd fd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_GE(fd.get(), 0);
  std::map<std::string, int> seen;
  auto readSome = [&] {
    alignas(8) char buf[1024];  // a few entries per call
    long n = syscall(SYS_getdents64, fd.get(), buf, sizeof buf);
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      ++seen[d->d_name];
      off += d->d_reclen;
    }
    return n;
  };
  ASSERT_GT(readSome(), 0);
  // Remove what was listed so far and add new names.
  std::vector<std::string> listed;
  for (const auto& [name, n] : seen)
    if (name != "." && name != "..") listed.push_back(name);
  ASSERT_FALSE(listed.empty());
  for (const auto& name : listed) ASSERT_EQ(unlink((dir_ + "/" + name).c_str()), 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteAll(dir_ + "/new" + std::to_string(i), "", 1));
  while (readSome() > 0) {
  }
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(seen["n" + std::to_string(i)], 1) << "n" << i;
  EXPECT_EQ(seen["."], 1);
  EXPECT_EQ(seen[".."], 1);
}

TEST_F(RealMount, MemFSTimes) {
  DoMount(AgentLikeConfig());
  const std::string d = dir_ + "/d", f = d + "/f";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  const timespec past[2] = {{1000, 0}, {1000, 0}};
  auto stamps = [](const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return std::tuple(st.st_atim.tv_sec, st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  };
  auto age = [&](const std::string& p) { ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), past, 0), 0); };

  age(d);
  ASSERT_TRUE(WriteAll(f, "x", 1));
  EXPECT_GT(std::get<1>(stamps(d)), 1000) << "a new entry changes its directory's mtime";
  age(f);
  ASSERT_TRUE(WriteAll(f, "xy", 2));
  EXPECT_GT(std::get<1>(stamps(f)), 1000) << "a write changes the file's mtime";
  age(f);
  EXPECT_EQ(ReadAll(f, 16), "xy");
  EXPECT_GT(std::get<0>(stamps(f)), 1000) << "a read changes the file's atime";
  age(f);
  const auto ctimeBefore = std::get<2>(stamps(f));
  std::this_thread::sleep_for(1100ms);  // ctime has no setter: let a second pass
  ASSERT_EQ(chmod(f.c_str(), 0600), 0);
  auto [at, mt, ct] = stamps(f);
  EXPECT_EQ(mt, 1000) << "chmod leaves mtime";
  EXPECT_GT(ct, ctimeBefore) << "chmod changes ctime";
  age(d);
  ASSERT_EQ(unlink(f.c_str()), 0);
  EXPECT_GT(std::get<1>(stamps(d)), 1000) << "a removed entry changes its directory's mtime";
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

constexpr uid_t kNobody = 65534;

// Runs body in a child process with a world-readable /dev/fuse of its own,
// as "nobody"; returns the child's pid. The child exits with what body
// returns (19 and 20: its set-up failed).
pid_t ForkAsNobody(const std::string& scratch, const std::function<int()>& body) {
  pid_t child = fork();
  if (child != 0) return child;
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // its device closes with it, ending the mount
  if (!PrivateWorldReadableFuseDevice(scratch)) _exit(19);
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(20);
  _exit(body());
}

int ExitCode(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// As an unprivileged user the mount call is refused and fusermount3 mounts.
TEST_F(RealMount, UnprivilegedMountGoesThroughHelper) {
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t child = ForkAsNobody(tmp_.path(), [&] {
    close(toParent[0]);
    close(toChild[1]);
    MemFS fs;
    auto server = NewFileSystemServer(fs);
    MountConfig cfg;
    cfg.FSName = "kuvofs";
    auto m = Mount(dir_, *server, cfg);
    if (!m.ok()) {
      std::fprintf(stderr, "child mount: %s\n", m.error().Message().c_str());
      return 21;
    }
    std::string data = Pattern(200000, 7);
    bool ok = WriteAll(dir_ + "/f", data, 65536) && ReadAll(dir_ + "/f", 4096) == data;
    char c = ok ? 'y' : 'n';
    if (write(toParent[1], &c, 1) != 1) return 22;
    if (read(toChild[0], &c, 1) != 1) return 23;  // parent has looked at /proc/mounts
    if (std::system(("fusermount3 -u " + dir_).c_str()) != 0) return 24;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    if ((*m)->Join(ctx)) return 25;
    return ok && fs.destroyed == 1 ? 0 : 26;
  });
  ASSERT_GE(child, 0);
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
  EXPECT_EQ(ExitCode(child), 0);
  close(toParent[0]);
  close(toChild[1]);
}

// Through the helper too, a failed INIT leaves no mount behind.
TEST_F(RealMount, FailedInitUnmountsThroughHelper) {
  ASSERT_EQ(chown(dir_.c_str(), kNobody, kNobody), 0);
  pid_t child = ForkAsNobody(tmp_.path(), [&] {
    MountConfig cfg;
    cfg.FSName = "kuvofs";
    auto m = internal_mount::mountWith(dir_, *server_, cfg, RefuseInit);
    if (m.ok()) return 21;
    if (m.error().Message() != "newConnection: Init: refused by the test") {
      std::fprintf(stderr, "child mount: %s\n", m.error().Message().c_str());
      return 22;
    }
    return MountsLine(dir_, "/proc/self/mounts").empty() ? 0 : 23;
  });
  ASSERT_GE(child, 0);
  EXPECT_EQ(ExitCode(child), 0) << "23: the dead mount stayed";
}

// A file system that crashes while serving the FLUSH of the process's own
// close(): the close waits in the kernel for an answer no thread is left
// to give, and the dying process waits for that thread. The watchdog's
// crash handling aborts the connection, so the process dies of its signal.
TEST_F(RealMount, ACrashWhileTheProcessItselfWaitsForAnAnswerEndsTheProcess) {
  class CrashingFlush : public MemFS {
   public:
    Error FlushFile(const Context&, fo::FlushFileOp&) override {
      raise(SIGSEGV);
      return {};
    }
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    CrashingFlush fs;
    auto server = NewFileSystemServer(fs);
    auto m = Mount(dir_, *server, AgentLikeConfig());
    if (!m.ok()) _exit(21);
    const int fd = open((dir_ + "/f").c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) _exit(22);
    close(fd);  // ends once the connection is aborted; the crash goes on meanwhile
    std::this_thread::sleep_for(20s);
    _exit(23);  // no crash
  }
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 300 && (got = waitpid(child, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(100ms);
  if (got == 0) {
    ADD_FAILURE() << "the crashed process did not end within 30 s";
    DetachMount(dir_);
    waitpid(child, &status, 0);
  }
  umount2(dir_.c_str(), MNT_DETACH);
  ASSERT_EQ(got, child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

}  // namespace
}  // namespace jorv::fuse::fuseutil
