/*
 * Answers file system requests by refusing them: each operation that returns an Error ignores its
 * context and op and hands back what Refuse() gives, one information line and ENOSYS. Refuse
 * learns which operation called it from the source location its default argument captures, so the
 * bodies need to pass nothing. Destroy has no error to return and therefore builds the same kind
 * of line by itself. A derived file system overrides what it supports, and its overrides leave no
 * line here unless they call the base.
 */
#include "mount-agent/jorv/ops/not_implemented_fs.h"

#include <cerrno>

#include "api/pctx/whereami.h"
#include "common/logs/logs.h"
#include "fuse/errno.h"

namespace jorv::mountagent::jorv {

namespace fo = fuse::fuseops;

namespace {
// The line of one refused operation, called from inside that operation.
Error Refuse(std::source_location loc = std::source_location::current()) {
  // A default argument is evaluated where the call is written, so loc names the calling operation,
  // such as MkDir, and not Refuse. Calling current() inside this body would make every line say
  // Refuse. The logger gets the same loc, and the empty braces mean no fields.
  logs::LogInfo(api::pctx::WhereAmI(loc), {}, loc);
  return fuse::Errno(ENOSYS);
}
}  // namespace

// Each Refuse() must stay written directly in its operation's body: a shared helper between them
// would put the helper's name into the log. The op is left untouched, so a caller finds no result
// in it.
Error NotImplementedFileSystem::StatFS(const Context&, fo::StatFSOp&) { return Refuse(); }
Error NotImplementedFileSystem::LookUpInode(const Context&, fo::LookUpInodeOp&) { return Refuse(); }
Error NotImplementedFileSystem::GetInodeAttributes(const Context&, fo::GetInodeAttributesOp&) { return Refuse(); }
Error NotImplementedFileSystem::SetInodeAttributes(const Context&, fo::SetInodeAttributesOp&) { return Refuse(); }
Error NotImplementedFileSystem::ForgetInode(const Context&, fo::ForgetInodeOp&) { return Refuse(); }
Error NotImplementedFileSystem::MkDir(const Context&, fo::MkDirOp&) { return Refuse(); }
Error NotImplementedFileSystem::MkNode(const Context&, fo::MkNodeOp&) { return Refuse(); }
Error NotImplementedFileSystem::CreateFile(const Context&, fo::CreateFileOp&) { return Refuse(); }
Error NotImplementedFileSystem::CreateSymlink(const Context&, fo::CreateSymlinkOp&) { return Refuse(); }
Error NotImplementedFileSystem::CreateLink(const Context&, fo::CreateLinkOp&) { return Refuse(); }
Error NotImplementedFileSystem::Rename(const Context&, fo::RenameOp&) { return Refuse(); }
Error NotImplementedFileSystem::RmDir(const Context&, fo::RmDirOp&) { return Refuse(); }
Error NotImplementedFileSystem::Unlink(const Context&, fo::UnlinkOp&) { return Refuse(); }
Error NotImplementedFileSystem::OpenDir(const Context&, fo::OpenDirOp&) { return Refuse(); }
Error NotImplementedFileSystem::ReadDir(const Context&, fo::ReadDirOp&) { return Refuse(); }
Error NotImplementedFileSystem::ReleaseDirHandle(const Context&, fo::ReleaseDirHandleOp&) { return Refuse(); }
Error NotImplementedFileSystem::OpenFile(const Context&, fo::OpenFileOp&) { return Refuse(); }
Error NotImplementedFileSystem::ReadFile(const Context&, fo::ReadFileOp&) { return Refuse(); }
Error NotImplementedFileSystem::WriteFile(const Context&, fo::WriteFileOp&) { return Refuse(); }
Error NotImplementedFileSystem::SyncFile(const Context&, fo::SyncFileOp&) { return Refuse(); }
Error NotImplementedFileSystem::FlushFile(const Context&, fo::FlushFileOp&) { return Refuse(); }
Error NotImplementedFileSystem::ReleaseFileHandle(const Context&, fo::ReleaseFileHandleOp&) { return Refuse(); }
Error NotImplementedFileSystem::ReadSymlink(const Context&, fo::ReadSymlinkOp&) { return Refuse(); }
Error NotImplementedFileSystem::RemoveXattr(const Context&, fo::RemoveXattrOp&) { return Refuse(); }
Error NotImplementedFileSystem::GetXattr(const Context&, fo::GetXattrOp&) { return Refuse(); }
Error NotImplementedFileSystem::ListXattr(const Context&, fo::ListXattrOp&) { return Refuse(); }
Error NotImplementedFileSystem::SetXattr(const Context&, fo::SetXattrOp&) { return Refuse(); }
Error NotImplementedFileSystem::Fallocate(const Context&, fo::FallocateOp&) { return Refuse(); }

void NotImplementedFileSystem::Destroy() {
  // Taken here, in the body, so that the line names Destroy; Refuse() would log the same way but
  // also make an ENOSYS that a void function has to drop.
  auto loc = std::source_location::current();
  logs::LogInfo(api::pctx::WhereAmI(loc), {}, loc);
}

}  // namespace jorv::mountagent::jorv
