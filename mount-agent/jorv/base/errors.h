// The file system's error values. Each is its own kind with a fixed text,
// made once and compared by identity: test with err.Is<LockFailedError>() or
// by comparing the handle with the value.
#pragma once

#include <string>

#include "common/errors/errors.h"

namespace jorv::mountagent::jorv {

#define JORV_FS_ERROR(Kind, Value, Text)                           \
  class Kind final : public errors::ErrorBase {                    \
   public:                                                         \
    std::string Message() const override { return Text; }          \
  };                                                               \
  extern const Error Value;

JORV_FS_ERROR(NoContainerPoolDirError, ErrNoContainerPoolDir, "unable to validate container pool dir")
JORV_FS_ERROR(CntrNoSpaceError, ErrCntrNoSpace, "no space available in the container")
JORV_FS_ERROR(CntrUploadError, ErrCntrUpload, "upload container failed")
JORV_FS_ERROR(CntrInvalidHdrError, ErrCntrInvalidHdr, "invalid container header")
JORV_FS_ERROR(CntrInvalidTypeError, ErrCntrInvalidType, "invalid container type")
JORV_FS_ERROR(ChunkInvalidHdrError, ErrChunkInvalidHdr, "invalid chunk header")
JORV_FS_ERROR(LockFailedError, ErrLockFailed, "lock failed")
JORV_FS_ERROR(NoMemoryError, ErrNoMemory, "server out of memory")
JORV_FS_ERROR(NoContainerReceivedError, ErrNoContainerReceived, "unable to obtain container")
JORV_FS_ERROR(MissingChildError, ErrMissingChild, "unable to find child in directory")
JORV_FS_ERROR(MissingInodeDescriptorError, ErrMissingInodeDescriptor, "unable to find inode information")
JORV_FS_ERROR(DirNotEmptyError, ErrDirNotEmpty, "directory not empty")
JORV_FS_ERROR(NotADirectoryError, ErrNotADirectory, "inode is not a directory")
JORV_FS_ERROR(ObjectMissingError, ErrObjectMissing, "object not found in journal or server")
JORV_FS_ERROR(JournalDisabledError, ErrJournalDisabled, "journal disabled")
JORV_FS_ERROR(NoAccessError, ErrNoAccess, "target stgpool is not accessible")
JORV_FS_ERROR(ObjectSizeMismatchError, ErrObjectSizeMismatch,
              "object size did not match available data for the object")
JORV_FS_ERROR(MissingPageError, ErrMissingPage, "page not found after exhausting all locations")
JORV_FS_ERROR(BadPageOffsetError, ErrBadPageOffset, "page offset at invalid location for operation")
JORV_FS_ERROR(MissingMegablockError, ErrMissingMegablock, "missing megablock")
JORV_FS_ERROR(NotExpectedIOPageError, ErrNotExpectedIOPage,
              "read cache contained a type other than the expected *ioPage")
JORV_FS_ERROR(TempCntrNotExistsError, ErrTempCntrNotExists, "clone container not exists")
JORV_FS_ERROR(RecoveryPendingFsError, ErrRecoveryPendingFs,
              "mount agent is pending for recovery, suspend all filesystem requests")
JORV_FS_ERROR(RecoveryPendingRestError, ErrRecoveryPendingRest,
              "mount agent is pending for recovery, suspend all REST requests")
JORV_FS_ERROR(MissingInodeError, ErrMissingInode, "inode is missing")

#undef JORV_FS_ERROR

}  // namespace jorv::mountagent::jorv
