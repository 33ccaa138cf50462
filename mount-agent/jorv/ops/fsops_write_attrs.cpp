// Attribute changes: mode, times and size of files and directories; mode
// and times made durable at once, a size through a handle's write-back.
#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

#include "api/object_meta_ops.h"
#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/ops/op_frame.h"

namespace jorv::mountagent::jorv {

namespace fo = fuse::fuseops;
using logs::Uint;

namespace {

// The request's handle h, or a temporary one of the file's own (EIO when
// none can be made).
Result<std::shared_ptr<Handle>> handleInUse(Filesystem& fs, const Context& ctx, uint64_t id,
                                            const std::shared_ptr<Handle>& h) {
  if (h) return h;
  Result<std::shared_ptr<Handle>> t = fs.handleTable.makeHandle(ctx, id, nullptr, false);
  if (!t.ok()) {
    logs::LogErrorWithMsg("Unable to make handle", {Uint("inodeID", id), logs::Err(t.error())});
    return fuse::Errno(EIO);
  }
  return t;
}

}  // namespace

Error Filesystem::SetInodeAttributes(const Context& ctx, fo::SetInodeAttributesOp& op) {
  OpFrame f(*this, ctx, kFrameSetInodeAttributes, op.OpContext.Pid);
  f.Trace({Uint("inodeID", op.Inode)});
  f.Event([&] { return opJson(op); }, {.inode = op.Inode, .handle = op.Handle.value_or(0)});
  if (Error e = f.Volume(op.Inode, {Uint("inode", op.Inode), Uint("handle", op.Handle.value_or(0))}))
    return f.Return(e);
  if (Error e = f.Health()) return f.Return(e);
  if (ns.isFixedInode(op.Inode)) return f.Return(fuse::Errno(EROFS));
  const bool tryingToSetSize = op.Size.has_value(), tryingToSetMode = op.Mode.has_value(),
             tryingToSetAtime = op.Atime.has_value(), tryingToSetMtime = op.Mtime.has_value();
  logs::LogDebug(logs::TrFsWrite, "SetInodeAttributes",
                 {Uint("inodeID", op.Inode), logs::Bool("Set Size?", tryingToSetSize),
                  logs::Bool("Set Mode?", tryingToSetMode), logs::Bool("Set Atime?", tryingToSetAtime),
                  logs::Bool("Set Mtime?", tryingToSetMtime)});
  const Context& c = f.Instrument();
  auto [info, err] = getInodeFromWorkerPool(c, op.Inode, false);
  if (err || !info) {
    logs::LogErrorWithMsg("error getting inode info", {Uint("inodeID", op.Inode), logs::Err(err)});
    return f.Return(fuse::Errno(ENOENT));
  }
  f.VolumeIDs(*info);
  std::shared_ptr<SnapMount> clone = snapMountOf(info->Filespace);
  if (clone && clone->ReadOnly) return f.Return(fuse::Errno(EROFS));

  std::shared_ptr<Handle> h;
  bool inodeUpdated = false, sizeChange = false;
  uint64_t oldSize = 0;
  {
    std::unique_lock<std::shared_mutex> l(info->attrMutex);
    fo::InodeAttributes& a = info->Attributes;
    // Inodes carry the agent's own user and group: a change of either is
    // refused rather than dropped.
    if ((op.Uid && *op.Uid != a.Uid) || (op.Gid && *op.Gid != a.Gid)) return f.Return(fuse::Errno(EPERM));
    if (op.Handle) {
      Error herr;
      l.unlock();
      h = f.FindHandle(*op.Handle, fuse::Errno(EIO), herr);
      if (!h) {
        if (herr) logs::LogErrorWithMsg("unable to locate handle", {Uint("handle", *op.Handle)});
        return f.Return(herr);
      }
      l.lock();
    }
    // The size is the one the kernel was told: an open writer's, not the
    // inode's older one, nor the request's handle's when another writer
    // reached farther (a growth from there would cut that writer's bytes).
    oldSize = sizes.openWriterSize(op.Inode, h.get()).value_or(a.Size);
    if (h) oldSize = std::max(oldSize, h->ObjSize.load());
    sizeChange = tryingToSetSize && *op.Size != oldSize;
    if (tryingToSetMode) {
      // The kind stays; only the permission bits are the server's to keep.
      const fo::FileMode mode = (a.Mode & ~fo::ModePerm) | (*op.Mode & fo::ModePerm);
      if (mode != a.Mode) {
        a.Mode = mode;
        inodeUpdated = true;
      }
    }
    if (tryingToSetAtime && *op.Atime != a.Atime) {
      a.Atime = *op.Atime;
      inodeUpdated = true;
    }
    if (tryingToSetMtime && *op.Mtime != a.Mtime) {
      a.Mtime = *op.Mtime;
      inodeUpdated = true;
    }
    if (tryingToSetAtime || tryingToSetMtime) writeBack.keepTimesAtWriteBack(op.Inode);
  }
  const bool othersChanged = inodeUpdated;
  if (sizeChange) {
    inodeUpdated = true;
    if (Error e = setSize(c, info, h, oldSize, *op.Size, othersChanged, tryingToSetAtime || tryingToSetMtime))
      return f.Return(e);
    // A size change is a change of the file: its change time moves, and so
    // does its modification time unless the request gave one.
    const auto now = std::chrono::system_clock::now();
    std::unique_lock<std::shared_mutex> l(info->attrMutex);
    info->Attributes.Ctime = now;
    if (!tryingToSetMtime) info->Attributes.Mtime = now;
  } else if (inodeUpdated) {
    if (Error e = storeAttributes(c, info, h)) return f.Return(e);
  }
  if (inodeUpdated) ns.setWithInstr(cacheTypeInode, api::InstInodeCacheSet, op.Inode, info, ns.inodeInfoCost);
  {
    std::unique_lock<std::shared_mutex> l(info->attrMutex);
    op.Attributes = info->Attributes;
  }
  // The kernel takes the answer's size as the file's (with its write-back
  // cache, until the next size change): the size open writers hold, as
  // GetInodeAttributes reports it, not the one last stored.
  if (std::optional<uint64_t> s = sizes.openWriterSize(op.Inode, nullptr)) op.Attributes.Size = *s;
  op.AttributesExpiration = {};
  return f.Return({});
}

// A size change always goes through a handle: the request's, whose later
// write-back carries it to the server, or one of its own, written back now.
Error Filesystem::setSize(const Context& ctx, const std::shared_ptr<inodeInfo>& info, const std::shared_ptr<Handle>& h,
                          uint64_t oldSize, uint64_t newSize, bool othersChanged, bool timesGiven) {
  const uint64_t id = info->ID;
  Result<std::shared_ptr<Handle>> made = handleInUse(*this, ctx, id, h);
  if (!made.ok()) return made.error();
  const std::shared_ptr<Handle> use = *made;
  struct closer {
    Filesystem& fs;
    const Context& ctx;
    std::shared_ptr<Handle> temp;
    ~closer() {
      if (temp) fs.handleTable.closeHandle(ctx, temp);
    }
  } close{*this, ctx, h ? std::shared_ptr<Handle>() : use};
  // Times given with the size stay what the request said.
  if (timesGiven) use->TimesSetAfterWrite.store(true);
  if (Error e = sizes.changeFileSize(ctx, info, use, oldSize, newSize)) return e;
  if (!h) {
    if (Error e = writeBack.logAndTranslateUploadError(*use, writeBack.uploadFileHandle(ctx, use, true, 0, -1, true))) {
      logs::LogErrorWithMsg("Failed to upload file handle", {Uint("inodeID", id), logs::Err(e)});
      return fuse::Errno(EIO);
    }
    return {};
  }
  return othersChanged ? storeAttributes(ctx, info, h) : Error();
}

// Stores a mode or time change now, whether or not it came through a handle:
// waiting for the handle's write-back would lose it when the file is never
// written. An object shared with others is not changed in place: a handle's
// write-back (h, else a temporary one) gives the file an object of its own.
Error Filesystem::storeAttributes(const Context& ctx, const std::shared_ptr<inodeInfo>& info,
                                  const std::shared_ptr<Handle>& h) {
  const uint64_t id = info->ID;
  auto [refCount, rerr] = serverObjects.GetObjRefCount(info->Filespace.ID, info->ObjID);
  if (rerr) logs::LogErrorWithMsg("unable to get the object's reference count", {Uint("inodeID", id), logs::Err(rerr)});
  if (refCount > 1) {
    Result<std::shared_ptr<Handle>> made = handleInUse(*this, ctx, id, h);
    if (!made.ok()) return made.error();
    const std::shared_ptr<Handle> use = *made;
    use->AttributesUpdated.Store(1);
    Error e = writeRoad.writeBackHandle(ctx, use);
    if (!h) handleTable.closeHandle(ctx, use);
    if (e) {
      logs::LogErrorWithMsg("Failed to upload file handle", {Uint("inodeID", id), logs::Err(e)});
      return fuse::Errno(EIO);
    }
    return {};
  }
  fo::InodeAttributes a;
  {
    std::shared_lock<std::shared_mutex> l(info->attrMutex);
    a = info->Attributes;
  }
  if (snapMountOf(info->Filespace)) {
    if (!Journal) return fuse::Errno(EIO);
    if (Error e = Journal->dbHandle->SnapInodeUpdate(id, a.Size, toDbTime(a.Mtime), toDbTime(a.Atime), a.Mode,
                                                     info->ExtAttrSize)) {
      logs::LogErrorWithMsg("Failed to update snapmount inode", {Uint("inodeID", id), logs::Err(e)});
      return fuse::Errno(EIO);
    }
    return {};
  }
  // No write-back of the file may run while its object information changes.
  // Two changes of one file take its handles' locks in one order (by handle
  // id), whatever order the table's hashing gives.
  std::map<uint64_t, std::shared_ptr<Handle>> open;
  {
    std::shared_lock<std::shared_mutex> l(handleTable.handleLock);
    if (auto it = handleTable.openInodeHandles.find(id); it != handleTable.openInodeHandles.end())
      for (const auto& [hid, oh] : it->second) open.emplace(hid, oh);
  }
  std::vector<std::unique_lock<std::shared_mutex>> held;
  held.reserve(open.size());
  for (const auto& [hid, oh] : open) held.emplace_back(oh->uploadMutex);
  // An extended-attribute store sends the same object information: one
  // after the other, so that neither puts back the other's stale values.
  std::shared_lock<std::shared_mutex> xattrs(info->extAttrMutex);
  sessionLease s(*SessPool, Ctx);
  if (s.borrowError()) {
    logs::LogErrorWithMsg("Failed to acquire session", {Uint("inodeID", id), logs::Err(s.borrowError())});
    return fuse::Errno(EIO);
  }
  auto [parent, perr] = getInodeFromWorkerPool(ctx, info->Parent, false);
  if (perr || !parent) {
    logs::LogErrorWithMsg("error getting inode parentInfo", {Uint("inodeID", id), logs::Err(perr)});
    return fuse::Errno(EIO);
  }
  const uint64_t parentObj = parent->IsFilespace ? 0 : parent->ObjID;
  // The stored object's size: bytes a handle holds unwritten are not the
  // object's yet.
  Error e = api::UpdateObjinfoByID(*s, Ctx, info->Filespace.ID, info->Filespace.SnapID, parentObj, info->Parent,
                                   info->ObjID, a.Size, info->ExtAttrSize, a.Mode, api::ObjTime::FromSys(a.Ctime),
                                   api::ObjTime::FromSys(a.Mtime), api::ObjTime::FromSys(a.Atime),
                                   sizes.keptMbSeq(id, a.Size));
  s.result(e);
  if (e) {
    logs::LogErrorWithMsg("Failed to update objInfo", {Uint("inodeID", id), logs::Err(e)});
    return fuse::Errno(EIO);
  }
  return {};
}

}  // namespace jorv::mountagent::jorv
