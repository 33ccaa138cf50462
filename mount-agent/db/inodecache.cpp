// Inode cache, snapshot-mount rows and global attributes.
#include "mount-agent/db/mysql_handle_internal.h"

namespace jorv::mountagent::db {

// The arguments bind by position: 13 values for a new row, then 10 of them again for the update of
// an existing one. InodeID, FsInodeID and IsDir are not in the second group.
Error mysqlHandle::InodeCacheSet(const DbCacheInode& n) {
  // Declared before the connection, so it is destroyed after it: the connection is back in the
  // pool before the table-access share is released.
  Frame f(*this, true, true);
  Result<PooledConn> c = PoolConn();
  if (!c.ok()) return c.error();
  // An existing row keeps its fsinodeid and isdir.
  return Run(*c.value(), InodeCacheSetSqlStmt,
             {n.InodeID, n.FsInodeID, n.ParentInodeID, n.ObjID, n.ObjSize, n.Hl, n.Ll, n.IsDir, n.Ctime, n.Mtime,
              n.Atime, n.ExtAttrSize, n.Mode, n.ParentInodeID, n.ObjID, n.ObjSize, n.Hl, n.Ll, n.Ctime, n.Mtime,
              n.Atime, n.ExtAttrSize, n.Mode})
      .error();
}

Result<DbCacheInode> mysqlHandle::InodeCacheGet(uint64_t inodeID) {
  Frame f(*this, true, true);
  DbCacheInode n;
  n.InodeID = inodeID;
  Error err = FirstPool( InodeCacheGetSqlStmt, {inodeID}, [&](const Cursor& k) {
    // Into fills by position, so this list must follow the statement's column order. InodeID is
    // not read back; it was set from the key above.
    k.Into(n.FsInodeID, n.ParentInodeID, n.ObjID, n.ObjSize, n.Hl, n.Ll, n.IsDir, n.Ctime, n.Mtime, n.Atime,
           n.ExtAttrSize, n.Mode);
  });
  if (err) return err;
  return n;
}

Error mysqlHandle::InodeCacheDel(uint64_t inodeID) {
  Frame f(*this, true, true);
  return ExecPool(InodeCacheDelSqlStmt, {inodeID});
}

Error mysqlHandle::SnapMountCacheSet(const SnapMountCache& row) {
  Frame f(*this, true, true);
  // SnapMountInfo is bound twice, for the insert and for the update.
  return ExecPool(SnapMountCacheSetSqlStmt, {row.InodeID, row.SnapMountInfo, row.SnapMountInfo});
}

Error mysqlHandle::SnapMountCacheDel(uint64_t inodeID) {
  Frame f(*this, true, true);
  return ExecPool(SnapMountCacheDelSqlStmt, {inodeID});
}

// An empty table gives an empty vector, not ErrNotFound. If reading fails midway, the rows
// gathered so far are dropped.
Result<std::vector<SnapMountCache>> mysqlHandle::SnapMountCacheGetAll() {
  Frame f(*this, true, true);
  std::vector<SnapMountCache> out;
  Error err = RowsPool( SnapMountCacheGetAllSqlStmt, {}, [&](const Cursor& k) {
    SnapMountCache r;
    k.Into(r.InodeID, r.SnapMountInfo);
    out.push_back(std::move(r));
    return true;
  });
  if (err) return err;
  return out;
}

Error mysqlHandle::SetGlobalAttr(std::string_view attrName, std::string_view attrValue) {
  Frame f(*this, true, true);
  return ExecPool(GlobalAttrSetSqlStmt, {attrName, attrValue, attrValue});
}

// A missing attribute gives ErrNotFound, which sets it apart from one stored as an empty string.
Result<std::string> mysqlHandle::GetGlobalAttr(std::string_view attrName) {
  Frame f(*this, true, true);
  std::string v;
  Error err = FirstPool( GlobalAttrGetSqlStmt, {attrName}, [&](const Cursor& k) { v = k.Text(0); });
  if (err) return err;
  return v;
}

}  // namespace jorv::mountagent::db
