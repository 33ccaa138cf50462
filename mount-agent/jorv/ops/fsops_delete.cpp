// Removing names: unlink and rmdir, and the deferred removal of files that
// were unlinked while open.
#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "api/object_meta_ops.h"
#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/ops/fsops_names_internal.h"
#include "mount-agent/jorv/ops/op_frame.h"

namespace jorv::mountagent::jorv {

using logs::Uint;

std::vector<int32_t> Filesystem::lockInodeUploadState(const inodeInfo& info) {
  std::vector<int32_t> locked;
  const std::string tag = GetRegisteredLocation(lockUploadCache_DeleteUploadCacheInodeForce);
  if (!lockUploadCache(info.ID, tag)) return locked;
  std::set<int32_t> seqs;
  if (!info.IsDir && info.MbList)
    for (const auto& [seq, id] : info.MbList->Snapshot()) seqs.insert(seq);
  if (Journal) {
    db::Partial<std::vector<db::DbUploadInode>> rows =
        Journal->dbHandle->UploadCacheQueryMbListForInode(info.Filespace.ID, info.ID);
    for (const db::DbUploadInode& row : rows.value) seqs.insert(row.MbSeq);
  }
  for (int32_t seq : seqs)
    if (lockUploadCacheMb(info.ID, seq, tag)) locked.push_back(seq);
  return locked;
}

void Filesystem::unlockInodeUploadState(uint64_t inodeID, const std::vector<int32_t>& mbs) {
  for (auto it = mbs.rbegin(); it != mbs.rend(); ++it) unlockUploadCacheMb(inodeID, *it);
  unlockUploadCache(inodeID);
}

Error Filesystem::hideSnapInodeRow(const db::TxnToken& txn, uint64_t inodeID) {
  Result<db::DbSnapInode> row = Journal->snapInodeGet(inodeID);
  if (!row.ok()) return db::IsNotFound(row.error()) ? Error() : row.error();
  row->ParentInodeID = 0;
  row->Hl = std::string(kUnlinkedHL);
  row->Ll = std::to_string(inodeID);
  return Journal->dbHandle->SnapInodeSet(txn, *row);
}

void Filesystem::setNoLinks(inodeInfo& info) {
  std::unique_lock<std::shared_mutex> l(info.attrMutex);
  info.Attributes.Nlink = 0;
}

Error Filesystem::moveAsideUnlinked(const Context& ctx, api::Session& s, inodeInfo& info) {
  const api::ObjectType type = info.IsDir ? api::ObjTypeDirectory : api::ObjTypeFile;
  Error err = api::SendBackupRename(s, ctx, info.Filespace.ID, info.Filespace.SnapID, info.ObjID, type, kUnlinkedHL,
                                    std::to_string(info.ID), 0, 0);
  if (err) {
    logs::LogErrorWithMsg("unable to move unlinked object aside",
                          {Uint("inodeID", info.ID), Uint("objID", info.ObjID), logs::Err(err)});
    return err;
  }
  setNoLinks(info);
  return {};
}

Error Filesystem::dropInodeJournalState(const inodeInfo& info) {
  if (!Journal) return {};
  logs::LogDebug(logs::TrFsInode, "Deleting inode from journal",
                 {Uint("fsId", info.Filespace.ID), logs::Int("snapId", info.Filespace.SnapID), Uint("inodeID", info.ID)});
  Error err = Journal->DeleteUploadCacheInodeForce(info.Filespace.ID, info.ID, &info, false);
  if (err)
    logs::LogErrorWithMsg("DeleteInode from journal",
                          {Uint("fsId", info.Filespace.ID), logs::Int("snapId", info.Filespace.SnapID),
                           Uint("inodeID", info.ID), logs::Err(err)});
  return err;
}

void Filesystem::removeUnlinkedObject(const Context& ctx, const std::shared_ptr<inodeInfo>& info) {
  logs::Entry(logs::TrFsWrite, {Uint("inodeID", info->ID)});
  Error err = [&]() -> Error {
    if (snapMountOf(info->Filespace)) return serverObjects.deleteSnapObjectFast(ctx, *info, info->Filespace);
    std::vector<int32_t> mbs = lockInodeUploadState(*info);
    Error e = [&]() -> Error {
      sessionLease s(*SessPool, Ctx);
      if (s.borrowError()) return s.borrowError();
      if (Error d = api::DoPaObjDel(*s, ctx, info->Filespace.ID, info->Filespace.SnapID, info->ObjID))
        return s.result(d);
      return dropInodeJournalState(*info);
    }();
    unlockInodeUploadState(info->ID, mbs);
    return e;
  }();
  if (err)
    logs::LogErrorWithMsg("unable to delete unlinked object",
                          {Uint("inodeID", info->ID), Uint("objID", info->ObjID), logs::Err(err)});
  ns.delWithInstr(cacheTypeInode, api::InstInodeCacheDel, info->ID);
  logs::Exit(logs::TrFsWrite, {Uint("inodeID", info->ID), logs::Err(err)});
}

Error Filesystem::removeChildEntry(uint64_t parentID, const std::shared_ptr<inodeInfo>& parent, uint64_t childID) {
  const std::string tag = GetRegisteredLocation(lockInodeChildren_DeleteObject2);
  if (!ns.lockInodeChildren(parentID, tag)) return ErrLockFailed;
  Error err;
  // Order and offsets stay: a listing in progress resumes where it was.
  if (!removeDirent(*parent, childID)) {
    err = fuse::Errno(ENOENT);
  } else {
    ns.delWithInstr(cacheTypeInode, api::InstInodeCacheDel, childID);
    ns.setWithInstr(cacheTypeInode, api::InstInodeCacheSet, parentID, parent, ns.inodeInfoCost);
  }
  ns.unlockInodeChildren(parentID, tag);
  if (!err) {
    // As for a new entry (sendEmptyObject): in memory only.
    const auto now = std::chrono::system_clock::now();
    std::unique_lock<std::shared_mutex> l(parent->attrMutex);
    parent->Attributes.Mtime = parent->Attributes.Ctime = now;
  }
  return err;
}

Filesystem::deleteResult Filesystem::deleteObject(const Context& ctx, uint64_t parentID, const std::string& name) {
  logs::Entry(logs::TrFsWrite, {Uint("parent", parentID), logs::String("name", name)});
  deleteResult out;
  out.err = [&]() -> Error {
    if (parentID == RootInodeID || parentID == SnapshotsRootInodeID) {
      logs::LogDebug(logs::TrFsWrite, "", {logs::String("msg", "Can't remove filespace level directory")});
      return fuse::Errno(EROFS);
    }
    auto [parent, perr] = getInodeFromWorkerPool(ctx, parentID, false);
    if (perr || !parent) {
      logs::LogErrorWithMsg("error getting inode info", perr ? logs::Fields{logs::Err(perr)} : logs::Fields{});
      return fuse::Errno(ENOENT);
    }
    uint64_t childID = 0;
    {
      const std::string tag = GetRegisteredLocation(lockInodeChildrenShared_DeleteObject);
      if (!ns.lockInodeChildrenShared(parentID, tag)) return ErrLockFailed;
      for (const Dirent& d : parent->Children)
        if (d.Name == name) {
          childID = d.Inode;
          logs::LogDebug(logs::TrFsWrite, "inode found", {Uint("inodeID", childID)});
          break;
        }
      ns.unlockInodeChildren(parentID, tag);
    }
    if (childID == 0) return fuse::Errno(ENOENT);
    out.inodeID = childID;
    auto [child, cerr] = getInodeFromWorkerPool(ctx, childID, false);
    if (cerr) {
      logs::LogErrorWithMsg("error getting inode info", {logs::Err(cerr)});
      return fuse::Errno(ENOENT);
    }
    if (!child) return fuse::Errno(ENOENT);
    if (child->IsFilespace) return fuse::Errno(EROFS);
    if (ns.InodeHasRealChildren(*child)) {
      // The request's answer, not a fault.
      logs::LogInfo("Directory won't be deleted - not empty", {Uint("parent", parentID), logs::String("name", name)});
      return fuse::Errno(ENOTEMPTY);
    }
    const fsEventIDs ids = eventIDsOf(child->Filespace);
    out.fsID = ids.fsID;
    out.fsInodeID = ids.fsInodeID;
    const bool open = !child->IsDir && handleTable.markUnlinkedIfOpen(child);
    if (snapMountOf(child->Filespace)) {
      // An open clone file keeps its row and pages until its last close,
      // its row out of every listing.
      if (open) {
        if (Error e = hideSnapInodeRow(db::TxnToken(), childID)) {
          std::unique_lock<std::shared_mutex> l(handleTable.handleLock);
          handleTable.takeUnlinkedInode(childID);
          return e;
        }
        setNoLinks(*child);
      } else if (Error e = serverObjects.deleteSnapObjectFast(ctx, *child, child->Filespace)) return e;
      return removeChildEntry(parentID, parent, childID);
    }
    // The server's copy goes first: while it stands, the journal's rows
    // still describe it. The locks keep uploads of the file away meanwhile.
    std::vector<int32_t> mbs = lockInodeUploadState(*child);
    Error err = [&]() -> Error {
      sessionLease s(*SessPool, Ctx);
      if (s.borrowError()) return fuse::Errno(EIO);
      if (child->ObjID == 0) {
        Result<InodeMapEntry> m = ns.GetObjIDForInodeID(childID);
        if (!m.ok()) {
          logs::LogError(m.error());
          return m.error();
        }
        child->ObjID = m->ObjID;
      }
      if (open) {
        if (Error e = moveAsideUnlinked(ctx, *s, *child)) {
          s.result(e);
          return fuse::Errno(EIO);
        }
        return {};
      }
      if (Error e = api::DoPaObjDel(*s, ctx, out.fsID, child->Filespace.SnapID, child->ObjID)) {
        logs::LogError(e);
        s.result(e);
        return fuse::Errno(EIO);
      }
      return {};
    }();
    Error journalErr;
    if (!err && !open) journalErr = dropInodeJournalState(*child);
    unlockInodeUploadState(childID, mbs);
    if (err) {
      if (open) {
        std::unique_lock<std::shared_mutex> l(handleTable.handleLock);
        // Still open: the name stays and the last close deletes nothing.
        handleTable.takeUnlinkedInode(childID);
      }
      return err;
    }
    logs::LogDebug(logs::TrFsWrite, "",
                   {logs::String("msg", "Removing child from parent's child list"), Uint("Parent ID", parentID),
                    Uint("Child ID", childID)});
    if (Error e = removeChildEntry(parentID, parent, childID)) return e;
    // The name is gone on the server; rows left behind are a fault to report.
    return journalErr ? fuse::Errno(EIO) : Error();
  }();
  logs::Exit(logs::TrFsWrite, {Uint("parent", parentID), logs::String("name", name), logs::Err(out.err)});
  return out;
}

namespace {
Error finishDelete(OpFrame& f, const Filesystem::deleteResult& r) {
  f.ids.fsID = r.fsID;
  f.ids.fsInodeID = r.fsInodeID;
  f.ids.inode = r.inodeID;
  return f.Return(r.err);
}
}  // namespace

Error Filesystem::RmDir(const Context& ctx, fuse::fuseops::RmDirOp& op) {
  OpFrame f(*this, ctx, kFrameRmDir, op.OpContext.Pid);
  logs::LogDebug(logs::TrFsWrite, "RmDir", {Uint("Calling PID", op.OpContext.Pid)});
  f.Instrument();
  f.Event([&] { return opJson(op); }, {.parent = op.Parent});
  if (Error e = f.Volume(op.Parent, {Uint("parent inode", op.Parent), logs::String("name", op.Name)}))
    return f.Return(e);
  if (Error e = f.Health()) return f.Return(e);
  if (Error e = refuseLongName(op.Name)) return f.Return(e);
  return finishDelete(f, deleteObject(f.ctx(), op.Parent, op.Name));
}

Error Filesystem::Unlink(const Context& ctx, fuse::fuseops::UnlinkOp& op) {
  OpFrame f(*this, ctx, kFrameUnlink, op.OpContext.Pid);
  logs::LogDebug(logs::TrFsWrite, "Unlink", {Uint("Calling PID", op.OpContext.Pid)});
  f.Instrument();
  f.Event([&] { return opJson(op); }, {.parent = op.Parent});
  if (Error e = f.Health()) return f.Return(e);
  if (Error e = f.Volume(op.Parent, {Uint("parent inode", op.Parent), logs::String("name", op.Name)}))
    return f.Return(e);
  if (Error e = refuseLongName(op.Name)) return f.Return(e);
  return finishDelete(f, deleteObject(f.ctx(), op.Parent, op.Name));
}

}  // namespace jorv::mountagent::jorv
