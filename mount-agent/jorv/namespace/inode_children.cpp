// Directory children built from the server's listings, and the inodes made
// from listed objects on the way.
#include <fmt/format.h>

#include "api/delete_ops.h"
#include "api/listing.h"
#include "api/proto_errors.h"
#include "common/logs/logs.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/namespace.h"

namespace jorv::mountagent::jorv {

using logs::Uint;

namespace {
// The number that stands for the file space in inode mappings. A clone uses the inode of its
// mount, which keeps its mappings apart from those of the volume it was taken from; a volume uses
// its own FsInodeID.
uint64_t fsInodeNumber(const api::Filespace& fs) {
  auto m = snapMountOf(fs);
  return m ? m->InodeID : fs.FsInodeID;
}

// The listed objects that can be directory entries (names are peer input).
void dropUnnamable(api::MetadataRefs& objs) {
  // Erases in place, and callers run it before inode numbers are assigned, so a dropped object
  // gets no number, mapping or cache record. translateObjectMetadataToDirEnts also relies on it
  // when it dereferences a name without a test.
  std::erase_if(objs, [](const std::shared_ptr<api::ObjectMetadata>& md) {
    return !entryName(md->ObjectName.LL, "object");
  });
}
}  // namespace

// An inode record of a listed object of a volume, put into the inode cache
// unless memory holds one: a cached record, or the one that open handles
// share, may carry what the server has not yet (a size a truncate set, bytes
// not stored yet), and a fresh record over it would hide that from every
// later operation.
void Namespace::precacheObject(const api::Filespace& filesp, const api::ObjectMetadata& md, uint64_t number,
                               uint64_t parent) {
  // Done before the memory check, so the mapping is refreshed even when an existing record is left
  // alone.
  setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, number, InodeMapEntry{md.ObjectID, filesp.FsInodeID, parent},
               InodeMapCacheEntrySize);
  if (inodeHeldInMemory(number)) return;
  auto rec = std::make_shared<inodeInfo>();
  rec->Attributes = objectAttributes(md.StrivelObjectInfo, md.IsDir);
  rec->Filespace = filesp;
  rec->IsDir = md.IsDir;
  rec->HL = objectHL(md.ObjectName.HL);
  rec->LL = md.ObjectName.LL;
  rec->ID = number;
  rec->Parent = parent;
  rec->ObjID = md.ObjectID;
  rec->ExtAttrSize = md.StrivelObjectInfo.ExtAttrSize;
  rec->ZeroTime = rec->Attributes.Ctime;
  rec->PageSize = GetPageSize(nullptr);
  // Children is still empty for a directory. The flag says the list has yet to be loaded, so that
  // it isn't taken for an empty directory.
  rec->needChildListLoad.store(md.IsDir);
  setWithInstr(cacheTypeInode, api::InstInodeCacheSet, number, rec, inodeInfoCost);
}

bool Namespace::inodeHeldInMemory(uint64_t id) {
  if (cachedInode(id)) return true;
  return owner_.inodeHasOpenHandle(id);
}

// Fetches the child objects by parent object id, puts "." and ".." first, then lets
// translateObjectMetadataToDirEnts append the rest. If that last step fails, the entries made so
// far come back together with the error, so a non-empty list is no sign of a complete one.
direntsAndError Namespace::getDirectoryChildren(const Context& ctx, inodeInfo& dirInfo) {
  if (!dirInfo.IsDir) return {{}, ErrNotADirectory};
  auto [objs, err] = getObjsBasedOnParentObj(ctx, dirInfo.ObjID, dirInfo.ID, dirInfo.Filespace);
  if (err) return {{}, err};
  std::vector<Dirent> ents;
  ents.reserve(objs.size() + 2);
  ents.push_back({1, dirInfo.ID, ".", fuse::fuseutil::DT_Directory});
  ents.push_back({2, dirInfo.Parent, "..", fuse::fuseutil::DT_Directory});
  auto r = translateObjectMetadataToDirEnts(ctx, dirInfo.ID, fsInodeNumber(dirInfo.Filespace), objs,
                                            snapMountOf(dirInfo.Filespace), std::move(ents));
  logs::LogDebug(logs::TrFsInode, "found directories", [&] {
    inodePlace p = dirInfo.place();
    return logs::Fields{logs::String("directory", p.HL + p.LL), Uint("number of directory entries found", r.first.size()),
                        logs::Err(r.second)};
  });
  return r;
}

direntsAndError Namespace::getFilespaceDirEnts(const Context& ctx, const api::Filespace& filesp) {
  auto [objs, err] = getBaseObjsFromFilespace(ctx, filesp);
  if (err) return {{}, err};
  auto m = snapMountOf(filesp);
  const uint64_t top = fsInodeNumber(filesp);
  std::vector<Dirent> ents;
  ents.reserve(objs.size() + 2);
  ents.push_back({1, top, ".", fuse::fuseutil::DT_Directory});
  ents.push_back({2, m ? SnapshotsRootInodeID : RootInodeID, "..", fuse::fuseutil::DT_Directory});
  auto r = translateObjectMetadataToDirEnts(ctx, top, top, objs, m, std::move(ents));
  logs::LogDebug(logs::TrFsInode, "found directory entries for filespace",
                 {logs::String("filespace", filesp.Name), Uint("number of directory entries found", r.first.size()),
                  logs::Err(r.second)});
  return r;
}

// Fetches the objects directly below the top of a file space. For a volume it also numbers them
// and offers their records to the cache; for a clone that is left to the translation, which writes
// rows instead. A failed numbering returns the whole list with the error.
objectsAndError Namespace::getBaseObjsFromFilespace(const Context& ctx, const api::Filespace& filesp) {
  sessionLease s(*owner_.recordSessions(), ctx);
  if (s.borrowError()) return {{}, s.borrowError()};
  Result<api::MetadataRefs> r = api::QueryPaDirectoryByParentObj(*s, ctx, filesp, filesp.SnapID, 0);
  if (!r.ok()) return {{}, s.result(r.error())};
  logs::LogDebug(logs::TrFsInode, "found objects in filespace",
                 {logs::String("filespace", filesp.Name), Uint("number of objects found", r->size())});
  api::MetadataRefs kept;
  for (auto& md : *r) {
    md->StrivelObjectInfo.ParentInodeID = filesp.FsInodeID;
    // The answer for parent object 0 can also hold objects that lie deeper, so the path decides:
    // an HL of "//" strips to nothing and stays, "/x" is left out, and so is an empty LL.
    if (withoutSlashes(md->ObjectName.HL).empty() && !md->ObjectName.LL.empty()) kept.push_back(md);
  }
  dropUnnamable(kept);
  logs::LogDebug(logs::TrFsInode, "found base objects in filesace",
                 {logs::String("filespace", filesp.Name), Uint("number of objects found", kept.size())});
  if (!snapMountOf(filesp)) {
    for (const auto& md : kept) {
      Result<uint64_t> num = GetOrAssignInodeIDForObjID(filesp.FsInodeID, md->ObjectID, filesp.FsInodeID);
      if (!num.ok()) return {std::move(kept), num.error()};
      precacheObject(filesp, *md, *num, filesp.FsInodeID);
    }
  }
  return {std::move(kept), {}};
}

objectsAndError Namespace::getObjsBasedOnParentObj(const Context& ctx, uint64_t parentObjectId,
                                                   uint64_t parentInodeId, const api::Filespace& filesp) {
  // With a parent object id of 0 the query below would be the one getBaseObjsFromFilespace sends
  // for the top of the file space, and a directory made in the clone would seem to hold the top's
  // objects. The early return prevents that.
  const bool inClone = snapMountOf(filesp) != nullptr;
  // An object made in a clone is not on the server.
  if (inClone && parentObjectId == 0) return {{}, {}};
  sessionLease s(*owner_.recordSessions(), ctx);
  if (s.borrowError()) return {{}, s.borrowError()};
  Result<api::MetadataRefs> r =
      api::QueryPaDirectoryByParentObj(*s, ctx, filesp, filesp.SnapID, static_cast<int64_t>(parentObjectId));
  if (!r.ok()) return {{}, s.result(r.error())};
  logs::LogDebug(logs::TrFsInode, "objects of directory", {Uint("number of objects found on server", r->size())});
  api::MetadataRefs objs = std::move(*r);
  for (auto& md : objs) md->StrivelObjectInfo.ParentInodeID = parentInodeId;
  dropUnnamable(objs);
  Error err;
  if (!inClone) {
    for (const auto& md : objs) {
      Result<uint64_t> num = GetOrAssignInodeIDForObjID(filesp.FsInodeID, md->ObjectID, parentInodeId);
      if (!num.ok()) {
        err = num.error();
        break;
      }
      precacheObject(filesp, *md, *num, parentInodeId);
    }
  }
  logs::Exit(logs::TrFsInode, {Uint("result count", objs.size()), logs::Err(err)});
  return {std::move(objs), err};
}

// Appends an entry to ents for each object and makes it findable by number on the way: a mapping
// in cache and journal, plus a DbSnapInode row when the object is of a clone. snapMount is null
// for volumes. A failure returns at once with the entries made so far, and the mappings and rows
// already written are not undone here.
direntsAndError Namespace::translateObjectMetadataToDirEnts(const Context& ctx, uint64_t parentID,
                                                            uint64_t fsInodeID, const api::MetadataRefs& objects,
                                                            const std::shared_ptr<SnapMount>& snapMount,
                                                            std::vector<Dirent> ents) {
  // Counts on from the entries the caller has put in: with "." and ".." present the first object
  // gets 3.
  uint64_t offset = ents.size() + 1;
  for (const auto& md : objects) {
    // For a volume the listing has already assigned this number, and the same one comes back. For
    // a clone this may be the first time, and the number belongs to the mount's inode.
    Result<uint64_t> num = GetOrAssignInodeIDForObjID(fsInodeID, md->ObjectID, parentID);
    if (!num.ok()) return {std::move(ents), num.error()};
    std::optional<std::string> name = withoutSlashes(md->ObjectName.LL);  // a nameable object (dropUnnamable)
    logs::LogDebug(logs::TrFsInode, "adding dirEnt", {logs::String("name", *name), Uint("inodeID", *num)});
    setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, *num, InodeMapEntry{md->ObjectID, fsInodeID, parentID},
                 InodeMapCacheEntrySize);
    if (Error e = journal()->InsertInodeMapping(db::TxnToken(), *num, fsInodeID, md->ObjectID, parentID))
      return {std::move(ents), e};
    const uint32_t type = entryType(md->IsDir);
    if (snapMount) {
      const api::StrivelObjectInfo& info = md->StrivelObjectInfo;
      if (info.ExtAttrSize != 0) {
        auto [mbs, e] = queryMbForObjWithLock(ctx, nullptr, snapMount->Filespace.ID, snapMount->SnapID, *num,
                                              md->ObjectID, true);
        if (e) return {std::move(ents), e};
        // A null result and a list without XattrMbSeqNum are treated alike: the object's size
        // field announces attributes that can't be found, and the listing fails instead of leaving
        // them out.
        std::optional<uint64_t> mb = mbs ? mbs->Get(XattrMbSeqNum) : std::nullopt;
        if (!mb) return {std::move(ents), errors::Errorf("megablock missing for Xattr inodeID {}", *num)};
        auto [attrs, xe] = queryExtAttrFromMb(ctx, md->Filespace, *num, *mb, info.ExtAttrSize, true);
        if (xe) return {std::move(ents), xe};
        // Read and checked, not kept: nothing stores a clone's attributes yet.
        if (Result<std::string> j = encodeExtAttrMap(*attrs); !j.ok()) return {std::move(ents), j.error()};
      }
      db::DbSnapInode row;
      row.InodeID = *num;
      row.SnapMountInodeID = snapMount->InodeID;
      row.ParentInodeID = parentID;
      row.ObjID = md->ObjectID;
      row.ObjSize = info.Size;
      row.Hl = md->ObjectName.HL;
      row.Ll = *name;
      row.ObjType = type;
      row.Ctime = toDbTime(fromObjTime(info.CreationTime));
      row.Mtime = toDbTime(fromObjTime(info.ModificationTime));
      row.Atime = toDbTime(fromObjTime(info.Atime));
      row.ExtAttrSize = info.ExtAttrSize;
      // A read-only mount loses its write bits in the stored row: 0644 & ~0222 gives 0444. A
      // writable one is masked with all ones, which changes nothing.
      row.Mode = objectMode(md->IsDir, info.Mode) & (snapMount->ReadOnly ? ~uint32_t{0222} : ~uint32_t{0});
      row.ChildrenQueried = false;
      if (Error e = dbHandle()->SnapInodeSet(db::TxnToken(), row)) return {std::move(ents), e};
    }
    // The row goes in before the entry, so an entry returned for a clone has its row to load from.
    // The name is moved last, after the row has taken its copy.
    ents.push_back({offset++, *num, std::move(*name), type});
  }
  return {std::move(ents), {}};
}

std::pair<std::shared_ptr<api::ObjectMetadata>, Error> Namespace::getObjectByInodeID(const Context& ctx,
                                                                                     uint64_t inodeID,
                                                                                     const api::Filespace& filesp) {
  sessionLease s(*owner_.recordSessions(), ctx);
  if (s.borrowError()) return {nullptr, s.borrowError()};
  // Nothing matching is an answer, not a fault of the session.
  auto soundUnlessFault = [&](const Error& e) {
    const auto* a = e.As<api::AbortError>();
    s.result(a && a->AbortReason == api::AbortNoMatch ? Error() : e);
    return e;
  };
  Result<InodeMapEntry> entry = GetObjIDForInodeID(inodeID);
  if (!entry.ok()) return {nullptr, soundUnlessFault(entry.error())};
  auto [md, err] = api::QueryObjectByObjID(*s, ctx, filesp, filesp.SnapID, entry->ObjID);
  if (err) return {nullptr, soundUnlessFault(err)};
  // A reply with neither an object nor an error becomes ErrObjectMissing, so callers need not test
  // for a null object on success.
  if (!md)
    return {nullptr, errors::WithMessagef(ErrObjectMissing, "InodeID {}, objID {}", inodeID, entry->ObjID)};
  // The parent comes from the inode mapping. cacheInodebyObjectMeta reads it from this field, so
  // an object passed on without it would be filed under the wrong parent.
  md->StrivelObjectInfo.ParentInodeID = entry->ParentInodeID;
  logs::LogDebug(logs::TrFsInode, "object found", {Uint("id", inodeID), logs::String("obj", md->ObjectName.HL + md->ObjectName.LL)});
  return {md, {}};
}

// Builds, caches and maps the record of one object, children included when it is a directory, and
// enters it in its parent's child list. om must carry ParentInodeID. With mapped set, the insert
// into the journal is skipped.
inodeAndError Namespace::cacheInodebyObjectMeta(const api::Filespace& filesp, uint64_t inodeID,
                                                const api::ObjectMetadata& om, bool mapped) {
  auto rec = std::make_shared<inodeInfo>();
  const api::StrivelObjectInfo& info = om.StrivelObjectInfo;
  rec->Attributes = objectAttributes(info, om.IsDir);
  rec->Filespace = filesp;
  rec->HL = objectHL(om.ObjectName.HL);
  rec->LL = om.ObjectName.LL;
  rec->Parent = info.ParentInodeID;
  rec->ID = inodeID;
  rec->PageSize = GetPageSize(snapMountOf(filesp));
  rec->ObjID = om.ObjectID;
  rec->ExtAttrSize = info.ExtAttrSize;
  rec->ZeroTime = rec->Attributes.Ctime;
  if (om.IsDir) {
    rec->IsDir = true;
    // getDirectoryChildren reads IsDir, ID, Parent, ObjID and Filespace from the record, so they
    // are set before this call. If it fails, the partly filled record is returned but not cached.
    auto [children, err] = getDirectoryChildren(owner_.recordContext(), *rec);
    rec->Children = std::move(children);
    if (err) return {rec, err};
  }
  // The parent's children lock is held until the inode is cached and mapped.
  std::shared_ptr<inodeInfo> parent = cachedInode(rec->Parent);
  // With no record of the parent cached, a load of it under way may have
  // read its listing before this object was committed: the entry goes into
  // the record that load gives. Looked up again after: a load that ended
  // meanwhile has offered its record.
  if (!parent) parent = recordOfLoadUnderWay(rec->Parent);
  if (!parent) parent = cachedInode(rec->Parent);
  const std::string tag = GetRegisteredLocation(lockInodeChildren_CacheInodebyObjectMeta);
  const bool locked = parent && lockInodeChildren(rec->Parent, tag);
  if (locked) {
    // A listing read after the object was committed has the entry already, so the check keeps it
    // from appearing twice.
    if (!parent->Children.findInode(inodeID)) appendDirent(*parent, inodeID, rec->LL, entryType(rec->IsDir));
  }
  logs::LogDebug(logs::TrFsInode, "Found info in cached filespace",
                 {logs::String("filespace name", filesp.Name), Uint("inodeID", inodeID), Uint("ObjID", om.ObjectID),
                  logs::String("name", rec->LL)});
  setWithInstr(cacheTypeInode, api::InstInodeCacheSet, inodeID, rec, inodeInfoCost);
  const uint64_t fsInode = fsInodeNumber(filesp);
  setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, inodeID, InodeMapEntry{om.ObjectID, fsInode, rec->Parent},
               InodeMapCacheEntrySize);
  // The error is kept rather than returned here, because the children lock must be released first.
  // The record has been offered to the cache by then, even if the insert fails.
  Error err =
      mapped ? Error() : journal()->InsertInodeMapping(db::TxnToken(), inodeID, fsInode, om.ObjectID, rec->Parent);
  if (locked) unlockInodeChildren(rec->Parent, tag);
  return {rec, err};
}

}  // namespace jorv::mountagent::jorv
