// Containers, temporary containers, inode cache, snapshot-mount rows and
// global attributes.
#include <optional>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mount-agent/db/testdb.h"

namespace jorv::mountagent::db {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

// Tests the container methods together with temporary containers, the inode cache, snapshot-mount
// rows and global attributes, all through the store handle h_. Cntr builds entries whose path and
// offset follow from the id, and Ids reduces a selection to sorted ids, so a test can state which
// containers a query must choose. The selection tests place rows exactly on a limit and just past
// it. Later checks in a test rely on the rows that earlier steps left behind.
class ContainersTest : public StoreTest {
 protected:
  // CntrOffset is 100 * id, which the pool status sums below count on.
  CntrEntry Cntr(int64_t id, int64_t type, int64_t state, int64_t retries, Time retryDate, Time uploadDate) {
    CntrEntry e;
    e.CntrID = id;
    e.Type = type;
    e.BlockSize = 4096;
    e.MaxSize = 1 << 20;
    e.Path = fmt::format("/var/lib/jorv/cntr/ünï/{}.dcf", id);
    e.CrtDate = std::chrono::floor<std::chrono::seconds>(Now());
    e.ChunkCount = 3;
    e.CntrOffset = 100 * id;
    e.State = state;
    e.UploadDate = uploadDate;
    e.Retries = retries;
    e.RetryDate = retryDate;
    return e;
  }
  // Sorted, so the tests do not depend on row order. A failed query gives an empty list, which
  // cannot equal a non-empty expectation.
  std::vector<int64_t> Ids(const Result<std::vector<CntrEntry>>& r) {
    std::vector<int64_t> ids;
    if (r.ok()) {
      for (auto& e : r.value()) ids.push_back(e.CntrID);
      std::sort(ids.begin(), ids.end());
    }
    return ids;
  }
};

TEST_F(ContainersTest, UploadSelection) {
  Time t = std::chrono::floor<std::chrono::seconds>(Now() - 30s);
  // Container 1 sits on both limits, with 3 retries and a date equal to t. Containers 2 to 6 each
  // break one condition: too many retries, a date one second late, the clone type, or another
  // state. Container 7 is well inside.
  struct Case {
    int64_t id, type, state, retries;
    Time retryDate;
    bool chosen;
  } cases[] = {
      {1, ContainerTypeDedup, CntrStateUpload, 3, t, true},
      {2, ContainerTypeDedup, CntrStateUpload, 4, t, false},
      {3, ContainerTypeDedup, CntrStateUpload, 0, t + 1s, false},
      {4, ContainerTypeClone, CntrStateUpload, 0, t, false},
      {5, ContainerTypeDedup, CntrStateWriting, 0, t, false},
      {6, ContainerTypeDedup, CntrStateDone, 0, t, false},
      {7, ContainerTypeDedup, CntrStateUpload, 0, t - 60s, true},
  };
  // With no containers at all, the selection reports not found and not an empty list.
  EXPECT_TRUE(h_->ContainerQueryForUpload(3, t).error().Is<NotFoundError>());
  std::vector<int64_t> want;
  std::optional<CntrEntry> full;  // the first entry as inserted
  for (const Case& c : cases) {
    CntrEntry in = Cntr(c.id, c.type, c.state, c.retries, c.retryDate, PlusInfiniteTime);
    if (!full) full = in;
    ASSERT_FALSE(h_->ContainerInsert(in));
    if (c.chosen) want.push_back(c.id);
  }
  Result<std::vector<CntrEntry>> r = h_->ContainerQueryForUpload(3, t);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Ids(r), want);
  // Compared with container 1, the first one inserted; its path holds the id, so another row in
  // front would fail here.
  const CntrEntry& e = r->front();
  EXPECT_EQ(e.Path, full->Path);
  EXPECT_EQ(e.CrtDate, full->CrtDate);
  EXPECT_EQ(e.UploadDate, PlusInfiniteTime);
  EXPECT_EQ(e.MaxSize, 1 << 20);
  EXPECT_EQ(e.Retries, 0) << "not selected";
  EXPECT_EQ(e.RetryDate, Time{});

  // Moves the retry date of container 7 past t, which leaves only container 1, and raises its
  // retries from 0 to 1.
  ASSERT_FALSE(h_->ContainerRetryUpdate(7, t + 30s));
  EXPECT_EQ(Ids(h_->ContainerQueryForUpload(3, t)), std::vector<int64_t>{1});
  EXPECT_EQ(Sql("select retries from containers where cntrid=7"), "1");
  EXPECT_EQ(h_->ContainerCntrIDHwmQuery().value(), 7);

  Result<CntrEntry> q = h_->ContainerQuery(3);
  ASSERT_TRUE(q.ok());
  // 100 * 3 from Cntr; a lookup by id finds containers that the upload selection leaves out.
  EXPECT_EQ(q->CntrOffset, 300);
  EXPECT_EQ(q->State, CntrStateUpload);
  EXPECT_TRUE(h_->ContainerQuery(99).error().Is<NotFoundError>());
}

TEST_F(ContainersTest, DeleteSelectionAndUpdates) {
  // Microseconds, because container 1 is uploaded just one microsecond before the limit.
  Time t = std::chrono::floor<std::chrono::microseconds>(Now() - 10s);
  Time old = Now() - 60s;
  ASSERT_FALSE(h_->ContainerInsert(Cntr(1, ContainerTypeDedup, CntrStateDone, 0, old, t - 1us)));  // just before
  ASSERT_FALSE(h_->ContainerInsert(Cntr(2, ContainerTypeDedup, CntrStateDone, 0, old, t)));        // equal: not yet
  ASSERT_FALSE(h_->ContainerInsert(Cntr(3, ContainerTypeDedup, CntrStateUpload, 3, old, PlusInfiniteTime)));
  ASSERT_FALSE(h_->ContainerInsert(Cntr(4, ContainerTypeDedup, CntrStateUpload, 2, old, PlusInfiniteTime)));
  ASSERT_FALSE(h_->ContainerInsert(Cntr(5, ContainerTypeClone, CntrStateDone, 0, old, t - 60s)));
  ASSERT_FALSE(h_->ContainerInsert(Cntr(6, ContainerTypeDedup, CntrStateDone, 0, old, Now() + 3600s)));
  Result<std::vector<CntrEntry>> r = h_->ContainerQueryForDelete(t, 3);
  // Container 1 is old enough and 3 has reached the retry limit. Container 2 equals the time
  // limit, 4 has one retry too few, 5 is a clone and 6 lies in the future.
  EXPECT_EQ(Ids(r), (std::vector<int64_t>{1, 3}));
  for (auto& e : r.value()) {
    if (e.CntrID == 3) {
      EXPECT_EQ(e.Retries, 3);
    }
  }
  // An infinite limit takes in each finished dedup container, so 2 and 6 join; 4 still waits for
  // upload below the retry limit.
  EXPECT_EQ(Ids(h_->ContainerQueryForDelete(PlusInfiniteTime, 3)), (std::vector<int64_t>{1, 2, 3, 6}));
  // The fraction of a second must survive storage, or the strict comparison above would be decided
  // by rounding.
  EXPECT_EQ(Sql("select microsecond(uploaddate) from containers where cntrid=2"),
            std::to_string(t.time_since_epoch().count() % 1000000));

  // An update sets only the fill and upload state.
  CntrEntry u = Cntr(4, ContainerTypeClone, CntrStateDone, 0, Now(), t);
  u.ChunkCount = 77;
  u.CntrOffset = 8888;
  u.Path = "/elsewhere";
  ASSERT_FALSE(h_->ContainerUpdate(u));
  Result<CntrEntry> q = h_->ContainerQuery(4);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->ChunkCount, 77);
  EXPECT_EQ(q->CntrOffset, 8888);
  EXPECT_EQ(q->State, CntrStateDone);
  EXPECT_EQ(q->UploadDate, t);
  EXPECT_EQ(q->Type, ContainerTypeDedup);
  // The path depends only on the id, so the other arguments do not matter.
  EXPECT_EQ(q->Path, Cntr(4, 1, 1, 1, old, old).Path);
  EXPECT_EQ(Sql("select retries from containers where cntrid=4"), "2");

  // Pool status groups the dedup containers by state.
  auto st = h_->ContainerQueryPoolStatus();
  ASSERT_FALSE(st.err);
  std::map<int64_t, CntrPoolStateEntry> by;
  for (auto& e : st.value) by[e.State] = e;
  ASSERT_EQ(by.size(), 2u);
  // Containers 1, 2 and 6 plus 4, which the update moved to done; the clone 5 is not counted.
  EXPECT_EQ(by[CntrStateDone].Count, 4);
  // Offsets of containers 1, 2, 4 and 6, where 4 has the updated 8888 in place of 400.
  EXPECT_EQ(by[CntrStateDone].Offset, 100u + 200 + 8888 + 600);
  EXPECT_EQ(by[CntrStateUpload].Count, 1);
  EXPECT_EQ(by[CntrStateUpload].Retries, 3u);
  EXPECT_EQ(by[CntrStateUpload].Size, 1u << 20);

  ASSERT_FALSE(h_->ContainerDelete(1));
  // Deleting a container that is already gone is no error.
  ASSERT_FALSE(h_->ContainerDelete(1));
  Sql("delete from containers where type=1");
  EXPECT_TRUE(h_->ContainerQueryPoolStatus().err.Is<NotFoundError>()) << "only clone containers left";
  Sql("delete from containers");
  // An empty table gives 0, not an error.
  EXPECT_EQ(h_->ContainerCntrIDHwmQuery().value(), 0);
}

TEST_F(ContainersTest, TempContainersAndDamage) {
  EXPECT_TRUE(h_->TempCntrGetAll().value().empty());
  ASSERT_FALSE(h_->TempCntrSet(5, "first"));
  // The second set for id 5 replaces the first, and a long value must come back whole.
  ASSERT_FALSE(h_->TempCntrSet(5, std::string(100000, 'z')));
  ASSERT_FALSE(h_->TempCntrSet(6, "six"));
  Result<std::vector<ContainerCache>> all = h_->TempCntrGetAll();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  for (auto& c : *all) {
    EXPECT_EQ(c.CntrInfo, c.CntrID == 5 ? std::string(100000, 'z') : std::string("six"));
  }

  DbSnapInode n;
  n.SnapMountInodeID = 100;
  n.Hl = "/a";
  for (uint64_t id : {1, 2, 3}) {
    n.InodeID = id;
    ASSERT_FALSE(h_->SnapInodeSet(TxnToken(), n));
  }
  // Inodes 1 and 2 each have a page in container 9 and inode 3 has one in container 8, so damage
  // to 9 must reach the first two only.
  ASSERT_FALSE(h_->SnapPageSet(1, 100, SnapPage{0, 9, 0, 0}));
  ASSERT_FALSE(h_->SnapPageSet(2, 100, SnapPage{-1, 9, 4096, 0}));
  ASSERT_FALSE(h_->SnapPageSet(3, 100, SnapPage{0, 8, 0, 0}));
  // No page lies in container 77, so the call succeeds and marks nothing.
  ASSERT_FALSE(h_->MakeDamageForTempCntr(77));
  EXPECT_EQ(Count("snapinode", "damaged=1"), 0);
  ASSERT_FALSE(h_->MakeDamageForTempCntr(9));
  EXPECT_EQ(Sql("select group_concat(inodeid order by inodeid) from snapinode where damaged=1"), "1,2");
}

TEST_F(ContainersTest, InodeCacheSnapMountsAndAttributes) {
  DbCacheInode n;
  n.InodeID = 10;
  n.FsInodeID = 3;
  n.ParentInodeID = 4;
  n.ObjID = 5;
  n.ObjSize = 6;
  n.Hl = "/dïr/😀";
  n.Ll = "/名前";
  n.IsDir = true;
  n.Ctime = std::chrono::floor<std::chrono::seconds>(Now() - 100s);
  n.Mtime = n.Ctime + 1s;
  n.Atime = n.Ctime + 2s;
  n.ExtAttrSize = 7;
  n.Mode = 040755;
  ASSERT_FALSE(h_->InodeCacheSet(n));
  Result<DbCacheInode> g = h_->InodeCacheGet(10);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->FsInodeID, 3u);
  EXPECT_EQ(g->Hl, n.Hl);
  EXPECT_EQ(g->Ll, n.Ll);
  EXPECT_TRUE(g->IsDir);
  EXPECT_EQ(g->Mtime, n.Mtime);
  EXPECT_EQ(g->Mode, 040755u);

  // Keeps inode id 10, so the second set meets an existing row. FsInodeID and IsDir stay as first
  // stored, while size, name and mode change.
  DbCacheInode m = n;
  m.FsInodeID = 30;
  m.IsDir = false;
  m.ObjSize = 60;
  m.Ll = "/other";
  m.Mode = 0100644;
  ASSERT_FALSE(h_->InodeCacheSet(m));
  g = h_->InodeCacheGet(10);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->FsInodeID, 3u) << "kept";
  EXPECT_TRUE(g->IsDir) << "kept";
  EXPECT_EQ(g->ObjSize, 60u);
  EXPECT_EQ(g->Ll, "/other");
  EXPECT_EQ(g->Mode, 0100644u);
  ASSERT_FALSE(h_->InodeCacheDel(10));
  ASSERT_FALSE(h_->InodeCacheDel(10));
  EXPECT_TRUE(h_->InodeCacheGet(10).error().Is<NotFoundError>());

  Result<std::vector<SnapMountCache>> all = h_->SnapMountCacheGetAll();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  ASSERT_FALSE(h_->SnapMountCacheSet({7, R"({"v":1})"}));
  // Same key as the row before, so the newer text replaces it and two rows remain after the third
  // set.
  ASSERT_FALSE(h_->SnapMountCacheSet({7, R"({"v":2,"name":"😀"})"}));
  ASSERT_FALSE(h_->SnapMountCacheSet({8, "{}"}));
  all = h_->SnapMountCacheGetAll();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  for (auto& r : *all) {
    EXPECT_EQ(r.SnapMountInfo, r.InodeID == 7 ? R"({"v":2,"name":"😀"})" : "{}");
  }
  ASSERT_FALSE(h_->SnapMountCacheDel(8));
  ASSERT_FALSE(h_->SnapMountCacheDel(8));
  EXPECT_EQ(h_->SnapMountCacheGetAll()->size(), 1u);

  EXPECT_TRUE(h_->GetGlobalAttr("version").error().Is<NotFoundError>());
  ASSERT_FALSE(h_->SetGlobalAttr("version", "1"));
  // Setting a name again overwrites its value.
  ASSERT_FALSE(h_->SetGlobalAttr("version", "2"));
  EXPECT_EQ(h_->GetGlobalAttr("version").value(), "2");
}

}  // namespace
}  // namespace jorv::mountagent::db
