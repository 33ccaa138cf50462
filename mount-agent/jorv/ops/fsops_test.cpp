// The kernel operations called directly on the file system over
// kuvo-standin over TLS and MariaDB: the frame's order of steps, lookup
// counts, listings, attributes of written handles, reads and releases.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/instr/instr.h"
#include "fuse/errno.h"
#include "fuse/fuseutil/dirent.h"
#include "mount-agent/jorv/ops/mount_test_fixture.h"
#include "mount-agent/jorv/ops/op_frame.h"

namespace jorv::mountagent::jorv {
namespace {

namespace fo = fuse::fuseops;
using testing::NamespaceTest;
using namespace std::chrono_literals;

class FsOpsTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (HasFatalFailure()) return;
    testing::PreparePageStack(*fs_);
    ctl_ = std::make_unique<testing::ss::ControlServer>(*server_);
    ASSERT_FALSE(ctl_->Start(0));
    vol_ = MakeFS("/ops");
    volInode_ = Volume(vol_);
  }
  void TearDown() override {
    if (ctl_) ctl_->Stop();
    ctl_.reset();
    NamespaceTest::TearDown();
  }

  // The inode of a name of the volume's top, looked up as the kernel does.
  uint64_t Lookup(const std::string& name) {
    fo::LookUpInodeOp op;
    op.Parent = volInode_;
    op.Name = name;
    Error e = fs_->LookUpInode(bg_, op);
    EXPECT_FALSE(e) << name << ": " << e.Message();
    return op.Entry.Child;
  }
  uint64_t File(const std::string& name, const std::string& data) {
    const uint64_t obj = Put(vol_.ID, {.ll = name, .size = data.size()});
    if (!data.empty()) testing::PutMegablockThroughControl(ctl_->port(), obj, data);
    return Lookup(name);
  }
  uint64_t Open(uint64_t inode) {
    fo::OpenFileOp op;
    op.Inode = inode;
    EXPECT_FALSE(fs_->OpenFile(bg_, op));
    return op.Handle;
  }
  std::shared_ptr<Handle> H(uint64_t id) {
    std::shared_lock<std::shared_mutex> l(fs_->handleTable.handleLock);
    auto it = fs_->handleTable.openHandles.find(id);
    return it == fs_->handleTable.openHandles.end() ? nullptr : it->second;
  }
  void SetState(uint32_t fsID, VolumeWriteAccessState state) {
    std::unique_lock<std::shared_mutex> l(fs_->ns.volumeAccess.VolAccessMapMutex);
    fs_->ns.volumeAccess.VolAccessMap[fsID].WriteState = state;
  }
  // The names of a listing read with a buffer of bufSize bytes a call, the
  // kernel's way: each call quotes the offset of the last entry it got.
  std::vector<std::string> ListAll(uint64_t dir, uint64_t handle, size_t bufSize) {
    std::vector<std::string> names;
    uint64_t offset = 0;
    for (int calls = 0; calls < 10000; ++calls) {
      std::vector<uint8_t> buf(bufSize);
      fo::ReadDirOp op;
      op.Inode = dir;
      op.Handle = handle;
      op.Offset = offset;
      op.Dst = buf;
      EXPECT_FALSE(fs_->ReadDir(bg_, op));
      if (op.BytesRead == 0) break;
      for (size_t at = 0; at < static_cast<size_t>(op.BytesRead);) {
        uint64_t off;
        uint32_t namelen;
        std::memcpy(&off, buf.data() + at + 8, 8);
        std::memcpy(&namelen, buf.data() + at + 16, 4);
        names.emplace_back(reinterpret_cast<const char*>(buf.data() + at + 24), namelen);
        offset = off;
        at += (24 + namelen + 7) & ~size_t{7};
      }
    }
    return names;
  }

  std::unique_ptr<testing::ss::ControlServer> ctl_;
  api::Filespace vol_;
  uint64_t volInode_ = 0;
};

TEST_F(FsOpsTest, StatFSIsConstantAndLookupsMatchByteForByte) {
  fo::StatFSOp st;
  ASSERT_FALSE(fs_->StatFS(bg_, st));
  EXPECT_EQ(st.BlockSize, 1048576u);
  EXPECT_EQ(st.Blocks, 1073741824u);
  EXPECT_EQ(st.BlocksFree, 1073741824u);
  EXPECT_EQ(st.BlocksAvailable, 1073741824u);
  EXPECT_EQ(st.IoSize, 134217728u);
  EXPECT_EQ(st.Inodes, 1152921504606846975ull);
  EXPECT_EQ(st.InodesFree, 1152921504606846975ull);

  File("Name", "");
  struct Case {
    uint64_t parent;
    const char* name;
    int want;
  } cases[] = {{volInode_, "Name", 0},
               {volInode_, "name", ENOENT},
               {volInode_, "NAME", ENOENT},
               {volInode_, "Nam", ENOENT},
               // The volume-state check, before the lookup, loads the parent.
               {424242, "Name", EIO}};
  for (const Case& c : cases) {
    fo::LookUpInodeOp op;
    op.Parent = c.parent;
    op.Name = c.name;
    EXPECT_EQ(fuse::ErrnoOf(fs_->LookUpInode(bg_, op)).value_or(0), c.want) << c.name;
  }
}

TEST_F(FsOpsTest, TenLookupsAndAForgetOfTenLeaveTheCountWhereItWas) {
  const uint64_t f = File("counted", "");
  Drain();
  const std::optional<int64_t> before = CountOf(f);
  for (int i = 0; i < 10; ++i) Lookup("counted");
  Drain();
  EXPECT_EQ(CountOf(f), before.value_or(0) + 10);
  fo::ForgetInodeOp forget;
  forget.Inode = f;
  forget.N = 10;
  ASSERT_FALSE(fs_->ForgetInode(bg_, forget));
  Drain();
  EXPECT_EQ(CountOf(f), before);
}

// The counter is held on a store read while a full queue of lookups waits
// behind it: every forget then waits aside, and none of them may be applied
// before the lookups it answers, or the count reaches zero, the inode is
// dropped and the last lookup counts it again for ever.
TEST_F(FsOpsTest, ForgetsNeverWaitForAFullQueue) {
  const uint64_t f = File("many", "");
  const int queued = static_cast<int>(maxInodeRefcountReqs);
  for (int i = 0; i < 999 - queued; ++i) Lookup("many");  // and File's own
  Drain();
  const uint64_t held = 800001;
  ASSERT_FALSE(fs_->Journal->InsertInodeMapping(db::TxnToken(), held, 77, 1800001, 1));
  const std::string lock = fmt::format("lock tables `{}`.inodemap write", dbName_);
  ASSERT_EQ(mysql_query(admin_, lock.c_str()), 0) << mysql_error(admin_);
  struct Unlock {
    MYSQL* m;
    ~Unlock() { mysql_query(m, "unlock tables"); }
  } unlock{admin_};
  // Not in the cache, so the counter reads the store for it and waits.
  fs_->ns.inodeRefcountChan->Push({held, 1});
  ASSERT_TRUE(Eventually([&] { return fs_->ns.inodeRefcountChan->size() == 0; }));
  for (int i = 0; i < queued; ++i) Lookup("many");
  ASSERT_EQ(fs_->ns.inodeRefcountChan->size(), static_cast<size_t>(queued));
  // Each returns at once although the queue is full.
  for (int i = 0; i < 1000; ++i) {
    fo::ForgetInodeOp forget;
    forget.Inode = f;
    forget.N = 1;
    ASSERT_FALSE(fs_->ForgetInode(bg_, forget));
  }
  ASSERT_EQ(mysql_query(admin_, "unlock tables"), 0) << mysql_error(admin_);
  Drain();
  EXPECT_EQ(CountOf(f), std::nullopt);
  EXPECT_EQ(CountOf(held), 1);
}

TEST_F(FsOpsTest, ListingsResumeAfterTheKernelsCookie) {
  for (int i = 0; i < 40; ++i) Put(vol_.ID, {.ll = fmt::format("e{:02}", i)});
  fo::OpenDirOp od;
  od.Inode = volInode_;
  ASSERT_FALSE(fs_->OpenDir(bg_, od));
  std::vector<std::string> all = ListAll(volInode_, od.Handle, 1 << 16);
  ASSERT_EQ(all.size(), 42u);
  EXPECT_EQ(all[0], ".");
  EXPECT_EQ(all[1], "..");
  for (size_t buf : {32u, 40u, 100u, 333u}) EXPECT_EQ(ListAll(volInode_, od.Handle, buf), all) << "buffer " << buf;

  auto dir = Load(volInode_);
  const uint64_t last = dir->Children.back().Offset;
  struct Case {
    const char* name;
    uint64_t offset;
    int bytes;  // -1: some
  } cases[] = {{"at the last entry", last, 0}, {"beyond it", last + 100, 0}, {"from the start", 0, -1}};
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(4096);
    fo::ReadDirOp op;
    op.Inode = volInode_;
    op.Handle = od.Handle;
    op.Offset = c.offset;
    op.Dst = buf;
    ASSERT_FALSE(fs_->ReadDir(bg_, op)) << c.name;
    if (c.bytes >= 0) {
      EXPECT_EQ(op.BytesRead, c.bytes) << c.name;
    } else {
      EXPECT_GT(op.BytesRead, 0) << c.name;
    }
  }

  // An entry removed between two reads neither repeats nor hides another;
  // one added later comes after those listed.
  std::vector<uint8_t> small(200);
  fo::ReadDirOp first;
  first.Inode = volInode_;
  first.Handle = od.Handle;
  first.Offset = 0;
  first.Dst = small;
  ASSERT_FALSE(fs_->ReadDir(bg_, first));
  std::vector<std::string> got = ListAll(volInode_, od.Handle, 200);
  size_t seen = 0;
  for (size_t at = 0; at < static_cast<size_t>(first.BytesRead); ++seen) {
    uint32_t namelen;
    std::memcpy(&namelen, small.data() + at + 16, 4);
    at += (24 + namelen + 7) & ~size_t{7};
  }
  uint64_t cookie;
  {
    ASSERT_TRUE(fs_->ns.lockInodeChildren(volInode_, "test"));
    cookie = dir->Children[seen - 1].Offset;
    EXPECT_TRUE(removeDirent(*dir, dir->Children[seen - 2].Inode));  // already listed
    EXPECT_TRUE(removeDirent(*dir, dir->Children.back().Inode));     // not yet listed
    appendDirent(*dir, 999999, "late", fuse::fuseutil::DT_File);
    fs_->ns.unlockInodeChildren(volInode_, "test");
  }
  std::vector<uint8_t> buf(1 << 16);
  fo::ReadDirOp rest;
  rest.Inode = volInode_;
  rest.Handle = od.Handle;
  rest.Offset = cookie;
  rest.Dst = buf;
  ASSERT_FALSE(fs_->ReadDir(bg_, rest));
  std::vector<std::string> want(all.begin() + static_cast<long>(seen), all.end() - 1);
  want.push_back("late");
  std::vector<std::string> names;
  for (size_t at = 0; at < static_cast<size_t>(rest.BytesRead);) {
    uint32_t namelen;
    std::memcpy(&namelen, buf.data() + at + 16, 4);
    names.emplace_back(reinterpret_cast<const char*>(buf.data() + at + 24), namelen);
    at += (24 + namelen + 7) & ~size_t{7};
  }
  EXPECT_EQ(names, want);

  fo::ReleaseDirHandleOp rel;

  rel.Handle = od.Handle;
  EXPECT_FALSE(fs_->ReleaseDirHandle(bg_, rel));
}

TEST_F(FsOpsTest, DirectoryHandleRefusals) {
  const uint64_t f = File("plain", "abc");
  fo::OpenDirOp od;
  od.Inode = f;
  ASSERT_FALSE(fs_->OpenDir(bg_, od)) << "a file opens as a directory";
  std::vector<uint8_t> buf(4096);
  struct Case {
    const char* name;
    uint64_t inode, handle;
    int want;
  } cases[] = {{"a file's listing", f, od.Handle, EIO}, {"a handle that is not open", volInode_, 4242, ENOENT}};
  for (const Case& c : cases) {
    fo::ReadDirOp op;
    op.Inode = c.inode;
    op.Handle = c.handle;
    op.Dst = buf;
    EXPECT_EQ(fuse::ErrnoOf(fs_->ReadDir(bg_, op)), c.want) << c.name;
  }
  fo::ReleaseDirHandleOp missing;
  missing.Handle = 4242;
  EXPECT_EQ(fuse::ErrnoOf(fs_->ReleaseDirHandle(bg_, missing)), EIO);
  // A handle in error state answers EIO and is closed all the same.
  {
    std::lock_guard<std::mutex> l(H(od.Handle)->lastErrMutex);
    H(od.Handle)->lastErr = errors::New("no clone page");
  }
  fo::ReleaseDirHandleOp rel;
  rel.Handle = od.Handle;
  EXPECT_EQ(fuse::ErrnoOf(fs_->ReleaseDirHandle(bg_, rel)), EIO);
  EXPECT_EQ(H(od.Handle), nullptr);
}

TEST_F(FsOpsTest, AttributesShowTheSizeOfAWriteHandle) {
  const uint64_t f = File("growing", "12345");
  const uint64_t reader = Open(f), writer = Open(f);
  auto size = [&] {
    fo::GetInodeAttributesOp op;
    op.Inode = f;
    EXPECT_FALSE(fs_->GetInodeAttributes(bg_, op));
    return op.Attributes.Size;
  };
  EXPECT_EQ(size(), 5u) << "read handles only";
  H(writer)->ObjSize = 9000;
  H(reader)->ObjSize = 7000;
  EXPECT_EQ(size(), 5u) << "nothing written yet";
  H(writer)->BytesWritten = 8995;
  EXPECT_EQ(size(), 9000u);
  fo::GetInodeAttributesOp missing;
  missing.Inode = 424242;
  EXPECT_EQ(fuse::ErrnoOf(fs_->GetInodeAttributes(bg_, missing)), EIO) << "from the volume-state check";
  H(writer)->BytesWritten = 0;
}

TEST_F(FsOpsTest, ReadEdges) {
  const std::string data = "0123456789";
  const uint64_t f = File("r", data);
  const uint64_t h = Open(f);
  struct Case {
    const char* name;
    int64_t offset;
    size_t length;
    std::string want;
  } cases[] = {{"whole", 0, 10, data},     {"inside", 3, 4, "3456"}, {"across the end", 8, 100, "89"},
               {"at the end", 10, 5, ""},  {"past the end", 50, 5, ""}, {"empty buffer", 0, 0, ""}};
  for (const Case& c : cases) {
    std::vector<uint8_t> buf(c.length);
    fo::ReadFileOp op;
    op.Inode = f;
    op.Handle = h;
    op.Offset = c.offset;
    op.Dst = buf;
    ASSERT_FALSE(fs_->ReadFile(bg_, op)) << c.name;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + op.BytesRead), c.want) << c.name;
  }
  EXPECT_EQ(fs_->pages.pagePool->GetPagePoolStats().InusePageCount, 0) << "every page given back";
  {
    std::shared_lock<std::shared_mutex> l(H(h)->previousReadMutex);
    EXPECT_EQ(H(h)->previousReads.size(), 6u);
  }
  std::vector<uint8_t> buf(4);
  fo::ReadFileOp unknown;
  unknown.Inode = f;
  unknown.Handle = 4242;
  unknown.Dst = buf;
  EXPECT_EQ(fuse::ErrnoOf(fs_->ReadFile(bg_, unknown)), EIO);
  {
    std::lock_guard<std::mutex> l(H(h)->lastErrMutex);
    H(h)->lastErr = errors::New("no clone page");
  }
  fo::ReadFileOp bad;
  bad.Inode = f;
  bad.Handle = h;
  bad.Dst = buf;
  EXPECT_EQ(fuse::ErrnoOf(fs_->ReadFile(bg_, bad)), EIO);
  std::shared_lock<std::shared_mutex> l(H(h)->previousReadMutex);
  EXPECT_EQ(H(h)->previousReads.size(), 6u) << "a handle in error state records nothing";
}

TEST_F(FsOpsTest, ReleasesWriteBackWhatIsUnflushedAndRetryUntilStored) {
  const uint64_t f = File("w", "abc");
  std::atomic<int> writeBacks{0}, failures{0};
  fs_->handleTable.handleWriteBack = [&](const Context&, const std::shared_ptr<Handle>& h) -> Error {
    ++writeBacks;
    if (failures > 0) {
      --failures;
      return fuse::Errno(EACCES);
    }
    h->FlushedWrittenBytes = h->BytesWritten.load();
    return {};
  };
  struct Case {
    const char* name;
    uint64_t written, flushed;
    int writeBacks;
  } cases[] = {{"read only", 0, 0, 0}, {"all flushed", 100, 100, 0}, {"partly flushed", 100, 40, 1}};
  for (const Case& c : cases) {
    writeBacks = 0;
    const uint64_t h = Open(f);
    H(h)->BytesWritten = c.written;
    H(h)->FlushedWrittenBytes = c.flushed;
    fo::ReleaseFileHandleOp rel;
    rel.Handle = h;
    EXPECT_FALSE(fs_->ReleaseFileHandle(bg_, rel)) << c.name;
    EXPECT_EQ(writeBacks, c.writeBacks) << c.name;
    EXPECT_EQ(H(h), nullptr) << c.name;
  }
  // A failed write-back is answered, and the handle waits, marked
  // released, for a retry that stores it; then it closes.
  writeBacks = 0;
  failures = 2;
  const uint64_t h = Open(f);
  H(h)->BytesWritten = 10;
  fo::ReleaseFileHandleOp rel;
  rel.Handle = h;
  EXPECT_EQ(fuse::ErrnoOf(fs_->ReleaseFileHandle(bg_, rel)), EACCES);
  ASSERT_NE(H(h), nullptr);
  EXPECT_TRUE(H(h)->Released.load());
  EXPECT_TRUE(Eventually([&] { return H(h) == nullptr; }, 20s)) << "closed once a retry stored it";
  EXPECT_EQ(writeBacks, 3);
  fo::ReleaseFileHandleOp again;
  again.Handle = h;
  EXPECT_EQ(fuse::ErrnoOf(fs_->ReleaseFileHandle(bg_, again)), EIO) << "no such handle any more";

  // The stop, before a retry is due, tries every waiting handle once
  // more: one it stores closes (an unmount right after a failed close
  // would drop it otherwise), one it cannot store stays open, its data kept.
  std::atomic<bool> failLate{true};
  std::atomic<uint64_t> stuck{0};
  std::atomic<int> stuckTries{0};
  fs_->handleTable.handleWriteBack = [&](const Context&, const std::shared_ptr<Handle>& h) -> Error {
    if (h->HandleID == stuck.load()) {
      ++stuckTries;
      return fuse::Errno(EACCES);
    }
    if (failLate.exchange(false)) return fuse::Errno(EACCES);
    h->FlushedWrittenBytes = h->BytesWritten.load();
    return {};
  };
  const uint64_t late = Open(f);
  H(late)->BytesWritten = 10;
  fo::ReleaseFileHandleOp relLate;
  relLate.Handle = late;
  EXPECT_EQ(fuse::ErrnoOf(fs_->ReleaseFileHandle(bg_, relLate)), EACCES);
  std::shared_ptr<Handle> lateHandle = H(late);
  ASSERT_NE(lateHandle, nullptr);
  stuck = Open(f);
  H(stuck)->BytesWritten = 10;
  fo::ReleaseFileHandleOp relStuck;
  relStuck.Handle = stuck;
  EXPECT_EQ(fuse::ErrnoOf(fs_->ReleaseFileHandle(bg_, relStuck)), EACCES);
  const int triedBefore = stuckTries.load();
  fs_->released.stopReleasedHandleCloser();
  EXPECT_EQ(H(late), nullptr) << "stored at the stop";
  EXPECT_EQ(lateHandle->FlushedWrittenBytes.load(), 10u);
  EXPECT_GT(stuckTries.load(), triedBefore) << "tried once more at the stop";
  EXPECT_NE(H(stuck), nullptr);
  fs_->handleTable.handleWriteBack = nullptr;
}

TEST_F(FsOpsTest, AClonesFilesKeepTheirChangesInTheirRowsAndNeverWriteBackAtRelease) {
  Put(vol_.ID, {.ll = "cf", .size = 3, .snap = 7});
  Result<Namespace::cloneMount> m = fs_->ns.MountClone(vol_.ID, 7, false);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto top = Load(m->inodeID);
  ASSERT_TRUE(top && top->Children.size() == 3);
  const uint64_t f = top->Children[2].Inode;
  int writeBacks = 0;
  fs_->handleTable.handleWriteBack = [&](const Context&, const std::shared_ptr<Handle>&) -> Error {
    ++writeBacks;
    return {};
  };
  const uint64_t h = Open(f);
  H(h)->BytesWritten = 100;
  fo::ReleaseFileHandleOp rel;
  rel.Handle = h;
  EXPECT_FALSE(fs_->ReleaseFileHandle(bg_, rel));
  EXPECT_EQ(writeBacks, 0);
  EXPECT_EQ(H(h), nullptr);

  fo::SetInodeAttributesOp chmod;
  chmod.Inode = f;
  chmod.Mode = 0611;
  chmod.Mtime = std::chrono::system_clock::from_time_t(1300000000);
  ASSERT_FALSE(fs_->SetInodeAttributes(bg_, chmod));
  EXPECT_EQ(chmod.Attributes.Mode, 0611u);
  EXPECT_EQ(Sql(fmt::format("SELECT CONCAT_WS('|', mode, UNIX_TIMESTAMP(mtime)) FROM snapinode WHERE inodeid = {}", f)),
            "393|1300000000");
  fo::SetInodeAttributesOp top0;
  top0.Inode = m->inodeID;
  top0.Mode = 0700;
  EXPECT_EQ(fuse::ErrnoOf(fs_->SetInodeAttributes(bg_, top0)), EROFS) << "a clone's top keeps its attributes";
  fs_->handleTable.handleWriteBack = nullptr;
}

TEST_F(FsOpsTest, FrameOrderDecidesWhatARefusedRequestLeaves) {
  fs_->Options->EventLoggingEnabled = true;
  const uint64_t f = File("ev", "abc");
  const uint64_t h = Open(f);
  ASSERT_TRUE(Eventually([&] { return Count("eventrecords", "eventtype = 'OpenFileExit'") == 1; }));
  EXPECT_EQ(Sql(fmt::format("SELECT CONCAT_WS('|', fsid, fsinodeid, inodeid, handleid, errstring) FROM eventrecords "
                            "WHERE eventtype = 'OpenFileExit'")),
            fmt::format("{}|{}|{}|{}|", vol_.ID, volInode_, f, h));
  EXPECT_TRUE(Eventually([&] { return Count("eventrecords", "eventtype = 'OpenFileEntry' AND handleid = 0") == 1; }));

  fs_->hbStatus = HBStatusRecoveryPending;
  fo::LookUpInodeOp lookup;
  lookup.Parent = volInode_;
  lookup.Name = "ev";
  EXPECT_EQ(fuse::ErrnoOf(fs_->LookUpInode(bg_, lookup)), EAGAIN);
  fo::OpenFileOp open;
  open.Inode = f;
  EXPECT_EQ(fuse::ErrnoOf(fs_->OpenFile(bg_, open)), EAGAIN);
  // Refused before the health check: a read-only volume answers EROFS.
  SetState(vol_.ID, VolumeReadOnly);
  fo::SetInodeAttributesOp chmod;
  chmod.Inode = f;
  chmod.Mode = 0600;
  EXPECT_EQ(fuse::ErrnoOf(fs_->SetInodeAttributes(bg_, chmod)), EROFS);
  SetState(vol_.ID, VolumeReadWrite);
  // Releases are served: the kernel never sends them again.
  fo::ReleaseFileHandleOp rel;
  rel.Handle = h;
  EXPECT_FALSE(fs_->ReleaseFileHandle(bg_, rel));
  EXPECT_EQ(H(h), nullptr);
  fs_->hbStatus = HBStatusOK;

  ASSERT_TRUE(Eventually([&] { return Count("eventrecords", "eventtype = 'ReleaseFileHandleExit'") == 1; }));
  EXPECT_TRUE(Eventually([&] { return Count("eventrecords", "eventtype LIKE 'OpenFile%'") == 4; }))
      << "the refused open still leaves its pair";
  EXPECT_EQ(Count("eventrecords", "eventtype = 'OpenFileExit' AND errstring <> ''"), 1);
  // Events are written by several workers, so their rows land in any order.
  EXPECT_TRUE(Eventually(
      [&] { return Count("eventrecords", "eventtype = 'SetInodeAttributesExit' AND errstring <> ''") == 1; }));
  EXPECT_EQ(Count("eventrecords", "eventtype LIKE 'LookUpInode%'"), 0) << "lookups keep no events";
}

TEST_F(FsOpsTest, WhileRecoveryIsPendingOnlyTheRequestsTimedBeforeTheCheckAreCounted) {
  const uint64_t f = File("timed", "abc");
  const uint64_t fh = Open(f);
  fo::OpenDirOp od;
  od.Inode = volInode_;
  ASSERT_FALSE(fs_->OpenDir(bg_, od));
  fuse::fuseutil::testutil::TempDir tmp;
  api::SetInstrumentDirectory(tmp.path());
  ASSERT_FALSE(api::InstrumentStart("fsops.out"));
  fs_->hbStatus = HBStatusRecoveryPending;
  fo::StatFSOp st;
  EXPECT_EQ(fuse::ErrnoOf(fs_->StatFS(bg_, st)), EAGAIN);
  fo::LookUpInodeOp lookup;
  lookup.Parent = volInode_;
  lookup.Name = "timed";
  EXPECT_EQ(fuse::ErrnoOf(fs_->LookUpInode(bg_, lookup)), EAGAIN);
  std::vector<uint8_t> buf(3);
  fo::ReadFileOp read;
  read.Inode = f;
  read.Handle = fh;
  read.Dst = buf;
  EXPECT_EQ(fuse::ErrnoOf(fs_->ReadFile(bg_, read)), EAGAIN);
  fo::ForgetInodeOp forget;
  forget.Inode = f;
  forget.N = 1;
  EXPECT_FALSE(fs_->ForgetInode(bg_, forget));
  fo::ReleaseDirHandleOp reld;
  reld.Handle = od.Handle;
  EXPECT_FALSE(fs_->ReleaseDirHandle(bg_, reld));
  fo::ReleaseFileHandleOp relf;
  relf.Handle = fh;
  EXPECT_FALSE(fs_->ReleaseFileHandle(bg_, relf));
  fs_->hbStatus = HBStatusOK;
  ASSERT_FALSE(api::InstrumentStop());
  api::SetInstrumentDirectory(".");

  std::ifstream in(tmp.path() + "/fsops.out");
  std::stringstream text;
  text << in.rdbuf();
  const std::string r = text.str();
  const size_t section = r.find("FUSE REQUEST SUMMARY");
  ASSERT_NE(section, std::string::npos) << r;
  const std::string requests = r.substr(section);
  for (const char* counted : {"ForgetInode", "ReleaseDirHandle", "ReleaseFileHandle"})
    EXPECT_NE(requests.find(std::string(" ") + counted + " "), std::string::npos) << counted << "\n" << requests;
  for (const char* refused : {"StatFS", "LookUpInode", "ReadFile"})
    EXPECT_EQ(requests.find(std::string(" ") + refused + " "), std::string::npos) << refused << "\n" << requests;
}

TEST(DirentCookies, OffsetsNeverGoBack) {
  inodeInfo dir;
  dir.Children = {{1, 5, ".", 4}, {2, 1, "..", 4}, {3, 7, "a", 8}, {4, 8, "b", 8}};
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<uint64_t> offsets;
  } steps[] = {
      {"append after a loaded list", [&] { appendDirent(dir, 9, "c", 8); }, {1, 2, 3, 4, 5}},
      {"remove the middle keeps order and offsets", [&] { EXPECT_TRUE(removeDirent(dir, 7)); }, {1, 2, 4, 5}},
      {"remove the last", [&] { EXPECT_TRUE(removeDirent(dir, 9)); }, {1, 2, 4}},
      {"the next append does not reuse its offset", [&] { appendDirent(dir, 10, "d", 8); }, {1, 2, 4, 6}},
      {"removing what is not there", [&] { EXPECT_FALSE(removeDirent(dir, 77)); }, {1, 2, 4, 6}},
  };
  for (const Step& s : steps) {
    s.act();
    std::vector<uint64_t> got;
    for (const Dirent& d : dir.Children) got.push_back(d.Offset);
    EXPECT_EQ(got, s.offsets) << s.name;
  }
  struct Resume {
    uint64_t cookie;
    size_t index;
  } resumes[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {5, 3}, {6, 4}, {100, 4}};
  for (const Resume& r : resumes) EXPECT_EQ(direntResumeIndex(dir.Children, r.cookie), r.index) << r.cookie;
}

}  // namespace
}  // namespace jorv::mountagent::jorv
