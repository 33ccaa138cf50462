// Op: one decoded kernel request, as ReadOp hands it out.
//
// The public records live in fuseops; the three records that stay inside the
// FUSE layer (INIT, INTERRUPT, and any opcode not decoded) and the batch of
// forgets the connection splits up are defined here.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "fuse/fuseops/ops.h"
#include "fuse/internal/fusekernel/protocol.h"

namespace jorv::fuse {

struct initOp {
  static constexpr const char* kName = "initOp";
  internal::fusekernel::Protocol Kernel;
  internal::fusekernel::InitFlags Flags = 0;
  internal::fusekernel::Protocol Library;
  uint32_t MaxReadahead = 0;
  uint16_t MaxBackground = 0;  // never filled
  uint32_t MaxWrite = 0;
  uint16_t MaxPages = 0;
};

struct interruptOp {
  static constexpr const char* kName = "interruptOp";
  uint64_t FuseID = 0;  // request to interrupt
};

struct unknownOp {
  static constexpr const char* kName = "unknownOp";
  uint32_t OpCode = 0;
  fuseops::InodeID Inode = 0;
};

// BATCH_FORGET: the kernel's forgets of several inodes in one message.
struct batchForgetOp {
  static constexpr const char* kName = "batchForgetOp";
  std::vector<fuseops::ForgetInodeOp> Entries;
};

using Op = std::variant<
    fuseops::LookUpInodeOp, fuseops::ForgetInodeOp, fuseops::GetInodeAttributesOp,
    fuseops::SetInodeAttributesOp, fuseops::ReadSymlinkOp, fuseops::CreateSymlinkOp,
    fuseops::MkNodeOp, fuseops::MkDirOp, fuseops::UnlinkOp, fuseops::RmDirOp, fuseops::RenameOp,
    fuseops::CreateLinkOp, fuseops::OpenFileOp, fuseops::ReadFileOp, fuseops::WriteFileOp,
    fuseops::StatFSOp, fuseops::ReleaseFileHandleOp, fuseops::SyncFileOp, fuseops::SetXattrOp,
    fuseops::GetXattrOp, fuseops::ListXattrOp, fuseops::RemoveXattrOp, fuseops::FlushFileOp,
    fuseops::OpenDirOp, fuseops::ReadDirOp, fuseops::ReleaseDirHandleOp, fuseops::CreateFileOp,
    fuseops::FallocateOp, initOp, interruptOp, unknownOp, batchForgetOp>;

// The record's type name, e.g. "ReadFileOp".
inline const char* OpName(const Op& op) {
  return std::visit([](const auto& o) { return std::decay_t<decltype(o)>::kName; }, op);
}

}  // namespace jorv::fuse
