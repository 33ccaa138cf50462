// Snapshot mounts: clones of snapshots under the clones directory, their
// fake inode ranges, and the busy and upload-state checks of file spaces.
#include <cerrno>

#include <fmt/format.h>

#include "api/filespace_ops.h"
#include "api/verb.h"
#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/base/trace_flag.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/namespace.h"

namespace jorv::mountagent::jorv {

using logs::Int;
using logs::Uint;

namespace {
std::string clonePath(uint64_t id) {
  return fmt::format("{}{}{}{}", DirSeparator, ClonesRootPath, DirSeparator, id);
}

}  // namespace

Result<Namespace::cloneMount> Namespace::MountClone(uint32_t fsID, int64_t snapID, bool readOnly) {
  logs::Entry(logs::TrFsSnap, {Uint("fsID", fsID), Int("snapID", snapID)});
  const bool events = options() && options()->EventLoggingEnabled.load() && journal();
  if (events) journal()->InsertEventRecord("MountCloneEntry", 0, fsID, 0, 0, 0, 0, "", {});
  cloneMount out;
  Error err = [&]() -> Error {
    std::optional<api::Filespace> fs;
    {
      std::shared_lock<std::shared_mutex> l(FilespMutex);
      for (const auto& [inode, f] : FilespaceMap)
        if (f.ID == fsID) fs = f;
    }
    if (!fs) {
      sessionLease s(*owner_.recordSessions(), owner_.recordContext());
      if (s.borrowError()) return s.borrowError();
      auto [fss, qerr] = api::queryFilespaces(*s, owner_.recordContext(), api::zeroOrMore);
      if (s.result(qerr)) return qerr;
      for (const api::Filespace& f : fss)
        if (f.ID == fsID) fs = f;
      if (!fs) {
        Error e = errors::Errorf("fsid {} not found", fsID);
        logs::LogError(e);
        return e;
      }
      logs::LogDebug(logs::TrFsSnap, "fs found",
                     {Uint("ID", fs->ID), logs::String("name", fs->Name), Uint("FsInodeID", fs->FsInodeID)});
    }
    Result<std::shared_ptr<SnapMount>> m = newSnapMount(*fs, snapID, fs->FsInodeID, readOnly);
    if (!m.ok()) return m.error();
    out = {clonePath((*m)->InodeID), (*m)->InodeID};
    return {};
  }();
  logs::Exit(logs::TrFsSnap, {logs::String("path", out.path), Uint("inodeID", out.inodeID), logs::Err(err)});
  if (events) journal()->InsertEventRecord("MountCloneExit", 0, fsID, 0, 0, out.inodeID, 0, "", err);
  if (err) return err;
  return out;
}

Result<std::shared_ptr<SnapMount>> Namespace::newSnapMount(const api::Filespace& filespace, int64_t snapID,
                                                           uint64_t filespInodeID, bool readOnly) {
  logs::Entry(logs::TrFsSnap,
              {logs::String("Name", filespace.Name), Int("snapID", snapID), Uint("filespInodeID", filespInodeID)});
  auto refuse = [&](const char* msg) -> Error {
    logs::LogErrorWithMsg(msg, {Uint("fsid", filespace.ID), Int("snapId", snapID)});
    return fuse::Errno(ENOSYS);
  };
  if (!journal()) return refuse("Journal is disabled.");
  if (!dbHandle()->IsSupportSnapMount()) return refuse("Snapshot mount is not supported by the journal driver.");

  auto m = std::make_shared<SnapMount>();
  m->Filespace = filespace;
  m->Filespace.SnapMount.reset();
  m->Filespace.SnapID = snapID;
  m->SnapID = snapID;
  m->ReadOnly = readOnly;
  const uint64_t id = getNewInodeID();
  if (id == 0) return errors::New("inode numbers are no longer issued");
  m->InodeID = id;
  const uint32_t fsID = m->Filespace.ID;

  // A mount that fails takes back what it made, newest first.
  std::vector<std::function<void()>> undo;
  auto fail = [&](Error e) -> Error {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    logs::Exit(logs::TrFsSnap, {logs::Err(e)});
    return e;
  };
  {
    std::unique_lock<std::shared_mutex> l(SnapMountMutex);
    SnapMountMap[id] = m;
  }
  undo.push_back([this, id] {
    std::unique_lock<std::shared_mutex> l(SnapMountMutex);
    SnapMountMap.erase(id);
    // A clones directory loaded meanwhile lists the mount.
    if (std::shared_ptr<inodeInfo> clones = cachedInode(SnapshotsRootInodeID)) {
      const std::string tag = GetRegisteredLocation(lockInodeChildren_NewSnapMount);
      if (lockInodeChildren(SnapshotsRootInodeID, tag)) {
        removeDirent(*clones, id);
        unlockInodeChildren(SnapshotsRootInodeID, tag);
      }
    }
  });

  auto rec = std::make_shared<inodeInfo>();
  rec->Attributes = FilesystemAttributes;
  rec->Attributes.Atime = rec->Attributes.Mtime = rec->Attributes.Ctime = std::chrono::system_clock::now();
  rec->IsFilespace = true;
  rec->IsDir = true;
  rec->Filespace = m->FilespaceRecord();
  rec->HL = clonePath(id);
  rec->Parent = SnapshotsRootInodeID;
  rec->ID = id;
  rec->ObjID = fsID;
  rec->PageSize = GetPageSize(m);
  setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, id, InodeMapEntry{fsID, id, SnapshotsRootInodeID},
               InodeMapCacheEntrySize);
  undo.push_back([this, id, fsID] {
    delWithInstr(cacheTypeInodeMap, api::InstInodeCacheDel, id);
    (void)journal()->DeleteInodeMapping(db::TxnToken(), id, id, fsID);
    // The listing numbered and mapped the clone's objects under the mount.
    (void)journal()->DeleteFilespaceInodeMappingChildren(db::TxnToken(), id);
    (void)journal()->snapInodeDelForSnap(id);
  });
  if (Error e = journal()->InsertInodeMapping(db::TxnToken(), id, id, fsID, SnapshotsRootInodeID)) return fail(e);
  auto [children, lerr] = getFilespaceDirEnts(owner_.recordContext(), rec->Filespace);
  if (lerr) return fail(lerr);
  rec->Children = std::move(children);
  setWithInstr(cacheTypeInode, api::InstInodeCacheSet, id, rec, inodeInfoCost);
  undo.push_back([this, id] { delWithInstr(cacheTypeInode, api::InstInodeCacheDel, id); });

  auto [clones, cerr] = getInodeFromWorkerPool(owner_.recordContext(), SnapshotsRootInodeID, false);
  if (cerr) return fail(cerr);
  if (!clones) return fail(ErrMissingInode);
  const std::string tag = GetRegisteredLocation(lockInodeChildren_NewSnapMount);
  bool locked = false;
  {
    std::unique_lock<std::shared_mutex> l(SnapMountMutex);
    locked = lockInodeChildren(SnapshotsRootInodeID, tag);
    auto& ch = clones->Children;
    if (locked && std::none_of(ch.begin(), ch.end(), [&](const Dirent& d) { return d.Inode == id; }))
      appendDirent(*clones, id, std::to_string(id), fuse::fuseutil::DT_Directory);
  }
  if (!locked) return fail(ErrLockFailed);
  if (Error e = journal()->snapMountCacheSet(*m)) {
    logs::LogErrorWithMsg("snapMountCacheSet failed", {Uint("inodeID", id), logs::Err(e)});
    removeDirent(*clones, id);
    unlockInodeChildren(SnapshotsRootInodeID, tag);
    return fail(e);
  }
  unlockInodeChildren(SnapshotsRootInodeID, tag);
  logs::Exit(logs::TrFsSnap, {});
  return m;
}

Error Namespace::loadSnapMountsFromCache() {
  if (!journal()) return {};
  auto [clones, cerr] = getInodeFromWorkerPool(owner_.recordContext(), SnapshotsRootInodeID, false);
  if (cerr) return cerr;
  if (!clones) return ErrMissingInode;
  Result<std::vector<std::shared_ptr<SnapMount>>> mounts = journal()->snapMountCacheLoadAll();
  if (!mounts.ok()) {
    logs::LogError(mounts.error());
    return mounts.error();
  }
  std::unique_lock<std::shared_mutex> l(SnapMountMutex);
  const std::string tag = GetRegisteredLocation(lockInodeChildren_LoadSnapMountsFromCache);
  if (!lockInodeChildren(SnapshotsRootInodeID, tag)) return ErrLockFailed;
  for (const std::shared_ptr<SnapMount>& m : *mounts) {
    const uint64_t top = assignFakeInodeRange();
    {
      std::lock_guard<std::mutex> g(m->snapLock);
      m->InodeRangeCurrent = top;
      m->InodeCurrent = top;
    }
    SnapMountMap[m->InodeID] = m;
    auto& ch = clones->Children;
    if (std::none_of(ch.begin(), ch.end(), [&](const Dirent& d) { return d.Inode == m->InodeID; }))
      appendDirent(*clones, m->InodeID, std::to_string(m->InodeID), fuse::fuseutil::DT_Directory);
  }
  unlockInodeChildren(SnapshotsRootInodeID, tag);
  return {};
}

namespace {
void storeFakeLwm(db::DbHandle* store, uint64_t lwm) {
  if (!store) return;
  if (Error e = store->SetInodeHwm(db::InodeWMTypeFakeInodeLWM, lwm))
    logs::LogError(errors::WithMessage(e, "Failed to set fake inode LWM to journal"));
}
}  // namespace

uint64_t Namespace::assignFakeInodeRange() {
  std::lock_guard<std::mutex> g(fakeInodeRangeMutex);
  const uint64_t top = fakeInodeRangeLWM;
  fakeInodeRangeLWM = top - fakeInodeRangeSize;
  storeFakeLwm(dbHandle(), fakeInodeRangeLWM);
  return top;
}

void Namespace::recycleFakeInodeRange() {
  std::shared_lock<std::shared_mutex> l(SnapMountMutex);
  uint64_t lwm = InodeIDMax;
  std::vector<std::unique_lock<std::mutex>> held;
  if (!SnapMountMap.empty()) {
    uint64_t lowest = InodeIDMax;
    for (const auto& [id, m] : SnapMountMap) {
      held.emplace_back(m->snapLock);
      lowest = std::min(lowest, m->InodeRangeCurrent);
    }
    lwm = lowest - fakeInodeRangeSize;
  }
  std::lock_guard<std::mutex> g(fakeInodeRangeMutex);
  fakeInodeRangeLWM = lwm;
  storeFakeLwm(dbHandle(), lwm);
}

Error Namespace::UnmountClone(const std::shared_ptr<SnapMount>& m) {
  const uint64_t id = m->InodeID;
  owner_.removeSnapMountPages(id);
  if (journal()) {
    Result<db::IterPtr> it = dbHandle()->SnapInodeGetForSnap(id);
    if (it.ok()) {
      for (uint64_t inode = 0; (*it)->Scan(&inode);) delWithInstr(cacheTypeInode, api::InstInodeCacheDel, inode);
      (void)(*it)->Close();
    }
    if (Error e = journal()->snapInodeDelForSnap(id)) {
      logs::LogErrorWithMsg("snapInodeDelForSnap failed", {Uint("inodeID", id), logs::Err(e)});
      return e;
    }
  }
  // The clone's own directory goes with its contents.
  delWithInstr(cacheTypeInode, api::InstInodeCacheDel, id);
  {
    std::unique_lock<std::shared_mutex> l(SnapMountMutex);
    SnapMountMap.erase(id);
  }
  auto [clones, cerr] = getInodeFromWorkerPool(owner_.recordContext(), SnapshotsRootInodeID, false);
  if (cerr) return cerr;
  if (!clones) return ErrMissingInode;
  const std::string tag = GetRegisteredLocation(lockInodeChildren_UnmountClone);
  {
    std::unique_lock<std::shared_mutex> l(SnapMountMutex);
    if (!lockInodeChildren(SnapshotsRootInodeID, tag)) return ErrLockFailed;
    removeDirent(*clones, id);
  }
  Error err;
  if (journal()) {
    if (Error e = dbHandle()->SnapMountCacheDel(id)) {
      logs::LogErrorWithMsg("snapMountCacheDel failed", {Uint("inodeID", id), logs::Err(e)});
      err = e;
    }
  }
  unlockInodeChildren(SnapshotsRootInodeID, tag);
  // After the children lock: the recycling takes SnapMountMutex, which
  // comes before that lock.
  recycleFakeInodeRange();
  return err;
}

namespace {
Context skipCacheContext(const Context& ctx) { return Context::WithValue(ctx, kSkipSetInMemoryCache, true); }

std::vector<Dirent> childrenOf(Namespace& fs, inodeInfo& dir) {
  const std::string tag = GetRegisteredLocation(locationCount);
  if (!fs.lockInodeChildrenShared(dir.ID, tag)) return {};
  std::vector<Dirent> out = dir.Children;
  fs.unlockInodeChildren(dir.ID, tag);
  return out;
}
}  // namespace

Error Namespace::cacheSnapChildren(const Context& ctx, inodeInfo& root) {
  if (!root.IsDir || !snapMountOf(root.Filespace)) return {};
  const Context skip = skipCacheContext(ctx);
  for (const Dirent& d : childrenOf(*this, root)) {
    if (d.Name == "." || d.Name == "..") continue;
    auto [child, err] = getInodeFromWorkerPool(skip, d.Inode, false);
    if (err) return err;
    if (child && child->IsDir)
      if (Error e = cacheSnapChildren(ctx, *child)) return e;
  }
  return {};
}

Error Namespace::removeInMemoryInodeCaches(const Context& ctx, inodeInfo& root, bool skipMissing) {
  const Context skip = skipCacheContext(ctx);
  for (const Dirent& d : childrenOf(*this, root)) {
    if (d.Name == "." || d.Name == "..") continue;
    auto [child, err] = getInodeFromWorkerPool(skip, d.Inode, false);
    if (err) return err;
    if (!child) {
      if (!skipMissing) return errors::New("Failed to find inode " + std::to_string(d.Inode));
    } else if (child->IsDir) {
      if (Error e = removeInMemoryInodeCaches(ctx, *child, skipMissing)) return e;
    }
    delWithInstr(cacheTypeInode, api::InstInodeCacheDel, d.Inode);
  }
  delWithInstr(cacheTypeInode, api::InstInodeCacheDel, root.ID);
  return {};
}

std::pair<bool, bool> Namespace::IsFilespaceBusy(uint32_t fsID, uint64_t fsInodeID) {
  if (owner_.CheckAndLogOpenHandleForFs(fsID, fsInodeID, true, false)) return {true, false};
  return CheckUploadCacheForFs(fsID, fsInodeID, false);
}

std::pair<bool, bool> Namespace::CheckUploadCacheForFs(uint32_t fsID, uint64_t fsInodeID, bool logStatus) {
  if (!journal()) return {false, false};
  Result<db::UploadCacheCounts> c = journal()->CheckUploadCacheForFs(fsID);
  if (!c.ok() && dbHandle()->ErrIsDeadlockOrTimeout(c.error())) {
    if (logStatus) logs::LogWarning("CheckUploadCacheForFs deadlock", {Uint("fsID:", fsID), Uint("inodeID", fsInodeID)});
    return {true, false};
  }
  const int64_t mbs = c.ok() ? c->MbCount : 0, damaged = c.ok() ? c->DamagedMbCount : 0;
  logs::Fields counts{Uint("fsID:", fsID), Uint("inodeID", fsInodeID), Int("mbCount", mbs), Int("damagedMbCount", damaged)};
  if (!c.ok() || damaged > 0) {
    logs::Fields f = counts;
    f.push_back(logs::Err(c.error()));
    logs::LogErrorWithMsg("CheckUploadCacheForFs failed", f);
    return {true, true};
  }
  if (mbs == 0) return {false, false};
  logs::LogDebug(logs::TrFsSnap, "CheckUploadCacheForFs", counts);
  if (logStatus) logs::LogWarning("CheckUploadCacheForFs", counts);
  if (LogIsFlagEnabled(logs::TrFsDbStatus)) {
    db::UploadStatus st = GetUploadStatus();
    logs::LogDebug(logs::TrFsDbStatus, "DB record counts",
                   {Int("ucCount", st.UcCount), Int("roCount", st.RoCount), Int("ccCount", st.CcCount),
                    Int("cnCount", st.DedupCntrCount), Int("cnCount", st.CloneCntrCount)});
    logs::LogDebug(logs::TrFsDbStatus, "SHOW ENGINE INNODB STATUS", {logs::String("dbStatus", st.DbStatus)});
  }
  return {true, false};
}

db::UploadStatus Namespace::GetUploadStatus() {
  if (!journal()) return {};
  return dbHandle()->GetUploadStatus();
}

bool Namespace::ClonesExistsForSnapshot(int64_t snapID) {
  std::unique_lock<std::shared_mutex> l(SnapMountMutex);
  for (const auto& [id, m] : SnapMountMap)
    if (m->SnapID == snapID) return true;
  return false;
}

}  // namespace jorv::mountagent::jorv
