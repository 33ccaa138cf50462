// Writes that meet a write-back, the drain before a stop or a volume flush
// on a real mount:
// a write under way when either begins is neither lost nor left out, and
// reads back after an unmount and a rebuild over fresh tables (so from the
// server). The writes go straight to the file system's operation, so that
// the kernel's page cache decides nothing about when they arrive. Needs
// root.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <functional>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/logs/tracer.h"
#include "fuse/errno.h"
#include "fuse/fuseops/ops.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/dedup/fingerprint_range.h"
#include "mount-agent/jorv/dedup/fingerprinter.h"
#include "mount-agent/jorv/fs_services.h"
#include "mount-agent/jorv/handles/file_handle_lock.h"
#include "mount-agent/jorv/ops/write_mount_test_fixture.h"
// After the file system's own headers: it opens a namespace of the same name.
#include "mount-agent/api/fs_handlers.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
using testing::Fd;
using testing::RandomBytes;
using testing::SparseFile;

class WriteBackMeets : public testing::WriteMountTest {
 protected:
  // The one open handle of the file at path.
  std::shared_ptr<Handle> HandleOf(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(Path(name).c_str(), &st), 0) << strerror(errno);
    std::shared_lock<std::shared_mutex> l(fs_->handleTable.handleLock);
    auto it = fs_->handleTable.openInodeHandles.find(st.st_ino);
    if (it == fs_->handleTable.openInodeHandles.end() || it->second.size() != 1) {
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
  // The kernel's read of out.size() bytes at off through h, as it is
  // served; out keeps what was read.
  Error Read(const Handle& h, uint64_t off, std::string& out) {
    fuse::fuseops::ReadFileOp op;
    op.Inode = h.Inode->ID;
    op.Handle = h.HandleID;
    op.Offset = static_cast<int64_t>(off);
    op.Dst = std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size());
    Error e = fs_->ReadFile(bg_, op);
    out.resize(static_cast<size_t>(op.BytesRead));
    return e;
  }
  // Opens name for writing (made when missing) into fd; its one handle.
  std::shared_ptr<Handle> OpenHandle(const std::string& name, Fd& fd) {
    fd = Open(name, O_RDWR | O_CREAT);
    return fd.ok() ? HandleOf(name) : nullptr;
  }
  // As OpenHandle, with data written at 0 through the handle.
  std::shared_ptr<Handle> OpenWritten(const std::string& name, Fd& fd, const std::string& data) {
    std::shared_ptr<Handle> h = OpenHandle(name, fd);
    if (h && Write(*h, 0, data)) {
      ADD_FAILURE() << "the write of " << name << " failed";
      return nullptr;
    }
    return h;
  }
  // Page n of h is an entry h gave up.
  static bool GivenUp(Handle& h, int64_t n) {
    std::shared_lock<std::shared_mutex> l(h.pageMapMutex);
    auto it = h.pageMap.find(n);
    return it != h.pageMap.end() && it->second == nullptr;
  }
  // The open handle of the file that is not other.
  std::shared_ptr<Handle> OtherHandleOf(const std::string& name, const Handle& other) {
    struct stat st {};
    EXPECT_EQ(stat(Path(name).c_str(), &st), 0) << strerror(errno);
    std::shared_lock<std::shared_mutex> l(fs_->handleTable.handleLock);
    if (auto it = fs_->handleTable.openInodeHandles.find(st.st_ino); it != fs_->handleTable.openInodeHandles.end())
      for (const auto& [id, h] : it->second)
        if (h.get() != &other) return h;
    ADD_FAILURE() << name << " has no second open handle";
    return nullptr;
  }
  // Two descriptors of file "f": the first wrote [0, 1 MiB), the second
  // [1 MiB, 3 MiB) after it, so the first knows the file smaller.
  struct TwoWriters {
    Fd small, large;
    std::shared_ptr<Handle> hs, hl;
    SparseFile want;
  };
  void OpenTwoWriters(TwoWriters& t, uint64_t seed) {
    t.small = Open("f", O_RDWR | O_CREAT);
    ASSERT_TRUE(t.small.ok());
    ASSERT_TRUE(t.hs = HandleOf("f"));
    t.large = Open("f", O_RDWR);
    ASSERT_TRUE(t.large.ok());
    ASSERT_TRUE(t.hl = OtherHandleOf("f", *t.hs));
    const std::string a = RandomBytes(kMiB, seed), b = RandomBytes(2 * kMiB, seed + 1);
    ASSERT_FALSE(Write(*t.hs, 0, a));
    ASSERT_FALSE(Write(*t.hl, kMiB, b));
    t.want.Write(0, a);
    t.want.Write(kMiB, b);
  }
  // The kernel's ftruncate of the file through h, as it is served.
  Error SetSize(const Handle& h, uint64_t size) {
    fuse::fuseops::SetInodeAttributesOp op;
    op.Inode = h.Inode->ID;
    op.Handle = h.HandleID;
    op.Size = size;
    return fs_->SetInodeAttributes(bg_, op);
  }
  bool HoldsMark(Handle& h, int32_t seq) {
    fileHandleLock l(*fs_->LockMgr, h, GetRegisteredLocation(-1));
    return h.uploadMbMap.contains(seq);
  }
  // Someone waits for the lock of category c under key.
  bool Waited(LockCategory c, const std::string& key) {
    const nlohmann::json d = nlohmann::json::parse(fs_->LockMgr->NewLockRequest(LockCategoryNone, "0", "").ShowLock());
    const std::string cat = std::to_string(static_cast<int>(c));
    if (!d.contains(cat) || !d[cat].contains(key)) return false;
    const nlohmann::json& w = d[cat][key]["Waiters"];
    return w.is_array() && !w.empty();
  }
  uint64_t CutGen(inodeInfo& info) {
    std::lock_guard<std::mutex> l(info.sizeCutMutex);
    return info.sizeCutGen;
  }
  // Holds the first call of a read's hook (on the handle only, when given)
  // until Go. When it goes the hook is cleared and a held call let go: made
  // after the read's future, it goes first.
  class HoldFirst {
   public:
    HoldFirst(std::function<void(Handle&)>& hook, const Handle* only = nullptr) : hook_(hook) {
      hook_ = [this, only](Handle& h) {
        if ((only && &h != only) || calls_.fetch_add(1) != 0) return;
        held_.set_value();
        goOn_.wait();
      };
    }
    HoldFirst(const HoldFirst&) = delete;
    HoldFirst& operator=(const HoldFirst&) = delete;
    ~HoldFirst() {
      Go();
      hook_ = nullptr;
    }
    void WaitHeld() { heldDone_.wait(); }
    void Go() {
      if (goOn_.wait_for(0s) != std::future_status::ready) go_.set_value();
    }
    int Calls() const { return calls_.load(); }

   private:
    std::function<void(Handle&)>& hook_;
    std::promise<void> held_, go_;
    std::future<void> heldDone_ = held_.get_future();
    std::shared_future<void> goOn_ = go_.get_future().share();
    std::atomic<int> calls_{0};
  };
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
  ASSERT_FALSE(fs_->mbUploads.sendObjectMegaBlocks(bg_, h->Inode, h->ObjSize.load(), h, ::jorv::api::TransactionOptions{}, -1));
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

// A megablock that another descriptor's copy reached the server with
// after this handle's first write (so after the handle noted the stored
// versions) is what this handle's next write-back merges with: its bytes
// outside this handle's writes stay.
TEST_F(WriteBackMeets, AnUploadAfterTheFirstWriteIsTheVersionTheNextWriteBackMergesWith) {
  Fd x = Open("f", O_RDWR | O_CREAT);
  Fd y = Open("f", O_RDWR);
  ASSERT_TRUE(x.ok() && y.ok());
  SparseFile want;
  const std::string a = RandomBytes(5000, 5), b = RandomBytes(7000, 6), c = RandomBytes(3000, 7);
  ASSERT_TRUE(WriteAt(x.get(), 1 * kMiB, a));
  want.Write(1 * kMiB, a);
  // y's write writes x back first; y's own copy goes up with the fsync.
  ASSERT_TRUE(WriteAt(y.get(), 40 * kMiB, b));
  want.Write(40 * kMiB, b);
  ASSERT_EQ(fsync(y.get()), 0) << strerror(errno);
  DrainUploads();  // the recon order of the megablock left the table with the upload
  ASSERT_TRUE(WriteAt(x.get(), 90 * kMiB, c));
  want.Write(90 * kMiB, c);
  ASSERT_EQ(x.Close(), 0) << strerror(errno);
  EXPECT_TRUE(Matches("f", want)) << "before the remount";
  ASSERT_EQ(y.Close(), 0) << strerror(errno);
  RemountRebuilt();
  EXPECT_TRUE(Matches("f", want)) << "after the remount";
}

// A descriptor that writes into a page beside another's bytes, after those
// were queued without a full write-back (as the megablock flush does, which
// moves no size), reads the page back up to the file's size, not to its
// own: its copy then holds the other's bytes, which a read through it sees.
TEST_F(WriteBackMeets, AWriteBesideAnotherHandlesQueuedBytesFillsItsPageToTheFileSize) {
  Fd a = Open("f", O_RDWR | O_CREAT);
  ASSERT_TRUE(a.ok());
  std::shared_ptr<Handle> ha = HandleOf("f");
  ASSERT_TRUE(ha);
  Fd b = Open("f", O_RDWR);
  ASSERT_TRUE(b.ok());
  SparseFile want;
  const uint64_t at = 7 * kMiB + 1000;
  const std::string x = RandomBytes(3000, 8), y = RandomBytes(2000, 9);
  ASSERT_TRUE(WriteAt(a.get(), at, x));
  want.Write(at, x);
  ASSERT_FALSE(ha->FingerprintAllRanges(false, 0, 0, GetRegisteredLocation(-1)));
  ASSERT_FALSE(fs_->mbUploads.sendObjectMegaBlocks(bg_, ha->Inode, ha->ObjSize.load(), ha, ::jorv::api::TransactionOptions{}, -1));
  ASSERT_FALSE(HoldsMark(*ha, 0));
  ASSERT_TRUE(WriteAt(b.get(), at + x.size(), y));
  want.Write(at + x.size(), y);
  EXPECT_TRUE(Same(ReadAt(b.get(), at, x.size() + y.size()), want.Read(at, x.size() + y.size()), at))
      << "through the second descriptor";
  EXPECT_TRUE(Same(ReadFresh("f", at, x.size() + y.size()), want.Read(at, x.size() + y.size()), at))
      << "through a fresh descriptor";
  ASSERT_EQ(b.Close(), 0) << strerror(errno);
  ASSERT_EQ(a.Close(), 0) << strerror(errno);
  RemountRebuilt();
  EXPECT_TRUE(Matches("f", want));
}

// The megablock flush queues a handle's idle megablock while another handle
// of the file knows the file smaller: that handle's later write-back of the
// same megablock does not cut the queued bytes past its own end.
TEST_F(WriteBackMeets, AMegablockFlushedForOneHandleOutlivesAnotherHandlesWriteBack) {
  TwoWriters t;
  OpenTwoWriters(t, 5);
  if (HasFatalFailure()) return;
  // The flush job's pass over the larger handle, its megablock idle.
  t.hl->MbFlushSkipAccessDelay.store({});
  ASSERT_FALSE(fs_->writeBack.uploadFileHandle(bg_, t.hl, false, 0, 0, false));
  ASSERT_FALSE(HoldsMark(*t.hl, 0)) << "the flush did not queue the megablock";
  // A rewrite inside what the smaller handle knows: its write-back queues
  // the megablock again.
  const std::string c = RandomBytes(4096, 7);
  ASSERT_FALSE(Write(*t.hs, 0, c));
  t.want.Write(0, c);
  ASSERT_EQ(t.small.Close(), 0) << strerror(errno);
  ASSERT_EQ(t.large.Close(), 0) << strerror(errno);
  EXPECT_TRUE(Matches("f", t.want));
  RemountRebuilt();
  EXPECT_TRUE(Matches("f", t.want));
}

// A size change through a handle that knows the file smaller than another
// handle made it by writing: a cut to between the two sizes is a shrink
// (the other's bytes past it go), and a growth after it brings none back.
TEST_F(WriteBackMeets, ASizeChangeThroughAHandleThatKnowsLessStartsFromTheFarthestWriter) {
  TwoWriters t;
  OpenTwoWriters(t, 8);
  if (HasFatalFailure()) return;
  for (uint64_t size : {2 * kMiB, 4 * kMiB}) {
    ASSERT_FALSE(SetSize(*t.hs, size)) << size;
    t.want.Resize(size);
  }
  EXPECT_TRUE(Matches("f", t.want));
  ASSERT_EQ(t.small.Close(), 0) << strerror(errno);
  ASSERT_EQ(t.large.Close(), 0) << strerror(errno);
  RemountRebuilt();
  EXPECT_TRUE(Matches("f", t.want));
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
  ASSERT_EQ(fs_->ns.IsFilespaceBusy(fsID, h->Inode->Filespace.FsInodeID), std::make_pair(false, false))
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
    ::jorv::http::Request r;
    r.method = "POST";
    r.target = fmt::format("/api/volume/flush?f={}", fsID);
    ::jorv::http::Response w;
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
    std::shared_lock<std::shared_mutex> l(fs_->ns.volumeAccess.VolAccessMapMutex);
    auto it = fs_->ns.volumeAccess.VolAccessMap.find(fsID);
    ASSERT_NE(it, fs_->ns.volumeAccess.VolAccessMap.end());
    EXPECT_EQ(it->second.WriteState, VolumeReadOnly);
  }
  EXPECT_EQ(h->FlushedWrittenBytes.load(), h->BytesWritten.load()) << "the flush ended before the write-back";

  RemountRebuilt();
  SparseFile want;
  want.Write(0, b);
  EXPECT_TRUE(Matches("f", want));
}

// A megablock the flush queued and uploaded past the file's stored size
// (no full write-back has stored the size yet) stays the file's when a
// mode, time or extended-attribute change sends the object information with
// the stored size; with the kernel's write-back cache the kernel sends such
// time changes itself after writing pages.
TEST_F(WriteBackMeets, AnAttributeChangeKeepsAMegablockFlushedPastTheStoredSize) {
  fs_->enableXattr = true;
  const struct Case {
    const char* name;
    std::function<int(int)> change;
  } cases[] = {
      {"times",
       [](int fd) {
         const struct timespec ts[2] = {{1000000, 0}, {1000000, 0}};
         return futimens(fd, ts);
       }},
      {"mode", [](int fd) { return fchmod(fd, 0600); }},
      {"xattr", [](int fd) { return fsetxattr(fd, "user.k", "v", 1, 0); }},
  };
  std::map<std::string, SparseFile> want;
  uint64_t seed = 21;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd = Open(c.name, O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    std::shared_ptr<Handle> h = HandleOf(c.name);
    ASSERT_TRUE(h);
    const std::string a = RandomBytes(kMiB, seed++), b = RandomBytes(kMiB, seed++);
    ASSERT_TRUE(WriteAt(fd.get(), 0, a));
    want[c.name].Write(0, a);
    ASSERT_EQ(fsync(fd.get()), 0) << strerror(errno);
    ASSERT_TRUE(WriteAt(fd.get(), 130 * kMiB, b));
    want[c.name].Write(130 * kMiB, b);
    // The flush job's pass over the handle, its second megablock idle.
    h->MbFlushSkipAccessDelay.store({});
    ASSERT_FALSE(fs_->writeBack.uploadFileHandle(bg_, h, false, 0, 1, false));
    ASSERT_FALSE(HoldsMark(*h, 1)) << "the flush did not queue the megablock";
    DrainUploads();
    ASSERT_EQ(c.change(fd.get()), 0) << strerror(errno);
    ASSERT_EQ(fd.Close(), 0) << strerror(errno);
    EXPECT_EQ(ServerSize(c.name), want[c.name].size());
  }
  RemountRebuilt();
  for (const auto& [name, m] : want) EXPECT_TRUE(Matches(name, m)) << name << " after the remount";
}

// A write-back that reaches a handle after its close (a sync of another
// descriptor that found it holding bytes, the megablock flush) leaves it:
// what it would send is its size before later changes of the file.
TEST_F(WriteBackMeets, AWriteBackAfterTheCloseSendsNothing) {
  Fd w = Open("f", O_RDWR | O_CREAT);
  ASSERT_TRUE(w.ok());
  std::shared_ptr<Handle> h = HandleOf("f");
  ASSERT_TRUE(h);
  const std::string a = RandomBytes(3 * kMiB, 31);
  ASSERT_TRUE(WriteAt(w.get(), 0, a));
  ASSERT_EQ(w.Close(), 0) << strerror(errno);
  ASSERT_EQ(truncate(Path("f").c_str(), 5000), 0) << strerror(errno);
  ASSERT_EQ(ServerSize("f"), 5000u);
  EXPECT_FALSE(fs_->writeBack.uploadFileHandle(bg_, h, true, 0, -1, false));
  EXPECT_EQ(ServerSize("f"), 5000u);
  SparseFile want;
  want.Write(0, a);
  want.Resize(5000);
  RemountRebuilt();
  EXPECT_TRUE(Matches("f", want));
}

// With the kernel's write-back cache a write returns once its bytes are in
// the kernel's pages, which it sends later: a stop's drain and a volume
// flush have it send them before writes are refused. The drain stores them;
// the flush finds the volume in use, as with bytes written straight through.
class WriteBackMeetsTheKernelCache : public WriteBackMeets {
 protected:
  WriteBackMeetsTheKernelCache() { writebackCache_ = true; }
  // A drain before a stop (stop) or a volume flush over a file whose bytes
  // are still in the kernel's pages; then the file after a remount.
  void DrainOrFlushAfterAWrite(bool stop) {
    const std::string name = stop ? "stop" : "flush";
    const std::string d = RandomBytes(kMiB + 3, stop ? 11 : 12);
    {
      Fd fd = Open(name, O_RDWR | O_CREAT);
      ASSERT_TRUE(fd.ok());
      std::shared_ptr<Handle> h = HandleOf(name);
      ASSERT_TRUE(h);
      ASSERT_TRUE(WriteAt(fd.get(), 0, d));
      if (stop) {
        // A directory open meanwhile has nothing to store.
        Fd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(dir.ok()) << strerror(errno);
        EXPECT_TRUE(DrainForStop(*fs_, 60s));
      } else {
        logs::FederalTracer tracer;
        ::jorv::mountagent::api::FilesystemApi rest(*fs_, tracer);
        rest.flushPolling = {10, 20ms};
        ::jorv::http::Request r;
        r.method = "POST";
        r.target = fmt::format("/api/volume/flush?f={}", h->Inode->Filespace.ID);
        ::jorv::http::Response w;
        rest.apiVolumeFlush(r, w);
        EXPECT_EQ(w.Status(), 500) << w.Body();
        EXPECT_NE(w.Body().find("volume is in-use"), std::string::npos) << w.Body();
      }
      EXPECT_EQ(h->BytesWritten.load(), d.size()) << "the kernel did not send the pages";
      if (stop) {
        EXPECT_EQ(ServerSize(name), d.size());
      }
      ASSERT_EQ(fd.Close(), 0) << strerror(errno);
      EXPECT_EQ(ServerSize(name), d.size()) << "after the close";
    }
    RemountRebuilt();
    SparseFile want;
    want.Write(0, d);
    EXPECT_TRUE(Matches(name, want)) << name;
  }
};

TEST_F(WriteBackMeetsTheKernelCache, TheVolumeFlushHasTheKernelSendItsPagesFirst) {
  DrainOrFlushAfterAWrite(false);
}

TEST_F(WriteBackMeetsTheKernelCache, TheDrainBeforeAStopHasTheKernelSendItsPagesFirst) {
  DrainOrFlushAfterAWrite(true);
}

// syncfs may return before the kernel's writes of a FUSE mount are
// answered: the sync of the kernel's pages waits for them all the same.
// Held: the kernel's write in the file system, at the handle's write lock.
TEST_F(WriteBackMeetsTheKernelCache, TheSyncOfTheKernelsPagesWaitsUntilTheirWritesAreAnswered) {
  const std::string d = RandomBytes(64 * 1024, 13);
  Fd fd = Open("held", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  std::shared_ptr<Handle> h = HandleOf("held");
  ASSERT_TRUE(h);
  ASSERT_TRUE(WriteAt(fd.get(), 0, d)) << "in the kernel's pages";
  std::unique_lock<std::mutex> held(h->writeMutex);
  auto synced = std::async(std::launch::async, [&] { fs_->syncKernelPages(); });
  EXPECT_EQ(synced.wait_for(2s), std::future_status::timeout) << "the sync returned before the write was answered";
  held.unlock();
  synced.get();
  EXPECT_EQ(h->BytesWritten.load(), d.size());
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  EXPECT_EQ(ServerSize("held"), d.size());
}

// A file grows through a second descriptor while the first one's write-back
// queues the megablock that held the file's old end, stored short after a
// growth before: the queueing stores that megablock only up to the size it
// took, and what lies between that and the new end reads as zeros through
// either descriptor and a fresh one, before and after the upload, after the
// closes and after a rebuild. Held: the growth (a size change at its first
// mark, a write not at all) and the queueing at its megablock's lock.
TEST_F(WriteBackMeets, AGrowthWhileAQueueingOfTheSameMegablockRunsReadsZerosToTheNewEnd) {
  struct Growth {
    const char* name;
    bool bySizeChange;  // else by a write into the next megablock
  };
  for (const Growth& g : {Growth{"a size change", true}, Growth{"a write into the next megablock", false}}) {
    SCOPED_TRACE(g.name);
    const std::string name = std::string("f ") + g.name;
    SparseFile want;
    {
      Fd fd = Open(name, O_RDWR | O_CREAT);
      ASSERT_TRUE(fd.ok());
      const std::string a = RandomBytes(kMiB, 11);
      ASSERT_TRUE(WriteAt(fd.get(), 0, a));
      want.Write(0, a);
      ASSERT_EQ(fd.Close(), 0) << strerror(errno);
    }
    DrainUploads();
    Fd one = Open(name, O_RDWR);
    ASSERT_TRUE(one.ok());
    const std::shared_ptr<Handle> queuer = HandleOf(name);
    ASSERT_TRUE(queuer);
    Fd two = Open(name, O_RDWR);
    ASSERT_TRUE(two.ok());
    const std::shared_ptr<Handle> grower = OtherHandleOf(name, *queuer);
    ASSERT_TRUE(grower);
    // Grown through the first without a write: the stored megablock ends at
    // 1 MiB and its mark and cut go with the first's write-back.
    ASSERT_FALSE(SetSize(*queuer, 2 * kMiB));
    want.Resize(2 * kMiB);
    inodeInfo& info = *queuer->Inode;
    const uint64_t gen = CutGen(info);

    fileHandleLock growerHeld(*fs_->LockMgr, *grower, GetRegisteredLocation(-1));
    std::future<Error> growth;
    if (g.bySizeChange) {
      growth = std::async(std::launch::async, [&] { return SetSize(*grower, 3 * kMiB); });
      ASSERT_TRUE(Eventually([&] { return Waited(LockCategoryFpRange, std::to_string(grower->HandleID)); }));
      want.Resize(3 * kMiB);
    }
    ASSERT_TRUE(fs_->lockUploadCacheMb(info.ID, 0, GetRegisteredLocation(-1)));
    auto queueing = std::async(std::launch::async, [&] { return fs_->writeBack.uploadFileHandle(bg_, queuer, true, 0, -1, false); });
    ASSERT_TRUE(Eventually([&] { return Waited(LockCategoryUploadCache, std::to_string(info.ID) + ":0"); }));
    growerHeld.unlock();
    if (!g.bySizeChange) {
      ASSERT_FALSE(Write(*grower, kMb + 5 * kMiB, "abc"));
      want.Write(kMb + 5 * kMiB, "abc");
    }
    // Its cut is made: only the inode's size is left, which waits for the
    // queueing.
    ASSERT_TRUE(Eventually([&] { return CutGen(info) != gen; }));
    fs_->unlockUploadCacheMb(info.ID, 0);
    ASSERT_FALSE(queueing.get());
    if (growth.valid()) {
      ASSERT_FALSE(growth.get());
    }

    const uint64_t from = kMiB + kMiB / 2, len = 2 * kMiB;
    auto readsZeros = [&](const char* when) {
      EXPECT_TRUE(Same(ReadAt(two.get(), from, len), want.Read(from, len), from)) << when << ", the growing descriptor";
      EXPECT_TRUE(Same(ReadAt(one.get(), from, len), want.Read(from, len), from)) << when << ", the queueing one";
      EXPECT_TRUE(Same(ReadFresh(name, from, len), want.Read(from, len), from)) << when << ", a fresh one";
    };
    readsZeros("queued");
    DrainUploads();
    // The pages read so far, kept by the file system, would answer for the
    // server.
    fs_->pages.raCache->DeletePagesFrom(info.ID, 0);
    readsZeros("uploaded");
    ASSERT_EQ(two.Close(), 0) << strerror(errno);
    ASSERT_EQ(one.Close(), 0) << strerror(errno);
    EXPECT_TRUE(Matches(name, want)) << "after the closes";
    RemountRebuilt();
    EXPECT_TRUE(Matches(name, want)) << "after a rebuild";
  }
}

// A read through the writer's descriptor whose pages the fingerprint job
// gives up after the read's check for given-up pages, before the fill looks
// them up, reads the written bytes: their megablock is not queued, so they
// lie nowhere but in the handle's recon order (for a file cut to 0 first,
// the stored bytes are stale as well). Held: the read between its check
// and the fill.
TEST_F(WriteBackMeets, AReadWhoseFillAPageReleaseOvertakesReadsTheWrittenBytes) {
  struct Case {
    const char* name;
    bool cutFirst;  // a stored file cut to 0, else a new file
  };
  for (const Case& k : {Case{"a new file", false}, Case{"a stored file cut to 0", true}}) {
    SCOPED_TRACE(k.name);
    const std::string name = std::string("r ") + k.name;
    if (k.cutFirst) {
      Fd fd = Open(name, O_RDWR | O_CREAT);
      ASSERT_TRUE(WriteAt(fd.get(), 0, RandomBytes(4 * kMiB, 41)));
      ASSERT_EQ(fd.Close(), 0) << strerror(errno);
      DrainUploads();
    }
    Fd fd;
    const std::shared_ptr<Handle> h = OpenHandle(name, fd);
    ASSERT_TRUE(h);
    if (k.cutFirst) {
      ASSERT_FALSE(SetSize(*h, 0));
    }
    const std::string data = RandomBytes(4 * kMiB, 42);
    ASSERT_FALSE(Write(*h, 0, data));

    std::string got(256 * 1024, '\0');
    std::future<Error> reader;
    HoldFirst fill(fs_->readFillHook);
    reader = std::async(std::launch::async, [&] { return Read(*h, 0, got); });
    fill.WaitHeld();
    // The range fingerprinted to its end: the job gives its pages up.
    ASSERT_FALSE(h->FingerprintAllRanges(false, 0, 0, GetRegisteredLocation(-1)));
    ASSERT_TRUE(GivenUp(*h, 0)) << "the first page is given up";
    ASSERT_TRUE(HoldsMark(*h, 0)) << "the megablock is not queued";
    fill.Go();
    ASSERT_FALSE(reader.get());
    EXPECT_GE(fill.Calls(), 2) << "the read filled again";
    ASSERT_EQ(got.size(), 256u * 1024);
    EXPECT_TRUE(got == data.substr(0, got.size())) << "the written bytes, not zeros";
    EXPECT_EQ(ReadAt(fd.get(), 0, data.size()), data);
  }
}

// A size change that finishes after a read took the file's size, before
// the read carries it into its handle, is not undone by the read: the
// handle keeps the new size (a writer's would be the file's), and the read
// reads the file as the change left it. Held: the read between the two.
TEST_F(WriteBackMeets, ASizeChangeThatOvertakesAReadStaysOnTheReadersHandle) {
  struct Case {
    const char* name;
    bool readerWrote;  // the read goes through the writer's handle, else another descriptor's
  };
  constexpr uint64_t kCut = 100000;
  for (const Case& k : {Case{"the writer's handle", true}, Case{"a reader beside the writer", false}}) {
    SCOPED_TRACE(k.name);
    const std::string name = std::string("t ") + k.name;
    const std::string data = RandomBytes(256 * 1024, 49);
    Fd wfd, rfd;
    const std::shared_ptr<Handle> writer = OpenWritten(name, wfd, data);
    ASSERT_TRUE(writer);
    std::shared_ptr<Handle> reader = writer;
    if (!k.readerWrote) {
      rfd = Open(name, O_RDONLY);
      ASSERT_TRUE(rfd.ok());
      ASSERT_TRUE(reader = OtherHandleOf(name, *writer));
    }
    const int readFd = k.readerWrote ? wfd.get() : rfd.get();

    std::string got(data.size(), '\0');
    std::future<Error> read;
    HoldFirst take(fs_->readSizeHook, reader.get());
    read = std::async(std::launch::async, [&] { return Read(*reader, 0, got); });
    take.WaitHeld();
    ASSERT_FALSE(SetSize(*writer, kCut));
    ASSERT_EQ(reader->ObjSize.load(), kCut) << "the change reached the handle";
    take.Go();
    ASSERT_FALSE(read.get());
    EXPECT_EQ(reader->ObjSize.load(), kCut) << "the read left the change's size on its handle";
    EXPECT_EQ(got.size(), kCut) << "the read took the size again";
    EXPECT_TRUE(got == data.substr(0, got.size()));
    struct stat st {};
    ASSERT_EQ(fstat(readFd, &st), 0) << strerror(errno);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kCut);
    const std::string back = ReadAt(readFd, 0, data.size());
    EXPECT_EQ(back.size(), kCut) << "read back through the descriptor";
    EXPECT_TRUE(back == data.substr(0, kCut));
  }
}

// Pages given up before their megablock's last queueing read from the
// journal with no further write-back, though the writer has written that
// megablock again since: a reader beside a busy writer is not held by
// write-backs it does not need.
TEST_F(WriteBackMeets, GivenUpPagesQueuedSinceReadWithoutAWriteBackWhileTheWriterGoesOn) {
  Fd fd;
  const std::string data = RandomBytes(4 * kMiB, 43);
  const std::shared_ptr<Handle> h = OpenWritten("q", fd, data);
  ASSERT_TRUE(h);
  ASSERT_FALSE(fs_->writeBack.uploadFileHandle(bg_, h, true, 0, -1, false));
  ASSERT_TRUE(GivenUp(*h, 0)) << "the first page is given up";
  ASSERT_FALSE(Write(*h, 8 * kMiB, "abc"));
  ASSERT_TRUE(HoldsMark(*h, 0));
  const uint64_t flushed = h->FlushedWrittenBytes.load();
  std::string got(256 * 1024, '\0');
  ASSERT_FALSE(Read(*h, 0, got));
  EXPECT_TRUE(got == data.substr(0, 256 * 1024)) << "the written bytes";
  EXPECT_TRUE(HoldsMark(*h, 0)) << "no write-back queued the megablock again";
  EXPECT_EQ(h->FlushedWrittenBytes.load(), flushed);
}

// The fingerprint job gives up the pages behind what it fed, but not one a
// write found and has not filed yet (its offset pending on the page): the
// write copies into a page that stays the handle's.
TEST_F(WriteBackMeets, TheJobLeavesAPageAWriteHasPendingOnTheHandle) {
  Fd fd;
  const std::string data = RandomBytes(4 * kMiB, 44);
  const std::shared_ptr<Handle> h = OpenWritten("p", fd, data);
  ASSERT_TRUE(h);
  ioPage* pending = nullptr;
  {
    std::shared_lock<std::shared_mutex> l(h->pageMapMutex);
    pending = h->pageMap.at(1);
  }
  ASSERT_TRUE(pending);
  const uint64_t writeAt = static_cast<uint64_t>(h->Inode->PageSize) + 10;
  {
    std::unique_lock<std::shared_mutex> l(pending->rangeMapMutex);
    pending->rangePendingMap.insert(writeAt);
  }
  ASSERT_FALSE(h->FingerprintAllRanges(false, 0, 0, GetRegisteredLocation(-1)));
  EXPECT_TRUE(GivenUp(*h, 0)) << "the page before is given up";
  {
    std::shared_lock<std::shared_mutex> l(h->pageMapMutex);
    EXPECT_EQ(h->pageMap.at(1), pending) << "the page with the pending write stays";
  }
  EXPECT_EQ(pending->IsFreed.Load(), 0u);
  {
    std::unique_lock<std::shared_mutex> l(pending->rangeMapMutex);
    pending->rangePendingMap.erase(writeAt);
  }
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  Fd again = Open("p", O_RDONLY);
  EXPECT_EQ(ReadAt(again.get(), 0, data.size()), data);
}

// A range merged into the next write's range hands over only the pages
// still on the handle: those its job gave up are free or another's.
TEST_F(WriteBackMeets, AMergedRangeHandsOverOnlyThePagesStillOnTheHandle) {
  Fd fd;
  const std::string a = RandomBytes(4 * kMiB, 45), b = RandomBytes(4096, 46);
  const std::shared_ptr<Handle> h = OpenWritten("m", fd, a);
  ASSERT_TRUE(h);
  // Fed without closing: the job gives up the pages behind its open chunk.
  ASSERT_FALSE(h->FingerprintAllRanges(false, 0, -1, GetRegisteredLocation(-1)));
  std::shared_ptr<fingerprintRange> fed;
  {
    fileHandleLock l(*fs_->LockMgr, *h, GetRegisteredLocation(-1));
    ASSERT_EQ(h->FpRanges.size(), 1u);
    fed = h->FpRanges.front();
  }
  ASSERT_TRUE(fed->Fp);
  fed->Fp->WaitFingerprintComplete(*fs_->LockMgr, GetRegisteredLocation(-1));
  ASSERT_TRUE(GivenUp(*h, 0)) << "the job gave the first page up";
  ASSERT_FALSE(Write(*h, a.size(), b));
  fileHandleLock l(*fs_->LockMgr, *h, GetRegisteredLocation(-1));
  ASSERT_EQ(h->FpRanges.size(), 1u) << "appended: one range";
  std::shared_lock<std::shared_mutex> pl(h->pageMapMutex);
  size_t stale = 0;
  for (const auto& [num, page] : h->FpRanges.front()->InusedPageMap)
    if (auto it = h->pageMap.find(num); it == h->pageMap.end() || it->second != page) ++stale;
  EXPECT_EQ(stale, 0u) << "pages of the range that are not the handle's";
}

// A range fed to its end, stored, with its pages given up and its
// megablock queued leaves the handle's list: page by page written back,
// the list stays short.
TEST_F(WriteBackMeets, FinishedRangesLeaveTheHandlesList) {
  Fd fd;
  const std::shared_ptr<Handle> h = OpenHandle("l", fd);
  ASSERT_TRUE(h);
  const auto P = static_cast<uint64_t>(h->Inode->PageSize);
  SparseFile want;
  constexpr int kWrites = 40;
  for (int i = 0; i < kWrites; ++i) {
    const std::string d = RandomBytes(P, 100 + i);
    ASSERT_FALSE(Write(*h, i * P, d));
    want.Write(i * P, d);
    ASSERT_FALSE(fs_->writeBack.uploadFileHandle(bg_, h, true, 0, -1, false));
  }
  {
    fileHandleLock l(*fs_->LockMgr, *h, GetRegisteredLocation(-1));
    EXPECT_LT(h->FpRanges.size(), 5u) << "of " << kWrites << " ranges";
  }
  EXPECT_EQ(ReadAt(fd.get(), 0, want.size()), want.Read(0, want.size()));
}

// A fill reading the server holds the file's attribute lock no longer: an
// attribute change goes through while the read still waits for its bytes.
TEST_F(WriteBackMeets, AnAttributeChangeGoesThroughWhileAFillReadsTheServer) {
  const std::string data = RandomBytes(kMiB, 47);
  {
    Fd fd = Open("s", O_RDWR | O_CREAT);
    ASSERT_TRUE(WriteAt(fd.get(), 0, data));
    ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  }
  DrainUploads();
  Fd fd = Open("s", O_RDONLY);
  ASSERT_TRUE(fd.ok());
  const std::shared_ptr<Handle> h = HandleOf("s");
  ASSERT_TRUE(h);
  const size_t before = Received(::jorv::api::VB_ObjRtrvPartial);
  Arm(testing::DelayFault(::jorv::api::VB_ObjRtrvPartial, 5s, 1));
  // One kernel read: its fill is the one that waits.
  std::string got(64 * 1024, '\0');
  auto reader = std::async(std::launch::async, [&] { return Read(*h, 0, got); });
  ASSERT_TRUE(Eventually([&] { return Received(::jorv::api::VB_ObjRtrvPartial) > before; })) << "the read asks the server";
  EXPECT_EQ(chmod(Path("s").c_str(), 0600), 0) << strerror(errno);
  EXPECT_EQ(reader.wait_for(0s), std::future_status::timeout) << "the change waited for the read";
  EXPECT_FALSE(reader.get());
  EXPECT_TRUE(got == data.substr(0, got.size()));
  struct stat st {};
  ASSERT_EQ(stat(Path("s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
