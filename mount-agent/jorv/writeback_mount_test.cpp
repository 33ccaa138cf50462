// Writes that meet a write-back, the drain before a stop or a volume flush
// on a real mount:
// a write under way when either begins is neither lost nor left out, and
// reads back after an unmount and a rebuild over fresh tables (so from the
// server). The writes go straight to the file system's operation, so that
// the kernel's page cache decides nothing about when they arrive. Needs
// root.
#include <fcntl.h>

#include <future>
#include <thread>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/logs/tracer.h"
#include "fuse/errno.h"
#include "fuse/fuseops/ops.h"
#include "mount-agent/jorv/file_handle_lock.h"
#include "mount-agent/jorv/fs_services.h"
#include "mount-agent/jorv/locations.h"
#include "mount-agent/jorv/write_mount_test_fixture.h"
// After the file system's own headers: it opens a namespace of the same name.
#include "mount-agent/api/fs_handlers.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
using testing::Fd;
using testing::RandomBytes;
using testing::SparseFile;

constexpr uint64_t kMiB = 1 << 20;

class WriteBackMeets : public testing::WriteMountTest {
 protected:
  // The one open handle of the file at path.
  std::shared_ptr<Handle> HandleOf(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(Path(name).c_str(), &st), 0) << strerror(errno);
    std::shared_lock<std::shared_mutex> l(fs_->handleLock);
    auto it = fs_->openInodeHandles.find(st.st_ino);
    if (it == fs_->openInodeHandles.end() || it->second.size() != 1) {
      ADD_FAILURE() << name << " has no single open handle";
      return nullptr;
    }
    return it->second.begin()->second;
  }
  // The kernel's write of data at off through h, as it is served.
  Error Write(const Handle& h, uint64_t off, const std::string& data) {
    fuse::fuseops::WriteFileOp op;
    op.Inode = h.Inode->ID;
    op.Handle = h.HandleID;
    op.Offset = static_cast<int64_t>(off);
    op.Data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return fs_->WriteFile(bg_, op);
  }
  bool HoldsMark(Handle& h, int32_t seq) {
    fileHandleLock l(*fs_, h, GetRegisteredLocation(-1));
    return h.uploadMbMap.contains(seq);
  }
};

// A write recorded after a write-back fingerprinted the handle's ranges, and
// before it queued the megablock, is not in what it queued: the megablock
// stays marked, and the next write-back (the close's) queues it again.
TEST_F(WriteBackMeets, AWriteRecordedWhileAWriteBackQueuesStaysForTheNext) {
  Fd fd = Open("f", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  std::shared_ptr<Handle> h = HandleOf("f");
  ASSERT_TRUE(h);
  const std::string a = RandomBytes(3 * kMiB, 1), b = RandomBytes(kMiB, 2);
  ASSERT_FALSE(Write(*h, 0, a));
  SparseFile want;
  want.Write(0, a);
  // The two halves of a full write-back with the write between them, as
  // when the write was under way when the write-back began.
  ASSERT_FALSE(h->FingerprintAllRanges(true, 0, -1, GetRegisteredLocation(-1)));
  ASSERT_FALSE(Write(*h, 3 * kMiB, b));
  want.Write(3 * kMiB, b);
  ASSERT_FALSE(fs_->sendObjectMegaBlocks(bg_, h->Inode, h->ObjSize.load(), h, ::jorv::api::TransactionOptions{}, -1));
  EXPECT_TRUE(HoldsMark(*h, 0)) << "the megablock went without the later write and was let go";
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  RemountRebuilt();
  EXPECT_TRUE(Matches("f", want));
}

// The drain before a stop waits for a write that was let in before the
// volumes turned flushing (here held at its handle's first-write check)
// and writes it back with the rest; while that write stays under way it
// gives up after its time without progress, which is data left.
TEST_F(WriteBackMeets, TheDrainWaitsForAWriteLetInBeforeItAndWritesItBack) {
  Fd fd = Open("f", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  std::shared_ptr<Handle> h = HandleOf("f");
  ASSERT_TRUE(h);
  const std::string a = RandomBytes(2 * kMiB, 3), b = RandomBytes(kMiB + 5, 4);
  ASSERT_FALSE(Write(*h, 0, a));
  SparseFile want;
  want.Write(0, a);

  std::unique_lock<std::shared_mutex> hold(h->uploadMutex);
  const int32_t seq = h->WriteSeq.load();
  auto late = std::async(std::launch::async, [&] { return Write(*h, 2 * kMiB, b); });
  // Numbered: past the volume-state check.
  ASSERT_TRUE(Eventually([&] { return h->WriteSeq.load() == seq + 1; }));
  auto gaveUp = std::async(std::launch::async, [&] { return DrainForStop(*fs_, 1s); });
  auto drained = std::async(std::launch::async, [&] { return DrainForStop(*fs_, 60s); });
  if (gaveUp.wait_for(20s) == std::future_status::ready)
    EXPECT_FALSE(gaveUp.get()) << "a change still under way is data left";
  else
    ADD_FAILURE() << "the drain wrote the handle back under the write";
  EXPECT_EQ(drained.wait_for(500ms), std::future_status::timeout) << "the drain did not wait for the write";
  hold.unlock();
  EXPECT_FALSE(late.get()) << "the write let in before the drain goes through";
  want.Write(2 * kMiB, b);
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(h->FlushedWrittenBytes.load(), h->BytesWritten.load());
  EXPECT_FALSE(HoldsMark(*h, 0));
  EXPECT_TRUE(Drained()) << "the drain ended before the uploads";
  // Refused now, like any write after the drain began.
  EXPECT_EQ(fuse::ErrnoOf(Write(*h, 0, "x")), EROFS);

  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  RemountRebuilt();
  EXPECT_TRUE(Matches("f", want));
}

// The REST flush of a volume waits, like the drain, for a write that was
// let in before the volume turned flushing and had not yet written a byte
// (so its handle looked idle): the flush completes with that write written
// back, not with it landing in the volume once it is read-only.
TEST_F(WriteBackMeets, TheVolumeFlushWaitsForAWriteLetInBeforeIt) {
  Fd fd = Open("f", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  std::shared_ptr<Handle> h = HandleOf("f");
  ASSERT_TRUE(h);
  const uint32_t fsID = h->Inode->Filespace.ID;
  ASSERT_EQ(fs_->IsFilespaceBusy(fsID, h->Inode->Filespace.FsInodeID), std::make_pair(false, false))
      << "a handle that wrote nothing is no reason to wait";
  const std::string b = RandomBytes(kMiB + 7, 5);

  std::unique_lock<std::shared_mutex> hold(h->uploadMutex);
  const int32_t seq = h->WriteSeq.load();
  auto late = std::async(std::launch::async, [&] { return Write(*h, 0, b); });
  ASSERT_TRUE(Eventually([&] { return h->WriteSeq.load() == seq + 1; }));

  logs::FederalTracer tracer;
  ::jorv::mountagent::api::FilesystemApi rest(*fs_, tracer);
  rest.flushPolling = {1500, 20ms};
  auto flush = std::async(std::launch::async, [&] {
    http::Request r;
    r.method = "POST";
    r.target = fmt::format("/api/volume/flush?f={}", fsID);
    http::Response w;
    rest.apiVolumeFlush(r, w);
    return std::make_pair(w.Status(), w.Body());
  });
  EXPECT_EQ(flush.wait_for(500ms), std::future_status::timeout) << "the flush did not wait for the write";
  hold.unlock();
  EXPECT_FALSE(late.get()) << "the write let in before the flush goes through";
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  const auto [status, body] = flush.get();
  EXPECT_EQ(status, 200) << body;
  {
    std::shared_lock<std::shared_mutex> l(fs_->VolAccessMapMutex);
    auto it = fs_->VolAccessMap.find(fsID);
    ASSERT_NE(it, fs_->VolAccessMap.end());
    EXPECT_EQ(it->second.WriteState, VolumeReadOnly);
  }
  EXPECT_EQ(h->FlushedWrittenBytes.load(), h->BytesWritten.load()) << "the flush ended before the write-back";

  RemountRebuilt();
  SparseFile want;
  want.Write(0, b);
  EXPECT_TRUE(Matches("f", want));
}

}  // namespace
}  // namespace jorv::mountagent::jorv
