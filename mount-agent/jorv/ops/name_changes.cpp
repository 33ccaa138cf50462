// The names a create, a delete and a rename change: reservations, new
// files and volumes, removals (deferred to the last close while open) and a
// rename's follow-up.
#include "mount-agent/jorv/ops/name_changes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <shared_mutex>

#include "api/filespace_ops.h"
#include "api/instr/instr.h"
#include "api/listing.h"
#include "api/object_meta_ops.h"
#include "api/proto_errors.h"
#include "api/session_pool.h"
#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/containers/target_pool.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/handles/handle_table.h"
#include "mount-agent/jorv/journal/journal.h"
#include "mount-agent/jorv/journal/server_objects.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/ops/fsops_names_internal.h"

namespace jorv::mountagent::jorv {

using logs::Uint;
namespace fo = fuse::fuseops;

// The shared lock keeps a writer from changing the attributes halfway through the copy.
void copyAttributes(inodeInfo& info, fo::ChildInodeEntry& entry) {
  std::shared_lock<std::shared_mutex> l(info.attrMutex);
  entry.Attributes = info.Attributes;
}

// Claims a name for a create before the server is asked. The name counts as taken when the
// directory lists it or another create has reserved it: of two creates of the same name, the
// second finds its emplace refused and gets EEXIST. A successful claim stays until
// releaseChildName removes it.
Error NameChanges::reserveChildName(const Context& ctx, uint64_t parent, const std::string& name) {
  auto [dir, err] = ns_.getInodeFromWorkerPool(ctx, parent, false);
  if (err) {
    logs::LogErrorWithMsg("error getting inode info", {logs::Err(err)});
    return fuse::Errno(EIO);
  }
  // Each refusal shows at error level: a copy that loses files must leave a
  // trace in the log.
  if (!dir) {
    logs::LogErrorWithMsg("name refused: no parent directory", {Uint("parent", parent), logs::String("name", name)});
    return fuse::Errno(ENOENT);
  }
  const std::string tag = GetRegisteredLocation(-1);
  if (!ns_.lockInodeChildren(parent, tag)) {
    logs::LogErrorWithMsg("name refused: children lock failed", {Uint("parent", parent), logs::String("name", name)});
    return ErrLockFailed;
  }
  // One hold of the children lock covers both checks, so an entry added under that lock cannot
  // slip in between them. The pointer is merely compared with null, as it refers into the list and
  // must not be used after the unlock.
  bool taken = dir->Children.findName(name) != nullptr;
  if (!taken) {
    // Nested inside the children lock. releaseChildName takes this mutex alone, and code that
    // needs both must keep this order.
    std::lock_guard<std::mutex> g(reservedNamesMutex);
    taken = !reservedNames.emplace(parent, name).second;
  }
  ns_.unlockInodeChildren(parent, tag);
  if (taken) {
    logs::LogErrorWithMsg("name exists", {Uint("parent", parent), logs::String("name", name)});
    return fuse::Errno(EEXIST);
  }
  return {};
}

// Erases the pair without checking who reserved it. A caller whose reservation was refused must
// not call this, or it would free the name another create still holds.
void NameChanges::releaseChildName(uint64_t parent, const std::string& name) {
  std::lock_guard<std::mutex> g(reservedNamesMutex);
  reservedNames.erase({parent, name});
}

Result<api::Filespace> NameChanges::createFilespace(const Context& ctx, const std::string& name) {
  sessionLease s(*owner_.recordSessions(), ctx);
  if (s.borrowError()) return s.borrowError();
  Result<api::Filespace> r = api::NewFilespace(*s, ctx, "/" + name, std::string(api::JorvFSType), "");
  if (!r.ok()) {
    // An existing file space is an answer, not a fault of the session.
    const auto* a = r.error().As<api::AbortError>();
    // For a name already defined the lease is given an empty Error, while r still carries the
    // abort to the caller. Other failures are reported to the lease as they are.
    s.result(a && a->AbortReason == api::AbortFSAlreadyDefined ? Error() : r.error());
  }
  return r;
}

// The returned inode can accompany an error: once the server object exists info is set, and a
// failure to make the handle still returns it with EIO. Callers must test the error first.
inodeAndError NameChanges::createFile(const Context& ctx, fo::CreateFileOp& op, bool openHandle) {
  logs::Entry(logs::TrFsWrite, {Uint("Parent InodeID", op.Parent), logs::String("Name", op.Name),
                                logs::Bool("openHandle", openHandle)});
  std::shared_ptr<inodeInfo> info;
  // The body is a lambda so that each early return passes through the one Exit log below.
  Error err = [&]() -> Error {
    if (pool_.poolRefusesWrites("create file")) return fuse::Errno(EACCES);
    if (op.Parent == RootInodeID || op.Parent == SnapshotsRootInodeID) {
      logs::LogDebug(logs::TrFsWrite, "file not allowed in this location", {Uint("Parent InodeID", op.Parent)});
      return fuse::Errno(EPERM);
    }
    // Declared in the lambda's scope, so it lives across the sending of the object and the making
    // of the handle, until the lambda returns.
    nameReservation reserved(*this);
    if (Error e = reserved.take(ctx, op.Parent, op.Name)) return e;
    auto [id, made, serr] =
        objects_.sendEmptyObject(ctx, op.Parent, op.Name, api::ObjTypeFile, op.Mode & fo::ModePerm);
    if (serr) {
      logs::LogErrorWithMsg("error sending an empty object", {logs::Err(serr)});
      return fuse::Errno(EIO);
    }
    info = made;
    if (made && !snapMountOf(made->Filespace)) {
      // The object was made empty just now: it has no megablocks, and no
      // stored version whose recon order a first write would fetch.
      std::shared_ptr<api::MbList> none;
      // Installs the empty list only while the pointer is still null, so a list that another
      // thread has set meanwhile is kept.
      std::atomic_compare_exchange_strong(&made->MbList, &none, std::make_shared<api::MbList>());
      // SkipAsyncRoDownload is guarded by attrMutex; the handle list reads it under the shared
      // side.
      std::unique_lock<std::shared_mutex> l(made->attrMutex);
      made->SkipAsyncRoDownload = true;
    }
    std::shared_ptr<Handle> h;
    if (openHandle) {
      Result<std::shared_ptr<Handle>> r = handles_.makeHandle(ctx, id, made, true);
      if (!r.ok()) {
        logs::LogErrorWithMsg("error creating a handle", {logs::Err(r.error())});
        return fuse::Errno(EIO);
      }
      h = std::move(*r);
    }
    if (!made) {
      // The handle was made before the inode was tested, so it is closed here; the caller gets an
      // error and would never learn its id.
      if (h) handles_.closeHandle(ctx, h);
      logs::LogErrorWithMsg("inode info not found");
      return fuse::Errno(EIO);
    }
    // The outputs in op are filled after the last step that can fail, so a failed create leaves
    // them as they were.
    if (h) op.Handle = h->HandleID;
    op.Entry.Child = id;
    copyAttributes(*made, op.Entry);
    return {};
  }();
  logs::Exit(logs::TrFsWrite, {Uint("New InodeID", op.Entry.Child), logs::Err(err)});
  return {info, err};
}

// Takes the inode's upload lock, then one lock for each megablock known from memory or from the
// journal. With 0 and 1 in MbList and rows for 1 and 4, the locks are 0, 1 and 4. Returns the
// sequences really locked, which the caller hands to unlockInodeUploadState.
std::vector<int32_t> NameChanges::lockInodeUploadState(const inodeInfo& info) {
  std::vector<int32_t> locked;
  const std::string tag = GetRegisteredLocation(lockUploadCache_DeleteUploadCacheInodeForce);
  if (!ns_.lockUploadCache(info.ID, tag)) return locked;
  // A set removes duplicates between the two sources and yields ascending order, so two callers
  // take the megablock locks in the same order and cannot deadlock on them.
  std::set<int32_t> seqs;
  if (!info.IsDir && info.MbList)
    for (const auto& [seq, id] : info.MbList->Snapshot()) seqs.insert(seq);
  if (journal()) {
    db::Partial<std::vector<db::DbUploadInode>> rows =
        journal()->dbHandle->UploadCacheQueryMbListForInode(info.Filespace.ID, info.ID);
    for (const db::DbUploadInode& row : rows.value) seqs.insert(row.MbSeq);
  }
  // A sequence whose lock fails is left out of the result, so it is not unlocked later.
  for (int32_t seq : seqs)
    if (ns_.lockUploadCacheMb(info.ID, seq, tag)) locked.push_back(seq);
  return locked;
}

// Undoes lockInodeUploadState in reverse: the megablocks from last to first, then the inode's own
// lock, which was taken first.
void NameChanges::unlockInodeUploadState(uint64_t inodeID, const std::vector<int32_t>& mbs) {
  for (auto it = mbs.rbegin(); it != mbs.rend(); ++it) ns_.unlockUploadCacheMb(inodeID, *it);
  ns_.unlockUploadCache(inodeID);
}

// Keeps the row but takes it out of its directory: parent 0, the name kUnlinkedHL and the inode's
// number, so that inode 42 becomes "42" and no two hidden rows share a name. The write joins the
// given transaction; RenameSnapInode passes its own, so hiding the target commits or aborts with
// the rename. Needs a journal.
Error NameChanges::hideSnapInodeRow(const db::TxnToken& txn, uint64_t inodeID) {
  Result<db::DbSnapInode> row = journal()->snapInodeGet(inodeID);
  // Without a row there is nothing to hide, which counts as success.
  if (!row.ok()) return db::IsNotFound(row.error()) ? Error() : row.error();
  row->ParentInodeID = 0;
  row->Hl = std::string(kUnlinkedHL);
  row->Ll = std::to_string(inodeID);
  return journal()->dbHandle->SnapInodeSet(txn, *row);
}

// An open file whose name is gone then reports zero links, as POSIX programs expect of fstat.
void NameChanges::setNoLinks(inodeInfo& info) {
  std::unique_lock<std::shared_mutex> l(info.attrMutex);
  info.Attributes.Nlink = 0;
}

// Renames the server object of a file that is still open to kUnlinkedHL plus the inode's number,
// so its data lasts until the last close. The plain decimal name matters: removeLeftUnlinked
// parses it to find the inode again.
Error NameChanges::moveAsideUnlinked(const Context& ctx, api::Session& s, inodeInfo& info) {
  const api::ObjectType type = info.IsDir ? api::ObjTypeDirectory : api::ObjTypeFile;
  Error err = api::SendBackupRename(s, ctx, info.Filespace.ID, info.Filespace.SnapID, info.ObjID, type, kUnlinkedHL,
                                    std::to_string(info.ID), 0, 0);
  if (err) {
    logs::LogErrorWithMsg("unable to move unlinked object aside",
                          {Uint("inodeID", info.ID), Uint("objID", info.ObjID), logs::Err(err)});
    return err;
  }
  // Done after the server has agreed, so a refused rename leaves the link count as it was.
  setNoLinks(info);
  return {};
}

// Does nothing, successfully, without a journal. It takes no locks of its own: the callers in this
// file reach it with the inode's upload state locked.
Error NameChanges::dropInodeJournalState(const inodeInfo& info) {
  if (!journal()) return {};
  logs::LogDebug(logs::TrFsInode, "Deleting inode from journal",
                 {Uint("fsId", info.Filespace.ID), logs::Int("snapId", info.Filespace.SnapID), Uint("inodeID", info.ID)});
  Error err = journal()->DeleteUploadCacheInodeForce(info.Filespace.ID, info.ID, &info, false);
  if (err)
    logs::LogErrorWithMsg("DeleteInode from journal",
                          {Uint("fsId", info.Filespace.ID), logs::Int("snapId", info.Filespace.SnapID),
                           Uint("inodeID", info.ID), logs::Err(err)});
  return err;
}

// Deletes the object on the server, then its journal rows. There are three outcomes: success, a
// server failure (also copied to serverErr) and a journal failure (returned with serverErr
// untouched). deleteObject needs the difference, since after a journal failure the object is
// already gone. serverErr may be null.
Error NameChanges::deleteStoredObject(const Context& ctx, api::Session& s, const inodeInfo& info, Error* serverErr) {
  Error e = api::DoPaObjDel(s, ctx, info.Filespace.ID, info.Filespace.SnapID, info.ObjID);
  if (!e) e = dropInodeJournalState(info);
  else if (serverErr) *serverErr = e;
  return e;
}

// deleteStoredObject under the upload locks, for a file already moved aside: at its last close, or
// when found left over from an earlier mount. deleteObject holds these locks itself and calls
// deleteStoredObject directly.
Error NameChanges::deleteAsideObject(const Context& ctx, api::Session& s, const inodeInfo& info, Error* serverErr) {
  std::vector<int32_t> mbs = lockInodeUploadState(info);
  Error e = deleteStoredObject(ctx, s, info, serverErr);
  unlockInodeUploadState(info.ID, mbs);
  return e;
}

// Deletes what an unlink left behind for an open file. Failures are logged, not returned. If the
// server refuses, the object stays under kUnlinkedHL, where removeLeftUnlinked can find it.
void NameChanges::removeUnlinkedObject(const Context& ctx, const std::shared_ptr<inodeInfo>& info) {
  logs::Entry(logs::TrFsWrite, {Uint("inodeID", info->ID)});
  Error err = [&]() -> Error {
    if (snapMountOf(info->Filespace)) return objects_.deleteSnapObjectFast(ctx, *info, info->Filespace);
    sessionLease s(*owner_.recordSessions(), owner_.recordContext());
    if (s.borrowError()) return s.borrowError();
    Error serverErr;
    Error e = deleteAsideObject(ctx, *s, *info, &serverErr);
    // The lease hears of the server's error alone; a journal failure says nothing about the
    // session.
    s.result(serverErr);
    return e;
  }();
  if (err)
    logs::LogErrorWithMsg("unable to delete unlinked object",
                          {Uint("inodeID", info->ID), Uint("objID", info->ObjID), logs::Err(err)});
  // Runs after a failure too, so the cache does not keep an inode that has no name.
  ns_.delWithInstr(cacheTypeInode, api::InstInodeCacheDel, info->ID);
  logs::Exit(logs::TrFsWrite, {Uint("inodeID", info->ID), logs::Err(err)});
}

// Sweeps one file space for objects moved aside whose last close never came. Each object is
// handled on its own: a failed delete is logged and the loop goes on. The session belongs to the
// caller.
void NameChanges::removeLeftUnlinked(const Context& ctx, api::Session& s, const api::Filespace& fs) {
  Result<api::MetadataRefs> aside = api::QueryPaObjectsByName(s, ctx, fs, 0, kUnlinkedHL, api::zeroOrMore);
  if (!aside.ok()) {
    logs::LogErrorWithMsg("unable to list the unlinked files an earlier mount left",
                          {Uint("fsID", fs.ID), logs::Err(aside.error())});
    return;
  }
  for (const std::shared_ptr<api::ObjectMetadata>& m : *aside) {
    // deleteObject never defers a directory, so a directory under this name is not one of these
    // objects.
    if (!m || m->IsDir) continue;
    // Moved aside under the inode's number (moveAsideUnlinked).
    const std::string& ll = m->ObjectName.LL;
    uint64_t inodeID = 0;
    const auto [end, ec] = std::from_chars(ll.data(), ll.data() + ll.size(), inodeID);
    // The whole name must be a nonzero number: "42" passes, while "42x", an empty name, "0" and a
    // number too large for 64 bits are skipped, so a foreign object is not deleted.
    if (ec != std::errc() || end != ll.data() + ll.size() || inodeID == 0) continue;
    // A file this mount has open is left alone; removing it is the business of its last close.
    if (!handles_.openHandlesOf(inodeID).empty()) continue;
    // A bare inode with just the fields the deletion reads. Its MbList is null, so
    // lockInodeUploadState learns the megablocks from the journal rows.
    inodeInfo info;
    info.ID = inodeID;
    info.ObjID = m->ObjectID;
    info.Filespace = fs;
    // A store made afresh since may have given the number to another file:
    // then the journal's rows of it are that file's.
    bool numberReused = false;
    if (journal()) {
      Result<InodeMapEntry> mapped = ns_.GetObjIDForInodeID(inodeID);
      // Say object 900 lies aside as "42" while the map gives inode 42 object 1200: then 900 is
      // deleted on the server alone and the rows stay. With no mapping at all, the number is not
      // treated as reused and the rows go too.
      numberReused = mapped.ok() && mapped->ObjID != info.ObjID;
    }
    Error e = numberReused ? api::DoPaObjDel(s, ctx, fs.ID, fs.SnapID, info.ObjID)
                           : deleteAsideObject(ctx, s, info, nullptr);
    if (e) {
      logs::LogErrorWithMsg("unable to delete unlinked object",
                            {Uint("fsID", fs.ID), Uint("inodeID", inodeID), Uint("objID", info.ObjID), logs::Err(e)});
      continue;
    }
    logs::LogInfo("deleted an unlinked file an earlier mount left open",
                  {Uint("fsID", fs.ID), Uint("inodeID", inodeID), Uint("objID", info.ObjID)});
  }
}

// The last step of a delete. ENOENT means the entry went away after deleteObject looked it up, for
// instance through a second delete of the same name. The caches are updated under the children
// lock: the child is dropped and the parent put back.
Error NameChanges::removeChildEntry(uint64_t parentID, const std::shared_ptr<inodeInfo>& parent, uint64_t childID) {
  const std::string tag = GetRegisteredLocation(lockInodeChildren_DeleteObject2);
  if (!ns_.lockInodeChildren(parentID, tag)) return ErrLockFailed;
  Error err;
  // Order and offsets stay: a listing in progress resumes where it was.
  if (!removeDirent(*parent, childID)) {
    err = fuse::Errno(ENOENT);
  } else {
    ns_.delWithInstr(cacheTypeInode, api::InstInodeCacheDel, childID);
    ns_.setWithInstr(cacheTypeInode, api::InstInodeCacheSet, parentID, parent, ns_.inodeInfoCost);
  }
  ns_.unlockInodeChildren(parentID, tag);
  // Called after the unlock, and just when an entry was really removed.
  if (!err) entriesChanged(*parent, std::chrono::system_clock::now());
  return err;
}

// Finds the child, refuses what may not go, marks an open file as unlinked, removes or moves aside
// the stored object, and drops the name last, so a failed server step leaves the name in place.
// The ids in the result are filled along the way: a late failure still carries them, and fsID and
// fsInodeID are set after the refusals.
NameChanges::deleteResult NameChanges::deleteObject(const Context& ctx, uint64_t parentID, const std::string& name) {
  logs::Entry(logs::TrFsWrite, {Uint("parent", parentID), logs::String("name", name)});
  deleteResult out;
  out.err = [&]() -> Error {
    if (parentID == RootInodeID || parentID == SnapshotsRootInodeID) {
      logs::LogDebug(logs::TrFsWrite, "", {logs::String("msg", "Can't remove filespace level directory")});
      return fuse::Errno(EROFS);
    }
    auto [parent, perr] = ns_.getInodeFromWorkerPool(ctx, parentID, false);
    if (perr || !parent) {
      logs::LogErrorWithMsg("error getting inode info", perr ? logs::Fields{logs::Err(perr)} : logs::Fields{});
      return fuse::Errno(ENOENT);
    }
    uint64_t childID = 0;
    {
      // The shared lock covers the lookup alone. The id is copied out because d points into the
      // list, and no children lock is held during the server calls.
      const std::string tag = GetRegisteredLocation(lockInodeChildrenShared_DeleteObject);
      if (!ns_.lockInodeChildrenShared(parentID, tag)) return ErrLockFailed;
      if (const Dirent* d = parent->Children.findName(name)) {
        childID = d->Inode;
        logs::LogDebug(logs::TrFsWrite, "inode found", {Uint("inodeID", childID)});
      }
      ns_.unlockInodeChildren(parentID, tag);
    }
    if (childID == 0) return fuse::Errno(ENOENT);
    out.inodeID = childID;
    auto [child, cerr] = ns_.getInodeFromWorkerPool(ctx, childID, false);
    if (cerr) {
      logs::LogErrorWithMsg("error getting inode info", {logs::Err(cerr)});
      return fuse::Errno(ENOENT);
    }
    if (!child) return fuse::Errno(ENOENT);
    if (child->IsFilespace) return fuse::Errno(EROFS);
    if (ns_.InodeHasRealChildren(*child)) {
      // The request's answer, not a fault.
      logs::LogInfo("Directory won't be deleted - not empty", {Uint("parent", parentID), logs::String("name", name)});
      return fuse::Errno(ENOTEMPTY);
    }
    const fsEventIDs ids = eventIDsOf(child->Filespace);
    out.fsID = ids.fsID;
    out.fsInodeID = ids.fsInodeID;
    // Marked before the stored object is touched, so that a last close during the steps below
    // already knows of the unlink. Each failure below must take the mark back under handleLock, or
    // that close would delete a file that still has its name.
    const bool open = !child->IsDir && handles_.markUnlinkedIfOpen(child);
    if (snapMountOf(child->Filespace)) {
      // An open clone file keeps its row and pages until its last close,
      // its row out of every listing.
      if (open) {
        if (Error e = hideSnapInodeRow(db::TxnToken(), childID)) {
          std::unique_lock<std::shared_mutex> l(handles_.handleLock);
          handles_.takeUnlinkedInode(childID);
          return e;
        }
        setNoLinks(*child);
      } else if (Error e = objects_.deleteSnapObjectFast(ctx, *child, child->Filespace)) return e;
      return removeChildEntry(parentID, parent, childID);
    }
    // The server's copy goes first: while it stands, the journal's rows
    // still describe it. The locks keep uploads of the file away meanwhile.
    std::vector<int32_t> mbs = lockInodeUploadState(*child);
    // Kept apart from err: when the server has deleted the object but the journal fails, the name
    // must still be removed, and EIO is returned after that.
    Error journalErr;
    Error err = [&]() -> Error {
      sessionLease s(*owner_.recordSessions(), owner_.recordContext());
      if (s.borrowError()) return fuse::Errno(EIO);
      // Zero means the object id is not filled in yet. It is looked up in the inode map and stored
      // in the inode, because the server calls below name the object by it.
      if (child->ObjID == 0) {
        Result<InodeMapEntry> m = ns_.GetObjIDForInodeID(childID);
        if (!m.ok()) {
          logs::LogError(m.error());
          return m.error();
        }
        child->ObjID = m->ObjID;
      }
      // An open file is moved aside and its journal rows are kept; removeUnlinkedObject deletes
      // both later.
      if (open) {
        if (Error e = moveAsideUnlinked(ctx, *s, *child)) {
          s.result(e);
          return fuse::Errno(EIO);
        }
        return {};
      }
      Error serverErr;
      journalErr = deleteStoredObject(ctx, *s, *child, &serverErr);
      if (serverErr) {
        logs::LogError(serverErr);
        s.result(serverErr);
        return fuse::Errno(EIO);
      }
      return {};
    }();
    // Released before removeChildEntry takes the children lock, so the two kinds of lock are not
    // held together here.
    unlockInodeUploadState(childID, mbs);
    if (err) {
      if (open) {
        std::unique_lock<std::shared_mutex> l(handles_.handleLock);
        // Still open: the name stays and the last close deletes nothing.
        handles_.takeUnlinkedInode(childID);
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

// Brings the memory and the inode map in line with a rename. It returns nothing: a failure to
// record the new parent is logged and the rename stands.
void NameChanges::followRename(inodeInfo& child, const std::string& newHL, const fo::RenameOp& op) {
  child.moveTo(newHL, op.NewName, op.NewParent);
  // A directory's ".." entry names its parent, so it changes just when the parent does; a rename
  // within one directory leaves it alone.
  if (child.IsDir && op.NewParent != op.OldParent) {
    const std::string tag = GetRegisteredLocation(-1);
    if (ns_.lockInodeChildren(child.ID, tag)) {
      if (std::optional<size_t> at = child.Children.positionOfName(".."))
        child.Children.setInodeAt(*at, op.NewParent);
      ns_.unlockInodeChildren(child.ID, tag);
    }
  }
  // A clone's inode keeps its parent in its snap row, which RenameSnapInode writes, so the map
  // entries below do not concern it.
  if (snapMountOf(child.Filespace)) return;
  const fsEventIDs ids = eventIDsOf(child.Filespace);
  ns_.setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, child.ID,
                   InodeMapEntry{child.ObjID, ids.fsInodeID, op.NewParent}, InodeMapCacheEntrySize);
  if (!journal()) return;
  // The stored row keeps the parent it was first given: it is written anew.
  Result<db::TxnToken> txn =
      journal()->dbHandle->StartTxn(owner_.recordContext(), {db::IsolationLevel::ReadCommitted, false});
  Error e = txn.ok() ? Error() : txn.error();
  if (!e) {
    // Delete and insert share one transaction, so the mapping is not lost if the insert fails. A
    // row that was never there is no error, and the insert then creates it.
    e = journal()->DeleteInodeMapping(*txn, child.ID, ids.fsInodeID, child.ObjID);
    if (db::IsNotFound(e)) e = Error();
  }
  if (!e) e = journal()->InsertInodeMapping(*txn, child.ID, ids.fsInodeID, child.ObjID, op.NewParent);
  // A transaction that never started is neither committed nor aborted.
  if (txn.ok()) {
    if (!e) e = journal()->dbHandle->CommitTxn(*txn);
    else journal()->dbHandle->AbortTxn(*txn);
  }
  if (e) logs::LogErrorWithMsg("unable to record the renamed inode's parent", {Uint("inodeID", child.ID), logs::Err(e)});
}

// Drops a rename's overwritten target from both caches and from the inode map. A missing mapping
// is fine. For a clone the journal is skipped, since RenameSnapInode deals with the target's row.
void NameChanges::forgetReplaced(inodeInfo& target) {
  ns_.delWithInstr(cacheTypeInode, api::InstInodeCacheDel, target.ID);
  ns_.delWithInstr(cacheTypeInodeMap, api::InstInodeCacheDel, target.ID);
  if (journal() && !snapMountOf(target.Filespace))
    if (Error e = journal()->DeleteInodeMapping(db::TxnToken(), target.ID, eventIDsOf(target.Filespace).fsInodeID,
                                                target.ObjID);
        e && !db::IsNotFound(e))
      logs::LogError(e);
}

// Renames an inode of a clone, whose names live in journal rows. Target, moved row and descendants
// change in one transaction, so a failure leaves the rows as they were. keepTargetRow hides the
// replaced row instead of deleting it, as deleteObject does for an open file; target may be null.
// The journal must exist, as it is used without a test.
Error NameChanges::RenameSnapInode(const Context& ctx, const fo::RenameOp& op, inodeInfo& child,
                                   const std::shared_ptr<inodeInfo>& target, const std::string& newHL,
                                   bool keepTargetRow) {
  logs::Entry(logs::TrFsWrite, {Uint("OldParent", op.OldParent), Uint("NewParent", op.NewParent),
                                logs::String("OldName", op.OldName), logs::String("NewName", op.NewName)});
  Error err = [&]() -> Error {
    // The children are loaded first because Children.empty() decides below whether the
    // descendants' rows are rewritten; a directory not yet listed could otherwise pass for an
    // empty one.
    if (child.IsDir)
      if (Error e = ns_.cacheSnapChildren(ctx, child)) return e;
    if (Error e = ns_.removeInMemoryInodeCaches(ctx, child)) return e;
    Result<db::DbSnapInode> row = journal()->snapInodeGet(child.ID);
    if (!row.ok()) return db::IsNotFound(row.error()) ? Error() : row.error();
    Result<db::TxnToken> txn = journal()->dbHandle->StartTxn(ctx, {db::IsolationLevel::ReadCommitted, false});
    if (!txn.ok()) return txn.error();
    Error e = [&]() -> Error {
      // Taken before the row is overwritten. With Hl "/a/" and Ll "b" moved to "/c/" as "d", the
      // prefix "/a/b/" of the descendants becomes "/c/d/".
      const std::string oldPrefix = row->Hl + row->Ll + "/";
      row->Hl = newHL;
      row->Ll = op.NewName;
      row->ParentInodeID = op.NewParent;
      // The target gives up the name before the moved row takes it.
      if (target && !keepTargetRow)
        if (Error d = journal()->snapInodeDelWithTxn(*txn, target->ID); d && !db::IsNotFound(d)) return d;
      if (target && keepTargetRow)
        if (Error h = hideSnapInodeRow(*txn, target->ID)) return h;
      if (Error s = journal()->dbHandle->SnapInodeSet(*txn, *row)) return s;
      if (!child.Children.empty())
        return journal()->dbHandle->SnapInodeRenameChildren(*txn, row->SnapMountInodeID, oldPrefix,
                                                            newHL + op.NewName + "/");
      return {};
    }();
    // The abort also undoes the target's removal or hiding, so a failed rename does not cost the
    // file it would have replaced.
    if (e) {
      journal()->dbHandle->AbortTxn(*txn);
      return e;
    }
    return journal()->dbHandle->CommitTxn(*txn);
  }();
  logs::Exit(logs::TrFsWrite, {logs::Err(err)});
  return err;
}

}  // namespace jorv::mountagent::jorv
