// Request instrumentation: where the agent spends its time.
//
// While instrumentation is on, code brackets its steps with InstrumentBegin /
// InstrumentEnd under one of 42 categories; statistics are kept per thread.
// Kernel file-system requests are timed separately by request type
// (InstrumentRequestBegin / InstrumentRequestEnd). InstrumentStop writes the
// report file and switches instrumentation off.
//
// Thread safety: every function may be called from any thread. While
// instrumentation is off, InstrumentBegin costs one atomic load and
// InstrumentEnd returns on its negative id; the request functions take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {

enum InstCategory : int {
  InstServSend = 0,
  InstServRecv = 1,
  InstNewFS = 2,
  InstQueryFS = 3,
  InstQueryObject = 4,
  InstObjectInfo = 5,
  InstQueryNode = 6,
  InstDelObject = 7,
  InstDelFS = 8,
  InstCommit = 9,
  InstWait = 10,
  InstEncrypt = 11,
  InstDecrypt = 12,
  InstListObject = 13,
  InstTapeRest = 14,
  InstRestStat = 15,
  InstSliceCopy = 16,
  InstReadCacheSet = 17,
  InstReadCacheGet = 18,
  InstReadCacheDel = 19,
  InstWriteCacheSet = 20,
  InstWriteCacheGet = 21,
  InstWriteCacheDel = 22,
  InstInodeCacheSet = 23,
  InstInodeCacheGet = 24,
  InstInodeCacheDel = 25,
  InstInodeChildAccess = 26,
  InstCacheKeyBuild = 27,
  InstPageWait = 28,
  InstMBQuery = 29,
  InstMBUpdate = 30,
  InstJournalWrite = 31,
  InstJournalRead = 32,
  InstJournalQuery = 33,
  InstJournalUpload = 34,
  InstJournalUploadCacheLock = 35,
  InstJournalDb = 36,
  InstFingerprint = 37,
  InstServRestPost = 38,
  InstServRestDelete = 39,
  InstInodeMapSet = 40,
  InstInodeMapGet = 41,
};
inline constexpr int instHookCount = 42;

enum InstReqType : int {
  InstReqStatFS = 0,
  InstReqLookUpInode = 1,
  InstReqGetInodeAttributes = 2,
  InstReqSetInodeAttributes = 3,
  InstReqForgetInode = 4,
  InstReqMkDir = 5,
  InstReqMkNode = 6,
  InstReqCreateFile = 7,
  InstReqCreateLink = 8,
  InstReqCreateSymlink = 9,
  InstReqRename = 10,
  InstReqRmDir = 11,
  InstReqUnlink = 12,
  InstReqOpenDir = 13,
  InstReqReadDir = 14,
  InstReqReleaseDirHandle = 15,
  InstReqOpenFile = 16,
  InstReqReadFile = 17,
  InstReqWriteFile = 18,
  InstReqSyncFile = 19,
  InstReqFlushFile = 20,
  InstReqReleaseFileHandle = 21,
  InstReqReadSymlink = 22,
  InstReqRemoveXattr = 23,
  InstReqGetXattr = 24,
  InstReqListXattr = 25,
  InstReqSetXattr = 26,
  InstReqFallocate = 27,
};
inline constexpr int instReqTypeCount = 28;

// Names without the "Inst" / "InstReq" prefix; other values print as
// "InstCategory(<n>)" / "InstReqType(<n>)".
std::string String(InstCategory c);
std::string String(InstReqType t);

// Threads tracked at most; finished requests queued at most.
inline constexpr int InstMaxGIDs = 2000;
inline constexpr int InstMaxReqs = 10000;

// The context key of a timed request (a uint64 request id).
inline constexpr const char* InstKey = "rid";


// Errors are InstrumentationError (api/proto_errors.h).

// The longest report file name InstrumentStart accepts.
inline constexpr size_t InstMaxFileNameLen = 255;

// The directory reports are written to: the working directory (".") until
// this names another. A run already started keeps the directory it began with.
void SetInstrumentDirectory(const std::string& dir);

// Starts instrumentation; the report will go to fileName inside the
// instrumentation directory. fileName is one plain name: 1 to
// InstMaxFileNameLen characters of [A-Za-z0-9._-], not "." or "..".
// Errors: already on, or a name that is not plain (FileProblem).
Error InstrumentStart(const std::string& fileName);
// Writes the report and switches instrumentation off, also when the report
// cannot be written. A new report is created with mode 0600; an existing
// entry of that name is replaced only when it is a regular file (never a
// symbolic link, device or pipe), and only after that was checked. Errors:
// not on; the directory cannot be opened (DirProblem); the file cannot be
// written (FileProblem).
Error InstrumentStop();
// Called by InstrumentStop, once the report is written, with the report's
// path; callbacks run in the order of registration and the first error is
// logged, ends the calls and is InstrumentStop's result.
using InstrumentCallback = std::function<Error(const std::string& path)>;
// An id for InstrumentUnregisterCallback.
uint64_t InstrumentRegisterCallback(InstrumentCallback cb);
// Once it returns, cb is not running and will not be called again.
void InstrumentUnregisterCallback(uint64_t id);
// Whether instrumentation is on, and the report's file name while it is
// (empty when off).
bool InstrumentEnabled();
std::string InstrumentGetFilename();

// Starts timing category c for the calling thread; gives the id to hand to
// InstrumentEnd, -1 while instrumentation is off.
int64_t InstrumentBegin(InstCategory c);
// Ends that timing and adds the elapsed time (and the bytes) to the thread's
// statistics. Does nothing for a negative gid.
void InstrumentEnd(InstCategory c, int64_t gid, std::optional<uint64_t> dataAmount = std::nullopt);

// Times one kernel request: hand the returned context to InstrumentRequestEnd
// with the same type.
Context InstrumentRequestBegin(const Context& ctx, InstReqType t);
void InstrumentRequestEnd(const Context& ctx, InstReqType t);

namespace instr_detail {
// The calling thread's figures, for tests: measurements and unterminated
// pairs of one category. Empty when the thread is not tracked.
struct ThreadFigures {
  uint64_t count = 0;
  uint64_t totalTime = 0;
  uint64_t totalData = 0;
  int unterminated = 0;
};
std::optional<ThreadFigures> CurrentThreadFigures(InstCategory c);
}  // namespace instr_detail

}  // namespace jorv::api
