// Moving names: rename inside one volume or one clone mount.
#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "api/object_meta_ops.h"
#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/ops/fsops_names_internal.h"
#include "mount-agent/jorv/ops/op_frame.h"

namespace jorv::mountagent::jorv {

using logs::Uint;
namespace fo = fuse::fuseops;

namespace {
// Gives one kernel lookup back on the way out.
class lookupTakeBack {
 public:
  explicit lookupTakeBack(Filesystem& fs) : fs_(fs) {}
  ~lookupTakeBack() {
    if (id_ != 0) fs_.ns.inodeRefcountChan->Push({id_, -1});
  }
  lookupTakeBack(const lookupTakeBack&) = delete;
  lookupTakeBack& operator=(const lookupTakeBack&) = delete;
  void arm(uint64_t id) { id_ = id; }

 private:
  Filesystem& fs_;
  uint64_t id_ = 0;
};

// The parents' lists follow a rename done on the server or in the clone's
// rows: the two names change in memory. Listing the parents again would
// cost a server listing and a store round trip per entry, and would put
// fresh records over those of the other children, open files among them.
// One children lock at a time.
Error moveEntry(Filesystem& fs, const fo::RenameOp& op, const std::shared_ptr<inodeInfo>& oldParent,
                const std::shared_ptr<inodeInfo>& newParent, const inodeInfo& child, uint64_t targetID) {
  const std::string tag = GetRegisteredLocation(-1);
  const uint32_t type = entryType(child.IsDir);
  if (!fs.ns.lockInodeChildren(op.OldParent, tag)) return ErrLockFailed;
  if (op.OldParent == op.NewParent) {
    if (targetID != 0) removeDirent(*oldParent, targetID);
    if (std::optional<size_t> at = oldParent->Children.positionOfInode(child.ID))
      oldParent->Children.renameAt(*at, op.NewName);  // its place and offset stay
    else
      appendDirent(*oldParent, child.ID, op.NewName, type);
  } else {
    removeDirent(*oldParent, child.ID);
  }
  fs.ns.unlockInodeChildren(op.OldParent, tag);
  fs.ns.setWithInstr(cacheTypeInode, api::InstInodeCacheSet, op.OldParent, oldParent, fs.ns.inodeInfoCost);
  if (op.OldParent == op.NewParent) return {};
  if (!fs.ns.lockInodeChildren(op.NewParent, tag)) return ErrLockFailed;
  if (targetID != 0) removeDirent(*newParent, targetID);
  appendDirent(*newParent, child.ID, op.NewName, type);
  fs.ns.unlockInodeChildren(op.NewParent, tag);
  fs.ns.setWithInstr(cacheTypeInode, api::InstInodeCacheSet, op.NewParent, newParent, fs.ns.inodeInfoCost);
  return {};
}
}  // namespace

Error Filesystem::renameWork(OpFrame& f, fo::RenameOp& op) {
  const Context& ctx = f.ctx();
  bool updated = false;
  bool rowsLeft = false;  // renamed, but the replaced file's journal rows stay
  std::shared_ptr<inodeInfo> oldParent, newParent, child, target;
  Error err = [&]() -> Error {
    if (Error e = refuseLongName(op.OldName)) return e;
    if (Error e = refuseLongName(op.NewName)) return e;
    if (op.OldParent == RootInodeID || op.NewParent == RootInodeID) {
      logs::LogInfo("move from or to jorv root directory is not permitted");
      return fuse::Errno(EPERM);
    }
    auto [op0, oerr] = getInodeFromWorkerPool(ctx, op.OldParent, false);
    oldParent = std::move(op0);
    if (oerr || !oldParent) {
      logs::LogError(oerr ? oerr : ErrMissingInodeDescriptor);
      return fuse::Errno(ENOENT);
    }
    auto [np, nerr] = getInodeFromWorkerPool(ctx, op.NewParent, false);
    newParent = std::move(np);
    if (nerr || !newParent) {
      logs::LogError(nerr ? nerr : ErrMissingInodeDescriptor);
      return fuse::Errno(ENOENT);
    }
    // Another volume or clone is another file system to the caller: EXDEV
    // lets mv copy and delete instead.
    auto oldMount = snapMountOf(oldParent->Filespace), newMount = snapMountOf(newParent->Filespace);
    if (oldMount != newMount) {
      logs::LogInfo(fmt::format("cannot move inode from snapid {} to snapid {}", oldParent->Filespace.SnapID,
                                newParent->Filespace.SnapID));
      return fuse::Errno(EXDEV);
    }
    if (oldParent->Filespace.ID != newParent->Filespace.ID) {
      logs::LogInfo(fmt::format("cannot move inode from filespace {} to filespace {}", oldParent->Filespace.ID,
                                newParent->Filespace.ID));
      return fuse::Errno(EXDEV);
    }
    fo::LookUpInodeOp oldLookup;
    oldLookup.Parent = op.OldParent;
    oldLookup.Name = op.OldName;
    oldLookup.OpContext = op.OpContext;
    if (Error e = LookUpInode(ctx, oldLookup)) return e;
    lookupTakeBack childBack(*this);
    childBack.arm(oldLookup.Entry.Child);
    auto [c, cerr] = getInodeFromWorkerPool(ctx, oldLookup.Entry.Child, false);
    child = std::move(c);
    if (cerr || !child) {
      logs::LogError(cerr ? cerr : ErrMissingInodeDescriptor);
      return fuse::Errno(ENOENT);
    }
    const fsEventIDs e = eventIDsOf(child->Filespace);
    f.VolumeIDs(*child);
    f.ids.inode = child->ID;
    if (child->Filespace.SnapID == 0 && ns.InodeHasRealChildren(*child))
      logs::LogDebug(logs::TrFsWrite, "Child entries must be renamed");

    fo::LookUpInodeOp newLookup;
    newLookup.Parent = op.NewParent;
    newLookup.Name = op.NewName;
    newLookup.OpContext = op.OpContext;
    lookupTakeBack targetBack(*this);
    if (Error le = LookUpInode(ctx, newLookup)) {
      const auto* n = le.As<fuse::ErrnoError>();
      if (!n || n->Errno() != ENOENT) {
        logs::LogError(le);
        return fuse::Errno(EIO);
      }
    } else {
      targetBack.arm(newLookup.Entry.Child);
      auto [t, terr] = getInodeFromWorkerPool(ctx, newLookup.Entry.Child, false);
      if (terr || !t) {
        logs::LogError(terr ? terr : ErrMissingInodeDescriptor);
        return fuse::Errno(ENOENT);
      }
      target = std::move(t);
      if (target->ID == child->ID) return {};
      if (ns.InodeHasRealChildren(*target)) {
        logs::LogInfo("Directory won't be replaced - not empty",
                      {Uint("parent", op.NewParent), logs::String("name", op.NewName)});
        return fuse::Errno(ENOTEMPTY);
      }
    }
    const std::string newHL = objectHLUnder(*newParent);
    const uint64_t newParentObjID = newParent->IsFilespace ? 0 : newParent->ObjID;
    // An open target keeps its data for its open files: it is moved aside
    // and deleted at its last close.
    bool targetOpen = false;

    if (oldMount) {
      targetOpen = target && !target->IsDir && handleTable.markUnlinkedIfOpen(target);
      Error re = names.RenameSnapInode(ctx, op, *child, target, newHL, targetOpen);
      if (re) {
        if (targetOpen) {
          std::unique_lock<std::shared_mutex> l(handleTable.handleLock);
          handleTable.takeUnlinkedInode(target->ID);
        }
        return re;
      }
      updated = true;
      names.followRename(*child, newHL, op);
      if (target) {
        if (targetOpen) names.setNoLinks(*target);
        else names.forgetReplaced(*target);
      }
      return {};
    }

    logs::LogDebug(logs::TrFsWrite, "Renaming", [&] {
      inodePlace was = child->place();
      return logs::Fields{logs::String("HL", std::move(was.HL)), logs::String("LL", std::move(was.LL)),
                          logs::String("New HL", newHL), logs::String("New LL", op.NewName)};
    });
    {
      std::unique_lock<std::shared_mutex> l(ns.inodeIdMutex);
      auto [newObjID, perr] = serverObjects.doPaObjUpdPrepare(ctx, child->Filespace.ID, child->Filespace.SnapID,
                                                              child->ID, child->ObjID, child->IsDir);
      if (perr) return perr;
      if (newObjID != 0 && newObjID != child->ObjID) {
        child->ObjID = newObjID;
        ns.setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, child->ID,
                        InodeMapEntry{newObjID, child->Filespace.FsInodeID, op.NewParent}, InodeMapCacheEntrySize);
        if (Error me = Journal->InsertInodeMapping(db::TxnToken(), child->ID, e.fsInodeID, newObjID, op.NewParent))
          return me;
      }
    }
    std::vector<int32_t> targetMbs;
    bool movedAside = false;
    if (target) targetMbs = names.lockInodeUploadState(*target);
    targetOpen = target && !target->IsDir && handleTable.markUnlinkedIfOpen(target);
    Error se = [&]() -> Error {
      sessionLease s(*SessPool, ctx);
      if (s.borrowError()) {
        logs::LogError(s.borrowError());
        return fuse::Errno(EIO);
      }
      uint64_t targetObjID = target ? target->ObjID : 0;
      if (target && targetObjID == 0) {
        Result<InodeMapEntry> m = ns.GetObjIDForInodeID(target->ID);
        if (!m.ok()) {
          logs::LogError(m.error());
          return fuse::Errno(EIO);
        }
        targetObjID = target->ObjID = m->ObjID;
      }
      if (targetOpen) {
        if (Error me = names.moveAsideUnlinked(ctx, *s, *target)) {
          s.result(me);
          return fuse::Errno(EIO);
        }
        movedAside = true;
        targetObjID = 0;
      }
      const api::ObjectType type = child->IsDir ? api::ObjTypeDirectory : api::ObjTypeFile;
      if (Error re = api::SendBackupRename(*s, ctx, child->Filespace.ID, child->Filespace.SnapID, child->ObjID, type,
                                           newHL, op.NewName, newParentObjID, targetObjID)) {
        logs::LogError(re);
        s.result(re);
        return fuse::Errno(EIO);
      }
      updated = true;
      return {};
    }();
    if (updated && target && !targetOpen) rowsLeft = static_cast<bool>(names.dropInodeJournalState(*target));
    if (target) names.unlockInodeUploadState(target->ID, targetMbs);
    if (se) {
      if (movedAside) {
        // Its name is gone on the server; its last close deletes it.
        names.removeChildEntry(op.NewParent, newParent, target->ID);
      } else if (targetOpen) {
        std::unique_lock<std::shared_mutex> l(handleTable.handleLock);
        handleTable.takeUnlinkedInode(target->ID);
      }
      return se;
    }
    names.followRename(*child, newHL, op);
    if (target && !targetOpen) names.forgetReplaced(*target);
    return {};
  }();
  if (updated && !err) {
    logs::LogDebug(logs::TrFsWrite, "Successfully renamed inode");
    if (Error me = moveEntry(*this, op, oldParent, newParent, *child, target ? target->ID : 0)) {
      logs::LogError(me);
      err = fuse::Errno(EIO);
    } else {
      logs::LogDebug(logs::TrFsWrite, "Moved the entry in the old/new parent");
      // Both directories' entries changed, at one time.
      const auto now = std::chrono::system_clock::now();
      for (inodeInfo* dir : {oldParent.get(), newParent.get()}) entriesChanged(*dir, now);
    }
  }
  if (!err && rowsLeft) err = fuse::Errno(EIO);
  return err;
}

Error Filesystem::Rename(const Context& ctx, fo::RenameOp& op) {
  OpFrame f(*this, ctx, kFrameRename, op.OpContext.Pid);
  f.Trace({Uint("OldParent", op.OldParent), Uint("NewParent", op.NewParent), logs::String("OldName", op.OldName),
           logs::String("NewName", op.NewName)});
  f.Instrument();
  f.Event([&] { return opJson(op); }, {.parent = op.OldParent});
  if (Error e = f.Volume(op.OldParent, {Uint("old parent inode", op.OldParent), logs::String("old name", op.OldName)}))
    return f.Return(e);
  if (Error e = f.Health()) return f.Return(e);
  return f.Return(renameWork(f, op));
}

}  // namespace jorv::mountagent::jorv
