// Fingerprint jobs that fail on a real mount (kuvo-standin drops the
// connection on the dedup query): what such a job took over is stored by
// a later one, fsync and close fail while nothing can store it, and the
// handle recovers once the server answers again. Needs root.
#include <atomic>
#include <thread>

#include "api/verbs.h"
#include "mount-agent/jorv/write_mount_test_fixture.h"
#include "platform/storage-server/fault_test_util.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
using testing::Fd;
using testing::RandomBytes;
using testing::SparseFile;
namespace ss = ::jorv::platform::storageserver;

class FingerprintFaults : public testing::WriteMountTest {
 protected:
  size_t Armed(uint32_t verb) {
    size_t n = 0;
    for (const auto& f : server_->faults().List()) n += f.verb == verb;
    return n;
  }
  // A fingerprint job has met the outage: a dedup query reached the server.
  bool AJobFailed() { return Received(api::VB_PaDedupChunksQry) > queriesBefore_; }
  size_t queriesBefore_ = 0;
  size_t OpenHandles() {
    std::shared_lock<std::shared_mutex> l(fs_->handleLock);
    return fs_->openHandles.size();
  }
};

// One write of 10 MiB whose first fingerprint job loses its connection on
// the dedup query: the extents that job took over are stored by the next
// one, so no byte reads back as zeros, before or after a remount.
TEST_F(FingerprintFaults, AJobThatLosesItsConnectionLeavesItsExtentsToTheNext) {
  Arm(ss::DropOn(api::VB_PaDedupChunksQry, 1));
  SparseFile m;
  Fd fd = Open("once", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  const std::string d = RandomBytes(10 * kMiB, 900);
  ASSERT_TRUE(WriteAt(fd.get(), 0, d));
  m.Write(0, d);
  // The drop meets the job the writes started, or else this sync's own:
  // then the sync fails and the next one stores.
  if (fsync(fd.get()) != 0) {
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fsync(fd.get()), 0) << strerror(errno);
  }
  EXPECT_EQ(Armed(api::VB_PaDedupChunksQry), 0u) << "the drop never met a dedup query";
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  EXPECT_TRUE(Matches("once", m));
  RemountRebuilt();
  EXPECT_TRUE(Matches("once", m)) << "from the server";
}

// While every dedup query loses its connection, fsync and close fail and a
// writer that finds writes blocked is told at once instead of waiting for
// ever; once the server answers, the next read or sync (or the retried
// release) stores the bytes and the handle is sound again.
TEST_F(FingerprintFaults, AHandleWhoseJobsFailRecoversOnceTheServerAnswers) {
  struct Case {
    const char* name;
    bool syncAfter;  // the handle stays open and syncs again; else only the closed handle retries
  };
  for (const Case& c : {Case{"synced", true}, Case{"released", false}}) {
    SCOPED_TRACE(c.name);
    const uint64_t outage = server_->faults().Add(ss::DropOn(api::VB_PaDedupChunksQry, 0));
    queriesBefore_ = Received(api::VB_PaDedupChunksQry);
    SparseFile m;
    Fd fd = Open(c.name, O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    const std::string d = RandomBytes(9 * kMiB, 901);
    ASSERT_TRUE(WriteAt(fd.get(), 0, d));
    m.Write(0, d);
    ASSERT_TRUE(Eventually([&] { return AJobFailed(); }, 60s)) << "the writes started no job";
    EXPECT_NE(fsync(fd.get()), 0) << "nothing could store the bytes";
    EXPECT_EQ(errno, EIO);

    // Writes blocked (as when the page pool is full): this handle cannot
    // store, so its writer learns so instead of waiting.
    fs_->BlockNewWrite();
    std::atomic<int> result{1};
    std::jthread writer([&] {
      const std::string more = RandomBytes(4096, 902);
      result = pwrite(fd.get(), more.data(), more.size(), static_cast<off_t>(d.size())) < 0 ? errno : 0;
    });
    EXPECT_TRUE(Eventually([&] { return result.load() != 1; }, 20s)) << "the writer still waits";
    fs_->UnBlockNewWrite();
    writer.join();
    EXPECT_EQ(result.load(), EIO);

    if (c.syncAfter) {
      ASSERT_TRUE(server_->faults().Remove(outage));
      // A read through another descriptor stores the writer's bytes first.
      EXPECT_TRUE(Same(ReadFresh(c.name, 0, d.size()), d)) << "read through another descriptor";
      EXPECT_EQ(fsync(fd.get()), 0) << strerror(errno);
      EXPECT_EQ(fd.Close(), 0) << strerror(errno);
    } else {
      EXPECT_NE(fd.Close(), 0) << "the release could not store the bytes";
      EXPECT_EQ(OpenHandles(), 1u) << "the released handle keeps them";
      ASSERT_TRUE(server_->faults().Remove(outage));
      EXPECT_TRUE(Eventually([&] { return OpenHandles() == 0; }, 90s)) << "the kept handle closes once stored";
    }
    EXPECT_TRUE(Matches(c.name, m));
  }
  RemountRebuilt();
  for (const char* name : {"synced", "released"}) {
    SparseFile m;
    m.Write(0, RandomBytes(9 * kMiB, 901));
    EXPECT_TRUE(Matches(name, m)) << name << " from the server";
  }
}

}  // namespace
}  // namespace jorv::mountagent::jorv
