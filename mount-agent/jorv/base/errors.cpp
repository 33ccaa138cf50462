#include "mount-agent/jorv/base/errors.h"

namespace jorv::mountagent::jorv {

const Error ErrNoContainerPoolDir = Error::Make<NoContainerPoolDirError>();
const Error ErrCntrNoSpace = Error::Make<CntrNoSpaceError>();
const Error ErrCntrUpload = Error::Make<CntrUploadError>();
const Error ErrCntrInvalidHdr = Error::Make<CntrInvalidHdrError>();
const Error ErrCntrInvalidType = Error::Make<CntrInvalidTypeError>();
const Error ErrChunkInvalidHdr = Error::Make<ChunkInvalidHdrError>();
const Error ErrLockFailed = Error::Make<LockFailedError>();
const Error ErrNoMemory = Error::Make<NoMemoryError>();
const Error ErrNoContainerReceived = Error::Make<NoContainerReceivedError>();
const Error ErrMissingChild = Error::Make<MissingChildError>();
const Error ErrMissingInodeDescriptor = Error::Make<MissingInodeDescriptorError>();
const Error ErrDirNotEmpty = Error::Make<DirNotEmptyError>();
const Error ErrNotADirectory = Error::Make<NotADirectoryError>();
const Error ErrObjectMissing = Error::Make<ObjectMissingError>();
const Error ErrJournalDisabled = Error::Make<JournalDisabledError>();
const Error ErrNoAccess = Error::Make<NoAccessError>();
const Error ErrObjectSizeMismatch = Error::Make<ObjectSizeMismatchError>();
const Error ErrMissingPage = Error::Make<MissingPageError>();
const Error ErrBadPageOffset = Error::Make<BadPageOffsetError>();
const Error ErrMissingMegablock = Error::Make<MissingMegablockError>();
const Error ErrNotExpectedIOPage = Error::Make<NotExpectedIOPageError>();
const Error ErrTempCntrNotExists = Error::Make<TempCntrNotExistsError>();
const Error ErrRecoveryPendingFs = Error::Make<RecoveryPendingFsError>();
const Error ErrRecoveryPendingRest = Error::Make<RecoveryPendingRestError>();
const Error ErrMissingInode = Error::Make<MissingInodeError>();

}  // namespace jorv::mountagent::jorv
