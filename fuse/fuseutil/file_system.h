// FileSystem: the boundary between the FUSE layer and a file system, one
// operation per kind of operation record and a final Destroy.
//
// Each operation fills its record's out-fields and returns no error, an errno
// error (sent to the kernel as that errno) or any other error (sent as EIO).
// Operations are called concurrently from the server's workers and must be
// safe for that; ForgetInode runs on the reading task and must not wait for
// other operations. Destroy is called once, after the last operation.
#pragma once

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "fuse/fuseops/ops.h"

namespace jorv::fuse::fuseutil {

namespace fo = fuseops;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Error CreateFile(const Context& ctx, fo::CreateFileOp& op) = 0;
  virtual Error CreateLink(const Context& ctx, fo::CreateLinkOp& op) = 0;
  virtual Error CreateSymlink(const Context& ctx, fo::CreateSymlinkOp& op) = 0;
  virtual void Destroy() = 0;
  virtual Error Fallocate(const Context& ctx, fo::FallocateOp& op) = 0;
  virtual Error FlushFile(const Context& ctx, fo::FlushFileOp& op) = 0;
  virtual Error ForgetInode(const Context& ctx, fo::ForgetInodeOp& op) = 0;
  virtual Error GetInodeAttributes(const Context& ctx, fo::GetInodeAttributesOp& op) = 0;
  virtual Error GetXattr(const Context& ctx, fo::GetXattrOp& op) = 0;
  virtual Error ListXattr(const Context& ctx, fo::ListXattrOp& op) = 0;
  virtual Error LookUpInode(const Context& ctx, fo::LookUpInodeOp& op) = 0;
  virtual Error MkDir(const Context& ctx, fo::MkDirOp& op) = 0;
  virtual Error MkNode(const Context& ctx, fo::MkNodeOp& op) = 0;
  virtual Error OpenDir(const Context& ctx, fo::OpenDirOp& op) = 0;
  virtual Error OpenFile(const Context& ctx, fo::OpenFileOp& op) = 0;
  virtual Error ReadDir(const Context& ctx, fo::ReadDirOp& op) = 0;
  virtual Error ReadFile(const Context& ctx, fo::ReadFileOp& op) = 0;
  virtual Error ReadSymlink(const Context& ctx, fo::ReadSymlinkOp& op) = 0;
  virtual Error ReleaseDirHandle(const Context& ctx, fo::ReleaseDirHandleOp& op) = 0;
  virtual Error ReleaseFileHandle(const Context& ctx, fo::ReleaseFileHandleOp& op) = 0;
  virtual Error RemoveXattr(const Context& ctx, fo::RemoveXattrOp& op) = 0;
  virtual Error Rename(const Context& ctx, fo::RenameOp& op) = 0;
  virtual Error RmDir(const Context& ctx, fo::RmDirOp& op) = 0;
  virtual Error SetInodeAttributes(const Context& ctx, fo::SetInodeAttributesOp& op) = 0;
  virtual Error SetXattr(const Context& ctx, fo::SetXattrOp& op) = 0;
  virtual Error StatFS(const Context& ctx, fo::StatFSOp& op) = 0;
  virtual Error SyncFile(const Context& ctx, fo::SyncFileOp& op) = 0;
  virtual Error Unlink(const Context& ctx, fo::UnlinkOp& op) = 0;
  virtual Error WriteFile(const Context& ctx, fo::WriteFileOp& op) = 0;
};

// Every request operation answers ENOSYS; Destroy does nothing. A base for
// file systems that override what they support. Stateless.
class NotImplementedFileSystem : public FileSystem {
 public:
  Error CreateFile(const Context&, fo::CreateFileOp&) override;
  Error CreateLink(const Context&, fo::CreateLinkOp&) override;
  Error CreateSymlink(const Context&, fo::CreateSymlinkOp&) override;
  void Destroy() override {}
  Error Fallocate(const Context&, fo::FallocateOp&) override;
  Error FlushFile(const Context&, fo::FlushFileOp&) override;
  Error ForgetInode(const Context&, fo::ForgetInodeOp&) override;
  Error GetInodeAttributes(const Context&, fo::GetInodeAttributesOp&) override;
  Error GetXattr(const Context&, fo::GetXattrOp&) override;
  Error ListXattr(const Context&, fo::ListXattrOp&) override;
  Error LookUpInode(const Context&, fo::LookUpInodeOp&) override;
  Error MkDir(const Context&, fo::MkDirOp&) override;
  Error MkNode(const Context&, fo::MkNodeOp&) override;
  Error OpenDir(const Context&, fo::OpenDirOp&) override;
  Error OpenFile(const Context&, fo::OpenFileOp&) override;
  Error ReadDir(const Context&, fo::ReadDirOp&) override;
  Error ReadFile(const Context&, fo::ReadFileOp&) override;
  Error ReadSymlink(const Context&, fo::ReadSymlinkOp&) override;
  Error ReleaseDirHandle(const Context&, fo::ReleaseDirHandleOp&) override;
  Error ReleaseFileHandle(const Context&, fo::ReleaseFileHandleOp&) override;
  Error RemoveXattr(const Context&, fo::RemoveXattrOp&) override;
  Error Rename(const Context&, fo::RenameOp&) override;
  Error RmDir(const Context&, fo::RmDirOp&) override;
  Error SetInodeAttributes(const Context&, fo::SetInodeAttributesOp&) override;
  Error SetXattr(const Context&, fo::SetXattrOp&) override;
  Error StatFS(const Context&, fo::StatFSOp&) override;
  Error SyncFile(const Context&, fo::SyncFileOp&) override;
  Error Unlink(const Context&, fo::UnlinkOp&) override;
  Error WriteFile(const Context&, fo::WriteFileOp&) override;
};

}  // namespace jorv::fuse::fuseutil
