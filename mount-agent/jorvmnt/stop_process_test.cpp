// The orderly stop of jorvmnt as a process while a writer is busy: every
// write that returned is on the server once the agent has ended, and reads
// back after a restart. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mount-agent/jorvmnt/agent_process_test_util.h"

namespace jorv::mountagent::jorvmnt {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr size_t kBlock = 1 << 20;
constexpr size_t kFsyncEvery = 64 << 20;
constexpr size_t kWriteAtMost = size_t{1} << 30;

// Writes block after block, fsyncing every 64 MiB, until a write or an
// fsync fails or a limit is reached. acked counts the bytes whose write
// returned in full.
struct Writer {
  std::atomic<size_t> acked{0};
  std::atomic<size_t> synced{0};
  std::atomic<bool> done{false};
  int failure = 0;  // errno of the call that ended it; 0 at the limit
  std::string failedCall;
  std::thread t;

  explicit Writer(const std::string& path) {
    t = std::thread([this, path] { run(path); });
  }
  ~Writer() {
    if (t.joinable()) t.join();
  }
  void run(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      failure = errno;
      failedCall = "open";
      done = true;
      return;
    }
    std::vector<char> block(kBlock);
    for (uint64_t i = 0; acked.load() < kWriteAtMost; ++i) {
      fillBlock(i, block);
      ssize_t n = ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i * kBlock));
      if (n != static_cast<ssize_t>(block.size())) {
        failure = n < 0 ? errno : EIO;
        failedCall = "write";
        break;
      }
      acked += kBlock;
      if (acked.load() % kFsyncEvery == 0) {
        if (::fsync(fd) != 0) {
          failure = errno;
          failedCall = "fsync";
          break;
        }
        synced = acked.load();
      }
    }
    ::close(fd);
    done = true;
  }
};

// The stop comes while a write is under way: that write returns, and its
// block is written back with the rest.
TEST_F(JorvmntStart, SigtermWhileAWriterFsyncsKeepsEveryReturnedWrite) {
  WriteMountstrap(kNodePassword);
  const std::string file = mnt_ + "/vol/data";
  size_t acked = 0;
  {
    Agent a(work_.path(), Args());
    ASSERT_TRUE(eventually([&] { return rootIsInodeOne(mnt_) || !a.Running(); }, 120s)) << a.Err();
    ASSERT_TRUE(a.Running()) << a.Err();
    ASSERT_EQ(::mkdir((mnt_ + "/vol").c_str(), 0755), 0) << std::strerror(errno);

    Writer w(file);
    // Past the first fsync, in the middle of the next stretch.
    ASSERT_TRUE(eventually([&] { return w.acked.load() >= kFsyncEvery + 32 * kBlock || w.done.load(); }, 300s));
    ASSERT_FALSE(w.done.load()) << w.failedCall << ": " << std::strerror(w.failure);
    EXPECT_GE(w.synced.load(), kFsyncEvery);
    a.Signal(SIGTERM);
    ASSERT_TRUE(eventually([&] { return w.done.load(); }, 300s)) << "the writer is refused once the stop begins";
    w.t.join();
    acked = w.acked.load();
    EXPECT_EQ(w.failure, EROFS) << w.failedCall << ": " << std::strerror(w.failure);
    EXPECT_GT(acked, w.synced.load()) << "writes past the last fsync returned too";

    EXPECT_EQ(a.Wait(300s), 0) << a.Err();
    EXPECT_FALSE(mountedAt(mnt_));
    EXPECT_TRUE(eventually([&] { return liveSessions() == 0; })) << "every session signed off";
  }

  // What the server holds, through a new agent started from the file.
  WriteMountstrap(kNodePassword);
  Agent b(work_.path(), {});
  ASSERT_TRUE(eventually([&] { return rootIsInodeOne(mnt_) || !b.Running(); }, 120s)) << b.Err();
  ASSERT_TRUE(b.Running()) << b.Err();
  ASSERT_EQ(::mkdir((mnt_ + "/vol").c_str(), 0755), 0) << "the volume re-attaches: " << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_GE(static_cast<size_t>(st.st_size), acked);
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<char> want(kBlock), got(kBlock);
  size_t same = 0;
  for (uint64_t i = 0; i * kBlock < acked; ++i) {
    fillBlock(i, want);
    ssize_t n = ::pread(fd, got.data(), got.size(), static_cast<off_t>(i * kBlock));
    if (n != static_cast<ssize_t>(kBlock) || got != want) {
      ADD_FAILURE() << "block " << i << " of " << acked / kBlock << " differs (read " << n << ")";
      break;
    }
    same += kBlock;
  }
  ::close(fd);
  EXPECT_EQ(same, acked);
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(300s), 0) << b.Err();
  EXPECT_FALSE(mountedAt(mnt_));
}

// An unmount from outside ends serving first: the agent uploads what the
// closed file left queued before it stops its services, and ends with 0.
TEST_F(JorvmntStart, AnOutsideUnmountUploadsWhatWasQueuedBeforeTheEnd) {
  WriteMountstrap(kNodePassword);
  const std::string file = mnt_ + "/vol/data";
  constexpr uint64_t kBlocks = 6;
  {
    Agent a(work_.path(), Args());
    ASSERT_TRUE(eventually([&] { return rootIsInodeOne(mnt_) || !a.Running(); }, 120s)) << a.Err();
    ASSERT_TRUE(a.Running()) << a.Err();
    ASSERT_EQ(::mkdir((mnt_ + "/vol").c_str(), 0755), 0) << std::strerror(errno);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<char> block(kBlock);
    for (uint64_t i = 0; i < kBlocks; ++i) {
      fillBlock(i, block);
      ASSERT_EQ(::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i * kBlock)),
                static_cast<ssize_t>(kBlock));
    }
    ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
    // Its container waits for its age: the upload is still to come.
    auto unmount = runCommand({"fusermount3", "-u", mnt_});
    ASSERT_TRUE(unmount.ok());
    ASSERT_EQ(unmount->status, 0) << unmount->err;
    EXPECT_EQ(a.Wait(300s), 0) << a.Err();
    EXPECT_NE(ReadFile(work_.path() + "/logs/ma.log").find(R"("all data uploaded": true)"), std::string::npos);
  }
  WriteMountstrap(kNodePassword);
  Agent b(work_.path(), {});
  ASSERT_TRUE(eventually([&] { return rootIsInodeOne(mnt_) || !b.Running(); }, 120s)) << b.Err();
  ASSERT_EQ(::mkdir((mnt_ + "/vol").c_str(), 0755), 0) << "the volume re-attaches: " << std::strerror(errno);
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<char> want(kBlock), got(kBlock);
  for (uint64_t i = 0; i < kBlocks; ++i) {
    fillBlock(i, want);
    EXPECT_EQ(::pread(fd, got.data(), got.size(), static_cast<off_t>(i * kBlock)), static_cast<ssize_t>(kBlock));
    EXPECT_TRUE(got == want) << "block " << i;
  }
  ::close(fd);
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(300s), 0) << b.Err();
}

}  // namespace
}  // namespace jorv::mountagent::jorvmnt
