// Inode numbers, the inode map, reference counts, reply slots and the
// handle table.
#include <latch>
#include <set>

#include "fuse/errno.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/ns_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;

// The tests call Namespace directly. Reference counts are applied by another thread, so a check on
// them has to come after Drain().
class InodeTableTest : public NamespaceTest {
 protected:
  // The wait ends once cachedInode finds the record, so a test can rely on it at once. The
  // returned pointer is the cached record itself: a field changed later, as HandleTable does with
  // PageSize, is seen through the cache too.
  std::shared_ptr<inodeInfo> CacheFile(uint64_t id, uint64_t size) {
    auto rec = std::make_shared<inodeInfo>();
    rec->ID = id;
    rec->Attributes.Size = size;
    fs_->ns.setWithInstr(cacheTypeInode, api::InstInodeCacheSet, id, rec, fs_->ns.inodeInfoCost);
    EXPECT_TRUE(Eventually([&] { return fs_->ns.cachedInode(id) != nullptr; }));
    return rec;
  }
};

TEST_F(InodeTableTest, NumbersStartAtThreeAndOnePairGetsOneNumber) {
  Result<uint64_t> first = fs_->ns.GetOrAssignInodeIDForObjID(10, 5000, 10);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(*first, 3u);

  // The latch lets the 32 calls start together, so several can find no row in the first, unlocked
  // query. The second query, made under inodeIdMutex, gives the late ones the number already
  // inserted.
  constexpr int kThreads = 32;
  std::vector<uint64_t> got(kThreads);
  std::latch start(kThreads);
  {
    // The inner block joins the threads when it ends, so got is complete before it is read. Each
    // thread writes its own element and needs no lock.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kThreads; ++i)
      ts.emplace_back([&, i] {
        start.arrive_and_wait();
        Result<uint64_t> r = fs_->ns.GetOrAssignInodeIDForObjID(10, 5001, 10);
        got[i] = r.ok() ? *r : 0;
      });
  }
  // A failed call leaves 0, which would show here as an extra member of the set.
  EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), std::set<uint64_t>{4});
  EXPECT_EQ(Count("inodemap", "objid = 5001"), 1);
  // With 3 and 4 in use, drawing 5 shows that no losing thread took a number and threw it away.
  EXPECT_EQ(fs_->ns.getNewInodeID(), 5u) << "no gaps, no second number";

  // The map: cache, then store; a number mapped nowhere gives object id 0.
  Result<InodeMapEntry> e = fs_->ns.GetObjIDForInodeID(4);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, (InodeMapEntry{5001, 10, 10}));
  // Without the cached entry the next call has to read the store.
  fs_->ns.delWithInstr(cacheTypeInodeMap, api::InstInodeCacheDel, 4);
  e = fs_->ns.GetObjIDForInodeID(4);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, (InodeMapEntry{5001, 10, 10})) << "from the inodemap row";
  e = fs_->ns.GetObjIDForInodeID(424242);
  // An unmapped number is not an error, so callers must test ObjID as well as ok(), as
  // applyRefcount does.
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ObjID, 0u);

  // A new start numbers from 3 again, whatever the store remembers.
  Build(false);
  EXPECT_EQ(fs_->ns.getNewInodeID(), 3u);
  EXPECT_EQ(fs_->ns.getNewInodeID(), 4u);
}

TEST_F(InodeTableTest, DestroyEndsTheNumberAssigner) {
  bool shutDown = false;
  fs_->apiShutdownFunc = [&] { shutDown = true; };
  EXPECT_EQ(fs_->ns.getNewInodeID(), 3u);
  fs_->Destroy();
  EXPECT_TRUE(shutDown);
  // The number already handed over may still come; then none.
  uint64_t id = fs_->ns.getNewInodeID();
  if (id != 0) id = fs_->ns.getNewInodeID();
  EXPECT_EQ(id, 0u);
  // Object 99 was not numbered in this test, so no earlier row can answer. A 0 from getNewInodeID
  // becomes an error before the map or the store is written.
  EXPECT_FALSE(fs_->ns.GetOrAssignInodeIDForObjID(10, 99, 10).ok());
}

// The steps build on each other and must stay in order. Inode 60 goes from no count to -2, then to
// -1, which is removed; inode 50 goes 3, 5, 0.
TEST_F(InodeTableTest, ReferenceCountRules) {
  // Only inode 50 gets a row, so its lookups can fill the inode map, while those of inode 70 find
  // object id 0.
  ASSERT_FALSE(fs_->Journal->InsertInodeMapping(db::TxnToken(), 50, 10, 7050, 10));
  CacheFile(60, 100);

  struct Step {
    const char* name;
    uint64_t id;
    int64_t val;
    std::optional<int64_t> count;  // after the step; none: no count
  } steps[] = {
      {"a forget before any lookup is stored negative", 60, -2, -2},
      {"a later +1 that leaves it at 0 or below removes it", 60, 1, std::nullopt},
      {"a lookup of a mapped inode", 50, 3, 3},
      {"more lookups add", 50, 2, 5},
      {"a forget down to 0 removes the count", 50, -5, std::nullopt},
      {"a lookup of an inode without an object", 70, 3, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Taking the entry out before each lookup step proves that this step put it back, not an
    // earlier one.
    if (s.id == 50 && s.val > 0) fs_->ns.delWithInstr(cacheTypeInodeMap, api::InstInodeCacheDel, 50);
    fs_->ns.inodeRefcountChan->Push({s.id, s.val});
    Drain();
    EXPECT_EQ(CountOf(s.id), s.count);
    if (s.id == 50 && s.val > 0) {
      EXPECT_EQ(fs_->ns.inodeMapCache->Get(50), (InodeMapEntry{7050, 10, 10})) << "entered once per reference";
    }
  }
  // The first forget only stored -2 and left the record alone. It was the +1, leaving -1, that
  // dropped it.
  EXPECT_EQ(fs_->ns.cachedInode(60), nullptr) << "the count reached 0: out of the inode cache";
  EXPECT_FALSE(fs_->ns.inodeMapCache->Get(70).has_value()) << "object id 0 stores nothing";

  // The kernel's forget goes the same way, also while recovery is pending:
  // the kernel ignores its answer, so a refused one would keep the count.
  fuse::fuseops::ForgetInodeOp forget{70, 3, {}};
  ASSERT_FALSE(fs_->ForgetInode(bg_, forget));
  Drain();
  EXPECT_EQ(CountOf(70), std::nullopt);
  fs_->ns.inodeRefcountChan->Push({70, 3});
  Drain();
  fs_->hbStatus = HBStatusRecoveryPending;
  EXPECT_FALSE(fs_->ForgetInode(bg_, forget));
  // The status changes back only after ForgetInode has returned, so the forget was accepted while
  // recovery was pending.
  fs_->hbStatus = HBStatusOK;
  Drain();
  EXPECT_EQ(CountOf(70), std::nullopt) << "applied while recovery was pending";
}

TEST_F(InodeTableTest, RealChildren) {
  // The record is not cached: InodeHasRealChildren reads the one it is given and uses the ID only
  // for the children lock.
  auto dir = [](std::vector<Dirent> ch, bool isDir = true) {
    auto d = std::make_shared<inodeInfo>();
    d->ID = 40;
    d->IsDir = isDir;
    d->Children = std::move(ch);
    return d;
  };
  const Dirent dot{1, 40, ".", 4}, dotdot{2, 1, "..", 4}, a{3, 41, "a", 8};
  // More than two entries count as real without a look at the names; with two or fewer, each name
  // is compared. The file carries three entries, so only the IsDir check can make it false.
  struct Case {
    const char* name;
    std::shared_ptr<inodeInfo> info;
    bool want;
  } cases[] = {
      {"only . and ..", dir({dot, dotdot}), false},
      {". .. and one more", dir({dot, dotdot, a}), true},
      {"one entry named otherwise", dir({a}), true},
      {"one entry named .", dir({dot}), false},
      {"empty", dir({}), false},
      {"a file", dir({dot, dotdot, a}, false), false},
  };
  for (const Case& c : cases) EXPECT_EQ(fs_->ns.InodeHasRealChildren(*c.info), c.want) << c.name;
}

TEST_F(InodeTableTest, ReplySlotsAndSortedSearch) {
  inodeRespPool pool(2);
  getInodeResp* a = pool.get();
  getInodeResp* b = pool.get();
  ASSERT_TRUE(a && b && a != b);
  // These are the leftovers put() must clear. An unread signal would let the next user of the slot
  // read it before its own job had finished.
  a->info = std::make_shared<inodeInfo>();
  a->err = errors::New("x");
  a->resp.Push(std::monostate{});
  pool.put(a);  // nobody waits on its signal: returns at once
  EXPECT_FALSE(a->info);
  EXPECT_FALSE(a->err);
  EXPECT_EQ(a->resp.size(), 0u);
  // b is still out, so a is the only slot the pool can give.
  EXPECT_EQ(pool.get(), a);
  pool.put(a);
  pool.put(b);

  std::vector<Dirent> none;
  EXPECT_EQ((SortInodeChildrenByID{none}.Search(5)), 0u);
  // Sorted by inode the ids are 3, 5, 9. Search(10) gives 3, the size, so a caller must check the
  // bound and the id before using the place.
  std::vector<Dirent> ch{{1, 9, "c", 4}, {2, 3, "a", 4}, {3, 5, "b", 4}};
  SortInodeChildrenByID s{ch};
  s.Sort();
  EXPECT_EQ(ch[0].Name, "a");
  EXPECT_EQ(s.Search(5), 1u);
  EXPECT_EQ(s.Search(6), 2u) << "the place, whether or not the id is there";
  EXPECT_EQ(s.Search(10), 3u);
}

// The scope marks this thread as running a job. The refusal comes before a slot is taken or the
// cache is read, so even a cached inode would be refused.
TEST_F(InodeTableTest, LoadsFromInsideALoadAreRefused) {
  inodeJobScope job;
  auto [info, err] = fs_->getInodeFromWorkerPool(bg_, RootInodeID, false);
  EXPECT_FALSE(info);
  EXPECT_NE(err.Message().find("from inside an inode load"), std::string::npos) << err.Message();
}

TEST_F(InodeTableTest, HandleTable) {
  auto file = CacheFile(80, 8192);
  file->PageSize = 4096;
  file->Filespace.ID = 7;
  file->Filespace.FsInodeID = 70;
  // No record is passed, so makeHandle has to find inode 80 by its number.
  Result<std::shared_ptr<Handle>> h = fs_->handleTable.makeHandle(bg_, 80, nullptr, true);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  // MaxPage is the index of the last page: 8192 bytes in pages of 4096 are pages 0 and 1.
  EXPECT_EQ((*h)->MaxPage, 1u) << "exactly two pages";
  EXPECT_EQ((*h)->Inode, file);
  EXPECT_EQ(fs_->handleTable.findHandleFromID(bg_, (*h)->HandleID), *h);
  auto [fromHandle, err] = fs_->getInodeFromWorkerPool(bg_, 80, false);
  EXPECT_EQ(fromHandle, file);

  EXPECT_TRUE(fs_->handleTable.CheckAndLogOpenHandleForFs(7, 70, false, false));
  EXPECT_FALSE(fs_->handleTable.CheckAndLogOpenHandleForFs(7, 70, true, false)) << "a read-only handle";
  EXPECT_FALSE(fs_->handleTable.CheckAndLogOpenHandleForFs(8, 70, false, false));
  (*h)->BytesWritten = 10;
  EXPECT_TRUE(fs_->handleTable.CheckAndLogOpenHandleForFs(7, 70, true, true));

  fs_->handleTable.closeHandle(bg_, *h);
  fs_->handleTable.closeHandle(bg_, *h);  // a second close returns at once
  EXPECT_TRUE((*h)->IsClosed);
  EXPECT_EQ(fs_->handleTable.findHandleFromID(bg_, (*h)->HandleID), nullptr);
  // Closing the last handle removes the inode's key as well, leaving no empty entry behind.
  EXPECT_FALSE(fs_->handleTable.openInodeHandles.contains(80));
  EXPECT_NE(fs_->handleTable.LastWriteHandleCloseTime, std::chrono::system_clock::time_point{});

  // Sizes 0, 4096 and 4097 with 4096-byte pages.
  for (auto [size, want] : {std::pair<uint64_t, uint32_t>{0, 0}, {4096, 0}, {4097, 1}}) {
    // An exact multiple must not open another page: 4096 bytes end in page 0, 4097 in page 1. Size
    // 0 gives 0 and must not wrap below it.
    file->Attributes.Size = size;
    Result<std::shared_ptr<Handle>> g = fs_->handleTable.makeHandle(bg_, 80, file, false);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ((*g)->MaxPage, want) << size;
    fs_->handleTable.closeHandle(bg_, *g);
  }
  EXPECT_EQ(fuse::ErrnoOf(fs_->handleTable.makeHandle(bg_, 424242, nullptr, true).error()), EIO) << "no such inode";
}

}  // namespace
}  // namespace jorv::mountagent::jorv
