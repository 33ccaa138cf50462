// Operations on single server objects: new empty files and directories
// (on the server, or as clone-inode rows inside a writable clone), objects
// stored without data, update preparation, and the clone-local delete and
// size update.
#include <fmt/format.h>

#include "api/ingest.h"
#include "api/instr/instr.h"
#include "api/object_meta_ops.h"
#include "api/objects.h"
#include "common/logs/logs.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/journal/server_objects.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/namespace.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/pages/clone_pages.h"

namespace jorv::mountagent::jorv {

using logs::Uint;

std::string objectHLUnder(const inodeInfo& parent) {
  if (parent.IsFilespace) return "/";
  inodePlace p = parent.place();
  return p.HL + p.LL + "/";
}

api::Object megablockObject(const inodeInfo& inode, uint64_t size, uint64_t mbObjID, bool xattr) {
  api::Object o;
  o.ObjectName = {std::string(kMegablockHL), std::to_string(inode.ID)};
  o.ObjectType = static_cast<api::ObjectType>(0);
  o.Filespace = inode.Filespace;
  o.Size = size;
  o.ObjectID = xattr ? 0 : mbObjID;
  o.GroupID = inode.ObjID;
  o.CreationTime = o.ModificationTime = o.Atime = api::ObjTime::FromSys(std::chrono::system_clock::now());
  o.SnapID = inode.Filespace.SnapID;
  o.InodeID = xattr ? 0 : inode.ID;
  o.Mode = inode.Attributes.Mode;
  return o;
}

namespace {

// The kind from objType, only the permission bits from perm.
uint32_t newObjectMode(uint8_t objType, uint32_t perm) {
  return (objType == api::ObjTypeDirectory ? fuse::fuseops::ModeDir : 0) | (perm & fuse::fuseops::ModePerm);
}

// The main object of a new entry of `parent`, not yet sent.
api::Object newMainObject(const inodeInfo& parent, std::string name, uint8_t objType, uint64_t inodeID,
                          uint32_t mode, api::ObjTime now) {
  api::Object o;
  o.ObjectName = {objectHLUnder(parent), std::move(name)};
  o.ObjectType = static_cast<api::ObjectType>(objType);
  o.Strategy = api::BackupStrategy;
  o.Filespace = parent.Filespace;
  o.ParentObjectID = parent.IsFilespace ? 0 : parent.ObjID;
  o.GroupLeader = objType == api::ObjTypeFile;
  o.CreationTime = o.ModificationTime = o.Atime = now;
  o.SnapID = parent.Filespace.SnapID;
  o.InodeID = inodeID;
  o.ParentInodeId = parent.ID;
  o.Mode = mode;
  return o;
}

}  // namespace

ServerObjects::newEntryResult ServerObjects::sendEmptyObject(const Context& ctx, uint64_t parent,
                                                             const std::string& name, uint8_t objType,
                                                             uint32_t perm) {
  Journal* const journal = owner_.journal();
  auto [dir, lerr] = ns_.getInodeFromWorkerPool(ctx, parent, false);
  if (lerr) return {0, nullptr, lerr};
  if (!dir) {
    logs::LogWarning("Unable to find parent dir info", {Uint("Parent inode id", parent)});
    return {0, nullptr, ErrMissingInodeDescriptor};
  }
  const api::ObjTime now = api::ObjTime::FromSys(std::chrono::system_clock::now());
  const uint32_t mode = newObjectMode(objType, perm);
  const bool isDir = objType == api::ObjTypeDirectory;
  std::shared_ptr<inodeInfo> info;
  uint64_t id = 0;
  if (std::shared_ptr<SnapMount> mount = snapMountOf(dir->Filespace)) {
    id = ns_.getNewInodeID();
    db::DbSnapInode row;
    row.InodeID = id;
    row.SnapMountInodeID = mount->InodeID;
    row.ParentInodeID = parent;
    row.Hl = objectHLUnder(*dir);
    row.Ll = name;
    row.ObjType = entryType(isDir);
    row.Ctime = row.Mtime = row.Atime = toDbTime(fromObjTime(now));
    row.Mode = mode;
    if (Error e = journal->dbHandle->SnapInodeSet(db::TxnToken(), row)) return {0, nullptr, e};
    auto [loaded, err] = ns_.getInodeFromWorkerPool(ctx, id, false);
    if (err) return {0, nullptr, err};
    info = std::move(loaded);
  } else {
    id = ns_.getNewInodeID();
    api::Object obj = newMainObject(*dir, name, objType, id, mode, now);
    logs::LogDebug(logs::TrFsInode, "Sending up object", {logs::JSON("strivelObject", ObjectJSON(obj))});
    // The number is mapped before the commit shows the object: a listing of
    // the directory meanwhile would give it a number of its own. Outside a
    // clone the events' file-space inode is the volume's.
    const uint64_t fsInode = dir->Filespace.FsInodeID;
    uint64_t mapped = 0;
    Result<uint64_t> objID = sendObjectMeta(ctx, obj, 0, [&](uint64_t staged) {
      Error e = journal->InsertInodeMapping(db::TxnToken(), id, fsInode, staged, parent);
      if (!e) mapped = staged;
      return e;
    });
    if (!objID.ok()) {
      if (mapped != 0)
        if (Error d = journal->DeleteInodeMapping(db::TxnToken(), id, fsInode, mapped); d && !db::IsNotFound(d))
          logs::LogError(d);
      return {0, nullptr, objID.error()};
    }
    obj.ObjectID = *objID;
    logs::LogDebug(logs::TrFsInode, "Sending up object done", {Uint("objId", obj.ObjectID)});
    auto [cached, err] =
        ns_.cacheInodebyObjectMeta(dir->Filespace, id, api::ObjectToObjectMetadata(obj), mapped == obj.ObjectID);
    if (err) return {0, cached, err};
    info = std::move(cached);
  }
  ns_.countLookup(id);
  entriesChanged(*dir, std::chrono::system_clock::now());
  return {id, std::move(info), {}};
}

Result<uint64_t> ServerObjects::sendObjectMeta(const Context& ctx, api::Object& obj, uint64_t opts,
                                               const std::function<Error(uint64_t)>& beforeCommit) {
  logs::Entry(logs::TrFsInode, {logs::String("msg", "sendObjectMeta"), Uint("objId", obj.ObjectID),
                                Uint("obj.Size", obj.Size)});
  sessionLease s(*owner_.recordSessions(), owner_.recordContext());
  if (s.borrowError()) return s.borrowError();
  const int64_t gid = api::InstrumentBegin(api::InstServSend);
  const api::TransactionOptions txo{opts};
  Result<uint64_t> id = api::SendObjBegin(*s, ctx, obj, false, txo, 0);
  Error err = id.ok() ? Error() : id.error();
  // A failure here retires the session, and the server drops what it staged.
  if (!err && beforeCommit) err = beforeCommit(*id);
  if (!err) err = api::SendObjEnd(*s, ctx, obj, txo);
  api::InstrumentEnd(api::InstServSend, gid, 0);
  s.result(err);
  if (err) return err;
  return *id;
}

}  // namespace jorv::mountagent::jorv

namespace jorv::mountagent::jorv {

std::pair<uint64_t, Error> ServerObjects::doPaObjUpdPrepare(const Context& ctx, uint32_t fsID, int64_t snapID,
                                                            uint64_t inodeID, uint64_t objID, bool isDir) {
  sessionLease s(*owner_.recordSessions(), owner_.recordContext());
  if (s.borrowError()) return {0, s.borrowError()};
  auto [id, err] = api::DoPaObjUpdPrepare(*s, ctx, fsID, snapID, inodeID, objID, isDir, true);
  s.result(err);
  return {id, err};
}

Error ServerObjects::deleteSnapObjectFast(const Context&, const inodeInfo& childInfo, const api::Filespace& filesp) {
  const std::shared_ptr<SnapMount> mount = snapMountOf(filesp);
  // Docked pages go back through their writer items; stored slots return to
  // their clone containers' free lists.
  clones_.removeSnapInodePages(mount ? mount->InodeID : 0, childInfo.ID);
  ns_.delWithInstr(cacheTypeInode, api::InstInodeCacheDel, childInfo.ID);
  if (Error e = owner_.journal()->snapInodeDelWithTxn(db::TxnToken(), childInfo.ID)) {
    logs::LogErrorWithMsg("snapInodeDel from journal",
                          {Uint("fsId", filesp.ID), logs::Int("snapId", filesp.SnapID), Uint("inodeID", childInfo.ID),
                           logs::Err(e)});
    return e;
  }
  return {};
}

Error ServerObjects::sendSingleObjectToTempStorage(const Context&, Handle& h, const api::Object*,
                                                   std::source_location loc) {
  Journal* const journal = owner_.journal();
  const uint64_t inodeID = h.Inode->ID;
  Result<db::DbSnapInode> row = journal->snapInodeGet(inodeID);
  if (!row.ok()) {
    logs::LogErrorWithMsg(loc.function_name(),
                          {logs::String("msg", fmt::format("InodeId not found in Journal.snapInode inodeId={}", inodeID)),
                           logs::Err(row.error())});
    return row.error();
  }
  row->ObjSize = h.ObjSize.load();
  if (Error e = journal->dbHandle->SnapInodeSet(db::TxnToken(), *row)) {
    logs::LogErrorWithMsg(loc.function_name(), {logs::Err(e)});
    return e;
  }
  return {};
}

std::pair<int32_t, Error> ServerObjects::GetObjRefCount(uint32_t fsID, uint64_t objID) {
  sessionLease s(*owner_.recordSessions(), owner_.recordContext());
  if (s.borrowError()) return {0, s.borrowError()};
  auto [n, err] = api::GetObjRefCount(*s, owner_.recordContext(), fsID, objID);
  s.result(err);
  return {err ? 0 : n, err};
}

}  // namespace jorv::mountagent::jorv
