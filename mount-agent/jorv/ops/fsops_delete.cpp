// Removing names: unlink and rmdir; the removal itself, and that of files
// unlinked while open, is NameChanges's (name_changes.h).
#include "common/logs/logs.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/ops/fsops_names_internal.h"
#include "mount-agent/jorv/ops/op_frame.h"

namespace jorv::mountagent::jorv {

using logs::Uint;

namespace {
Error finishDelete(OpFrame& f, const NameChanges::deleteResult& r) {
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
  return finishDelete(f, names.deleteObject(f.ctx(), op.Parent, op.Name));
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
  return finishDelete(f, names.deleteObject(f.ctx(), op.Parent, op.Name));
}

}  // namespace jorv::mountagent::jorv
