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

Error Filesystem::mkDirWork(OpFrame& f, fo::MkDirOp& op) {
  const Context& ctx = f.ctx();
  if (targetPool.poolRefusesWrites("mkdir")) return fuse::Errno(EACCES);
  std::shared_ptr<inodeInfo> info;
  uint64_t newID = 0;
  if (op.Parent == RootInodeID) {
    if (!validVolumeName(op.Name)) {
      logs::LogInfo("invalid volume name", {logs::String("name", op.Name)});
      return fuse::Errno(EINVAL);
    }
    nameReservation reserved(names);
    if (Error e = reserved.take(ctx, RootInodeID, op.Name)) return e;
    Result<api::Filespace> created = names.createFilespace(ctx, op.Name);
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
    nameReservation reserved(names);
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
  auto [info, err] = names.createFile(f.ctx(), create, false);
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
  auto [info, err] = names.createFile(f.ctx(), op, true);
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
