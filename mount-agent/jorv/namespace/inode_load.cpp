// Loading an inode that no cache holds: the root, the clones directory,
// snapshot-mount and volume tops, store rows, then the volumes on the
// server.
#include <algorithm>

#include <fmt/format.h>

#include "api/filespace_ops.h"
#include "api/proto_errors.h"
#include "api/verb.h"
#include "common/logs/logs.h"
#include "mount-agent/jorv/base/consts.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/namespace.h"

namespace jorv::mountagent::jorv {

using logs::Uint;

namespace {
// A no-match abort is the server's answer that nothing fits, not a failed request. getRootInode
// reads it as an empty list of file spaces, and searchFilespaceForInode as leave to try the next
// volume.
bool isNoMatch(const Error& e) {
  const auto* a = e.As<api::AbortError>();
  return a && a->AbortReason == api::AbortNoMatch;
}

// Gives the part that directory records built without a store row share. The caller still fills in
// the page size, file space, names and children, and offers the record to the cache itself.
std::shared_ptr<inodeInfo> directoryRecord(const fuse::fuseops::InodeAttributes& attrs, uint64_t id,
                                           uint64_t parent) {
  auto rec = std::make_shared<inodeInfo>();
  rec->Attributes = attrs;
  rec->IsDir = true;
  rec->ID = id;
  rec->Parent = parent;
  return rec;
}
// Sets a directory's children under its inode-children lock.
void setChildren(Namespace& fs, inodeInfo& dir, std::vector<Dirent> children, int location) {
  const std::string tag = GetRegisteredLocation(location);
  if (!fs.lockInodeChildren(dir.ID, tag)) return;
  dir.Children = std::move(children);
  fs.unlockInodeChildren(dir.ID, tag);
}

// The attributes of an inode kept in a store row.
fuse::fuseops::InodeAttributes rowAttributes(uint64_t size, bool isDir, uint32_t mode, db::Time ctime,
                                             db::Time mtime, db::Time atime) {
  fuse::fuseops::InodeAttributes a;
  a.Size = size;
  a.Nlink = 1;
  a.Mode = objectMode(isDir, mode);
  a.Atime = fromDbTime(atime);
  a.Mtime = fromDbTime(mtime);
  a.Ctime = fromDbTime(ctime);
  // A row's owner is not consulted: the inode takes the user and group of RootAttributes, as
  // objectAttributes does for objects from the server.
  a.Uid = RootAttributes.Uid;
  a.Gid = RootAttributes.Gid;
  return a;
}
// The fields of a record that a store row gives, inode-cache and clone rows
// alike.
template <class Row>
std::shared_ptr<inodeInfo> rowRecord(uint64_t id, const Row& row, bool isDir, api::Filespace fs, int64_t pageSize) {
  // isDir goes only into the mode here; rec->IsDir is left for the caller to set. The children are
  // left to the caller as well, since the two kinds of row find them in different ways.
  auto rec = std::make_shared<inodeInfo>();
  rec->Attributes = rowAttributes(row.ObjSize, isDir, row.Mode, row.Ctime, row.Mtime, row.Atime);
  rec->Filespace = std::move(fs);
  rec->HL = objectHL(row.Hl);
  rec->LL = row.Ll;
  rec->ID = id;
  rec->Parent = row.ParentInodeID;
  rec->ObjID = row.ObjID;
  rec->ExtAttrSize = row.ExtAttrSize;
  rec->ZeroTime = rec->Attributes.Ctime;
  rec->PageSize = pageSize;
  return rec;
}
}  // namespace

// Inner slashes go as well as leading ones, so "/a/b" becomes "ab", and "/" becomes an empty
// string, which entryName then refuses.
std::string withoutSlashes(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    if (c != '/') out += c;
  return out;
}

std::optional<std::string> entryName(std::string_view serverName, std::string_view what) {
  std::string name = withoutSlashes(serverName);
  // The tests run on the stripped name, so "/.." is refused as ".." and "/" as empty. The warning
  // gives the name as the server sent it.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos || name.size() > 255) {
    logs::LogWarning("name cannot be a directory entry: skipped",
                     {logs::String("kind", std::string(what)), logs::String("name", std::string(serverName))});
    return std::nullopt;
  }
  return name;
}

fuse::fuseops::InodeAttributes objectAttributes(const api::StrivelObjectInfo& info, bool isDir) {
  fuse::fuseops::InodeAttributes a;
  a.Size = info.Size;
  a.Nlink = 1;
  a.Mode = objectMode(isDir, info.Mode);
  // A zero server time becomes the default Time value instead of being converted; the same holds
  // for the two times below.
  a.Atime = fromObjTime(info.Atime);
  a.Mtime = fromObjTime(info.ModificationTime);
  a.Ctime = fromObjTime(info.CreationTime);
  a.Uid = RootAttributes.Uid;
  a.Gid = RootAttributes.Gid;
  return a;
}

// Enters id into its cached parent's children when it is not there yet.
void Namespace::addToCachedParent(uint64_t parentID, uint64_t id, const std::string& name, uint32_t type,
                                  int location) {
  std::shared_ptr<inodeInfo> parent = cachedInode(parentID);
  // With no parent record in the cache there is no listing to amend, so this is not an error.
  if (!parent) return;
  const std::string tag = GetRegisteredLocation(location);
  if (!lockInodeChildren(parentID, tag)) return;
  // The test and the append happen under one hold of the children lock, so two loads of the same
  // child cannot both enter it.
  if (!parent->Children.findInode(id)) appendDirent(*parent, id, name, type);
  unlockInodeChildren(parentID, tag);
}

// Asks the sources one after another until one gives a record or an error. A null record with no
// error means that no source knows the number; callers must keep that apart from a failure, which
// comes back as an error.
inodeAndError Namespace::getInodeSlow(const Context& ctx, uint64_t id) {
  logs::Entry(logs::TrFsInode, {Uint("inodeID", id)});
  auto done = [&](inodeAndError r) {
    logs::Exit(logs::TrFsInode, {logs::Err(r.second)});
    return r;
  };
  // Volumes that answered no-match during this call. Both passes below share the list, so the
  // second asks just the volumes the first did not cover.
  std::vector<uint64_t> searched;
  {
    std::shared_lock<std::shared_mutex> l(FilespMutex);
    searched.reserve(FilespaceMap.size());
  }
  if (id == RootInodeID) {
    // The root is also held in rootInode, apart from the inode cache, so a root that has left the
    // cache comes back as the same record, children included.
    if (auto root = rootInode.load()) return done({root, {}});
    return done(createRootInode(ctx));
  }
  if (id == SnapshotsRootInodeID) {
    auto r = getSnapshotRootInode(ctx);
    if (r.second) return done({nullptr, r.second});
    return done(r);
  }
  // An error ends the search as a record does: a source that failed cannot be counted as not
  // having the inode. An empty result passes the question on to the next source.
  auto ended = [](const loadResult& r) { return r.info || r.err; };
  if (loadResult r = getSnapmountInode(ctx, id); ended(r)) return done({r.info, r.err});
  if (loadResult r = getFilespaceInode(ctx, id); ended(r)) return done({r.info, r.err});
  if (journal()) {
    // The order matters when both tables hold a row for one number: the inode-cache row wins and
    // the clone row is not read. Both loaders use journal() without a check, so they must stay
    // inside this block.
    if (loadResult r = getCacheInode(ctx, id); ended(r)) return done({r.info, r.err});
    if (loadResult r = getSnapInode(ctx, id); ended(r)) return done({r.info, r.err});
  }
  {
    // The shared lock is held for the whole pass, server queries included, because the loop walks
    // the map itself. The block must close before getRootInode is called, since that takes the
    // same mutex exclusively.
    std::shared_lock<std::shared_mutex> l(FilespMutex);
    for (const auto& [fsInode, fs] : FilespaceMap) {
      if (loadResult r = searchFilespaceForInode(ctx, fsInode, fs, searched, id); ended(r))
        return done({r.info, r.err});
    }
  }
  logs::LogDebug(logs::TrFsInode, "inode not found after searching cached filespaces",
                 {Uint("inodeID", id), Uint("searched", searched.size())});
  // When no root is held yet, this asks the server for its file spaces and enters new ones in
  // FilespaceMap. That is how the second pass can reach volumes the first could not see.
  auto [root, rootErr] = getRootInode(ctx);
  if (rootErr) return done({nullptr, rootErr});
  if (!root) return done({nullptr, {}});
  const std::string tag = GetRegisteredLocation(lockInodeChildren_GetInodeSlow);
  // Not searched is not missing: a caller may drop what it holds of a
  // missing inode.
  if (!lockInodeChildren(RootInodeID, tag)) return done({nullptr, ErrLockFailed});
  inodeAndError found{nullptr, {}};
  for (const Dirent& d : root->Children) {
    // The clones directory is listed in the root but is no volume; mounted snapshots were already
    // tried by getSnapmountInode.
    if (d.Inode == SnapshotsRootInodeID) continue;
    std::optional<api::Filespace> fs;
    {
      // The file space is copied out so that, unlike in the first pass, FilespMutex is free while
      // the server is asked.
      std::shared_lock<std::shared_mutex> l(FilespMutex);
      if (auto it = FilespaceMap.find(d.Inode); it != FilespaceMap.end()) fs = it->second;
    }
    if (!fs) continue;
    if (loadResult r = searchFilespaceForInode(ctx, d.Inode, *fs, searched, id); ended(r)) {
      found = {r.info, r.err};
      // Leaves the loop rather than the function, so that the root's children lock is released
      // below.
      break;
    }
  }
  unlockInodeChildren(RootInodeID, tag);
  if (!found.first && !found.second)
    logs::LogDebug(logs::TrFsInode, "inode not found after searching additional filespaces", {Uint("inodeID", id)});
  return done(found);
}

// Makes a root that lists just the clones directory and asks nothing of the server, which is why
// the context is unused. It is the record that becomes rootInode.
inodeAndError Namespace::createRootInode(const Context&) {
  auto rec = directoryRecord(RootAttributes, RootInodeID, 0);
  rec->PageSize = GetPageSize(nullptr);
  rec->Children.push_back({1, SnapshotsRootInodeID, std::string(ClonesRootPath), fuse::fuseutil::DT_Directory});
  const std::string tag = GetRegisteredLocation(lockInodeChildren_CreateRootInode);
  if (!lockInodeChildren(RootInodeID, tag)) return {nullptr, ErrLockFailed};
  // Two loads may race here; the first root stays the root.
  std::shared_ptr<inodeInfo> expected;
  // When the exchange fails, expected receives the root that got there first. Taking it over means
  // both callers return, and offer to the cache, one and the same record.
  if (!rootInode.compare_exchange_strong(expected, rec)) rec = expected;
  else logs::LogInfo("root inode descriptor created");
  unlockInodeChildren(RootInodeID, tag);
  setWithInstr(cacheTypeInode, api::InstInodeCacheSet, RootInodeID, rec, inodeInfoCost);
  return {rec, {}};
}

// Returns the held root if there is one, else builds a record from the server's file spaces. The
// built record is offered to the cache but not stored in rootInode, so a later createRootInode can
// still set its own.
inodeAndError Namespace::getRootInode(const Context& ctx) {
  if (auto root = rootInode.load()) return {root, {}};
  auto rec = directoryRecord(RootAttributes, RootInodeID, 0);
  rec->PageSize = GetPageSize(nullptr);
  Result<api::SessionPtr> s = owner_.recordSessions()->Session(ctx);
  if (!s.ok()) return {nullptr, s.error()};
  Error err;
  auto [fss, qerr] = api::queryFilespaces(**s, ctx, api::zeroOrMore);
  // No match means the server has no file spaces, which is a valid state; err stays empty and the
  // session goes back as sound.
  if (qerr && isNoMatch(qerr)) {
    logs::LogDebug(logs::TrFsInode, "No filespaces found");
    fss.clear();
  } else if (qerr) {
    err = qerr;
  }
  std::vector<Dirent> children;
  if (!err && !fss.empty()) {
    children.reserve(fss.size() + 1);
    children.push_back({1, SnapshotsRootInodeID, std::string(ClonesRootPath), fuse::fuseutil::DT_Directory});
    for (api::Filespace& fs : fss) {
      auto [paType, e] = api::GetFSInfo(**s, ctx, fs.ID);
      if (e) {
        // One volume whose information cannot be read fails the whole listing. The loop is left by
        // break, not return, because the session must still go back to the pool; volumes already
        // entered in FilespaceMap stay there.
        err = e;
        break;
      }
      fs.PaType = paType;
      uint64_t num = 0;
      {
        // Looking up the number, drawing a new one and entering it happen under one exclusive
        // lock. Otherwise two loads could give the same file space two inode numbers.
        std::unique_lock<std::shared_mutex> l(FilespMutex);
        num = getExistingInodeIDForFilespaceID(fs.ID);
        if (num == 0) num = getNewInodeID();
        fs.FsInodeID = num;
        // An entry already in the map is kept as it is, not replaced by the server's newer
        // description.
        if (!FilespaceMap.contains(num)) FilespaceMap[num] = fs;
      }
      // A volume whose name cannot be an entry is left out of the listing but stays in
      // FilespaceMap, so its inodes can still be found by number. Offsets count listed entries:
      // "/a/b", "/", "/.." and "vol2" give clones at 1, ab at 2 and vol2 at 3.
      if (auto name = entryName(fs.Name, "file space"))
        children.push_back({children.size() + 1, num, *name, fuse::fuseutil::DT_Directory});
    }
  }
  // Reached on success and failure alike once a session was lent; err tells the pool how its use
  // ended.
  owner_.recordSessions()->RecycleWithErr(ctx, *s, err);
  if (err) return {rec, err};
  // With no file spaces the record goes back without children, not even the clones directory, and
  // is not offered to the cache.
  if (fss.empty()) return {rec, {}};
  setChildren(*this, *rec, std::move(children), lockInodeChildren_GetRootInode);
  setWithInstr(cacheTypeInode, api::InstInodeCacheSet, RootInodeID, rec, inodeInfoCost);
  return {rec, {}};
}

// Builds the clones directory afresh from SnapMountMap at each call; neither the store nor the
// server is asked.
inodeAndError Namespace::getSnapshotRootInode(const Context&) {
  auto rec = directoryRecord(RootAttributes, SnapshotsRootInodeID, RootInodeID);
  rec->HL = std::string(DirSeparator) + std::string(ClonesRootPath);
  rec->PageSize = GetPageSize(nullptr);
  {
    std::shared_lock<std::shared_mutex> l(SnapMountMutex);
    // With nothing mounted the children stay empty, without even "." and "..".
    if (SnapMountMap.empty()) {
      logs::LogDebug(logs::TrFsSnap, "no snapshot mounted");
    } else {
      std::vector<Dirent> ch{{1, SnapshotsRootInodeID, ".", fuse::fuseutil::DT_Directory},
                             {2, RootInodeID, "..", fuse::fuseutil::DT_Directory}};
      // In the order they were mounted (ids rise), as the cached record lists them.
      std::vector<uint64_t> ids;
      for (const auto& [id, m] : SnapMountMap) ids.push_back(id);
      std::sort(ids.begin(), ids.end());
      for (uint64_t id : ids) {
        logs::LogDebug(logs::TrFsSnap, "found mounted snapshot", {Uint("inodeID", id)});
        // A mount is named by its inode number in decimal, and offsets go on after "." and "..":
        // mounts 12 and 15 become "12" at offset 3 and "15" at offset 4.
        ch.push_back({ch.size() + 1, id, std::to_string(id), fuse::fuseutil::DT_Directory});
      }
      setChildren(*this, *rec, std::move(ch), lockInodeChildren_GetSnapshotRootInode);
    }
  }
  setWithInstr(cacheTypeInode, api::InstInodeCacheSet, SnapshotsRootInodeID, rec, inodeInfoCost);
  return {rec, {}};
}

loadResult Namespace::getSnapmountInode(const Context& ctx, uint64_t id) {
  // Set by callers that want the record but not its place in the inode cache. The inode map and
  // the store's mapping are written all the same.
  const bool skip = ctx.ValueAs<bool>(kSkipSetInMemoryCache).value_or(false);
  std::shared_ptr<SnapMount> m;
  {
    std::shared_lock<std::shared_mutex> l(SnapMountMutex);
    // Taking a share of the mount keeps it alive after the lock is dropped, even if it is
    // unmounted meanwhile.
    if (auto it = SnapMountMap.find(id); it != SnapMountMap.end()) m = it->second;
  }
  if (!m) return {};
  auto rec = directoryRecord(FilesystemAttributes, id, SnapshotsRootInodeID);
  rec->IsFilespace = true;
  rec->Filespace = m->FilespaceRecord();
  rec->HL = m->Filespace.Name;
  rec->ObjID = m->Filespace.ID;
  rec->PageSize = GetPageSize(m);
  setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, id, InodeMapEntry{m->Filespace.ID, m->InodeID, 2},
               InodeMapCacheEntrySize);
  if (journal()) {
    if (Error e = journal()->InsertInodeMapping(db::TxnToken(), id, m->InodeID, m->Filespace.ID, SnapshotsRootInodeID))
      return {rec, true, e};
    Result<std::vector<Dirent>> ch = journal()->snapInodeChildrenGet(id);
    // No stored listing is not a failure: the mount's top is returned with no children. Other
    // store errors end the load before the record is cached.
    if (ch.ok()) rec->Children = std::move(*ch);
    else if (!db::IsNotFound(ch.error())) return {rec, true, ch.error()};
  }
  if (!skip) setWithInstr(cacheTypeInode, api::InstInodeCacheSet, id, rec, inodeInfoCost);
  logs::LogDebug(logs::TrFsInode, "Inode found in SnapMountMap",
                 {Uint("inode id", id), Uint("filespace id", m->Filespace.ID), logs::Int("snapshot id", m->SnapID)});
  return {rec, true, {}};
}

// The top inode of a volume, with its top-level listing.
loadResult Namespace::filespaceTopInode(const Context& ctx, uint64_t id, const api::Filespace& fs) {
  auto rec = directoryRecord(FilesystemAttributes, id, RootInodeID);
  rec->IsFilespace = true;
  rec->Filespace = fs;
  rec->HL = fs.Name;
  rec->ObjID = fs.ID;
  rec->PageSize = GetPageSize(snapMountOf(fs));
  // The middle field is 0 for the top of a volume; for inodes below it, the loaders put the file
  // space's inode number there.
  setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, id, InodeMapEntry{fs.ID, 0, RootInodeID},
               InodeMapCacheEntrySize);
  if (journal())
    if (Error e = journal()->InsertInodeMapping(db::TxnToken(), id, 0, fs.ID, RootInodeID)) return {rec, true, e};
  auto [children, err] = getFilespaceDirEnts(ctx, fs);
  rec->Children = std::move(children);
  // After a failed listing the record still goes back beside the error, but stays out of the
  // cache, so its incomplete children are not served to later loads.
  if (!err) {
    setWithInstr(cacheTypeInode, api::InstInodeCacheSet, id, rec, inodeInfoCost);
    logs::LogDebug(logs::TrFsInode, "Inode found in filespace", {Uint("inode id", id), Uint("filespace id", fs.ID)});
  }
  return {rec, true, err};
}

loadResult Namespace::getFilespaceInode(const Context& ctx, uint64_t id) {
  std::optional<api::Filespace> fs;
  {
    // Copied under the lock, so the listing in filespaceTopInode runs without holding FilespMutex
    // here.
    std::shared_lock<std::shared_mutex> l(FilespMutex);
    if (auto it = FilespaceMap.find(id); it != FilespaceMap.end()) fs = it->second;
  }
  if (!fs) return {};
  return filespaceTopInode(ctx, id, *fs);
}

loadResult Namespace::getCacheInode(const Context& ctx, uint64_t id) {
  Result<db::DbCacheInode> row = journal()->inodeCacheGet(id);
  if (!row.ok()) {
    // A missing row sends the search on to the next source; another store error ends it.
    if (db::IsNotFound(row.error())) return {};
    return {nullptr, false, row.error()};
  }
  std::optional<api::Filespace> fs;
  uint64_t fsInodeNum = 0;
  {
    // FsInodeID may name a volume or a snapshot mount. Volumes are looked up first, and the mounts
    // only when that finds nothing.
    std::shared_lock<std::shared_mutex> l(FilespMutex);
    if (auto it = FilespaceMap.find(row->FsInodeID); it != FilespaceMap.end()) {
      fs = it->second;
      fsInodeNum = it->second.FsInodeID;
    }
  }
  if (!fs) {
    std::shared_lock<std::shared_mutex> l(SnapMountMutex);
    if (auto it = SnapMountMap.find(row->FsInodeID); it != SnapMountMap.end()) {
      fs = it->second->FilespaceRecord();
      fsInodeNum = it->second->InodeID;
    }
  }
  // A row can outlast its mount. That is reported as an error, not a miss, so the later sources
  // are not asked: a row 502 whose FsInodeID 987654 is in neither map fails here.
  if (!fs) return {nullptr, true, errors::Errorf("filespace {} not found for inode {}", row->FsInodeID, row->InodeID)};
  auto rec = rowRecord(id, *row, row->IsDir, *fs, GetPageSize(snapMountOf(*fs)));
  rec->IsDir = row->IsDir;
  setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, id, InodeMapEntry{row->ObjID, fsInodeNum, row->ParentInodeID},
               InodeMapCacheEntrySize);
  if (Error e = journal()->InsertInodeMapping(db::TxnToken(), id, fsInodeNum, row->ObjID, row->ParentInodeID))
    return {rec, true, e};
  if (rec->IsDir) {
    auto [children, err] = getDirectoryChildren(ctx, *rec);
    rec->Children = std::move(children);
    // The record is returned but not cached, so the next load lists the directory again.
    if (err) return {rec, true, err};
    // Runs when the listing has been read and the record is not yet in the cache, the gap in which
    // a name created in this directory finds no cached record to go into.
    if (dirListedHook) dirListedHook(id);
  }
  addToCachedParent(rec->Parent, id, rec->LL, entryType(rec->IsDir), lockInodeChildren_GetCacheInode);
  setWithInstr(cacheTypeInode, api::InstInodeCacheSet, id, rec, inodeInfoCost);
  return {rec, true, {}};
}

loadResult Namespace::getSnapInode(const Context& ctx, uint64_t id) {
  const bool skip = ctx.ValueAs<bool>(kSkipSetInMemoryCache).value_or(false);
  Result<db::DbSnapInode> row = journal()->snapInodeGet(id);
  if (!row.ok()) {
    if (db::IsNotFound(row.error())) return {};
    return {nullptr, false, row.error()};
  }
  std::shared_ptr<SnapMount> m;
  {
    std::shared_lock<std::shared_mutex> l(SnapMountMutex);
    if (auto it = SnapMountMap.find(row->SnapMountInodeID); it != SnapMountMap.end()) m = it->second;
  }
  // The row exists but its file space cannot be built without the mount, so this is an error and
  // not a miss.
  if (!m)
    return {nullptr, true,
            errors::Errorf("snapshot mount {} of clone inode {} is not mounted", row->SnapMountInodeID, id)};
  const bool isDir = row->ObjType == fuse::fuseutil::DT_Directory;
  auto rec = rowRecord(id, *row, isDir, m->FilespaceRecord(), GetPageSize(m));
  // Object id 0 marks an object made in the clone that the server does not have, so there is
  // nothing to map its number to.
  if (row->ObjID != 0) {
    setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, id,
                 InodeMapEntry{row->ObjID, m->InodeID, row->ParentInodeID}, InodeMapCacheEntrySize);
    if (Error e = journal()->InsertInodeMapping(db::TxnToken(), id, m->InodeID, row->ObjID, row->ParentInodeID))
      return {rec, true, e};
  }
  if (isDir) {
    rec->IsDir = true;
    // Tells whether the directory was listed before. If so the children come from the store, and
    // finding none there means an empty directory; if not, they are listed now.
    if (row->ChildrenQueried) {
      Result<std::vector<Dirent>> ch = journal()->snapInodeChildrenGet(id);
      if (ch.ok()) rec->Children = std::move(*ch);
      else if (!db::IsNotFound(ch.error())) return {rec, true, ch.error()};
    } else {
      auto [children, err] = getDirectoryChildren(ctx, *rec);
      rec->Children = std::move(children);
      if (err) return {rec, true, err};
      // Set after a successful listing only. Marking the row earlier would make the next load
      // trust the store for children that were not fetched.
      row->ChildrenQueried = true;
      if (Error e = dbHandle()->SnapInodeSet(db::TxnToken(), *row)) return {rec, true, e};
    }
  }
  addToCachedParent(rec->Parent, id, rec->LL, row->ObjType, lockInodeChildren_GetSnapInode);
  // The cached parent has already been given this entry, whether or not the record itself is kept
  // out of the cache.
  if (!skip) setWithInstr(cacheTypeInode, api::InstInodeCacheSet, id, rec, inodeInfoCost);
  return {rec, true, {}};
}

loadResult Namespace::searchFilespaceForInode(const Context& ctx, uint64_t filespInodeID,
                                              const api::Filespace& filesp, std::vector<uint64_t>& searched,
                                              uint64_t id) {
  // This volume has already answered no-match in this search.
  if (std::find(searched.begin(), searched.end(), filespInodeID) != searched.end()) return {};
  // The number is that of the volume's own top, so no object query is needed.
  if (filespInodeID == id) return filespaceTopInode(ctx, id, filesp);
  auto [md, err] = getObjectByInodeID(ctx, id, filesp);
  if (err) {
    // Any other failure ends the whole search and leaves the volume out of searched, since it did
    // not say that the inode is missing.
    if (!isNoMatch(err)) return {nullptr, false, err};
    logs::LogDebug(logs::TrFsInode, "inode not found in filespace",
                   {Uint("inode id", id), logs::String("filespace name", filesp.Name), Uint("filespace id", filesp.ID)});
    searched.push_back(filespInodeID);
    return {};
  }
  auto [rec, cerr] = cacheInodebyObjectMeta(filesp, id, *md);
  return {rec, true, cerr};
}

// Walks FilespaceMap without locking, so the caller must hold FilespMutex, as getRootInode does.
// Returns 0 when no number is known, on which the caller draws a new one.
uint64_t Namespace::getExistingInodeIDForFilespaceID(uint32_t fsID) {
  logs::LogDebug(logs::TrFsInode, "Searching for fsID", {Uint("fsID", fsID)});
  for (const auto& [inode, fs] : FilespaceMap) {
    logs::LogDebug(logs::TrFsInodeDetail, "Checking fsID", {Uint("fsID", fs.ID), Uint("inodeID", inode)});
    if (fs.ID == fsID) return fs.FsInodeID;
  }
  // A file space absent from the map may still have a number here, and reusing it keeps its inode
  // number unchanged.
  if (auto it = keptFilespaceInodes.find(fsID); it != keptFilespaceInodes.end()) return it->second;
  return 0;
}

}  // namespace jorv::mountagent::jorv
