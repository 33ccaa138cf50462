// The write road on a real mount while the storage server misbehaves
// (kuvo-standin's injected faults: dropped and aborted batches and
// container uploads, refused sign-ons): what fsync and close reported as
// done survives a restart of the file system and reaches the server once
// it recovers; a fingerprint job that cannot store leaves what it took
// over to the next one; and the times and the stored object information
// that a write-back sends. Needs root.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "api/verbs.h"
#include "mount-agent/jorv/ops/write_mount_test_fixture.h"
#include "platform/storage-server/fault_test_util.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
using testing::Fd;
using testing::RandomBytes;
using testing::SparseFile;
namespace ss = ::jorv::platform::storageserver;

using ss::DropOn;
using ss::FaultOn;

class WriteFaults : public testing::WriteMountTest {
 protected:
  // Rows of the upload cache waiting for the server.
  uint64_t Queued() { return CountOf("SELECT COUNT(*) FROM uploadcache"); }
  // A handle the kernel released waits for a retry of its write-back.
  bool AReleasedHandleWaits() {
    std::shared_lock<std::shared_mutex> l(fs_->handleTable.handleLock);
    return std::any_of(fs_->handleTable.openHandles.begin(), fs_->handleTable.openHandles.end(),
                       [](const auto& e) { return e.second->Released.load(); });
  }
  // A fingerprint job has met the outage: a dedup query reached the server.
  bool AJobFailed() { return Received(api::VB_PaDedupChunksQry) > queriesBefore_; }
  size_t queriesBefore_ = 0;
};

// fsync returns once the data is in the local containers and the journal:
// with every container upload failing it still succeeds and the data reads
// back from there; once the server takes uploads again (through aborted and
// dropped batches and refused sign-ons) it drains and reads back from the
// server.
TEST_F(WriteFaults, SyncedDataWaitsLocallyAndDrainsAfterTheServerRecovers) {
  const uint64_t cutAll = server_->faults().Add(DropOn(api::VB_ExtData, 0));
  std::map<std::string, SparseFile> model;
  struct File {
    const char* name;
    uint64_t off;
    size_t len;
  } files[] = {{"big", 0, 12 * kMiB + 5}, {"small", 100, 3000}, {"late", 130 * kMiB, 70000}};
  uint64_t seed = 500;
  for (const File& f : files) {
    Fd fd = Open(f.name, O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    const std::string d = RandomBytes(f.len, seed++);
    ASSERT_TRUE(WriteAt(fd.get(), f.off, d));
    model[f.name].Write(f.off, d);
    ASSERT_EQ(fsync(fd.get()), 0) << f.name << ": " << strerror(errno);
    ASSERT_EQ(fd.Close(), 0) << f.name << ": " << strerror(errno);
  }
  // Nothing could go up: every megablock waits in the journal.
  EXPECT_EQ(Queued(), 3u);
  for (const auto& [name, m] : model) EXPECT_TRUE(Matches(name, m)) << name << " while nothing is uploaded";
  std::this_thread::sleep_for(6s);  // an upload monitor pass meets the cut uploads
  EXPECT_EQ(Queued(), 3u) << "the failed container uploads keep the megablocks queued";

  // The server takes uploads again, badly at first.
  ss::Fault abort = FaultOn(api::VB_EndTxnEnhanced, 2);
  abort.abortReason = api::AbortNoStorageSpace;
  ss::Fault refused = FaultOn(api::VB_Authenticate, 3);
  refused.result = 4;
  for (const ss::Fault& f : {DropOn(api::VB_PaMbIns, 1), abort, refused, DropOn(api::VB_ExtData, 2)}) Arm(f);
  ASSERT_TRUE(server_->faults().Remove(cutAll));
  // A failed batch waits before its megablocks are tried again.
  std::optional<RetryAger> ager(std::in_place, *this);
  DrainUploads(180s);
  ager.reset();
  for (uint32_t verb : {api::VB_ExtData, api::VB_PaMbIns, api::VB_EndTxnEnhanced})
    EXPECT_EQ(Armed(verb), 0u) << api::VerbName(verb) << " never met a batch";

  RemountRebuilt();
  for (const auto& [name, m] : model) EXPECT_TRUE(Matches(name, m)) << name << " from the server";
}

// A close while the server cannot take the file's object information fails
// (the kernel's flush answers EIO); the released handle keeps its data and
// stores it once the server answers again.
TEST_F(WriteFaults, AReleaseDuringAnOutageKeepsItsData) {
  SparseFile m;
  Fd fd = Open("kept", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  const std::string d = RandomBytes(3 * kMiB + 11, 600);
  ASSERT_TRUE(WriteAt(fd.get(), 4096, d));
  m.Write(4096, d);
  const uint64_t outage = server_->faults().Add(DropOn(api::VB_BackUpdObjById, 0));
  EXPECT_NE(fd.Close(), 0) << "the flush could not store the object information";
  // The release is retried in the background while the outage lasts.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(OpenHandles(), 1u) << "the released handle is kept";
  ASSERT_TRUE(server_->faults().Remove(outage));
  EXPECT_TRUE(Eventually([&] { return OpenHandles() == 0; }, 90s)) << "the kept handle closes once written back";
  EXPECT_TRUE(Matches("kept", m));
  RemountRebuilt();
  EXPECT_TRUE(Matches("kept", m)) << "from the server";
}

// A file system stopped while a released handle waits for its next retry
// (its close failed while every dedup query lost its connection; the server
// answers again by the stop) stores what the handle kept: after a start over
// the same tables and after one over fresh tables the bytes read back, not
// zeros.
TEST_F(WriteFaults, AStopStoresWhatAReleasedHandleKept) {
  const uint64_t outage = server_->faults().Add(DropOn(api::VB_PaDedupChunksQry, 0));
  SparseFile m;
  Fd fd = Open("stopped", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  const std::string d = RandomBytes(7675, 950);
  ASSERT_TRUE(WriteAt(fd.get(), 39842275, d));
  m.Write(39842275, d);
  EXPECT_NE(fd.Close(), 0) << "the flush could not store the bytes";
  // The kernel's release comes after close returns: it fails as well.
  ASSERT_TRUE(Eventually([&] { return AReleasedHandleWaits(); }, 20s)) << "the released handle keeps the bytes";
  ASSERT_TRUE(server_->faults().Remove(outage));
  Unmount();
  BuildWhole(false);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(Volume(vol_), 0u);
  Mount();
  EXPECT_TRUE(Matches("stopped", m)) << "after a start over the same tables";
  RemountRebuilt();
  EXPECT_TRUE(Matches("stopped", m)) << "from the server";
}

// One write of 10 MiB whose first fingerprint job loses its connection on
// the dedup query: the extents that job took over are stored by the next
// one, so no byte reads back as zeros, before or after a remount.
TEST_F(WriteFaults, AJobThatLosesItsConnectionLeavesItsExtentsToTheNext) {
  Arm(DropOn(api::VB_PaDedupChunksQry, 1));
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
TEST_F(WriteFaults, AHandleWhoseJobsFailRecoversOnceTheServerAnswers) {
  struct Case {
    const char* name;
    bool syncAfter;  // the handle stays open and syncs again; else only the closed handle retries
  };
  for (const Case& c : {Case{"synced", true}, Case{"released", false}}) {
    SCOPED_TRACE(c.name);
    const uint64_t outage = server_->faults().Add(DropOn(api::VB_PaDedupChunksQry, 0));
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
    // store, so its writer learns so instead of waiting. The pool's monitor
    // lifts any block within a second while the pool is below 90 %, and the
    // write would then go through: it is stopped first, as a full pool
    // would keep the block.
    fs_->pages.pagePool->StopStatusMonitor();
    fs_->writeBack.BlockNewWrite();
    std::atomic<int> result{1};
    std::jthread writer([&] {
      const std::string more = RandomBytes(4096, 902);
      result = pwrite(fd.get(), more.data(), more.size(), static_cast<off_t>(d.size())) < 0 ? errno : 0;
    });
    EXPECT_TRUE(Eventually([&] { return result.load() != 1; }, 20s)) << "the writer still waits";
    fs_->writeBack.UnBlockNewWrite();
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

// Times set after the last write (cp -p sets them before it closes) are
// what the write-back stores, and come back after a remount; a write after
// them moves them again.
TEST_F(WriteFaults, TimesSetAfterTheLastWriteSurviveTheWriteBack) {
  struct Case {
    const char* name;
    bool byPath;            // utimensat by name rather than futimens
    bool writeAfterwards;   // a write after the times were set
  };
  const Case cases[] = {{"fd", false, false}, {"path", true, false}, {"rewritten", false, true}};
  const timespec set[2] = {{1200000000, 0}, {1300000000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd = Open(c.name, O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(WriteAt(fd.get(), 0, RandomBytes(200000, 700)));
    if (c.byPath) {
      ASSERT_EQ(utimensat(AT_FDCWD, Path(c.name).c_str(), set, 0), 0) << strerror(errno);
    } else {
      ASSERT_EQ(futimens(fd.get(), set), 0) << strerror(errno);
    }
    if (c.writeAfterwards) {
      ASSERT_TRUE(WriteAt(fd.get(), 10, "later"));
    }
    ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  }
  auto check = [&](const char* when) {
    for (const Case& c : cases) {
      struct stat st {};
      ASSERT_EQ(stat(Path(c.name).c_str(), &st), 0) << c.name;
      if (c.writeAfterwards) {
        EXPECT_GT(st.st_mtim.tv_sec, set[1].tv_sec) << c.name << " " << when;
      } else {
        EXPECT_EQ(st.st_atim.tv_sec, set[0].tv_sec) << c.name << " " << when;
        EXPECT_EQ(st.st_mtim.tv_sec, set[1].tv_sec) << c.name << " " << when;
      }
      EXPECT_EQ(st.st_size, 200000) << c.name << " " << when;
    }
  };
  check("after the close");
  RemountRebuilt();
  check("after the remount");
}

// An extended-attribute store sends the same object information as a
// write-back: while one holds the inode's attribute lock the other's send
// waits, so neither puts back values the other replaced.
TEST_F(WriteFaults, AWriteBackWaitsForAnExtendedAttributeStore) {
  Fd fd = Open("x", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  ASSERT_TRUE(WriteAt(fd.get(), 0, RandomBytes(10000, 800)));
  struct stat st {};
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  auto [info, err] = fs_->getInodeFromWorkerPool(bg_, st.st_ino, false);
  ASSERT_TRUE(info) << err.Message();
  const size_t before = Received(api::VB_BackUpdObjById);
  std::atomic<bool> synced{false};
  std::jthread syncer;
  {
    std::unique_lock<std::shared_mutex> store(info->extAttrMutex);
    syncer = std::jthread([&] {
      EXPECT_EQ(fsync(fd.get()), 0) << strerror(errno);
      synced = true;
    });
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(synced.load()) << "the write-back sent while an attribute store held the lock";
    EXPECT_EQ(Received(api::VB_BackUpdObjById), before);
  }
  syncer.join();
  EXPECT_TRUE(synced.load());
  EXPECT_GT(Received(api::VB_BackUpdObjById), before);
  ASSERT_EQ(fd.Close(), 0);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
