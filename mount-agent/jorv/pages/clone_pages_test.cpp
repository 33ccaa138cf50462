// Clone pages on a real container pool (tmpfs, MariaDB) with a real page
// pool: docking, the writers, the lsn rule, slots, budget, mount removal.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "common/util/hex.h"
#include "fuse/errno.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/containers/container_pool_test_fixture.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/pages/clone_pages.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace testing;

constexpr uint64_t kMount = 900;
constexpr uint32_t kFsID = 3;
constexpr int64_t kSnapID = 11;

class ClonePagesTest : public CntrPoolTest {
 protected:
  void TearDown() override {
    fs_.pages.clones.snapPageWriters.Stop();
    SnapPageWriterItem item;
    if (fs_.pages.clones.snapPageWriteCh)
      while (fs_.pages.clones.snapPageWriteCh->TryPop(item) == sync::QueueStatus::Ok) item.page->RefCountDec();
    CntrPoolTest::TearDown();
  }

  // Page pool and writers; clonePage bytes per page and per slot.
  void Start(int writers, int clonePage = 4096, uint64_t cntrMax = kCntrMax, ContainerPoolTuning t = FastTuning()) {
    fs_.Options->DataPageSize = 4096;
    fs_.Options->ClonePageSize = clonePage;
    fs_.Options->OptCloneCntrWriterCount = writers;
    auto pp = newPagePool(&fs_.pages, 256 * 64, 32768, 4096, 1 << 20, clonePage, false);
    ASSERT_TRUE(pp.ok()) << pp.error().Message();
    fs_.pages.pagePool = std::move(*pp);
    StartPool(100, t, cntrMax, static_cast<uint64_t>(clonePage));
    fs_.pages.clones.startSnapPageWriters();
  }

  // A clone page of inode filled with fill.
  ioPage* Page(uint64_t inode, int64_t pageNum, const std::string& fill) {
    ioPage* p = fs_.pages.pagePool->GetPage(nullptr, inode, pageNum, false);
    p->WriteAt(0, std::as_bytes(std::span(fill.data(), fill.size())));
    p->MaxOffsetWritten = static_cast<int64_t>(fill.size());
    return p;
  }
  void Dock(const std::shared_ptr<Handle>& h, uint64_t inode, int64_t pageNum, const std::string& fill) {
    auto ip = fs_.pages.clones.snapInodePagesGet(kMount, kFsID, kSnapID, inode);
    ASSERT_FALSE(fs_.pages.clones.dockSnapPage(kMount, h, ip, Page(inode, pageNum, fill)));
  }
  int64_t InUse() { return fs_.pages.pagePool->GetPagePoolStats().InusePageCount; }
  // Every docked page written or dropped and given back.
  bool Drained() { return WaitFor([&] { return fs_.pages.clones.snapPageWriteCh->size() == 0 && InUse() == 0; }); }
  std::string Stored(const db::SnapPage& row, size_t n) {
    std::string out(n, '\0');
    auto r = fs_.pages.clones.readSnapPageData(row, std::as_writable_bytes(std::span(out.data(), out.size())));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return out;
  }
  int32_t Count(uint64_t mount = kMount) {
    auto s = fs_.pages.clones.GetSnapPagesStatus();
    return s.contains(mount) ? s[mount].SnapPageCount : -1;
  }
};

TEST(ClonePageHash, XxHash64OfKnownInputs) {
  EXPECT_EQ(::jorv::util::HexEncodeUpper(xxHashPageData({})), "EF46DB3751D8E999");
  const std::string abc = "abc";
  EXPECT_EQ(::jorv::util::HexEncodeUpper(xxHashPageData(std::as_bytes(std::span(abc.data(), 3)))), "44BC2CF5AD770999");
  EXPECT_EQ(snapPagesStatusJSON({}), "{}");
  EXPECT_EQ(snapPagesStatusJSON({{12, {3, 4, 5}}}), R"({"12":{"Fsid":3,"Snapid":4,"SnapPageCount":5}})");
}

// Two stores of page 5 with numbers 7 and 8, in either order, and an equal
// number: the higher (or the later equal) row stays, the other slot is free.
TEST_F(ClonePagesTest, HigherLsnWinsInEitherOrder) {
  MountTmpfs("1g");
  Start(0);
  auto c = pool().AcquireCloneContainer();
  ASSERT_TRUE(c.ok());
  std::shared_ptr<Container> k = *c;
  const int32_t full = k->FreePageCount.load();
  struct Case {
    uint64_t inode;
    std::vector<uint64_t> lsns;
    uint64_t want;
  };
  for (const Case& tc : {Case{20, {7, 8}, 8}, Case{21, {8, 7}, 8}, Case{22, {8, 8}, 8}}) {
    SCOPED_TRACE(tc.inode);
    const int32_t before = std::max(Count(), 0);
    std::vector<uint64_t> slots;
    for (uint64_t lsn : tc.lsns) {
      slots.push_back(*k->AcquirePage());
      ASSERT_FALSE(
          fs_.pages.clones.snapPageSetFast(kMount, kFsID, kSnapID, tc.inode, {5, k->CntrID, slots.back(), lsn}));
    }
    auto row = fs_.pages.clones.snapPageGetFast(kMount, tc.inode, 5);
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->SnapWriteLsn, tc.want);
    // The winner is the second row for 7/8 and 8/8, the first for 8/7.
    EXPECT_EQ(row->CntrOffset, tc.lsns[0] < tc.lsns[1] || tc.lsns[0] == tc.lsns[1] ? slots[1] : slots[0]);
    EXPECT_EQ(Count(), before + 1);
  }
  // Three rows live, three slots back.
  EXPECT_EQ(k->FreePageCount.load(), full - 3);
  (void)k->Release(false);
}

TEST_F(ClonePagesTest, LookupsMakeNoEntries) {
  MountTmpfs("1g");
  Start(0);
  EXPECT_TRUE(fs_.pages.clones.GetSnapPagesStatus().empty());
  EXPECT_EQ(fs_.pages.clones.snapPageGetFast(kMount, 1, 0).error().get(), db::ErrNotFound.get());
  EXPECT_EQ(fs_.pages.clones.findNewestClonePage(kMount, 1, 0).error().get(), db::ErrNotFound.get());
  EXPECT_TRUE(fs_.pages.clones.GetSnapPagesStatus().empty());
  // Page -1 lives in region 63.
  ASSERT_FALSE(fs_.pages.clones.snapPageSetFast(kMount, kFsID, kSnapID, 1, {-1, 999, 4096, 1}));
  auto ip = fs_.pages.clones.snapInodePagesGet(kMount, kFsID, kSnapID, 1);
  EXPECT_EQ(&snapPageRegionOf(*ip, -1), &ip->pageRegionArr[63]);
  EXPECT_TRUE(ip->pageRegionArr[63].snapPageMap.contains(-1));
  EXPECT_EQ(fs_.pages.clones.snapPageGetFast(kMount, 2, 0).error().get(), db::ErrNotFound.get());
  auto status = fs_.pages.clones.GetSnapPagesStatus();
  ASSERT_TRUE(fs_.pages.clones.snapPageSetFast(kMount, kFsID, kSnapID, 1, {3, 999, 8192, 1}).ok());
  EXPECT_EQ(status[kMount].SnapPageCount, 1) << "a copy";
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(snapPagesStatusJSON(fs_.pages.clones.GetSnapPagesStatus()),
            R"({"900":{"Fsid":3,"Snapid":11,"SnapPageCount":2}})");
}

// Pages docked by four writers land in slots that read back byte for byte,
// the latest docking of a page number winning; every page returns.
TEST_F(ClonePagesTest, WrittenPagesReadBackByteForByte) {
  MountTmpfs("1g");
  Start(4);
  auto h = std::make_shared<Handle>();
  std::map<int64_t, std::string> want;
  for (int round = 0; round < 3; ++round)
    for (int64_t n = 0; n < 40; ++n) {
      want[n] = RandomData(4096, static_cast<uint32_t>(round * 100 + n));
      Dock(h, 30, n, want[n]);
    }
  ASSERT_TRUE(Drained());
  std::set<std::pair<int64_t, uint64_t>> slots;
  for (const auto& [n, data] : want) {
    auto found = fs_.pages.clones.findNewestClonePage(kMount, 30, n);
    ASSERT_TRUE(found.ok());
    ASSERT_EQ(found->docked, nullptr);
    EXPECT_EQ(found->row.SnapWriteLsn, static_cast<uint64_t>(81 + n));
    EXPECT_TRUE(Stored(found->row, 4096) == data) << n;
    slots.insert({found->row.CntrID, found->row.CntrOffset});
  }
  EXPECT_EQ(slots.size(), want.size());
  EXPECT_EQ(Count(), 40);
  std::lock_guard g(h->lastErrMutex);
  EXPECT_FALSE(h->lastErr);
}

// While a page is docked a reader gets it (and its own reference).
TEST_F(ClonePagesTest, ADockedPageIsFoundBeforeItsRow) {
  MountTmpfs("1g");
  Start(0);
  auto h = std::make_shared<Handle>();
  Dock(h, 40, 2, std::string(4096, 'a'));
  auto found = fs_.pages.clones.findNewestClonePage(kMount, 40, 2);
  ASSERT_TRUE(found.ok());
  ASSERT_NE(found->docked, nullptr);
  EXPECT_EQ(found->docked->RefCount.load(), 2);
  EXPECT_EQ(found->docked->h, nullptr) << "a docked page does not point at its handle";
  found->docked->RefCountDec();
  fs_.Options->OptCloneCntrWriterCount = 1;
  fs_.pages.clones.ReconcileCloneCntrWriters();
  ASSERT_TRUE(Drained());
  found = fs_.pages.clones.findNewestClonePage(kMount, 40, 2);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->docked, nullptr);
  EXPECT_EQ(Stored(found->row, 4096), std::string(4096, 'a'));
}

// 1-MiB slots, 9 a container, a budget of two: a full container is given
// back and the next serves; then the pages fail and the handle keeps the
// error, also after a later page of it is stored.
TEST_F(ClonePagesTest, SlotAndBudgetExhaustion) {
  MountTmpfs("24m");
  Start(1, 1 << 20, 10 * kMiB + 100);
  auto h = std::make_shared<Handle>();
  auto data = [](int64_t n) { return RandomData(1 << 20, static_cast<uint32_t>(n)); };
  for (int64_t n = 0; n < 21; ++n) Dock(h, 50, n, data(n));
  ASSERT_TRUE(Drained());
  std::set<int64_t> cntrs;
  for (int64_t n = 0; n < 18; ++n) {
    auto row = fs_.pages.clones.snapPageGetFast(kMount, 50, n);
    ASSERT_TRUE(row.ok()) << n;
    cntrs.insert(row->CntrID);
    EXPECT_TRUE(Stored(*row, 1 << 20) == data(n)) << n;
  }
  EXPECT_EQ(cntrs.size(), 2u);
  for (int64_t n = 18; n < 21; ++n) EXPECT_FALSE(fs_.pages.clones.snapPageGetFast(kMount, 50, n).ok()) << n;
  EXPECT_EQ(Count(), 18);
  auto lastErr = [&] {
    std::lock_guard g(h->lastErrMutex);
    return h->lastErr;
  };
  EXPECT_TRUE(lastErr().Is<ErrCntrPoolNoSpace>()) << lastErr().Message();
  EXPECT_NE(LogText().find("AcquirePageForCloneWrite failed"), std::string::npos);

  // The inode's slots back, the status monitor deletes both containers;
  // a later page is stored and the error stays until reported.
  EXPECT_EQ(fs_.pages.clones.removeSnapInodePages(kMount, 50), 18);
  EXPECT_EQ(Count(), 0);
  ASSERT_TRUE(WaitFor([&] { return pool().GetCntrPoolStats().CloneCntrCount == 0; }));
  Dock(h, 51, 0, data(0));
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(fs_.pages.clones.snapPageGetFast(kMount, 51, 0).ok());
  EXPECT_TRUE(lastErr().Is<ErrCntrPoolNoSpace>());
}

// A slot whose write fails (the pool's file system full) is free again and
// the handle keeps the error; once there is room the page is stored.
TEST_F(ClonePagesTest, AFailedSlotWriteFreesTheSlot) {
  MountTmpfs("24m");
  Start(1, 1 << 20, 10 * kMiB + 100);
  auto h = std::make_shared<Handle>();
  Dock(h, 55, 0, RandomData(1 << 20, 1));
  ASSERT_TRUE(Drained());
  auto row = fs_.pages.clones.snapPageGetFast(kMount, 55, 0);
  ASSERT_TRUE(row.ok());
  std::shared_ptr<Container> k;
  {
    std::lock_guard g(pool().cloneMutex);
    ASSERT_TRUE(pool().cloneCntrsByID.contains(static_cast<int32_t>(row->CntrID)));
    k = pool().cloneCntrsByID[static_cast<int32_t>(row->CntrID)];
  }
  const int32_t freeAfterOne = k->FreePageCount.load();
  ASSERT_EQ(freeAfterOne, k->FreePageMax - 1);

  const std::string filler = dir_ + "/filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 16, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  Dock(h, 55, 1, RandomData(1 << 20, 2));
  ASSERT_TRUE(Drained());
  EXPECT_EQ(fs_.pages.clones.snapPageGetFast(kMount, 55, 1).error().get(), db::ErrNotFound.get());
  EXPECT_EQ(k->FreePageCount.load(), freeAfterOne) << "the slot is free again";
  EXPECT_NE(LogText().find("Write to cntr failed. Releasing snap page"), std::string::npos);
  {
    std::lock_guard g(h->lastErrMutex);
    EXPECT_TRUE(h->lastErr) << "the handle reports the lost page";
  }

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  const std::string data = RandomData(1 << 20, 3);
  Dock(h, 55, 1, data);
  ASSERT_TRUE(Drained());
  row = fs_.pages.clones.snapPageGetFast(kMount, 55, 1);
  ASSERT_TRUE(row.ok());
  EXPECT_TRUE(Stored(*row, 1 << 20) == data);
  EXPECT_EQ(k->FreePageCount.load(), freeAfterOne - 1);
  k.reset();
}

// A clone file's extended attributes: the text in attribute pages -1, -2,
// -3 of two containers, read back through queryExtAttrFromMb; each way a
// page cannot be read fails the read.
TEST_F(ClonePagesTest, CloneAttributesReadFromTheirPages) {
  MountTmpfs("1g");
  Start(0);
  std::map<std::string, std::string> attrs;
  for (int i = 0; i < 60; ++i) attrs["user.attr" + std::to_string(i)] = RandomData(100 + i, static_cast<uint32_t>(i));
  Result<std::string> text = encodeExtAttrMap(attrs);
  ASSERT_TRUE(text.ok());
  ASSERT_GT(text->size(), 2 * 4096u);
  ASSERT_LT(text->size(), 3 * 4096u);
  auto a = pool().AcquireCloneContainer(), b = pool().AcquireCloneContainer();
  ASSERT_TRUE(a.ok() && b.ok());
  std::shared_ptr<Container> cntrs[] = {*a, *b, *a};
  for (int64_t i = 0; i < 3; ++i) {
    Container& k = *cntrs[i];
    const uint64_t off = *k.AcquirePage();
    const size_t n = std::min<size_t>(4096, text->size() - static_cast<size_t>(i) * 4096);
    ASSERT_EQ(::pwrite(k.File, text->data() + i * 4096, n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
    ASSERT_FALSE(fs_.pages.clones.snapPageSetFast(kMount, kFsID, kSnapID, 77, {-1 - i, k.CntrID, off, 1}));
  }
  auto mount = std::make_shared<SnapMount>();
  mount->InodeID = kMount;
  const api::Filespace inClone = mount->FilespaceRecord();
  const uint32_t size = static_cast<uint32_t>(text->size());
  const Context ctx = Context::Background();
  auto [got, err] = fs_.ns.queryExtAttrFromMb(ctx, inClone, 77, 0, size, false);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == attrs);

  struct Case {
    const char* name;
    uint64_t inode;
    db::SnapPage page;  // the inode's only attribute page
    api::Filespace filesp;
    std::string error;
  } cases[] = {
      {"a page not stored", 78, {-2, (*a)->CntrID, 0, 1}, inClone, db::ErrNotFound.Message()},
      {"a container not in the pool", 79, {-1, 424242, 0, 1}, inClone, "clone Container not exists cntrId 424242"},
      {"a slot past the file's end", 80, {-1, (*a)->CntrID, uint64_t{1} << 40, 1}, inClone,
       fuse::Errno(EIO).Message()},
      {"outside a clone", 81, {-1, (*a)->CntrID, 0, 1}, api::Filespace{}, fuse::Errno(EIO).Message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(fs_.pages.clones.snapPageSetFast(kMount, kFsID, kSnapID, c.inode, c.page));
    auto [none, e] = fs_.ns.queryExtAttrFromMb(ctx, c.filesp, c.inode, 0, 100, false);
    EXPECT_FALSE(none);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find(c.error), std::string::npos) << e.Message();
  }
  (void)(*a)->Release(false);
  (void)(*b)->Release(false);
}

// Items queued for a mount that is removed: nothing is written or made
// anew, and every page returns to the pool once writers run.
TEST_F(ClonePagesTest, MountRemovalWithItemsQueued) {
  MountTmpfs("1g");
  Start(0);
  auto h = std::make_shared<Handle>();
  for (int64_t n = 0; n < 30; ++n) Dock(h, 60 + n % 3, n, std::string(4096, 'r'));
  EXPECT_EQ(InUse(), 30);
  auto held = fs_.pages.clones.snapInodePagesGet(kMount, kFsID, kSnapID, 60);  // as a write under way holds it
  fs_.pages.clones.removeSnapMountPages(kMount);
  EXPECT_TRUE(fs_.pages.clones.GetSnapPagesStatus().empty());
  EXPECT_EQ(fs_.pages.clones.findNewestClonePage(kMount, 60, 0).error().get(), db::ErrNotFound.get());
  // A docking into the removed records gives its page straight back.
  ASSERT_FALSE(fs_.pages.clones.dockSnapPage(kMount, h, held, Page(60, 99, "late")));
  EXPECT_EQ(InUse(), 30);
  fs_.Options->OptCloneCntrWriterCount = 3;
  fs_.pages.clones.ReconcileCloneCntrWriters();
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(fs_.pages.clones.GetSnapPagesStatus().empty()) << "no entry made anew";
  EXPECT_EQ(pool().GetCntrPoolStats().CloneCntrCount, 0) << "nothing written";
  EXPECT_EQ(LogText().find("page reference given back more often"), std::string::npos);
  std::lock_guard g(h->lastErrMutex);
  EXPECT_FALSE(h->lastErr);
}

// Removal while writers store pages of the mount: every slot and page comes
// back, whatever the interleaving.
TEST_F(ClonePagesTest, MountRemovalBesideWriters) {
  MountTmpfs("1g");
  Start(4);
  auto h = std::make_shared<Handle>();
  std::jthread docker([&] {
    for (int64_t n = 0; n < 400; ++n) Dock(h, 70 + n % 5, n % 50, std::string(4096, 'w'));
  });
  ASSERT_TRUE(WaitFor([&] { return Count() > 10; }));
  fs_.pages.clones.removeSnapMountPages(kMount);
  docker.join();
  ASSERT_TRUE(Drained());
  fs_.pages.clones.removeSnapMountPages(kMount);  // what the docker made after the first
  fs_.pages.clones.snapPageWriters.Stop();
  // Every slot of every clone container is free again.
  std::lock_guard g(pool().cloneMutex);
  for (const auto& [id, c] : pool().cloneCntrsByID) EXPECT_EQ(c->FreePageCount.load(), c->FreePageMax) << id;
}

TEST_F(ClonePagesTest, WriterCountChanges) {
  MountTmpfs("1g");
  Start(3);
  EXPECT_EQ(fs_.pages.clones.snapPageWriters.Running(), 3);
  fs_.Options->OptCloneCntrWriterCount = 5;
  fs_.pages.clones.ReconcileCloneCntrWriters();
  ASSERT_TRUE(WaitFor([&] { return fs_.pages.clones.snapPageWriters.Running() == 5; }));
  fs_.Options->OptCloneCntrWriterCount = 0;
  fs_.pages.clones.ReconcileCloneCntrWriters();
  ASSERT_TRUE(WaitFor([&] { return fs_.pages.clones.snapPageWriters.Running() == 0; }));
  // Docked meanwhile, written once writers run again.
  auto h = std::make_shared<Handle>();
  Dock(h, 80, 1, std::string(4096, 'z'));
  EXPECT_EQ(InUse(), 1);
  fs_.Options->OptCloneCntrWriterCount = 1;
  fs_.pages.clones.ReconcileCloneCntrWriters();
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(fs_.pages.clones.snapPageGetFast(kMount, 80, 1).ok());
}

// The page-info dump reads every stored page; a missing container ends it
// and leaves the index usable.
TEST_F(ClonePagesTest, PageInfoDump) {
  MountTmpfs("1g");
  Start(2);
  auto h = std::make_shared<Handle>();
  for (int64_t n = 0; n < 5; ++n) Dock(h, 90, n, std::string(4096, static_cast<char>('a' + n)));
  ASSERT_TRUE(Drained());
  fs_.Options->SnapPageDumpInProgress = 1;
  fs_.pages.clones.DumpSnapPageInfo();
  EXPECT_EQ(fs_.Options->SnapPageDumpInProgress.load(), 0);
  EXPECT_EQ(LogText().find("clone container not exists"), std::string::npos);
  ASSERT_FALSE(fs_.pages.clones.snapPageSetFast(kMount, kFsID, kSnapID, 91, {0, 424242, 4096, 1}));
  fs_.Options->SnapPageDumpInProgress = 1;
  fs_.pages.clones.DumpSnapPageInfo();
  EXPECT_EQ(fs_.Options->SnapPageDumpInProgress.load(), 0);
  EXPECT_NE(LogText().find("clone container not exists"), std::string::npos);
  Dock(h, 90, 7, "after");
  ASSERT_TRUE(Drained());
  EXPECT_TRUE(fs_.pages.clones.snapPageGetFast(kMount, 90, 7).ok());
}

}  // namespace
}  // namespace jorv::mountagent::jorv
