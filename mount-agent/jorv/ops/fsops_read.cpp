// The read-side kernel operations that touch no file data: statistics,
// lookup, attributes, forget and directory listing.
#include <cerrno>

#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "fuse/fuseutil/dirent.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/ops/fsops_names_internal.h"
#include "mount-agent/jorv/ops/op_frame.h"

namespace jorv::mountagent::jorv {

namespace fo = fuse::fuseops;
using logs::Uint;

namespace {
// The figures StatFS reports, whatever the volumes hold: 1 PiB of 1 MiB
// blocks, all free, and 2^60 - 1 inodes.
constexpr uint32_t kStatBlockSize = 1048576;
constexpr uint64_t kStatBlocks = 1073741824;
constexpr uint32_t kStatIoSize = 134217728;
constexpr uint64_t kStatInodes = 1152921504606846975ull;
}  // namespace

Error Filesystem::StatFS(const Context& ctx, fo::StatFSOp& op) {
  OpFrame f(*this, ctx, kFrameStatFS, 0);
  f.Trace({}, false);
  if (Error e = f.Health()) return f.Return(e);
  f.Instrument();
  op.BlockSize = kStatBlockSize;
  op.Blocks = op.BlocksFree = op.BlocksAvailable = kStatBlocks;
  op.IoSize = kStatIoSize;
  op.Inodes = op.InodesFree = kStatInodes;
  logs::LogDebug(logs::TrFsRead, "", {Uint("BlockSize", op.BlockSize), Uint("Blocks", op.Blocks),
                                      Uint("BlocksFree", op.BlocksFree), Uint("BlocksAvailable", op.BlocksAvailable),
                                      Uint("IoSize", op.IoSize), Uint("Inodes", op.Inodes),
                                      Uint("InodesFree", op.InodesFree)});
  return f.Return({});
}

// No health check: the kernel ignores a forget's answer, and a refused one
// would leave the lookup count high for ever.
Error Filesystem::ForgetInode(const Context& ctx, fo::ForgetInodeOp& op) {
  OpFrame f(*this, ctx, kFrameForgetInode, op.OpContext.Pid);
  f.Trace({Uint("inodeID", op.Inode), Uint("Count", op.N)});
  f.Instrument();
  if (!ns.inodeRefcountChan->TryPush({op.Inode, -static_cast<int64_t>(op.N)})) {
    {
      std::lock_guard<std::mutex> l(ns.pendingForgetsMutex);
      ns.pendingForgets[op.Inode] += op.N;
    }
    // A wake-up, so that the counter looks again once the queue drains;
    // when the queue is full again, its next items do that.
    ns.inodeRefcountChan->TryPush({0, 0});
  }
  return f.Return({});
}

Error Filesystem::LookUpInode(const Context& ctx, fo::LookUpInodeOp& op) {
  OpFrame f(*this, ctx, kFrameLookUpInode, op.OpContext.Pid);
  f.Trace({Uint("Parent InodeID", op.Parent), logs::String("Name", op.Name)});
  if (Error e = f.Health()) return f.Return(e);
  if (Error e = f.Volume(op.Parent, {Uint("inode", op.Parent), logs::String("name", op.Name)})) return f.Return(e);
  if (Error e = refuseLongName(op.Name)) return f.Return(e);
  const Context& c = f.Instrument();
  auto [parent, perr] = getInodeFromWorkerPool(c, op.Parent, false);
  if (perr || !parent) {
    logs::LogErrorWithMsg("unable to load the parent inode", {Uint("inodeID", op.Parent), logs::Err(perr)});
    return f.Return(fuse::Errno(ENOENT));
  }
  const std::string tag = GetRegisteredLocation(lockInodeChildrenShared_LookUpInode);
  if (!ns.lockInodeChildrenShared(op.Parent, tag)) return f.Return(fuse::Errno(EIO));
  const Dirent* found = parent->Children.findName(op.Name);
  const uint64_t child = found ? found->Inode : 0;
  ns.unlockInodeChildren(op.Parent, tag);
  if (child == 0) return f.Return(fuse::Errno(ENOENT));
  logs::LogDebug(logs::TrFsRead, "found child", {Uint("inodeID", child), logs::String("name", op.Name)});
  op.Entry.Child = child;
  auto [info, err] = getInodeFromWorkerPool(c, child, false);
  if (err || !info) {
    logs::LogErrorWithMsg("unable to load the child inode", {Uint("inodeID", child), logs::Err(err)});
    return f.Return(fuse::Errno(ENOENT));
  }
  {
    std::shared_lock<std::shared_mutex> l(info->attrMutex);
    op.Entry.Attributes = info->Attributes;
  }
  f.exitFields.push_back(Uint("inodeID", child));
  ns.setWithInstr(cacheTypeInode, api::InstInodeCacheSet, child, info, ns.inodeInfoCost);
  ns.countLookup(child);
  return f.Return({});
}

Error Filesystem::GetInodeAttributes(const Context& ctx, fo::GetInodeAttributesOp& op) {
  OpFrame f(*this, ctx, kFrameGetInodeAttributes, op.OpContext.Pid);
  if (logs::TraceRunning()) {
    logs::LogDebug(logs::TrFsRead, "GetInodeAttributes", {Uint("Calling PID", op.OpContext.Pid)});
    f.exitFields.push_back(Uint("inodeID", op.Inode));
    f.ArmTraceExit(true);
  }
  if (Error e = f.Health()) return f.Return(e);
  if (Error e = f.Volume(op.Inode, {Uint("inode", op.Inode)})) return f.Return(e);
  const Context& c = f.Instrument();
  logs::LogDebug(logs::TrFsRead, "Getting inode", {Uint("inodeID", op.Inode)});
  auto [info, err] = getInodeFromWorkerPool(c, op.Inode, false);
  if (err || !info) {
    logs::LogErrorWithMsg("unable to load the inode", {Uint("inodeID", op.Inode), logs::Err(err)});
    return f.Return(fuse::Errno(ENOENT));
  }
  logs::LogDebug(logs::TrFsRead, "Got inode", {Uint("inodeID", op.Inode)});
  {
    std::shared_lock<std::shared_mutex> l(info->attrMutex);
    op.Attributes = info->Attributes;
  }
  logs::LogDebug(logs::TrFsRead, "Checking for open write handles", {Uint("inodeID", op.Inode)});
  // Data written through an open handle shows in the size before its
  // write-back.
  if (std::optional<uint64_t> s = sizes.openWriterSize(op.Inode, nullptr)) op.Attributes.Size = *s;
  return f.Return({});
}

Error Filesystem::OpenDir(const Context& ctx, fo::OpenDirOp& op) {
  OpFrame f(*this, ctx, kFrameOpenDir, op.OpContext.Pid);
  f.Trace({Uint("inodeID", op.Inode)});
  if (Error e = f.Health()) return f.Return(e);
  if (Error e = f.Volume(op.Inode, {Uint("inode", op.Inode)})) return f.Return(e);
  const Context& c = f.Instrument();
  Result<std::shared_ptr<Handle>> h = handleTable.makeHandle(c, op.Inode, nullptr, true);
  if (!h.ok()) {
    logs::LogErrorWithMsg("Can't find or make handle", {Uint("inodeID", op.Inode), logs::Err(h.error())});
    return f.Return(fuse::Errno(EIO));
  }
  op.Handle = (*h)->HandleID;
  f.exitFields.push_back(Uint("handle", op.Handle));
  return f.Return({});
}

Error Filesystem::ReadDir(const Context& ctx, fo::ReadDirOp& op) {
  OpFrame f(*this, ctx, kFrameReadDir, op.OpContext.Pid);
  f.Trace({Uint("inodeID", op.Inode), Uint("offset", op.Offset)});
  if (Error e = f.Health()) return f.Return(e);
  if (Error e = f.Volume(op.Inode, {Uint("inode", op.Inode), Uint("handle", op.Handle)})) return f.Return(e);
  Error herr;
  if (!f.FindHandle(op.Handle, fuse::Errno(ENOENT), herr)) return f.Return(herr);
  auto [dir, err] = getInodeFromWorkerPool(ctx, op.Inode, false);
  if (err || !dir) {
    logs::LogErrorWithMsg("unable to load the directory", {Uint("inodeID", op.Inode), logs::Err(err)});
    return f.Return(fuse::Errno(ENOENT));
  }
  if (!dir->IsDir) {
    logs::LogErrorWithMsg("ReadDir", {logs::String("msg", "Not a directory"), Uint("inodeID", op.Inode)});
    return f.Return(fuse::Errno(EIO));
  }
  f.Instrument();
  const std::string tag = GetRegisteredLocation(lockInodeChildrenShared_ReadDir);
  if (!ns.lockInodeChildrenShared(op.Inode, tag)) return f.Return(fuse::Errno(EIO));
  const std::vector<Dirent>& ch = dir->Children;
  // The kernel quotes the offset of the last entry it was given: the
  // listing goes on after it, wherever entries came or went meanwhile.
  const size_t from = direntResumeIndex(ch, op.Offset);
  if (from >= ch.size() && !ch.empty() && op.Offset > ch.back().Offset)
    logs::LogDebug(logs::TrFsRead, "", {logs::String("msg", "Read exceeds num children, returning 0 bytes read"),
                                        Uint("Offset", op.Offset), Uint("Children", ch.size())});
  for (size_t i = from; i < ch.size(); ++i) {
    const size_t n = fuse::fuseutil::WriteDirent(op.Dst.subspan(static_cast<size_t>(op.BytesRead)), ch[i]);
    if (n == 0) break;
    op.BytesRead += static_cast<int>(n);
    logs::LogDebug(logs::TrFsRead, "added directory entry",
                   {logs::String("name", ch[i].Name), Uint("inode id", ch[i].Inode)});
  }
  ns.unlockInodeChildren(op.Inode, tag);
  f.exitFields.push_back(logs::Int("bytes read", op.BytesRead));
  return f.Return({});
}

// No health check: the kernel ignores a release's answer and never sends it
// again, so a refused one would keep the handle for ever.
Error Filesystem::ReleaseDirHandle(const Context& ctx, fo::ReleaseDirHandleOp& op) {
  OpFrame f(*this, ctx, kFrameReleaseDirHandle, op.OpContext.Pid);
  f.Trace({Uint("handle", op.Handle)});
  const Context& c = f.Instrument();
  f.Event([&] { return opJson(op); }, {.handle = op.Handle});
  logs::LogDebug(logs::TrFsHandle, "ReleaseDirHandle", {Uint("handle", op.Handle)});
  std::shared_ptr<Handle> h = handleTable.findHandleFromID(c, op.Handle);
  if (!h) return f.Return(fuse::Errno(EIO));
  Error result = writeRoad.releaseErrorState(*h);
  if (Error e = f.Volume(h->Inode->ID, {Uint("inode", h->Inode->ID), Uint("handle", op.Handle)}); e && !result)
    result = e;
  logs::LogDebug(logs::TrFsHandle, "ReleaseDirHandle", {Uint("inodeID", h->Inode->ID)});
  handleTable.closeHandle(c, h);
  return f.Return(result);
}


}  // namespace jorv::mountagent::jorv
