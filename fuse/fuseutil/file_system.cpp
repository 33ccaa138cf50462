/*
 * Gives every file system operation a default that fails with ENOSYS, so a class deriving from
 * this one needs to define just the operations it supports. The methods ignore the context and
 * leave the record untouched, so its out fields keep the values they came with.
 */
#include "fuse/fuseutil/file_system.h"

#include <cerrno>

#include "fuse/errno.h"

namespace jorv::fuse::fuseutil {

// When ENOSYS is the reply to CREATE, Linux falls back to making the node and then opening it, so
// MkNode and OpenFile take over.
Error NotImplementedFileSystem::CreateFile(const Context&, fo::CreateFileOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::CreateLink(const Context&, fo::CreateLinkOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::CreateSymlink(const Context&, fo::CreateSymlinkOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::Fallocate(const Context&, fo::FallocateOp&) { return Errno(ENOSYS); }
// As a FLUSH reply, ENOSYS doesn't make close fail: Linux treats it as success and stops sending
// flushes for the mount.
Error NotImplementedFileSystem::FlushFile(const Context&, fo::FlushFileOp&) { return Errno(ENOSYS); }
// FORGET has no reply in the FUSE protocol, so this error can inform only the code that made the
// call.
Error NotImplementedFileSystem::ForgetInode(const Context&, fo::ForgetInodeOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::GetInodeAttributes(const Context&, fo::GetInodeAttributesOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::GetXattr(const Context&, fo::GetXattrOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::ListXattr(const Context&, fo::ListXattrOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::LookUpInode(const Context&, fo::LookUpInodeOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::MkDir(const Context&, fo::MkDirOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::MkNode(const Context&, fo::MkNodeOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::OpenDir(const Context&, fo::OpenDirOp&) { return Errno(ENOSYS); }
// Linux reads ENOSYS on OPEN as "no open needed" and lets the open go ahead without a handle from
// the file system.
Error NotImplementedFileSystem::OpenFile(const Context&, fo::OpenFileOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::ReadDir(const Context&, fo::ReadDirOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::ReadFile(const Context&, fo::ReadFileOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::ReadSymlink(const Context&, fo::ReadSymlinkOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::ReleaseDirHandle(const Context&, fo::ReleaseDirHandleOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::ReleaseFileHandle(const Context&, fo::ReleaseFileHandleOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::RemoveXattr(const Context&, fo::RemoveXattrOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::Rename(const Context&, fo::RenameOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::RmDir(const Context&, fo::RmDirOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::SetInodeAttributes(const Context&, fo::SetInodeAttributesOp&) { return Errno(ENOSYS); }
// For the extended attribute calls, Linux remembers ENOSYS and reports "operation not supported"
// to programs from then on, without asking again.
Error NotImplementedFileSystem::SetXattr(const Context&, fo::SetXattrOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::StatFS(const Context&, fo::StatFSOp&) { return Errno(ENOSYS); }
// Linux takes ENOSYS here as success too, so a file system that buffers writes must override this
// or fsync will promise durability it doesn't have.
Error NotImplementedFileSystem::SyncFile(const Context&, fo::SyncFileOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::Unlink(const Context&, fo::UnlinkOp&) { return Errno(ENOSYS); }
Error NotImplementedFileSystem::WriteFile(const Context&, fo::WriteFileOp&) { return Errno(ENOSYS); }

}  // namespace jorv::fuse::fuseutil
