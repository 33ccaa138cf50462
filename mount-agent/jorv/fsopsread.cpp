// The read-side kernel operations that touch no file data: statistics,
// lookup, attributes, forget and directory listing.
#include <cerrno>

#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/errors.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/op_frame.h"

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
  {
    std::lock_guard<std::mutex> l(pendingForgetsMutex);
    pendingForgets[op.Inode] += op.N;
  }
  // Wakes the counter; when the queue is full it drains after its next item.
  inodeRefcountChan->TryPush({0, 0});
  return f.Return({});
}

}  // namespace jorv::mountagent::jorv
