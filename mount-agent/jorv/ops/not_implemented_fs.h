// NotImplementedFileSystem: the file system's answer to every operation it
// does not define. Each operation writes one information line naming itself
// ("<file> <operation>:<line>", no fields) and answers ENOSYS; Destroy writes
// its line and returns. Unlike fuse/fuseutil's silent base, every refused
// request leaves a trace in the agent's log.
// Thread safety: stateless; any operation may run on any thread.
#pragma once

#include "fuse/fuseutil/file_system.h"

namespace jorv::mountagent::jorv {

class NotImplementedFileSystem : public fuse::fuseutil::FileSystem {
 public:
  Error StatFS(const Context&, fuse::fuseops::StatFSOp&) override;
  Error LookUpInode(const Context&, fuse::fuseops::LookUpInodeOp&) override;
  Error GetInodeAttributes(const Context&, fuse::fuseops::GetInodeAttributesOp&) override;
  Error SetInodeAttributes(const Context&, fuse::fuseops::SetInodeAttributesOp&) override;
  Error ForgetInode(const Context&, fuse::fuseops::ForgetInodeOp&) override;
  Error MkDir(const Context&, fuse::fuseops::MkDirOp&) override;
  Error MkNode(const Context&, fuse::fuseops::MkNodeOp&) override;
  Error CreateFile(const Context&, fuse::fuseops::CreateFileOp&) override;
  Error CreateSymlink(const Context&, fuse::fuseops::CreateSymlinkOp&) override;
  Error CreateLink(const Context&, fuse::fuseops::CreateLinkOp&) override;
  Error Rename(const Context&, fuse::fuseops::RenameOp&) override;
  Error RmDir(const Context&, fuse::fuseops::RmDirOp&) override;
  Error Unlink(const Context&, fuse::fuseops::UnlinkOp&) override;
  Error OpenDir(const Context&, fuse::fuseops::OpenDirOp&) override;
  Error ReadDir(const Context&, fuse::fuseops::ReadDirOp&) override;
  Error ReleaseDirHandle(const Context&, fuse::fuseops::ReleaseDirHandleOp&) override;
  Error OpenFile(const Context&, fuse::fuseops::OpenFileOp&) override;
  Error ReadFile(const Context&, fuse::fuseops::ReadFileOp&) override;
  Error WriteFile(const Context&, fuse::fuseops::WriteFileOp&) override;
  Error SyncFile(const Context&, fuse::fuseops::SyncFileOp&) override;
  Error FlushFile(const Context&, fuse::fuseops::FlushFileOp&) override;
  Error ReleaseFileHandle(const Context&, fuse::fuseops::ReleaseFileHandleOp&) override;
  Error ReadSymlink(const Context&, fuse::fuseops::ReadSymlinkOp&) override;
  Error RemoveXattr(const Context&, fuse::fuseops::RemoveXattrOp&) override;
  Error GetXattr(const Context&, fuse::fuseops::GetXattrOp&) override;
  Error ListXattr(const Context&, fuse::fuseops::ListXattrOp&) override;
  Error SetXattr(const Context&, fuse::fuseops::SetXattrOp&) override;
  Error Fallocate(const Context&, fuse::fuseops::FallocateOp&) override;
  void Destroy() override;
};

}  // namespace jorv::mountagent::jorv
