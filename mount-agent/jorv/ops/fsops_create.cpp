// Creating names: volumes at the root, directories, files and nodes.
#include <cerrno>

#include <fmt/format.h>

#include "api/filespace_ops.h"
#include "api/proto_errors.h"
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

bool validVolumeName(std::string_view name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Error refuseLongName(std::string_view name) {
  if (name.size() <= kMaxNameLen) return {};
  logs::LogInfo("name too long: refused",
                {Uint("length", name.size()), logs::String("begins", std::string(name.substr(0, 32)))});
  return fuse::Errno(ENAMETOOLONG);
}

Error Filesystem::reserveChildName(const Context& ctx, uint64_t parent, const std::string& name) {
  auto [dir, err] = getInodeFromWorkerPool(ctx, parent, false);
  if (err) {
    logs::LogErrorWithMsg("error getting inode info", {logs::Err(err)});
    return fuse::Errno(EIO);
  }
  if (!dir) return fuse::Errno(ENOENT);
  const std::string tag = GetRegisteredLocation(-1);
  if (!ns.lockInodeChildren(parent, tag)) return ErrLockFailed;
  bool taken = std::any_of(dir->Children.begin(), dir->Children.end(), [&](const Dirent& d) { return d.Name == name; });
  if (!taken) {
    std::lock_guard<std::mutex> g(reservedNamesMutex);
    taken = !reservedNames.emplace(parent, name).second;
  }
  ns.unlockInodeChildren(parent, tag);
  if (taken) {
    logs::LogDebug(logs::TrFsWrite, "name exists", {Uint("parent", parent), logs::String("name", name)});
    return fuse::Errno(EEXIST);
  }
  return {};
}

void Filesystem::releaseChildName(uint64_t parent, const std::string& name) {
  std::lock_guard<std::mutex> g(reservedNamesMutex);
  reservedNames.erase({parent, name});
}

namespace {
// A name reserved in its directory until the scope ends.
class nameReservation {
 public:
  explicit nameReservation(Filesystem& fs) : fs_(fs) {}
  ~nameReservation() {
    if (held_) fs_.releaseChildName(parent_, name_);
  }
  nameReservation(const nameReservation&) = delete;
  nameReservation& operator=(const nameReservation&) = delete;
  Error take(const Context& ctx, uint64_t parent, const std::string& name) {
    if (Error e = fs_.reserveChildName(ctx, parent, name)) return e;
    held_ = true;
    parent_ = parent;
    name_ = name;
    return {};
  }

 private:
  Filesystem& fs_;
  bool held_ = false;
  uint64_t parent_ = 0;
  std::string name_;
};

bool poolRefusesWrites(Filesystem& fs) {
  std::shared_lock<std::shared_mutex> l(fs.targetPool.targetPoolStateMutex);
  return fs.targetPool.targetPoolAccess != 0;
}

void copyAttributes(inodeInfo& info, fo::ChildInodeEntry& entry) {
  std::shared_lock<std::shared_mutex> l(info.attrMutex);
  entry.Attributes = info.Attributes;
}
}  // namespace

Result<api::Filespace> Filesystem::createFilespace(const Context& ctx, const std::string& name) {
  sessionLease s(*SessPool, ctx);
  if (s.borrowError()) return s.borrowError();
  Result<api::Filespace> r = api::NewFilespace(*s, ctx, "/" + name, std::string(api::JorvFSType), "");
  if (!r.ok()) {
    // An existing file space is an answer, not a fault of the session.
    const auto* a = r.error().As<api::AbortError>();
    s.result(a && a->AbortReason == api::AbortFSAlreadyDefined ? Error() : r.error());
  }
  return r;
}

Error Filesystem::mkDirWork(OpFrame& f, fo::MkDirOp& op) {
  const Context& ctx = f.ctx();
  if (poolRefusesWrites(*this)) {
    logs::LogError(fuse::Errno(EACCES));
    return fuse::Errno(EACCES);
  }
  std::shared_ptr<inodeInfo> info;
  uint64_t newID = 0;
  if (op.Parent == RootInodeID) {
    if (!validVolumeName(op.Name)) {
      logs::LogInfo("invalid volume name", {logs::String("name", op.Name)});
      return fuse::Errno(EINVAL);
    }
    nameReservation reserved(*this);
    if (Error e = reserved.take(ctx, RootInodeID, op.Name)) return e;
    Result<api::Filespace> created = createFilespace(ctx, op.Name);
    if (!created.ok()) {
      const auto* a = created.error().As<api::AbortError>();
      if (!a || a->AbortReason != api::AbortFSAlreadyDefined) {
        logs::LogError(created.error());
        return fuse::Errno(EIO);
      }
      logs::LogDebug(logs::TrFsWrite, "directory exists on the kuvo server", {logs::String("name", op.Name)});
    }
    sessionLease s(*SessPool, ctx);
    if (s.borrowError()) {
      logs::LogError(s.borrowError());
      return fuse::Errno(EIO);
    }
    Result<api::Filespace> fs = api::GetFilespace(*s, ctx, "/" + op.Name);
    if (!fs.ok()) {
      logs::LogError(s.result(fs.error()));
      return fuse::Errno(EIO);
    }
    std::string volName = fs->Name.starts_with('/') ? fs->Name.substr(1) : fs->Name;
    Result<uint64_t> vol = ns.CreateVolume(*s, fs->ID, volName);
    if (!vol.ok()) {
      logs::LogErrorWithMsg("error creating volume", {logs::Err(vol.error())});
      s.result(fuse::Errno(EIO));
      return fuse::Errno(EIO);
    }
    newID = *vol;
    auto [loaded, err] = getInodeFromWorkerPool(ctx, newID, false);
    if (err || !loaded) {
      logs::LogErrorWithMsg("error getting inode info", err ? logs::Fields{logs::Err(err)} : logs::Fields{});
      s.result(fuse::Errno(ENOENT));
      return fuse::Errno(ENOENT);
    }
    info = std::move(loaded);
  } else if (op.Parent == SnapshotsRootInodeID) {
    logs::LogInfo("mkdir is not allowed under snapshot root directory");
    return fuse::Errno(EPERM);
  } else {
    if (Error e = f.Volume(op.Parent, {Uint("parent inode", op.Parent), logs::String("name", op.Name)})) return e;
    nameReservation reserved(*this);
    if (Error e = reserved.take(ctx, op.Parent, op.Name)) return e;
    auto [id, made, err] =
        serverObjects.sendEmptyObject(ctx, op.Parent, op.Name, api::ObjTypeDirectory, op.Mode & fo::ModePerm);
    if (err) {
      logs::LogError(err);
      return fuse::Errno(EIO);
    }
    newID = id;
    if (!made) {
      auto [loaded, lerr] = getInodeFromWorkerPool(ctx, newID, true);
      if (lerr) {
        logs::LogErrorWithMsg("error getting inode info", {logs::Err(lerr)});
        return fuse::Errno(ENOENT);
      }
      if (!loaded) {
        logs::LogErrorWithMsg("new directory not found after reload");
        return fuse::Errno(ENOENT);
      }
      made = std::move(loaded);
    }
    info = std::move(made);
  }
  f.VolumeIDs(*info);
  f.ids.inode = info->ID;
  op.Entry.Child = newID;
  copyAttributes(*info, op.Entry);
  return {};
}

inodeAndError Filesystem::createFile(const Context& ctx, fo::CreateFileOp& op, bool openHandle) {
  logs::Entry(logs::TrFsWrite, {Uint("Parent InodeID", op.Parent), logs::String("Name", op.Name),
                                logs::Bool("openHandle", openHandle)});
  std::shared_ptr<inodeInfo> info;
  Error err = [&]() -> Error {
    if (poolRefusesWrites(*this)) return fuse::Errno(EACCES);
    if (op.Parent == RootInodeID || op.Parent == SnapshotsRootInodeID) {
      logs::LogDebug(logs::TrFsWrite, "file not allowed in this location", {Uint("Parent InodeID", op.Parent)});
      return fuse::Errno(EPERM);
    }
    nameReservation reserved(*this);
    if (Error e = reserved.take(ctx, op.Parent, op.Name)) return e;
    auto [id, made, serr] =
        serverObjects.sendEmptyObject(ctx, op.Parent, op.Name, api::ObjTypeFile, op.Mode & fo::ModePerm);
    if (serr) {
      logs::LogErrorWithMsg("error sending an empty object", {logs::Err(serr)});
      return fuse::Errno(EIO);
    }
    info = made;
    if (made && !snapMountOf(made->Filespace)) {
      // The object was made empty just now: it has no megablocks, and no
      // stored version whose recon order a first write would fetch.
      std::shared_ptr<api::MbList> none;
      std::atomic_compare_exchange_strong(&made->MbList, &none, std::make_shared<api::MbList>());
      std::unique_lock<std::shared_mutex> l(made->attrMutex);
      made->SkipAsyncRoDownload = true;
    }
    std::shared_ptr<Handle> h;
    if (openHandle) {
      Result<std::shared_ptr<Handle>> r = handleTable.makeHandle(ctx, id, made, true);
      if (!r.ok()) {
        logs::LogErrorWithMsg("error creating a handle", {logs::Err(r.error())});
        return fuse::Errno(EIO);
      }
      h = std::move(*r);
    }
    if (!made) {
      if (h) handleTable.closeHandle(ctx, h);
      logs::LogErrorWithMsg("inode info not found");
      return fuse::Errno(EIO);
    }
    if (h) op.Handle = h->HandleID;
    op.Entry.Child = id;
    copyAttributes(*made, op.Entry);
    return {};
  }();
  logs::Exit(logs::TrFsWrite, {Uint("New InodeID", op.Entry.Child), logs::Err(err)});
  return {info, err};
}

Error Filesystem::mkNodeWork(OpFrame& f, fo::MkNodeOp& op) {
  // Only regular files are kept; pipes, sockets and devices cannot be made.
  constexpr fo::FileMode kinds = fo::ModeDir | fo::ModeSymlink | fo::ModeDevice | fo::ModeNamedPipe |
                                 fo::ModeSocket | fo::ModeCharDevice;
  if (op.Mode & kinds) {
    logs::LogDebug(logs::TrFsWrite, "node type not supported", {logs::String("mode", fo::FileModeString(op.Mode))});
    return fuse::Errno(EPERM);
  }
  fo::CreateFileOp create;
  create.Parent = op.Parent;
  create.Name = op.Name;
  create.Mode = op.Mode;
  create.OpContext = op.OpContext;
  auto [info, err] = createFile(f.ctx(), create, false);
  if (err) {
    logs::LogDebug(logs::TrFsWrite, "createFile failed", {Uint("op.Parent", op.Parent), logs::String("op.Name", op.Name)});
    return err;
  }
  op.Entry = create.Entry;
  f.VolumeIDs(*info);
  f.ids.inode = info->ID;
  return {};
}

Error Filesystem::createFileWork(OpFrame& f, fo::CreateFileOp& op) {
  auto [info, err] = createFile(f.ctx(), op, true);
  if (err) {
    logs::LogDebug(logs::TrFsWrite, "createFile failed", {Uint("op.Parent", op.Parent), logs::String("op.Name", op.Name)});
    return err;
  }
  f.VolumeIDs(*info);
  f.ids.inode = info->ID;
  f.ids.handle = op.Handle;
  return {};
}

Error Filesystem::MkDir(const Context& ctx, fo::MkDirOp& op) {
  OpFrame f(*this, ctx, kFrameMkDir, op.OpContext.Pid);
  f.Trace({Uint("Parent InodeID", op.Parent), logs::String("name", op.Name)});
  f.Instrument();
  f.Event([&] { return opJson(op); }, {.parent = op.Parent});
  if (Error e = f.Health()) return f.Return(e);
  Error err = refuseLongName(op.Name);
  if (!err) err = mkDirWork(f, op);
  f.exitFields = {Uint("New InodeID", op.Entry.Child)};
  return f.Return(err);
}

Error Filesystem::MkNode(const Context& ctx, fo::MkNodeOp& op) {
  OpFrame f(*this, ctx, kFrameMkNode, op.OpContext.Pid);
  f.Trace({Uint("Parent InodeID", op.Parent), logs::String("name", op.Name)});
  f.Instrument();
  f.Event([&] { return opJson(op); }, {.parent = op.Parent});
  if (Error e = f.Health()) return f.Return(e);
  Error err = f.Volume(op.Parent, {Uint("parent inode", op.Parent), logs::String("name", op.Name)});
  if (!err) err = refuseLongName(op.Name);
  if (!err) err = mkNodeWork(f, op);
  f.exitFields = {Uint("New InodeID", op.Entry.Child)};
  return f.Return(err);
}

Error Filesystem::CreateFile(const Context& ctx, fo::CreateFileOp& op) {
  OpFrame f(*this, ctx, kFrameCreateFile, op.OpContext.Pid);
  // createFile writes the entry and exit lines.
  logs::LogDebug(logs::TrFsWrite, "CreateFile", {Uint("Calling PID", op.OpContext.Pid)});
  f.Instrument();
  f.Event([&] { return opJson(op); }, {.parent = op.Parent});
  if (Error e = f.Health()) return f.Return(e);
  Error err = f.Volume(op.Parent, {Uint("parent inode", op.Parent), logs::String("name", op.Name)});
  if (!err) err = refuseLongName(op.Name);
  if (!err) err = createFileWork(f, op);
  return f.Return(err);
}

}  // namespace jorv::mountagent::jorv
