// Snapshot inodes and pages.
#include "mount-agent/db/mysql_handle_internal.h"

namespace jorv::mountagent::db {

namespace {

// An iterator gets an accept test together with a fill function. The fill takes its destination
// out with std::get, which throws on another alternative, so both must name the same type; the
// test is what turns a Scan into the wrong kind of variable into a plain false.
bool AcceptsInodeID(const ScanDest& d) { return std::holds_alternative<uint64_t*>(d); }
bool AcceptsSnapPage(const ScanDest& d) { return std::holds_alternative<SnapPage*>(d); }

bool FillInodeID(const Cursor& k, ScanDest d) {
  *std::get<uint64_t*>(d) = k.Uint(0);
  return true;
}

bool FillSnapPage(const Cursor& k, ScanDest d) {
  // Fills a fresh SnapPage and assigns it whole, so fields the query does not deliver fall back to
  // their defaults instead of keeping what the caller's variable held from an earlier row.
  SnapPage p;
  k.Into(p.PageNum, p.CntrID, p.CntrOffset);
  *std::get<SnapPage*>(d) = p;
  return true;
}

}  // namespace

// An upsert: the first 14 values are the row to insert, the last 11 the update of an existing one.
// The update list leaves out the inode, its mount and ObjType, so these keep their first values.
// With an empty token the statement takes effect without a transaction.
Error mysqlHandle::SnapInodeSet(const TxnToken& txn, const DbSnapInode& n) {
  Frame f(*this, true, true);
  return ExecTxn(txn, SnapInodeSetSqlStmt,
             {n.InodeID, n.SnapMountInodeID, n.ParentInodeID, n.ObjID, n.ObjSize, n.Hl, n.Ll, n.ObjType, n.Ctime,
              n.Mtime, n.Atime, n.ExtAttrSize, n.Mode, n.ChildrenQueried, n.ParentInodeID, n.ObjID, n.ObjSize, n.Hl,
              n.Ll, n.Ctime, n.Mtime, n.Atime, n.ExtAttrSize, n.Mode, n.ChildrenQueried});
}

Result<DbSnapInode> mysqlHandle::SnapInodeGet(uint64_t inodeID) {
  Frame f(*this, true, true);
  DbSnapInode n;
  n.InodeID = inodeID;
  Error err = FirstPool( SnapInodeGetSqlStmt, {inodeID}, [&](const Cursor& k) {
    // The targets stand in the order of the statement's select list; a column added there must be
    // added here at the same place.
    k.Into(n.SnapMountInodeID, n.ParentInodeID, n.ObjID, n.ObjSize, n.Hl, n.Ll, n.ObjType, n.Ctime, n.Mtime,
           n.Atime, n.ExtAttrSize, n.Mode, n.ChildrenQueried);
  });
  if (err) return err;
  return n;
}

Error mysqlHandle::SnapInodeUpdate(uint64_t inodeID, uint64_t objSize, Time mTime, Time aTime, uint32_t mode,
                                   uint32_t extAttrSize) {
  Frame f(*this, true, true);
  // Bound in the statement's order, not the parameters': extAttrSize comes before mode, and the
  // key comes last. Both are uint32_t, so swapping them would still compile.
  return ExecPool(SnapInodeUpdateSqlStmt, {objSize, mTime, aTime, extAttrSize, mode, inodeID});
}

Error mysqlHandle::SnapInodeRenameChildren(const TxnToken& txn, uint64_t snapmountInodeID, std::string_view oldHl,
                                           std::string_view newHl) {
  if (txn.empty()) return ErrInvalidTxn;
  Result<Target> t = Resolve(txn);
  if (!t.ok()) return t.error();
  // The old name is a literal prefix that must end at a path boundary:
  // renaming "/a/b" moves "/a/b" and "/a/b/..." but not "/a/bc".
  std::string withSlash(oldHl);
  // "/a/b" becomes "/a/b/", while "/r/" stays as it is, since "/r//" would match none of its
  // children.
  if (withSlash.empty() || withSlash.back() != '/') withSlash += '/';
  return Run(*t->conn, TxnSnapInodeRenameChildren, {newHl, oldHl, snapmountInodeID, oldHl, withSlash, withSlash})
      .error();
}

Result<std::vector<Dirent>> mysqlHandle::SnapInodeChildrenGet(uint64_t parentInodeID) {
  Frame f(*this, true, true);
  std::vector<Dirent> out;
  Error err = RowsPool( SnapInodeGetChildrenSqlStmt, {parentInodeID}, [&](const Cursor& k) {
    Dirent d;
    // Read before the push, so the first child gets 3, the second 4.
    d.Offset = 3 + out.size();  // "." and ".." come first
    d.Inode = k.Uint(0);
    d.Name = k.Text(1);
    d.Type = static_cast<fuse::fuseutil::DirentType>(k.Uint(2));
    out.push_back(std::move(d));
    return true;
  });
  if (err) return err;
  // A directory without children and an unknown parent look the same to the caller: both are
  // ErrNotFound, not an empty list.
  if (out.empty()) return ErrNotFound;
  return out;
}

Result<IterPtr> mysqlHandle::SnapInodeGetForSnap(uint64_t snapmountInodeID) {
  Frame f(*this, true, true);
  return OpenIter(f, SnapInodeGetForSnapSqlStmt, {snapmountInodeID}, AcceptsInodeID, FillInodeID);
}

Error mysqlHandle::SnapInodeDel(const TxnToken& txn, uint64_t inodeID) {
  Frame f(*this, true, true);
  return ExecTxn(txn, SnapInodeDeleteSqlStmt, {inodeID});
}

Error mysqlHandle::SnapInodeDelForSnap(uint64_t snapMountInodeID) {
  Frame f(*this, true, true);
  return ExecPool(SnapInodeDeleteAllSqlStmt, {snapMountInodeID});
}

Error mysqlHandle::SnapPageSet(uint64_t inodeID, uint64_t snapmountInodeID, const SnapPage& p) {
  Frame f(*this, true, true);
  // The container and offset are bound twice, for the insert and for the update of a page already
  // there.
  return ExecPool(SnapPageSetSqlStmt,
             {inodeID, p.PageNum, snapmountInodeID, p.CntrID, p.CntrOffset, p.CntrID, p.CntrOffset});
}

Result<SnapPage> mysqlHandle::SnapPageGet(uint64_t inodeID, int64_t pageNum) {
  Frame f(*this, true, true);
  SnapPage p;
  // The query returns only the container and offset, so the page number comes from the argument.
  p.PageNum = pageNum;
  Error err = FirstPool( SnapPageGetSqlStmt, {inodeID, pageNum},
                    [&](const Cursor& k) { k.Into(p.CntrID, p.CntrOffset); });
  if (err) return err;
  return p;
}

Partial<std::map<uint64_t, int>> mysqlHandle::SnapPageForCntr(int64_t cntrID) {
  Frame f(*this, true, true);
  Partial<std::map<uint64_t, int>> out;
  out.err = RowsPool( SnapPageForCntrSqlStmt, {cntrID}, [&](const Cursor& k) {
    // The map serves as a set of container offsets: the value is 1 throughout, and pages sharing
    // an offset collapse into one entry. Entries read before an error stay in the result beside
    // err.
    out.value[k.Uint(0)] = 1;
    return true;
  });
  return out;
}

Result<IterPtr> mysqlHandle::SnapPageGetForObj(uint64_t inodeID, uint64_t startPage, uint64_t endPage) {
  Frame f(*this, true, true);
  // The pair 0, 0 stands for the whole object, including the negative page numbers. Any other pair
  // is a range with both ends included: 0, 5 gives pages 0 to 5 and no negative ones.
  if (startPage == 0 && endPage == 0) {
    return OpenIter(f, SnapPageGetForObjSqlStmt, {inodeID}, AcceptsSnapPage, FillSnapPage);
  }
  return OpenIter(f, SnapPageGetForObjRangeSqlStmt, {inodeID, startPage, endPage}, AcceptsSnapPage, FillSnapPage);
}

Result<IterPtr> mysqlHandle::SnapPageGetForSnap(uint64_t snapmountInodeID) {
  Frame f(*this, true, true);
  return OpenIter(f, SnapPageGetForSnapSqlStmt, {snapmountInodeID}, AcceptsSnapPage, FillSnapPage);
}

Error mysqlHandle::SnapPageDelForObj(uint64_t inodeID) {
  Frame f(*this, true, true);
  return ExecPool(SnapPageDelForObjSqlStmt, {inodeID});
}

Error mysqlHandle::SnapPageDelExtAttrForObj(uint64_t inodeID) {
  Frame f(*this, true, true);
  return ExecPool(SnapPageDelExtAttrForObjSqlStmt, {inodeID});
}

Error mysqlHandle::SnapPageDelForSnap(uint64_t snapmountInodeID) {
  Frame f(*this, true, true);
  return ExecPool(SnapPageDelForSnapSqlStmt, {snapmountInodeID});
}

}  // namespace jorv::mountagent::db
