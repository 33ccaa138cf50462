// Volumes: file spaces of the node shown as directories under the root, and
// their write-access states.
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "api/filespace_ops.h"
#include "api/verb.h"
#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/namespace.h"

namespace jorv::mountagent::jorv {

using logs::Uint;

namespace {
std::string_view withoutLeadingSlash(std::string_view name) {
  return name.starts_with('/') ? name.substr(1) : name;
}
}  // namespace

Result<std::string> Namespace::GetVolumeListBytes() {
  std::string out = "[";
  std::shared_lock<std::shared_mutex> l(FilespMutex);
  for (const auto& [inode, fs] : FilespaceMap) {
    if (out.size() > 1) out += ",";
    out += fs.JSON();
  }
  return out + "]";
}

Result<uint64_t> Namespace::CreateVolume(api::Session& session, uint32_t volId, std::string name) {
  logs::Entry(logs::TrFsInode, {Uint("volId", volId), logs::String("name", name)});
  const bool events = options() && options()->EventLoggingEnabled.load() && journal();
  if (events) journal()->InsertEventRecord("CreateVolumeEntry", 0, volId, 0, 0, 0, 0, eventOpText(name), {});
  uint64_t inodeID = 0;
  // Two creations of one volume must not both pass the checks below.
  std::lock_guard<std::mutex> serial(createVolumeMutex);
  Error err = [&]() -> Error {
    {
      std::shared_lock<std::shared_mutex> l(FilespMutex);
      for (const auto& [inode, fs] : FilespaceMap) {
        if (withoutLeadingSlash(fs.Name) == name) return errors::Errorf("volume {} already exists", name);
        if (fs.ID == volId) return errors::Errorf("volume with id {} already exists", volId);
      }
    }
    {
      std::shared_lock<std::shared_mutex> l(volumeAccess.VolAccessMapMutex);
      if (volumeAccess.VolAccessMap.contains(volId)) {
        Error e = errors::Errorf("inconsistent state, no FilespaceMap for volId {} but found access state record",
                                 volId);
        logs::LogError(e);
        return e;
      }
    }
    auto [fss, qerr] = api::queryFilespaces(session, owner_.recordContext(), api::zeroOrMore);
    if (qerr) return qerr;
    logs::LogDebug(logs::TrFsInode, "Filespaces found", {Uint("num", fss.size())});
    std::optional<api::Filespace> fs;
    for (const api::Filespace& f : fss) {
      if (f.ID != volId) continue;
      if (!name.empty() && f.Name != "/" + name) continue;
      fs = f;
      break;
    }
    if (!fs) {
      if (name.empty()) return errors::Errorf("volume with id {} doesn't exist on the kuvo server", volId);
      return errors::Errorf("volume {} with id {} doesn't exist on the kuvo server", name, volId);
    }
    if (name.empty()) {
      name = std::string(withoutLeadingSlash(fs->Name));
      logs::LogDebug(logs::TrFsInode, "volume name found", {logs::String("name", name)});
    }
    std::optional<std::string> dirName = entryName(fs->Name, "file space");
    if (!dirName) return errors::Errorf("volume name {} cannot be a directory name", fs->Name);
    auto [paType, perr] = api::GetFSInfo(session, owner_.recordContext(), volId);
    if (perr) return perr;
    fs->PaType = paType;
    bool added = false;
    {
      std::unique_lock<std::shared_mutex> l(FilespMutex);
      inodeID = getExistingInodeIDForFilespaceID(volId);
      if (inodeID == 0) {
        inodeID = getNewInodeID();
        logs::LogDebug(logs::TrFsInode, "got new inode", {Uint("inodeID", inodeID)});
      }
      fs->FsInodeID = inodeID;
      added = !FilespaceMap.contains(inodeID);
      FilespaceMap[inodeID] = *fs;
      logs::LogDebug(logs::TrFsInode, "adding entry to FilespaceMap", {Uint("fsID", volId), Uint("inodeID", inodeID)});
    }
    owner_.volumeAttaching(session, *fs);
    auto [root, rerr] = getInodeFromWorkerPool(owner_.recordContext(), RootInodeID, false);
    if (rerr || !root) {
      // A volume that never reached the root is not left half made.
      if (added) {
        std::unique_lock<std::shared_mutex> l(FilespMutex);
        FilespaceMap.erase(inodeID);
      }
      inodeID = 0;
      return rerr ? rerr : ErrMissingInode;
    }
    const std::string tag = GetRegisteredLocation(lockInodeChildren_CreateVolume);
    if (!lockInodeChildren(RootInodeID, tag)) return ErrLockFailed;
    logs::LogDebug(logs::TrFsInode, "root info", {Uint("children", root->Children.size())});
    appendDirent(*root, inodeID, *dirName, fuse::fuseutil::DT_Directory);
    logs::LogDebug(logs::TrFsInode, "root info", {Uint("children", root->Children.size())});
    inodeRefcountChan->Push({inodeID, 1});
    setWithInstr(cacheTypeInode, api::InstInodeCacheSet, RootInodeID, root, inodeInfoCost);
    unlockInodeChildren(RootInodeID, tag);
    return {};
  }();
  if (err) inodeID = 0;
  logs::Exit(logs::TrFsInode, {Uint("inodeID", inodeID), logs::Err(err)});
  if (events) journal()->InsertEventRecord("CreateVolumeExit", 0, volId, 0, 0, inodeID, 0, eventOpText(name), err);
  if (err) return err;
  return inodeID;
}

Result<uint32_t> Namespace::UnmountVolume(uint64_t inodeId) {
  logs::Entry(logs::TrFsInode, {Uint("inodeID", inodeId)});
  const bool events = options() && options()->EventLoggingEnabled.load() && journal();
  if (events) journal()->InsertEventRecord("UnmountVolumeEntry", 0, 0, 0, 0, inodeId, 0, "", {});
  uint32_t fsID = 0;
  Error err = [&]() -> Error {
    std::shared_ptr<SnapMount> mount;
    {
      std::shared_lock<std::shared_mutex> l(SnapMountMutex);
      if (auto it = SnapMountMap.find(inodeId); it != SnapMountMap.end()) mount = it->second;
    }
    if (mount) {
      const int tries = nsSettings.SnapMountBusyTries;
      bool open = true;
      for (int i = 1; i <= tries && open; ++i) {
        open = owner_.HasOpenHandleForSnapmount(inodeId, i == tries);
        if (open) std::this_thread::sleep_for(nsSettings.BusyRetryInterval);
      }
      if (open) owner_.CloseOpenHandleForSnapmount(inodeId);
      return UnmountClone(mount);
    }
    std::string name;
    {
      std::shared_lock<std::shared_mutex> l(FilespMutex);
      if (auto it = FilespaceMap.find(inodeId); it != FilespaceMap.end()) {
        fsID = it->second.ID;
        name = it->second.Name;
      }
    }
    // Until something is deleted a failure puts the prior state back.
    std::optional<VolumeAccessState> prior;
    if (fsID != 0) {
      std::unique_lock<std::shared_mutex> l(volumeAccess.VolAccessMapMutex);
      auto it = volumeAccess.VolAccessMap.find(fsID);
      if (it != volumeAccess.VolAccessMap.end()) prior = it->second;
      if (it == volumeAccess.VolAccessMap.end() || it->second.WriteState == VolumeReadWrite)
        logs::LogWarning("UnmountVolume marking volume read only without flush", {Uint("fsID", fsID)});
      VolumeAccessState& st = volumeAccess.VolAccessMap[fsID];
      st.WriteState = VolumeDismounting;
      st.DismountTime = std::chrono::system_clock::now();
    }
    auto restore = [&](Error e) {
      std::unique_lock<std::shared_mutex> l(volumeAccess.VolAccessMapMutex);
      if (prior) volumeAccess.VolAccessMap[fsID] = *prior;
      else volumeAccess.VolAccessMap.erase(fsID);
      return e;
    };
    if (fsID == 0) return errors::Errorf("volume matching inode ID {} not found", inodeId);
    logs::LogDebug(logs::TrFsInode, "unmounting volume",
                   {Uint("volId", fsID), Uint("inodeID", inodeId), logs::String("name", name)});
    // Neither open handles nor megablocks still to upload may be left behind.
    bool busy = true, pending = true;
    for (int i = 1, tries = nsSettings.VolumeBusyTries; i <= tries; ++i) {
      busy = owner_.CheckAndLogOpenHandleForFs(fsID, inodeId, false, i == tries);
      pending = false;
      if (journal()) {
        Result<db::UploadCacheCounts> c = journal()->CheckUploadCacheForFs(fsID);
        if (!c.ok()) return restore(c.error());
        pending = c->MbCount > c->DamagedMbCount;
      }
      if (!busy && !pending) break;
      if (i < tries) std::this_thread::sleep_for(nsSettings.BusyRetryInterval);
    }
    if (busy) return restore(errors::Errorf("volume {} is busy", fsID));
    if (pending) return restore(errors::Errorf("volume {} has pending uploads", fsID));
    auto [vol, verr] = getInodeFromWorkerPool(owner_.recordContext(), inodeId, false);
    if (verr) return restore(verr);
    if (!vol) return restore(errors::Errorf("volume matching inode ID {} not found", inodeId));
    if (vol->Parent != RootInodeID) {
      Error e = errors::Errorf("invalid parent inode id ({}), expected {}", vol->Parent, RootInodeID);
      logs::LogErrorWithMsg("invalid parent inode id", {Uint("parent ID", vol->Parent), logs::Err(e)});
      return restore(e);
    }
    auto [root, rerr] = getInodeFromWorkerPool(owner_.recordContext(), RootInodeID, false);
    if (rerr) return restore(rerr);
    if (!root) return restore(ErrMissingInode);
    const std::string tag = GetRegisteredLocation(lockInodeChildren_UnmountVolume);
    auto childIndex = [&]() -> std::optional<size_t> {
      for (size_t i = 0; i < root->Children.size(); ++i)
        if (root->Children[i].Inode == inodeId) return i;
      return std::nullopt;
    };
    if (!lockInodeChildren(RootInodeID, tag)) return restore(ErrLockFailed);
    const bool isChild = childIndex().has_value();
    unlockInodeChildren(RootInodeID, tag);
    if (!isChild) {
      Error e = errors::Errorf("inode {} is not a child of root", inodeId);
      logs::LogError(e);
      return restore(e);
    }
    if (journal()) {
      auto [ids, qerr] = journal()->UploadCacheQueryInodeIDListByFs(fsID);
      if (qerr) return restore(qerr);
      for (uint64_t id : ids) {
        if (Error e = journal()->DeleteUploadCacheInodeForce(fsID, id, nullptr, true)) {
          logs::LogErrorWithMsg("DeleteInode from journal", {Uint("fsID", fsID), Uint("inodeID", id), logs::Err(e)});
          return fuse::Errno(EIO);
        }
      }
    }
    if (Error e = removeInMemoryInodeCaches(owner_.recordContext(), *vol, true)) return e;
    delWithInstr(cacheTypeInodeMap, api::InstInodeCacheDel, inodeId);
    if (journal()) {
      if (Error e = journal()->DeleteInodeMapping(db::TxnToken(), inodeId, 0, fsID)) return e;
      if (Error e = journal()->DeleteFilespaceInodeMappingChildren(db::TxnToken(), inodeId)) return e;
    }
    if (!lockInodeChildren(RootInodeID, tag)) return ErrLockFailed;
    std::optional<size_t> idx = childIndex();
    if (!idx) {
      unlockInodeChildren(RootInodeID, tag);
      Error e = errors::Errorf("inode {} is not a child of root any more", inodeId);
      logs::LogError(e);
      return e;
    }
    auto& ch = root->Children;
    logs::LogDebug(logs::TrFsInode, "volume under root", {Uint("index", *idx), Uint("children", ch.size())});
    removeDirent(*root, ch[*idx].Inode);
    logs::LogDebug(logs::TrFsInode, "volume removed from root", {Uint("children", ch.size())});
    unlockInodeChildren(RootInodeID, tag);
    delWithInstr(cacheTypeInode, api::InstInodeCacheDel, inodeId);
    setWithInstr(cacheTypeInode, api::InstInodeCacheSet, RootInodeID, root, inodeInfoCost);
    {
      std::unique_lock<std::shared_mutex> l(FilespMutex);
      FilespaceMap.erase(inodeId);
    }
    {
      std::unique_lock<std::shared_mutex> l(volumeAccess.VolAccessMapMutex);
      volumeAccess.VolAccessMap.erase(fsID);
    }
    return {};
  }();
  logs::Exit(logs::TrFsInode, {logs::Err(err)});
  if (events) journal()->InsertEventRecord("UnmountVolumeExit", 0, fsID, 0, 0, inodeId, 0, "", err);
  if (err) return err;
  return fsID;
}

Error Namespace::OpValidForVolumeState(uint64_t inode, FilesystemOpCode op) {
  auto [info, err] = getInodeFromWorkerPool(owner_.recordContext(), inode, false);
  if (err) {
    logs::LogError(err);
    return fuse::Errno(EIO);
  }
  if (!info) {
    logs::LogErrorWithMsg(fmt::format("could not find inode {}", inode), {logs::Err(ErrMissingInode)});
    return fuse::Errno(EIO);
  }
  if (snapMountOf(info->Filespace) || info->Filespace.SnapID > 0 || info->Filespace.ID == 0) return {};
  int state = VolumeReadWrite;
  {
    std::shared_lock<std::shared_mutex> l(volumeAccess.VolAccessMapMutex);
    auto it = volumeAccess.VolAccessMap.find(info->Filespace.ID);
    if (it == volumeAccess.VolAccessMap.end()) return {};
    state = it->second.WriteState;
  }
  if (state < VolumeReadWrite || state > VolumeDismounting) state = VolumeReadWrite;
  auto refuse = [&](int e) -> Error {
    if (op != OpWriteFile) return fuse::Errno(e);
    Error r = fuse::Errno(e);
    logs::LogErrorWithMsg("Disallowed WriteFile op", {Uint("inodeID", inode), logs::Err(r)});
    return r;
  };
  switch (op) {
    case OpStatFS: case OpForgetInode: case OpReleaseDirHandle: case OpReleaseFileHandle: case OpDestroy:
      return {};
    case OpLookUpInode: case OpGetInodeAttributes: case OpOpenDir: case OpReadDir: case OpOpenFile:
    case OpReadFile: case OpReadSymlink: case OpGetXattr: case OpListXattr:
      return state == VolumeDismounting ? fuse::Errno(EIO) : Error();
    case OpSetInodeAttributes: case OpMkDir: case OpMkNode: case OpCreateFile: case OpCreateSymlink:
    case OpCreateLink: case OpRename: case OpRmDir: case OpRemoveXattr: case OpSetXattr: case OpWriteFile:
      if (state == VolumeReadWrite) return {};
      return refuse(state == VolumeDismounting ? EIO : EROFS);
    case OpUnlink: case OpSyncFile: case OpFlushFile: case OpFallocate:
      if (state == VolumeReadOnly) return fuse::Errno(EROFS);
      return state == VolumeDismounting ? fuse::Errno(EIO) : Error();
  }
  logs::LogErrorWithMsg("unknown filesystem opcode",
                        {logs::Int("op", op), logs::Err(errors::New("unknown filesystem opcode"))});
  return fuse::Errno(EIO);
}

bool Namespace::isFixedInode(uint64_t id) {
  if (id == RootInodeID || id == SnapshotsRootInodeID) return true;
  {
    std::shared_lock<std::shared_mutex> l(FilespMutex);
    if (FilespaceMap.contains(id)) return true;
  }
  std::shared_lock<std::shared_mutex> l(SnapMountMutex);
  return SnapMountMap.contains(id);
}

}  // namespace jorv::mountagent::jorv
