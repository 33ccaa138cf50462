// Kernel requests on a real mount of the whole file system while the inode
// cache's own thread is held: none waits for that thread, each is answered
// and what it did holds once the thread goes on. Needs root.
#include <fcntl.h>

#include <future>

#include "fuse/fuseutil/memfs_test_util.h"
#include "mount-agent/jorv/namespace/parked_inode_cache.h"
#include "mount-agent/jorv/ops/write_mount_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
using testing::Fd;

class ParkedCacheMount : public testing::WriteMountTest {
 protected:
  // Names made, written, closed, renamed and removed, each step with its
  // error; "" when all went well.
  std::string Steps(const std::string& data) {
    auto fail = [](const std::string& what) { return what + ": " + strerror(errno); };
    if (mkdir(Path("d").c_str(), 0755) != 0) return fail("mkdir");
    for (int i = 0; i < 4; ++i) {
      const std::string n = "d/f" + std::to_string(i);
      Fd fd(::open(Path(n).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
      if (!fd.ok()) return fail("create " + n);
      if (pwrite(fd.get(), data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) return fail("write");
      if (fsync(fd.get()) != 0) return fail("fsync " + n);
      if (fd.Close() != 0) return fail("close " + n);
      struct stat st {};
      if (stat(Path(n).c_str(), &st) != 0) return fail("stat " + n);
      if (st.st_size != static_cast<off_t>(data.size())) return n + ": size " + std::to_string(st.st_size);
      Fd again(::open(Path(n).c_str(), O_RDWR));
      if (!again.ok()) return fail("reopen " + n);
      if (pwrite(again.get(), data.data(), data.size(), data.size()) != static_cast<ssize_t>(data.size()))
        return fail("append " + n);
      if (again.Close() != 0) return fail("close again " + n);
    }
    if (rename(Path("d/f0").c_str(), Path("d/g0").c_str()) != 0) return fail("rename");
    if (unlink(Path("d/f1").c_str()) != 0) return fail("unlink");
    return "";
  }

  void RunWhileHeld() {
    const std::string data = testing::RandomBytes(4096, 38);
    std::future<std::string> done;
    {
      testing::ParkedInodeCache hold(fs_->ns);
      done = std::async(std::launch::async, [&] { return Steps(data); });
      // Answered while the thread is still held: a bounded wait, then the
      // connection aborted so that the requests in flight end.
      if (done.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "requests still unanswered after 60 s with the cache's thread held";
        fuse::fuseutil::testutil::DetachMount(dir_);
        done.wait();
        mounted_.reset();
        return;
      }
    }
    ASSERT_EQ(done.get(), "");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Path("d"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f2", "f3", "g0"}));
    for (const char* n : {"d/g0", "d/f2", "d/f3"}) EXPECT_EQ(ReadFresh(n, 0, 3 * data.size()), data + data) << n;
    struct stat st {};
    EXPECT_NE(stat(Path("d/f1").c_str(), &st), 0) << "removed while held";
  }
};

class ParkedCacheMountWritebackCache : public ParkedCacheMount {
 protected:
  ParkedCacheMountWritebackCache() { writebackCache_ = true; }
};

TEST_F(ParkedCacheMount, RequestsAreAnsweredWhileTheCachesThreadIsHeld) { RunWhileHeld(); }
TEST_F(ParkedCacheMountWritebackCache, RequestsAreAnsweredWhileTheCachesThreadIsHeld) { RunWhileHeld(); }

}  // namespace
}  // namespace jorv::mountagent::jorv
