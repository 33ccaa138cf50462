// The stored extended-attribute map of an inode: its first read and its
// whole store after a change.
#include "mount-agent/jorv/ops/ext_attrs.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "api/instr/instr.h"
#include "api/object_meta_ops.h"
#include "api/objects.h"
#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/base/consts.h"
#include "mount-agent/jorv/journal/journal.h"
#include "mount-agent/jorv/journal/megablock_uploads.h"
#include "mount-agent/jorv/journal/server_objects.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/mb_list_install.h"
#include "mount-agent/jorv/namespace/namespace.h"
#include "mount-agent/jorv/ops/size_changes.h"

namespace jorv::mountagent::jorv {

using logs::Uint;

Error ExtAttrs::loadExtAttrMap(const Context& ctx, const std::shared_ptr<inodeInfo>& inode,
                               std::string_view missingMsg) {
  if (inode->ExtAttrMap) return {};
  if (inode->ExtAttrSize == 0) {
    inode->ExtAttrMap = std::make_shared<std::map<std::string, std::string>>();
    return {};
  }
  const bool inClone = static_cast<bool>(inode->Filespace.SnapMount);
  uint64_t mbID = 0;
  if (!inClone) {
    std::shared_ptr<api::MbList> list = std::atomic_load(&inode->MbList);
    if (!list) {
      const uint64_t since = mbListReadBegins();
      auto [fresh, err] = ns_.queryMbForObjWithLock(ctx, nullptr, inode->Filespace.ID, inode->Filespace.SnapID,
                                                    inode->ID, inode->ObjID, true);
      if (err) {
        logs::LogErrorWithMsg("unable to query megablocks", {Uint("inodeID", inode->ID), logs::Err(err)});
        return fuse::Errno(EIO);
      }
      installMbList(*inode, fresh, since);
      list = fresh;
    }
    std::optional<uint64_t> mb = list ? list->Get(XattrMbSeqNum) : std::nullopt;
    // 0 would name a megablock still held locally; the attribute megablock
    // is always sent at once, so none is there to read.
    if (!mb || *mb == 0) {
      logs::LogErrorWithMsg(missingMsg, {Uint("inodeID", inode->ID)});
      return fuse::Errno(EIO);
    }
    mbID = *mb;
  }
  auto [attrs, err] = ns_.queryExtAttrFromMb(ctx, inode->Filespace, inode->ID, mbID, inode->ExtAttrSize, !inClone);
  inode->ExtAttrMap = attrs;
  if (err || !attrs) {
    logs::LogErrorWithMsg("unable to read extended attributes", {Uint("inodeID", inode->ID), logs::Err(err)});
    return fuse::Errno(EIO);
  }
  return {};
}

Error ExtAttrs::updateExtAttr(const Context& ctx, const std::shared_ptr<inodeInfo>& inode) {
  const auto now = std::chrono::system_clock::now();
  static const std::map<std::string, std::string> kNone;
  Result<std::string> text = encodeExtAttrMap(inode->ExtAttrMap ? *inode->ExtAttrMap : kNone);
  if (!text.ok()) return errors::Wrap(text.error(), "failed to marshal objInfo");
  // Nothing writes a clone's attribute pages: recording a new size there
  // would make the clone's stored map unreadable.
  if (inode->Filespace.SnapMount) return fuse::Errno(EOPNOTSUPP);
  const uint32_t length = static_cast<uint32_t>(text->size());

  auto [newID, perr] = objects_.doPaObjUpdPrepare(ctx, inode->Filespace.ID, inode->Filespace.SnapID, inode->ID,
                                                   inode->ObjID, inode->IsDir);
  if (perr) return perr;
  if (newID != 0 && newID != inode->ObjID) {
    inode->ObjID = newID;
    ns_.setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, inode->ID,
                     InodeMapEntry{newID, inode->Filespace.FsInodeID, inode->Parent}, InodeMapCacheEntrySize);
    if (Error e = owner_.journal()->InsertInodeMapping(db::TxnToken(), inode->ID, inode->Filespace.FsInodeID,
                                                              newID, inode->Parent))
      return e;
  }

  api::Object mb = megablockObject(*inode, length, 0, true);
  mb.CreationTime = mb.ModificationTime = mb.Atime = api::ObjTime::FromSys(now);
  Result<uint64_t> up =
      uploads_.uploadMegaBlock(ctx, inode, &mb, nullptr, std::as_bytes(std::span(*text)), XattrMbSeqNum, {});
  if (!up.ok()) return up.error();
  inode->ExtAttrSize = length;

  sessionLease s(*owner_.recordSessions(), owner_.recordContext());
  if (s.borrowError()) return s.borrowError();
  fuse::fuseops::InodeAttributes a;
  {
    std::shared_lock<std::shared_mutex> l(inode->attrMutex);
    a = inode->Attributes;
  }
  auto [parent, gerr] = ns_.getInodeFromWorkerPool(ctx, inode->Parent, false);
  if (gerr || !parent) {
    Error e = gerr ? gerr : fuse::Errno(ENOENT);
    logs::LogErrorWithMsg("error getting inode parentInfo", {logs::Uint("inodeID", inode->ID), logs::Err(e)});
    return s.result(e);
  }
  const uint64_t parentObj = parent->IsFilespace ? 0 : parent->ObjID;
  Error err = api::UpdateObjinfoByID(*s, ctx, inode->Filespace.ID, inode->Filespace.SnapID, parentObj, inode->Parent,
                                     inode->ObjID, a.Size, inode->ExtAttrSize, a.Mode, api::ObjTime::FromSys(a.Ctime),
                                     api::ObjTime::FromSys(a.Mtime), api::ObjTime::FromSys(a.Atime),
                                     sizes_.keptMbSeq(inode->ID, a.Size));
  if (err) return s.result(err);
  const uint64_t since = mbListReadBegins();
  auto [list, qerr] = ns_.queryMbForObjWithLock(ctx, nullptr, inode->Filespace.ID, inode->Filespace.SnapID,
                                                inode->ID, inode->ObjID, true);
  if (qerr) return s.result(qerr);
  installMbList(*inode, list, since);
  s.result({});
  ns_.setWithInstr(cacheTypeInode, api::InstInodeCacheSet, inode->ID, inode, ns_.inodeInfoCost);
  return {};
}

}  // namespace jorv::mountagent::jorv
