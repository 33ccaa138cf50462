// The inode caches, the store rows of inodes they turn away, and the
// read-ahead registry.
#include <set>

#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/parked_inode_cache.h"
#include "mount-agent/jorv/ns_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;
using namespace std::chrono_literals;

// Values are derived from the id so that records can be told apart: Record(3003, false, 5) is a
// file named n3003 with object id 30030, mode 0644 and parent 1. The Filespace stays at its
// default until a test fills it in.
std::shared_ptr<inodeInfo> Record(uint64_t id, bool dir, uint64_t size) {
  auto r = std::make_shared<inodeInfo>();
  r->ID = id;
  r->IsDir = dir;
  r->Attributes.Size = size;
  r->Attributes.Mode = dir ? fuse::fuseops::ModeDir | 0755 : 0644;
  r->Parent = 1;
  r->ObjID = id * 10;
  r->HL = "/";
  r->LL = "n" + std::to_string(id);
  return r;
}

costcache::Item<std::shared_ptr<inodeInfo>> Item(std::shared_ptr<inodeInfo> v) {
  costcache::Item<std::shared_ptr<inodeInfo>> it;
  it.Value = std::move(v);
  return it;
}

class CachesTest : public NamespaceTest {
 protected:
  bool HasRow(uint64_t id) { return Count("inodecache", fmt::format("inodeid = {}", id)) == 1; }
};

// Calls the eviction callback directly with one record for each case it must tell apart, then
// reads the store. A new exemption from getting a row belongs in the table below.
TEST_F(CachesTest, EvictedInodesBecomeRowsUnlessTheyAreTopsOrEmptyFiles) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t vol = Volume(fs);
  auto mountRec = std::make_shared<SnapMount>();
  mountRec->InodeID = 3000;
  {
    // The block ends before the callbacks run. std::shared_mutex is not recursive, so a callback
    // that took it on this thread while it was still held would hang.
    std::unique_lock<std::shared_mutex> l(fs_->ns.SnapMountMutex);
    fs_->ns.SnapMountMap[3000] = mountRec;
  }
  struct Case {
    const char* name;
    std::shared_ptr<inodeInfo> rec;
    bool row;
  } cases[] = {
      {"the root", Record(RootInodeID, true, 0), false},
      {"the clones directory", Record(SnapshotsRootInodeID, true, 0), false},
      {"a volume's top", Record(vol, true, 0), false},
      {"a snapshot mount's top", Record(3000, true, 0), false},
      {"an empty file", Record(3001, false, 0), false},
      {"an empty directory", Record(3002, true, 0), true},
      {"a file with data", Record(3003, false, 5), true},
  };
  // Index 6 is the file with data, id 3003. The fsinodeid query further down expects this volume
  // number, so reordering the table would set it on the wrong record.
  cases[6].rec->Filespace.FsInodeID = vol;
  for (const Case& c : cases) fs_->ns.OnInodeCacheEvict(Item(c.rec));
  fs_->ns.OnInodeCacheEvict(Item(nullptr));  // no inode record: logged, nothing else
  // Rows appear some time after the callback has returned, so the test polls. It waits for the two
  // rows that must appear before it looks for the ones that must not, which were handed over
  // earlier.
  ASSERT_TRUE(Eventually([&] { return HasRow(3002) && HasRow(3003); }));
  ASSERT_TRUE(Eventually([&] { return fs_->ns.JournalInodeCache->Get(3003).has_value(); }))
      << "the workers track each row in the journal inode cache";
  for (const Case& c : cases) EXPECT_EQ(HasRow(c.rec->ID), c.row) << c.name;
  EXPECT_EQ(Sql("SELECT fsinodeid FROM inodecache WHERE inodeid = 3003"), std::to_string(vol));

  // The journal inode cache letting an id go deletes its row.
  costcache::Item<uint64_t> gone;
  gone.Value = 3002;
  fs_->ns.OnJournalInodeCacheEvict(gone);
  EXPECT_TRUE(Eventually([&] { return !HasRow(3002); }));

  // Deleting an inode removes its row and its journal-cache entry as well.
  fs_->ns.DeleteInodeCache(3003);
  // Checked without polling: unlike the eviction path, DeleteInodeCache has removed the row by the
  // time it returns.
  EXPECT_FALSE(HasRow(3003));
  EXPECT_FALSE(fs_->ns.JournalInodeCache->Get(3003).has_value());
}

TEST_F(CachesTest, WrappersByCacheType) {
  // Nothing is read from the read cache or the journal inode cache.
  EXPECT_FALSE(fs_->ns.getWithInstr(cacheTypeRead, api::InstInodeCacheGet, 1));
  EXPECT_TRUE(fs_->ns.setWithInstr(cacheTypeJournalInode, api::InstInodeCacheSet, 9, uint64_t{9}, 8).accepted);
  // Wait lets the accepted set take effect first, so the empty answer on the next line comes from
  // the cache type and not from a set still in flight.
  fs_->ns.JournalInodeCache->Wait();
  EXPECT_FALSE(fs_->ns.getWithInstr(cacheTypeJournalInode, api::InstInodeCacheGet, 9));
  EXPECT_FALSE(fs_->ns.setWithInstr(cacheTypeRead, api::InstInodeCacheSet, 9, uint64_t{9}, 8).accepted);

  // Inode-map entries: another object replaces through admission, the same
  // object in place; a deletion leaves the store alone.
  ASSERT_FALSE(fs_->Journal->InsertInodeMapping(db::TxnToken(), 40, 10, 400, 10));
  // The argument orders differ: the journal call above takes inode, volume, object, parent, while
  // InodeMapEntry holds object, volume, parent. Both describe inode 40 as object 400 in volume 10
  // under parent 10.
  fs_->ns.setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, 40, InodeMapEntry{400, 10, 10}, InodeMapCacheEntrySize);
  fs_->ns.inodeMapCache->Wait();
  fs_->ns.setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, 40, InodeMapEntry{400, 10, 11}, InodeMapCacheEntrySize);
  EXPECT_EQ(fs_->ns.inodeMapCache->Get(40), (InodeMapEntry{400, 10, 11})) << "replaced at once";
  // Object 401 differs from 400, so this one goes through admission and needs the Wait before it
  // is read back.
  fs_->ns.setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, 40, InodeMapEntry{401, 10, 11}, InodeMapCacheEntrySize);
  fs_->ns.inodeMapCache->Wait();
  EXPECT_EQ(fs_->ns.inodeMapCache->Get(40), (InodeMapEntry{401, 10, 11}));
  fs_->ns.delWithInstr(cacheTypeInodeMap, api::InstInodeCacheDel, 40);
  EXPECT_FALSE(fs_->ns.inodeMapCache->Get(40).has_value());
  EXPECT_EQ(Count("inodemap", "inodeid = 40"), 1);

  EXPECT_EQ(fs_->ns.GetPageSize(nullptr), 1 << 20);
  EXPECT_EQ(fs_->ns.GetPageSize(std::make_shared<SnapMount>()), 1 << 16);
}

TEST_F(CachesTest, ARecordNotYetShownByTheCacheIsTheOneFoundAndKeepsWhatIsAddedToIt) {
  Namespace& ns = fs_->ns;
  auto dir = Record(7001, true, 0);
  {
    testing::ParkedInodeCache hold(ns);
    ns.setWithInstr(cacheTypeInode, api::InstInodeCacheSet, dir->ID, dir, ns.inodeInfoCost);
    ASSERT_FALSE(ns.inodeCache->Get(dir->ID).has_value()) << "the cache does not show the offer yet";
    // Compares pointers, not contents: the same record must come back, because a name added to a
    // copy would be lost once the cache shows the original.
    EXPECT_EQ(ns.cachedInode(dir->ID), dir);
    // A create enters its new name in the cached parent.
    ns.addToCachedParent(dir->ID, 7002, "new", fuse::fuseutil::DT_File, lockInodeChildren_GetCacheInode);
    EXPECT_TRUE(dir->Children.findName("new"));

    // Two offers of one key before either shows: the last one is found.
    ns.setWithInstr(cacheTypeInode, api::InstInodeCacheSet, 7003, Record(7003, false, 1), ns.inodeInfoCost);
    ns.setWithInstr(cacheTypeInode, api::InstInodeCacheSet, 7003, Record(7003, false, 2), ns.inodeInfoCost);
    // An offer deleted before it shows is gone.
    ns.setWithInstr(cacheTypeInode, api::InstInodeCacheSet, 7004, Record(7004, false, 0), ns.inodeInfoCost);
    ns.delWithInstr(cacheTypeInode, api::InstInodeCacheDel, 7004);
    EXPECT_FALSE(ns.cachedInode(7004));
  }
  std::shared_ptr<inodeInfo> shown = ns.cachedInode(dir->ID);
  ASSERT_EQ(shown, dir);
  EXPECT_TRUE(shown->Children.findName("new")) << "the admitted record has the entry added before";
  std::shared_ptr<inodeInfo> last = ns.cachedInode(7003);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Attributes.Size, 2u);
  // Asks the cache itself, since cachedInode would also be satisfied by an offer still kept aside.
  ASSERT_TRUE(ns.inodeCache->Get(7003).has_value());
  EXPECT_EQ((*ns.inodeCache->Get(7003))->Attributes.Size, 2u) << "the cache now shows the last offer";
  EXPECT_FALSE(ns.cachedInode(7004));
  EXPECT_FALSE(ns.cachedInode(7000)) << "a refused offer is not kept";
  for (uint64_t id = 7000; id <= 7004; ++id)
    EXPECT_FALSE(ns.offeredInodes.contains(id)) << id << ": shown, refused or deleted, no offer stays aside";
}

TEST_F(CachesTest, WithoutTheJournalInodeCache) {
  Build(true, false);
  EXPECT_FALSE(fs_->ns.JournalInodeCache);
  EXPECT_FALSE(fs_->ns.setWithInstr(cacheTypeJournalInode, api::InstInodeCacheSet, 9, uint64_t{9}, 8).accepted);
  fs_->ns.OnInodeCacheEvict(Item(Record(3003, false, 5)));
  // This row is written straight to the store, because without the journal inode cache an eviction
  // writes none. The final count of 0 covers both ids: 3003 got no row and 3004 lost its own.
  db::DbCacheInode row = inodeCacheRow(*Record(3004, false, 5));
  ASSERT_FALSE(fs_->Journal->dbHandle->InodeCacheSet(row));
  fs_->ns.DeleteInodeCache(3004);
  EXPECT_EQ(Count("inodecache"), 0) << "no rows through the queues; the deletion still reaches the store";
}

TEST_F(CachesTest, ReadAheadRegistry) {
  auto rec = Record(50, false, 1 << 20);
  rec->PageSize = 1 << 20;
  fs_->pages.allocatedReadAheadPages = 1000;
  int published = 0;
  fs_->pages.CheckAndAddtoReadAheadCache(*rec, "50:0:0", [&] { ++published; });
  EXPECT_EQ(published, 0) << "no registry yet";
  fs_->pages.RegisterReadAheadPageKey(*rec, "50:0:0");
  fs_->pages.RegisterReadAheadPageKey(*rec, "50:1:0");
  fs_->pages.CheckAndAddtoReadAheadCache(*rec, "50:0:0", [&] { ++published; });
  EXPECT_EQ(published, 1);
  // Neither the call without a registry nor the published page changed the balance of 1000. The
  // withdrawn page below gives back 256, which leaves 744.
  EXPECT_EQ(fs_->pages.allocatedReadAheadPages, 1000u);
  // Written while its fill ran: not published, its share given back.
  fs_->pages.UnregisterReadAheadPageKey(*rec, "50:1:0");
  fs_->pages.CheckAndAddtoReadAheadCache(*rec, "50:1:0", [&] { ++published; });
  EXPECT_EQ(published, 1);
  EXPECT_EQ(fs_->pages.allocatedReadAheadPages, 1000u - 256);
}

// An inode cache of four records: a listing pushes most out as rows.
class SmallCacheTest : public NamespaceTest {
 protected:
  NamespaceSettings Settings() override {
    NamespaceSettings s = NamespaceTest::Settings();
    s.InodeCacheMaxCost = 560 * 4;
    return s;
  }
};

// Follows records out of a cache too small for the listing, into store rows and back. The order
// matters: wait until the workers have caught up, note which ids are out, and load them last,
// since loading may change what the cache holds.
TEST_F(SmallCacheTest, EvictedInodesReloadFromTheirRows) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t vol = Volume(fs);
  // Sizes start at 1 so that no f file counts as empty, and they follow the name: f7 has 8 bytes,
  // which the reload check recomputes from the digits.
  for (int i = 0; i < 30; ++i) Put(fs.ID, {.ll = "f" + std::to_string(i), .size = 1 + uint64_t(i)});
  for (int i = 0; i < 10; ++i) Put(fs.ID, {.ll = "z" + std::to_string(i)});  // empty files
  for (int i = 0; i < 10; ++i) Put(fs.ID, {.ll = "d" + std::to_string(i), .dir = true});
  auto top = Load(vol);
  ASSERT_EQ(top->Children.size(), 52u);
  fs_->ns.inodeCache->Wait();
  std::map<std::string, uint64_t> ids;
  for (const auto& d : top->Children) ids[d.Name] = d.Inode;
  // Out means neither in the cache nor among the offers kept aside. The name must be one from the
  // listing, as ids[n] would add a missing one with inode 0.
  auto out = [&](const std::string& n) { return !fs_->ns.cachedInode(ids[n]); };
  auto hasRow = [&](const std::string& n) {
    return Count("inodecache", fmt::format("inodeid = {}", ids[n])) == 1;
  };
  // Let the workers write what the cache turned away.
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < 30; ++i)
      if (out("f" + std::to_string(i)) && !hasRow("f" + std::to_string(i))) return false;
    for (int i = 0; i < 10; ++i)
      if (out("d" + std::to_string(i)) && !hasRow("d" + std::to_string(i))) return false;
    return true;
  }));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(hasRow("z" + std::to_string(i))) << "an empty file leaves no row";

  std::vector<std::string> evicted;
  for (int i = 0; i < 30; ++i)
    if (out("f" + std::to_string(i))) evicted.push_back("f" + std::to_string(i));
  for (int i = 0; i < 10; ++i)
    if (out("d" + std::to_string(i))) evicted.push_back("d" + std::to_string(i));
  ASSERT_GE(evicted.size(), 30u);
  const size_t verbs = VerbCount();
  for (const std::string& n : evicted) {
    // Directories are skipped: their records still need a child list, which comes from the server
    // and would move the verb count.
    if (n[0] != 'f') continue;
    auto rec = Load(ids[n]);
    ASSERT_TRUE(rec) << n;
    EXPECT_EQ(rec->LL, n);
    EXPECT_EQ(rec->Attributes.Size, std::stoull(n.substr(1)) + 1);
  }
  EXPECT_EQ(VerbCount(), verbs) << "files reload from their rows";
}

}  // namespace
}  // namespace jorv::mountagent::jorv
