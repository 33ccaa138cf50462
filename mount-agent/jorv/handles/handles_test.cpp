// The handle table: ids, page numbers, flush delays, read history, closes,
// busy tests and the handle list, over a file system on the test MariaDB.
#include <future>
#include <latch>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mount-agent/jorv/dedup/fingerprint_range.h"
#include "mount-agent/jorv/ns_test_fixture.h"
#include "mount-agent/jorv/ops/handle_list.h"
#include "mount-agent/jorv/pages/page_pool.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Records are built in memory and handed to makeHandle, so the tests choose sizes and times freely
// and no inode load is needed. The file system and its handle table come from the base fixture,
// and tests that end by expecting an empty table must close every handle they open.
class HandlesTest : public NamespaceTest {
 protected:
  // Ctime and ZeroTime stay unset unless a test fills them in. Filespace 7 with inode 70 is the
  // pair FileSystemBusy later asks about, and the page size of 4096 underlies the page numbers
  // expected below.
  std::shared_ptr<inodeInfo> File(uint64_t id, uint64_t size) {
    auto rec = std::make_shared<inodeInfo>();
    rec->ID = id;
    rec->PageSize = 4096;
    rec->Attributes.Size = size;
    rec->Filespace.ID = 7;
    rec->Filespace.FsInodeID = 70;
    return rec;
  }
  // A failed open is recorded with EXPECT and comes back as null, because ASSERT cannot be used in
  // a function that returns a value. Callers therefore assert the pointer before using it.
  std::shared_ptr<Handle> Open(const std::shared_ptr<inodeInfo>& file) {
    Result<std::shared_ptr<Handle>> h = fs_->handleTable.makeHandle(bg_, file->ID, file, false);
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return h.ok() ? *h : nullptr;
  }
};

TEST_F(HandlesTest, MaxPageAndFlushDelay) {
  struct {
    uint64_t size;
    // The index of the last page, (size - 1) / 4096, with 0 for an empty file. A size of 4096
    // still ends in page 0, while 4097 gives 4096 / 4096 = 1; 2^40 bytes make 2^28 pages, the last
    // being 2^28 - 1.
    uint32_t maxPage;
  } pages[] = {{0, 0}, {1, 0}, {4096, 0}, {4097, 1}, {8192, 1}, {8193, 2}, {uint64_t{1} << 40, (1u << 28) - 1}};
  for (const auto& c : pages) {
    auto h = Open(File(80, c.size));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->MaxPage.load(), c.maxPage) << c.size;
    EXPECT_EQ(h->ObjSize.load(), c.size);
    EXPECT_EQ(h->ObjSizeOrg.load(), c.size);
    fs_->handleTable.closeHandle(bg_, h);
  }

  const auto now = Clock::now();
  struct {
    const char* what;
    // The long delay of 30 s needs both times to be old, and an unset ZeroTime counts as old. A
    // recent change or a recent zeroing is enough by itself to bring the delay down to 10 s.
    Clock::time_point ctime, zeroTime;
    std::chrono::nanoseconds want;
  } delays[] = {
      {"changed 30 minutes ago", now - 30min, {}, 10s},
      {"unchanged for two hours, never zeroed", now - 2h, {}, 30s},
      {"unchanged for two hours, zeroed 10 minutes ago", now - 2h, now - 10min, 10s},
      {"unchanged and zeroed two hours ago", now - 2h, now - 2h, 30s},
  };
  for (const auto& c : delays) {
    auto file = File(81, 10);
    file->Attributes.Ctime = c.ctime;
    file->ZeroTime = c.zeroTime;
    auto h = Open(file);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->MbFlushSkipAccessDelay.load(), c.want) << c.what;
    fs_->handleTable.closeHandle(bg_, h);
  }
}

// The expected budget is readAheadBytes * (1 + sequential pairs) / 10, where a pair is a read
// starting where the one before it ended. Ten sequential reads hold 9 pairs and earn all of it,
// one pair earns 2/10 and none 1/10. With fewer than ten reads the budget is 0.
TEST_F(HandlesTest, ReadAheadBudgetFromTheLastTenReads) {
  constexpr uint64_t kBytes = 1000000;
  // Each read starts exactly at the end of the one before: offsets 0, 4096, 8192 and so on, with
  // length 4096.
  auto seq = [](int n) {
    std::vector<ReadRecord> v;
    for (int i = 0; i < n; ++i) v.push_back({uint64_t(i) * 4096, 4096, 1, 0});
    return v;
  };
  // Starts lie 100000 apart but each read covers only 4096 bytes, so no read continues another.
  auto scattered = [](int n) {
    std::vector<ReadRecord> v;
    for (int i = 0; i < n; ++i) v.push_back({uint64_t(i) * 100000, 4096, 1, 0});
    return v;
  };
  std::vector<ReadRecord> onePair = scattered(10);
  // Read 1 moves from 100000 to 4096, the end of read 0. Read 2 still starts at 200000, so exactly
  // one pair results.
  onePair[1].offset = onePair[0].offset + onePair[0].length;
  // Eleven reads: the scattered first one drops out, ten sequential remain.
  std::vector<ReadRecord> eleven = seq(11);
  // Were this read still counted, the step from it to the next would not be sequential and the
  // budget would fall short of the full amount.
  eleven[0].offset = 999999999;
  struct {
    const char* what;
    std::vector<ReadRecord> reads;
    uint64_t want;
  } cases[] = {
      {"nine reads", seq(9), 0},
      {"ten sequential", seq(10), kBytes},
      {"none continues the one before", scattered(10), kBytes / 10},
      {"one sequential pair", onePair, kBytes / 5},
      {"the oldest of eleven dropped", eleven, kBytes},
  };
  fs_->pages.readAheadBytes = kBytes;
  for (const auto& c : cases) {
    // A bare handle that never enters the table is enough here: the history lives in the handle,
    // and fs is set because the budget is derived from the file system's readAheadBytes.
    Handle h;
    h.fs = fs_;
    for (const auto& r : c.reads) h.recordRead(r);
    EXPECT_LE(h.previousReads.size(), kReadHistoryLen);
    EXPECT_EQ(h.getReadAheadMaxAmount(), c.want) << c.what;
  }
  // The ratio is taken in double precision, then truncated.
  Handle h;
  h.fs = fs_;
  for (const auto& r : scattered(10)) h.recordRead(r);
  // With no sequential pair the share is one tenth: 7 gives 0.7 and truncates to 0, and 19 below
  // gives 1.9 and truncates to 1, where rounding would give 2.
  fs_->pages.readAheadBytes = 7;
  EXPECT_EQ(h.getReadAheadMaxAmount(), 0u);
  fs_->pages.readAheadBytes = 19;
  EXPECT_EQ(h.getReadAheadMaxAmount(), 1u);
}

TEST_F(HandlesTest, IdsDrawnConcurrentlyAreDistinctAndNeverZero) {
  auto file = File(82, 100);
  constexpr int kThreads = 16, kEach = 200;
  // Each thread appends only to its own vector, so collecting the handles needs no lock.
  std::vector<std::vector<std::shared_ptr<Handle>>> got(kThreads);
  // The latch holds all 16 threads until the last has arrived, so that their id draws overlap.
  std::latch start(kThreads);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          Result<std::shared_ptr<Handle>> h = fs_->handleTable.makeHandle(bg_, 82, file, true);
          if (h.ok()) got[t].push_back(*h);
        }
      });
  }
  // The block above has ended and joined its threads, so the vectors and the table's maps can be
  // read here without handleLock.
  std::set<uint64_t> ids;
  for (const auto& v : got)
    for (const auto& h : v) ids.insert(h->HandleID);
  // 16 * 200 = 3200 ids are expected. A repeated id would shrink the set, and so would a
  // makeHandle that failed, since failures are not collected.
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
  EXPECT_FALSE(ids.contains(0));
  EXPECT_EQ(fs_->handleTable.openHandles.size(), ids.size());
  EXPECT_EQ(fs_->handleTable.openInodeHandles.at(82).size(), ids.size());
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (const auto& h : got[t]) fs_->handleTable.closeHandle(bg_, h);
      });
  }
  EXPECT_TRUE(fs_->handleTable.openHandles.empty());
  // The last close of an inode must remove the inode's entry from the outer map too, not just
  // leave an empty inner map behind.
  EXPECT_TRUE(fs_->handleTable.openInodeHandles.empty());
}

TEST_F(HandlesTest, CloseReleasesPagesWaitsForReadAheadAndHappensOnce) {
  auto pool = newPagePool(&fs_->pages, 64, 64, 4096, 4096, 4096, false);
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  auto file = File(83, 3 * 4096);
  auto h = Open(file);
  ASSERT_TRUE(h);
  ioPage* kept = nullptr;
  for (int64_t n = 0; n < 3; ++n) {
    ioPage* p = (*pool)->GetPage(h.get(), 83, n, true);
    ASSERT_NE(p, nullptr);
    // The page is entered in the handle's map and count by hand, so that the close has three pages
    // to give back.
    h->pageMap[n] = p;
    h->PageCount.fetch_add(1);
    if (n == 1) kept = p;
  }
  h->pageMap[3] = nullptr;  // handed on earlier: nothing to release
  ASSERT_TRUE(kept->RefCountIncr());  // another holder's reference outlives the close
  EXPECT_EQ((*pool)->GetPagePoolStats().InusePageCount, 3);

  // A read-ahead job runs (it holds the token): the close waits for it.
  std::monostate token;
  ASSERT_EQ(h->currentReadAheadSignal.TryPop(token), sync::QueueStatus::Ok);
  std::jthread closer([&] { fs_->handleTable.closeHandle(bg_, h); });
  // This holds whether or not the closer thread has started yet, since the close cannot finish
  // while the token is out.
  EXPECT_FALSE(h->IsClosed.load());
  // The waiting close must leave the handle in the table and must not keep handleLock exclusively.
  // Otherwise this look-up would block, and the token that ends the wait, pushed on the next line,
  // would never come.
  EXPECT_EQ(fs_->handleTable.findHandleFromID(bg_, h->HandleID), h);
  ASSERT_TRUE(h->currentReadAheadSignal.TryPush(std::monostate{}));  // the job ends
  closer.join();
  EXPECT_TRUE(h->IsClosed.load());
  EXPECT_NE(h->currentReadAheadSignal.TryPop(token), sync::QueueStatus::Ok) << "a read-ahead job after the close skips";

  EXPECT_EQ(h->PageCount.load(), 0);
  // The map keeps its entries and only their pointers become null, including entry 3, which was
  // null from the start.
  for (const auto& [n, p] : h->pageMap) EXPECT_EQ(p, nullptr) << n;
  // The surviving page must lose its link to the handle, because its other holder can outlive the
  // handle.
  EXPECT_EQ(kept->h, nullptr);
  EXPECT_EQ((*pool)->GetPagePoolStats().InusePageCount, 1) << "only the page with another holder";
  // Dropping the last reference returns the page to the pool, which brings the count from 1 to 0.
  kept->RefCountDec();
  EXPECT_EQ((*pool)->GetPagePoolStats().InusePageCount, 0);

  fs_->handleTable.closeHandle(bg_, h);  // a second close returns at once
  EXPECT_FALSE(fs_->handleTable.openInodeHandles.contains(83));
  EXPECT_EQ(GetHandleListBytes(fs_->handleTable, *fs_->LockMgr), "{}");
}

// A look-up reads the table: it goes on while another reader holds it.
TEST_F(HandlesTest, LookUpsGoOnBesideOtherReadersOfTheTable) {
  auto h = Open(File(84, 4096));
  ASSERT_TRUE(h);
  std::shared_lock<std::shared_mutex> reader(fs_->handleTable.handleLock);
  // The look-up runs on a thread of its own because a thread that already holds a shared_mutex may
  // not lock it again.
  auto found = std::async(std::launch::async, [&] { return fs_->handleTable.findHandleFromID(bg_, h->HandleID); });
  // The bounded wait turns a look-up that demands the exclusive lock into a failed expectation
  // instead of a hang. The reader lock is released before get(), so that even a blocked look-up
  // can finish.
  const bool done = found.wait_for(30s) == std::future_status::ready;
  reader.unlock();
  EXPECT_TRUE(done) << "the look-up waited for another reader";
  EXPECT_EQ(found.get(), h);
  fs_->handleTable.closeHandle(bg_, h);
}

TEST_F(HandlesTest, FileSystemBusy) {
  auto file = File(84, 10);
  EXPECT_FALSE(fs_->handleTable.IsFileSystemBusy(true));
  EXPECT_FALSE(fs_->handleTable.IsFileSystemBusy(false));

  auto reader = Open(file);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(fs_->handleTable.IsFileSystemBusy(true)) << "a read-only handle alone";
  EXPECT_TRUE(fs_->handleTable.IsFileSystemBusy(false));
  // The pair 7 and 70 matches the file's filespace, so the answer is false because the handle has
  // written nothing, not because no handle was found.
  EXPECT_FALSE(fs_->handleTable.CheckAndLogOpenHandleForFs(7, 70, true, false));
  fs_->handleTable.closeHandle(bg_, reader);
  EXPECT_FALSE(fs_->handleTable.IsFileSystemBusy(false)) << "a read handle's close opens no window";

  struct {
    const char* what;
    std::function<void(Handle&)> use;
  } writes[] = {
      {"bytes written", [](Handle& h) { h.BytesWritten = 1; }},
      {"attributes changed", [](Handle& h) { h.AttributesUpdated.Store(1); }},
  };
  for (const auto& c : writes) {
    // Clearing the close time first makes the next busy answer depend on the open writer alone,
    // not on an earlier close.
    fs_->handleTable.LastWriteHandleCloseTime = {};
    auto writer = Open(file);
    ASSERT_TRUE(writer);
    c.use(*writer);
    EXPECT_TRUE(fs_->handleTable.IsFileSystemBusy(true)) << c.what;
    fs_->handleTable.closeHandle(bg_, writer);
    EXPECT_TRUE(fs_->handleTable.IsFileSystemBusy(true)) << c.what << ": within 300 s of the close, nothing open";
    // The option overrides the window that was busy a line ago, in both modes. It is switched off
    // again so that the last check tests the window and not the option.
    fs_->Options->OptSkipDBBusyCheck = true;
    EXPECT_FALSE(fs_->handleTable.IsFileSystemBusy(true)) << c.what;
    EXPECT_FALSE(fs_->handleTable.IsFileSystemBusy(false)) << c.what;
    fs_->Options->OptSkipDBBusyCheck = false;
    // The time is set one second past the 300 s window instead of waiting for it to run out.
    fs_->handleTable.LastWriteHandleCloseTime = Clock::now() - 301s;
    EXPECT_FALSE(fs_->handleTable.IsFileSystemBusy(true)) << c.what << ": the window has passed";
  }
}

TEST_F(HandlesTest, ForcedCloseOfASnapMountWritesEachHandleBackFirst) {
  auto mount = std::make_shared<SnapMount>();
  mount->InodeID = 5000;
  auto inClone = File(85, 10);
  // A handle belongs to a snap mount through its record's Filespace.SnapMount. Handles a and b
  // share this record, while c's record has no mount and must stay untouched.
  inClone->Filespace.SnapMount = mount;
  auto elsewhere = File(86, 10);
  auto a = Open(inClone), b = Open(inClone), c = Open(elsewhere);
  ASSERT_TRUE(a && b && c);

  std::vector<std::pair<uint64_t, bool>> calls;  // handle, was it still open
  // The callback notes whether the handle was still open, which proves the order of write-back
  // before close, and it fails for a to show that the close goes ahead regardless.
  fs_->handleTable.handleWriteBack = [&](const Context&, const std::shared_ptr<Handle>& h) -> Error {
    calls.emplace_back(h->HandleID, !h->IsClosed.load());
    return h == a ? errors::New("server refused") : Error{};
  };
  fs_->handleTable.closeHandle(bg_, b);  // the kernel's release came first: nothing to write back
  EXPECT_TRUE(fs_->handleTable.HasOpenHandleForSnapmount(5000, false));
  fs_->handleTable.CloseOpenHandleForSnapmount(5000);
  // Exactly one call is expected: b had already left the table and c is outside the mount.
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, bool>>{{a->HandleID, true}}));
  EXPECT_TRUE(a->IsClosed.load()) << "a failed write-back does not keep the unmount waiting";
  EXPECT_FALSE(fs_->handleTable.HasOpenHandleForSnapmount(5000, false));
  EXPECT_FALSE(c->IsClosed.load());
  fs_->handleTable.closeHandle(bg_, a);  // the kernel's release after the forced close
  fs_->handleTable.closeHandle(bg_, c);
}

TEST_F(HandlesTest, HandleListJson) {
  EXPECT_EQ(GetHandleListBytes(fs_->handleTable, *fs_->LockMgr), "{}");
  auto file = File(87, 5000);
  file->HL = "/dir/";
  file->LL = "f";
  file->Parent = 12;
  file->ObjID = 3000;
  file->Attributes.Nlink = 1;
  // JSON has no octal numbers, so 0644 appears as 420 in the expected text.
  file->Attributes.Mode = 0644;
  file->Attributes.Mtime = Clock::time_point(std::chrono::seconds(1700000000));
  file->Filespace.Name = "/vol";
  auto h = Open(file);
  ASSERT_TRUE(h);
  h->BytesWritten = 20;
  h->HasDirtyPages.Store(1);
  h->WriteSeq = 3;
  h->PageCount = 2;
  auto range = std::make_shared<fingerprintRange>();
  range->Offset = 4096;
  range->Length = 100;
  range->Closing = true;
  // The list prints an error as an empty object, so the text "overlap" does not appear in it.
  range->Err = errors::New("overlap");
  h->FpRanges.push_back(range);

  // Unset times are printed as the first day of year 1, not as the 1970 epoch.
  const std::string zero = "0001-01-01T00:00:00Z";
  // The text is compared byte for byte, so field order matters as much as the values. Doubled
  // braces are literal braces to fmt, {0} is the handle id and {1} the unset time. MaxPage is 1
  // because (5000 - 1) / 4096 = 1, and the 30 s delay appears in nanoseconds.
  const std::string want = fmt::format(
      R"({{"87":{{"{0}":{{"HandleID":{0},"Inode":{{"Attributes":{{"Size":5000,"Nlink":1,"Mode":420,)"
      R"("Atime":"{1}","Mtime":"2023-11-14T22:13:20Z","Ctime":"{1}","Crtime":"{1}","Uid":0,"Gid":0}},)"
      R"("IsFilespace":false,"IsDir":false,"Filespace":{{"Node":"","Name":"/vol","ID":7,"PaType":0,"SnapID":0,)"
      R"("FsInodeID":70}},"HL":"/dir/","LL":"f","Parent":12,"Refcount":0,"ID":87,"PageSize":4096,"ObjID":3000,)"
      R"("ObjIDOld":0,"MbList":null,"MbListOld":null,"ExtAttrSize":0,"ZeroTime":"{1}","SnapPageLsn":0,)"
      R"("SkipAsyncRoDownload":false}},"ObjSize":5000,"ObjSizeOrg":5000,"ObjSizeSaved":0,"ObjSizeRtrv":0,)"
      R"("BytesWritten":20,"MaxPage":1,"AttributesUpdated":false,"UploadInProgress":0,"HasDirtyPages":true,)"
      R"("PageCount":2,"IsClosed":false,"NewObjIDGenerated":false,"FpRanges":[{{"Offset":4096,"Length":100,)"
      R"("Fp":null,"Closing":true,"Closed":false,"ClosedTime":"{1}","PageFreeDone":false,"InusedPageMap":{{}},)"
      R"("Err":{{}}}}],"FpRangesCache":[],"MbFlushTime":"{1}","MbFlushInProgress":0,"WriteSeq":3,)"
      R"("MbFlushSkipAccessDelay":30000000000,"FlushedWrittenBytes":0,"RoDownloadMap":{{}}}}}}}})",
      h->HandleID, zero);
  EXPECT_EQ(GetHandleListBytes(fs_->handleTable, *fs_->LockMgr), want);

  // Keys in text order: inode 100 before 87, and each inode's handles so.
  auto other = Open(File(100, 1));
  auto second = Open(file);
  ASSERT_TRUE(other && second);
  // ordered_json keeps the keys in the order of the text; the plain json type would sort them and
  // hide a wrong order.
  auto list = nlohmann::ordered_json::parse(GetHandleListBytes(fs_->handleTable, *fs_->LockMgr));
  std::vector<std::string> inodes;
  for (const auto& [k, v] : list.items()) inodes.push_back(k);
  // As text "100" sorts before "87", because '1' is less than '8'; in number order it would come
  // second.
  EXPECT_EQ(inodes, (std::vector<std::string>{"100", "87"}));
  std::vector<std::string> handles;
  for (const auto& [k, v] : list["87"].items()) handles.push_back(k);
  EXPECT_EQ(handles.size(), 2u);
  EXPECT_LT(handles[0], handles[1]);

  for (const auto& x : {h, other, second}) fs_->handleTable.closeHandle(bg_, x);
  EXPECT_EQ(GetHandleListBytes(fs_->handleTable, *fs_->LockMgr), "{}");
}

}  // namespace
}  // namespace jorv::mountagent::jorv
