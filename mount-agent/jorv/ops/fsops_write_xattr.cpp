// The extended-attribute changes: each loads the inode's map, changes it in
// place and stores it whole while holding the inode's attribute lock
// exclusively, so that readers wait for the stored result.
#include <cerrno>

#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/ops/op_frame.h"

namespace jorv::mountagent::jorv {

namespace fo = fuse::fuseops;
using logs::Uint;

namespace {
constexpr OpFrameSpec kFrameSetXattr{"SetXattr", OpSetXattr, api::InstReqSetXattr, logs::TrFsWrite,
                                     "invalid attempt to set xattr in volume"};
constexpr OpFrameSpec kFrameRemoveXattr{"RemoveXattr", OpRemoveXattr, api::InstReqRemoveXattr, logs::TrFsWrite,
                                        "invalid attempt to remove xattr in volume"};
// The values equal XATTR_CREATE and XATTR_REPLACE of setxattr(2). SetXattr compares op.Flags with
// them for equality, so a request with flags 0 passes both checks and either creates the attribute
// or overwrites it.
constexpr uint32_t kXattrCreate = 1, kXattrReplace = 2;
constexpr std::string_view kMissingMb = "megablock missing for Xattr";

// The inode a change works on: EIO when it cannot be loaded, ENOENT when it
// is gone.
Error loadForChange(Filesystem& fs, const Context& c, uint64_t id, std::shared_ptr<inodeInfo>& out) {
  auto [info, err] = fs.getInodeFromWorkerPool(c, id, false);
  if (err) {
    logs::LogErrorWithMsg("error getting inode info", {Uint("inodeID", id), logs::Err(err)});
    return fuse::Errno(EIO);
  }
  if (!info) {
    logs::LogErrorWithMsg("inode info not found", {Uint("inodeID", id)});
    return fuse::Errno(ENOENT);
  }
  // Set on success alone: after a refusal the caller's pointer is still null and must not be used.
  out = std::move(info);
  return {};
}

// EROFS in a read-only clone; EOPNOTSUPP in a writable one, whose attribute
// pages nothing writes.
Error cloneRefusal(const inodeInfo& info, bool logReadOnly) {
  // An inode outside a clone passes: the empty Error tests false in the callers' if statements.
  if (!info.Filespace.SnapMount) return {};
  std::shared_ptr<SnapMount> m = snapMountOf(info.Filespace);
  // A filespace marked as a clone whose SnapMount cannot be found counts as read-only, so the
  // change is refused rather than let through.
  if (!m || m->ReadOnly) {
    // The flag affects the log alone, never the result: RemoveXattr passes true, SetXattr false.
    if (logReadOnly) logs::LogErrorWithMsg("snapmount readonly", {Uint("inodeID", info.ID)});
    return fuse::Errno(EROFS);
  }
  return fuse::Errno(EOPNOTSUPP);
}

// Stores the changed map; a failure is EIO, the loaded map keeping the change.
Error storeMap(Filesystem& fs, const Context& c, const std::shared_ptr<inodeInfo>& info) {
  // The cause is logged here because the caller passes on nothing but EIO. Both callers hold
  // extAttrMutex exclusively at this point, and a new caller must too.
  if (Error e = fs.extAttrs.updateExtAttr(c, info)) {
    logs::LogErrorWithMsg("unable to store extended attributes", {Uint("inodeID", info->ID), logs::Err(e)});
    return fuse::Errno(EIO);
  }
  return {};
}
}  // namespace

// The refusals run from cheap to costly. The root ids, the filespaces and the snapmounts are
// recognised by inode number alone, before anything is loaded; the clone check needs the inode's
// Filespace and so follows the load.
Error Filesystem::SetXattr(const Context& ctx, fo::SetXattrOp& op) {
  // The Linux kernel remembers ENOSYS for this request and answers later calls itself, so a mount
  // with attributes turned off is not asked again.
  if (!enableXattr) return fuse::Errno(ENOSYS);
  OpFrame f(*this, ctx, kFrameSetXattr, op.OpContext.Pid);
  f.Trace({Uint("inodeID", op.Inode), logs::String("Name", op.Name)});
  if (Error e = f.Health()) return f.Return(e);
  if (Error e = f.Volume(op.Inode, {Uint("inode", op.Inode)})) return f.Return(e);
  if (op.Inode == RootInodeID || op.Inode == SnapshotsRootInodeID) {
    logs::LogErrorWithMsg("set extended attribute not allowed for root and snapmount root",
                          {Uint("inodeID", op.Inode)});
    return f.Return(fuse::Errno(EROFS));
  }
  {
    // Held for the lookup alone. It is released before SnapMountMutex is taken and before the
    // inode is loaded, so the two namespace locks never nest here and a slow load blocks neither.
    std::shared_lock<std::shared_mutex> l(ns.FilespMutex);
    if (ns.FilespaceMap.contains(op.Inode)) {
      logs::LogErrorWithMsg("set extended attribute not allowed for filespaces", {Uint("inodeID", op.Inode)});
      return f.Return(fuse::Errno(EROFS));
    }
  }
  const Context& c = f.Instrument();
  {
    std::shared_lock<std::shared_mutex> l(ns.SnapMountMutex);
    if (ns.SnapMountMap.contains(op.Inode)) {
      logs::LogErrorWithMsg("set extended attribute not allowed for snapmounts", {Uint("inodeID", op.Inode)});
      return f.Return(fuse::Errno(EROFS));
    }
  }
  std::shared_ptr<inodeInfo> info;
  if (Error e = loadForChange(*this, c, op.Inode, info)) return f.Return(e);
  if (Error e = cloneRefusal(*info, false)) return f.Return(e);
  // The lock must span load, change and store. The map is stored whole, so of two unserialised
  // changes to different names the later store could drop the earlier one. Being declared after
  // info, the lock is released before the inode's reference is dropped.
  std::unique_lock<std::shared_mutex> writer(info->extAttrMutex);
  if (Error e = extAttrs.loadExtAttrMap(c, info, kMissingMb)) return f.Return(e);
  // Tested under the lock, so two creating requests cannot both find the name absent. Flags 1 on a
  // present name gives EEXIST, flags 2 on an absent one ENODATA.
  const bool present = info->ExtAttrMap->contains(op.Name);
  if (present && op.Flags == kXattrCreate) {
    logs::LogErrorWithMsg("attribute already exists", {Uint("inodeID", op.Inode), logs::String("Name", op.Name)});
    return f.Return(fuse::Errno(EEXIST));
  }
  if (!present && op.Flags == kXattrReplace) {
    logs::LogErrorWithMsg("attribute does not exist", {Uint("inodeID", op.Inode), logs::String("Name", op.Name)});
    return f.Return(fuse::Errno(ENODATA));
  }
  (*info->ExtAttrMap)[op.Name] = std::string(reinterpret_cast<const char*>(op.Value.data()), op.Value.size());
  return f.Return(storeMap(*this, c, info));
}

Error Filesystem::RemoveXattr(const Context& ctx, fo::RemoveXattrOp& op) {
  if (!enableXattr) return fuse::Errno(ENOSYS);
  OpFrame f(*this, ctx, kFrameRemoveXattr, op.OpContext.Pid);
  f.Trace({Uint("inodeID", op.Inode), logs::String("Name", op.Name)});
  if (Error e = f.Health()) return f.Return(e);
  if (Error e = f.Volume(op.Inode, {Uint("inode", op.Inode)})) return f.Return(e);
  std::shared_ptr<inodeInfo> info;
  if (Error e = loadForChange(*this, f.ctx(), op.Inode, info)) return f.Return(e);
  if (Error e = cloneRefusal(*info, true)) return f.Return(e);
  // The inode was loaded under f.ctx(); the load and the store of the map run under the context
  // returned here. SetXattr switches earlier, before its inode load.
  const Context& c = f.Instrument();
  std::unique_lock<std::shared_mutex> writer(info->extAttrMutex);
  if (Error e = extAttrs.loadExtAttrMap(c, info, kMissingMb)) return f.Return(e);
  // erase returns the number of entries removed, 0 or 1. An absent name ends here, so nothing is
  // stored for it.
  if (info->ExtAttrMap->erase(op.Name) == 0) return f.Return(fuse::Errno(ENODATA));
  return f.Return(storeMap(*this, c, info));
}

}  // namespace jorv::mountagent::jorv
