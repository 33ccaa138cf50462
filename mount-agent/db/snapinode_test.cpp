// Snapshot inodes and pages.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mount-agent/db/testdb.h"

namespace jorv::mountagent::db {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

// Covers the upsert, rename, iterator and page rules of the store against a real database. Inodes
// belong to mount 100 unless a test says otherwise, so rows of other mounts can show that an
// operation stays within its own.
class SnapInodeTest : public StoreTest {
 protected:
  DbSnapInode Inode(uint64_t id, uint64_t parent, std::string hl, std::string ll, uint64_t mount = 100) {
    DbSnapInode n;
    n.InodeID = id;
    n.SnapMountInodeID = mount;
    n.ParentInodeID = parent;
    // Values derived from the id differ from field to field, so a mixed-up column shows: inode 5
    // gets object 50 and size 500.
    n.ObjID = id * 10;
    n.ObjSize = id * 100;
    n.Hl = std::move(hl);
    n.Ll = std::move(ll);
    n.ObjType = 8;
    // Whole seconds, so that comparing times after the round trip does not depend on the database
    // keeping fractions.
    n.Ctime = std::chrono::floor<std::chrono::seconds>(Now() - 50s);
    n.Mtime = n.Ctime;
    n.Atime = n.Ctime;
    n.Mode = 0100644;
    return n;
  }
  // Reads past the store, over the admin connection, so a check does not rely on the code under
  // test and sees only committed rows.
  std::string Hl(uint64_t id) { return Sql(fmt::format("select hl from snapinode where inodeid={}", id)); }
};

TEST_F(SnapInodeTest, SetGetUpdate) {
  // The emoji takes four bytes in UTF-8, which only a utf8mb4 column can hold.
  DbSnapInode n = Inode(5, 1, "/dir", "/f😀");
  n.ExtAttrSize = 12;
  n.ChildrenQueried = true;
  // An Error is true when it holds a failure, so ASSERT_FALSE means success here and below. The
  // empty token runs the statement outside a transaction, which is why the next read sees the row
  // at once.
  ASSERT_FALSE(h_->SnapInodeSet(TxnToken(), n));
  Result<DbSnapInode> g = h_->SnapInodeGet(5);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->InodeID, 5u);
  EXPECT_EQ(g->SnapMountInodeID, 100u);
  EXPECT_EQ(g->ObjID, 50u);
  EXPECT_EQ(g->Ll, "/f😀");
  EXPECT_EQ(g->Ctime, n.Ctime);
  EXPECT_EQ(g->ExtAttrSize, 12u);
  EXPECT_TRUE(g->ChildrenQueried);
  EXPECT_TRUE(h_->SnapInodeGet(6).error().Is<NotFoundError>());

  // Upsert: mount and type stay, everything else changes.
  DbSnapInode m = Inode(5, 2, "/new", "/g", 999);
  // Differs from the stored 8, and the mount 999 from the stored 100, so the checks below would
  // notice if the upsert overwrote either.
  m.ObjType = 4;
  m.ChildrenQueried = false;
  ASSERT_FALSE(h_->SnapInodeSet(TxnToken(), m));
  g = h_->SnapInodeGet(5);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->SnapMountInodeID, 100u);
  EXPECT_EQ(g->ObjType, 8u);
  EXPECT_EQ(g->ParentInodeID, 2u);
  EXPECT_EQ(g->Hl, "/new");
  EXPECT_FALSE(g->ChildrenQueried);

  Time later = std::chrono::floor<std::chrono::seconds>(Now());
  // The two times differ by a second, so exchanged columns would be caught.
  ASSERT_FALSE(h_->SnapInodeUpdate(5, 4242, later, later + 1s, 0100600, 33));
  g = h_->SnapInodeGet(5);
  EXPECT_EQ(g->ObjSize, 4242u);
  EXPECT_EQ(g->Mtime, later);
  EXPECT_EQ(g->Atime, later + 1s);
  EXPECT_EQ(g->Mode, 0100600u);
  EXPECT_EQ(g->ExtAttrSize, 33u);
  // SnapInodeUpdate takes no Ctime; the one written by the upsert must remain.
  EXPECT_EQ(g->Ctime, m.Ctime);

  // Inside a transaction; then single and whole-mount deletes.
  Result<TxnToken> t = h_->StartTxn(Context::Background());
  ASSERT_TRUE(t.ok());
  ASSERT_FALSE(h_->SnapInodeSet(t.value(), Inode(6, 5, "/new/g", "/h")));
  ASSERT_FALSE(h_->SnapInodeDel(t.value(), 5));
  // The read goes through the pool, not the transaction's connection, so it must not see the
  // insert yet.
  EXPECT_TRUE(h_->SnapInodeGet(6).error().Is<NotFoundError>()) << "not committed";
  ASSERT_FALSE(h_->CommitTxn(t.value()));
  EXPECT_TRUE(h_->SnapInodeGet(5).error().Is<NotFoundError>());
  ASSERT_FALSE(h_->SnapInodeSet(TxnToken(), Inode(7, 5, "/x", "/y", 200)));
  ASSERT_FALSE(h_->SnapInodeDelForSnap(100));
  // Inode 6 went with mount 100, inode 7 belongs to mount 200. Sql returns a single value, hence
  // group_concat to see all the ids at once.
  EXPECT_EQ(Sql("select group_concat(inodeid) from snapinode"), "7");
  // Deleting an inode that does not exist is no error.
  ASSERT_FALSE(h_->SnapInodeDel(TxnToken(), 99));
}

TEST_F(SnapInodeTest, ChildrenAndMountIterator) {
  EXPECT_TRUE(h_->SnapInodeChildrenGet(1).error().Is<NotFoundError>());
  DbSnapInode d = Inode(2, 1, "/", "/sub");
  d.ObjType = 4;
  ASSERT_FALSE(h_->SnapInodeSet(TxnToken(), d));
  ASSERT_FALSE(h_->SnapInodeSet(TxnToken(), Inode(3, 1, "/", "/file")));
  ASSERT_FALSE(h_->SnapInodeSet(TxnToken(), Inode(4, 2, "/sub", "/deep")));
  // Has parent 1 but mount 300: the lookup by parent finds it, making three children, while the
  // iterator over mount 100 must leave it out.
  ASSERT_FALSE(h_->SnapInodeSet(TxnToken(), Inode(9, 1, "/", "/elsewhere", 300)));
  Result<std::vector<Dirent>> kids = h_->SnapInodeChildrenGet(1);
  ASSERT_TRUE(kids.ok());
  ASSERT_EQ(kids->size(), 3u);
  // Keyed by inode because the order of the rows is not part of the check; only the offsets must
  // count up from 3 by position.
  std::map<uint64_t, Dirent> by;
  for (size_t i = 0; i < kids->size(); ++i) {
    EXPECT_EQ((*kids)[i].Offset, 3 + i);
    by[(*kids)[i].Inode] = (*kids)[i];
  }
  EXPECT_EQ(by[2].Name, "/sub");
  EXPECT_EQ(by[2].Type, 4u);
  EXPECT_EQ(by[3].Type, 8u);

  Result<IterPtr> it = h_->SnapInodeGetForSnap(100);
  ASSERT_TRUE(it.ok());
  SnapPage wrong;
  // A refused Scan must not use up a row: the loop below still finds all three inodes.
  EXPECT_FALSE(it.value()->Scan(&wrong)) << "wrong kind";
  std::set<uint64_t> ids;
  uint64_t id = 0;
  while (it.value()->Scan(&id)) ids.insert(id);
  EXPECT_EQ(ids, (std::set<uint64_t>{2, 3, 4}));
  EXPECT_FALSE(it.value()->Close());
}

TEST_F(SnapInodeTest, RenameChildren) {
  // Each case stores its rows under mount 100, renames oldHl to newHl, and lists in want the hl
  // expected for every row, changed or not.
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> rows;  // inode, hl
    std::string oldHl, newHl;
    std::map<uint64_t, std::string> want;
  } cases[] = {
      {"prefix at a path boundary",
       {{1, "/a/b"}, {2, "/a/b/c"}, {3, "/a/bc"}, {4, "/a/b.c"}, {5, "/x/a/b"}},
       "/a/b", "/a/z",
       {{1, "/a/z"}, {2, "/a/z/c"}, {3, "/a/bc"}, {4, "/a/b.c"}, {5, "/x/a/b"}}},
      {"a dot is literal",
       {{1, "/d.r/x"}, {2, "/dxr/x"}},
       "/d.r", "/e",
       {{1, "/e/x"}, {2, "/dxr/x"}}},
      {"case matters",
       {{1, "/ABC/x"}, {2, "/abc/x"}},
       "/ABC", "/n",
       {{1, "/n/x"}, {2, "/abc/x"}}},
      {"backslash and dollar in the new name are literal",
       {{1, "/old/x"}, {2, "/old"}},
       "/old", "/n\\1$1$&\\\\",
       {{1, "/n\\1$1$&\\\\/x"}, {2, "/n\\1$1$&\\\\"}}},
      {"regex characters in the old name",
       {{1, "/a+(b)[c]{2}^$|?*\\/x"}, {2, "/aa(b)[c]{2}^$|?*\\/x"}},
       "/a+(b)[c]{2}^$|?*\\", "/k",
       {{1, "/k/x"}, {2, "/aa(b)[c]{2}^$|?*\\/x"}}},
      {"trailing blanks are part of the name",
       {{1, "/a/b /x"}, {2, "/a/b/x"}},
       "/a/b ", "/m",
       {{1, "/m/x"}, {2, "/a/b/x"}}},
      {"four-byte characters",
       {{1, "/😀/ü"}, {2, "/😀😀/ü"}},
       "/😀", "/🎉x",
       {{1, "/🎉x/ü"}, {2, "/😀😀/ü"}}},
      {"root-like prefix ending in a slash",
       {{1, "/r/x"}, {2, "/rx"}},
       "/r/", "/s/",
       {{1, "/s/x"}, {2, "/rx"}}},
  };
  for (const Case& c : cases) {
    // The cases reuse the same inode numbers, so each starts from an empty table.
    Sql("delete from snapinode");
    for (auto& [id, hl] : c.rows) ASSERT_FALSE(h_->SnapInodeSet(TxnToken(), Inode(id, 1, hl, "/n")));
    // Its name lies below oldHl and would be renamed if the mount were ignored.
    ASSERT_FALSE(h_->SnapInodeSet(TxnToken(), Inode(50, 1, c.oldHl + "/x", "/n", 777)));  // other mount
    Result<TxnToken> t = h_->StartTxn(Context::Background(), {IsolationLevel::ReadCommitted, false});
    ASSERT_TRUE(t.ok());
    ASSERT_FALSE(h_->SnapInodeRenameChildren(t.value(), 100, c.oldHl, c.newHl)) << c.name;
    ASSERT_FALSE(h_->CommitTxn(t.value()));
    for (auto& [id, hl] : c.want) EXPECT_EQ(Hl(id), hl) << c.name << " inode " << id;
    EXPECT_EQ(Hl(50), c.oldHl + "/x") << c.name << ": another mount is untouched";
  }
  // The rename insists on a transaction, unlike SnapInodeSet, which accepts an empty token.
  EXPECT_TRUE(h_->SnapInodeRenameChildren(TxnToken(), 100, "/a", "/b").Is<InvalidTxnError>());
}

TEST_F(SnapInodeTest, Pages) {
  // Pages with negative numbers are the ones SnapPageDelExtAttrForObj removes further down. The 99
  // in the last field is not among the values SnapPageSet binds.
  ASSERT_FALSE(h_->SnapPageSet(1, 100, SnapPage{-1, 7, 0, 99}));
  ASSERT_FALSE(h_->SnapPageSet(1, 100, SnapPage{-2, 7, 4096, 0}));
  // Page p lies at p * 8192, so page 7 is at 57344 and the 65536 of inode 2 below is an offset of
  // its own in container 8.
  for (int64_t p = 0; p <= 7; ++p) ASSERT_FALSE(h_->SnapPageSet(1, 100, SnapPage{p, 8, uint64_t(p) * 8192, 0}));
  ASSERT_FALSE(h_->SnapPageSet(2, 200, SnapPage{0, 8, 65536, 0}));
  // Moves page 3 out of container 8, which keeps seven pages of inode 1.
  ASSERT_FALSE(h_->SnapPageSet(1, 100, SnapPage{3, 9, 123, 0}));  // replaces container and offset

  Result<SnapPage> p = h_->SnapPageGet(1, 3);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->PageNum, 3);
  EXPECT_EQ(p->CntrID, 9);
  EXPECT_EQ(p->CntrOffset, 123u);
  EXPECT_TRUE(h_->SnapPageGet(1, 50).error().Is<NotFoundError>());

  // Drains an iterator into sorted page numbers, as no row order is promised. The stale 55 shows
  // that a Scan replaces the whole struct, and the refused Scan into a uint64_t must not lose a
  // page.
  auto scan = [&](Result<IterPtr> it) {
    std::vector<int64_t> pages;
    EXPECT_TRUE(it.ok());
    if (!it.ok()) return pages;
    SnapPage sp;
    sp.SnapWriteLsn = 55;
    uint64_t wrong = 0;
    EXPECT_FALSE(it.value()->Scan(&wrong));
    while (it.value()->Scan(&sp)) {
      EXPECT_EQ(sp.SnapWriteLsn, 0u);
      pages.push_back(sp.PageNum);
    }
    it.value()->Close();
    std::sort(pages.begin(), pages.end());
    return pages;
  };
  EXPECT_EQ(scan(h_->SnapPageGetForObj(1, 0, 0)), (std::vector<int64_t>{-2, -1, 0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(scan(h_->SnapPageGetForObj(1, 0, 5)), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  // The end may lie past the last page; only the existing pages 6 and 7 come back.
  EXPECT_EQ(scan(h_->SnapPageGetForObj(1, 6, 9)), (std::vector<int64_t>{6, 7}));
  EXPECT_EQ(scan(h_->SnapPageGetForSnap(200)), (std::vector<int64_t>{0}));

  auto offs = h_->SnapPageForCntr(8);
  EXPECT_FALSE(offs.err);
  EXPECT_EQ(offs.value.size(), 8u);  // pages 0..7 of inode 1 but page 3, and inode 2's page
  EXPECT_EQ(offs.value.count(65536), 1u);
  EXPECT_EQ(offs.value[65536], 1);
  // A container without pages gives an empty map and no error, unlike SnapPageGet, which reports a
  // missing page as not found.
  auto none = h_->SnapPageForCntr(55);
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.value.empty());

  ASSERT_FALSE(h_->SnapPageDelExtAttrForObj(1));
  EXPECT_EQ(Count("snappage", "inodeid=1 and pagenum<0"), 0);
  // Pages 0 to 7 remain; page 3 counts once, since its second write replaced the row.
  EXPECT_EQ(Count("snappage", "inodeid=1"), 8);
  ASSERT_FALSE(h_->SnapPageDelForSnap(200));
  EXPECT_EQ(Count("snappage", "inodeid=2"), 0);
  ASSERT_FALSE(h_->SnapPageDelForObj(1));
  EXPECT_EQ(Count("snappage"), 0);
}

}  // namespace
}  // namespace jorv::mountagent::db
