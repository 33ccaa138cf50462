// The protocol client's error kinds.
//
// Each kind is an immutable record with a fixed message text; callers tell
// failures apart with `err.As<Kind>()` and read the fields they need (the
// reason of an AbortError, the cause of a NetworkError). Locations are the
// `WhereAmI` texts of the code that made the error.
//
// Thread safety: immutable once made; may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/verb.h"
#include "common/errors/errors.h"

namespace jorv::api {

// A forward declaration is enough because SessionError holds the client only through a shared_ptr,
// which keeps the client's header out of this one.
class StrivelClient;

// ---- value sets and their names ----

enum AbortContext : int {
  // The numbers are written out so that reordering the names cannot change a value.
  AbortFilespace = 0,
  AbortObject = 1,
  AbortMultipart = 2,
  AbortPolicy = 3,
  AbortAuthentication = 4,
  AbortArchiveRestore = 5,
  AbortQryArchiveRestore = 6,
};
std::string String(AbortContext c);  // the name, or "Unknown (%d)"

// The enum is unscoped, so its names sit directly in jorv::api and must not clash with those of
// the other enums here. The numbers have gaps, and a 16-bit value cast to this type may have no
// name.
enum AbortReason : uint16_t {
  AbortNone = 0,
  AbortSystemError = 1,
  AbortNoMatch = 2,
  AbortByClient = 3,
  AbortActiveNotFound = 4,
  AbortNoData = 5,
  AbortNodeInUse = 7,
  AbortDataOffline = 9,
  AbortExcludedBySize = 10,
  AbortNoStorageSpace = 11,
  AbortMountNotPossible = 12,
  AbortDataUnavailable = 14,
  AbortNoMemory = 18,
  AbortFSAlreadyDefined = 19,
  AbortFSNotDefined = 20,
  AbortNoStorageSpaceWait = 26,
  AbortNotAuthorized = 27,
  AbortNoStorageSpaceStop = 29,
  AbortInvalidOffset = 33,
  AbortInvalidLength = 34,
  AbortInvalidGroupAction = 237,
  AbortRestoreAlreadyInProgress = 266,
  AbortAlreadyRestored = 267,
};
std::string String(AbortReason r);  // the name, or "AbortReason(%d)"

// Each value is a separate bit, yet the code compares whole values. A combination of two would
// match no name.
enum AuthResultCode : uint16_t {
  authSuccess = 1,
  authFailure = 2,
  authPasswordExpired = 4,
  authIDLocked = 8,
  authLockedLDAP = 16,
  authPWExpWarn = 32,
  authExpiredLDAP = 64,
};
std::string String(AuthResultCode c);  // the name, or "AuthResultCode(%d)"

// Which side ended or broke a connection.
enum class ConnectionContext { server, client };
// Scoped, unlike the enums above, so the short names `server` and `client` stay out of the
// namespace.
std::string String(ConnectionContext c);  // "server" or "client"

// The canonical hex dump: 16 bytes a line, offset, two blank-separated
// groups of eight, and the printable characters between bars.
std::string HexDump(ByteView data);

// ---- connection and verb stream ----

class ProtocolError final : public errors::ErrorBase {
 public:
  // The parameters bear the names of the fields. In the initializer list the name outside the
  // parentheses is the field and the one inside is the parameter, so std::move empties the
  // parameter.
  ProtocolError(int64_t srvSessNum, std::string msg, uint32_t verbID)
      : SrvSessNum(srvSessNum), msg(std::move(msg)), verbID(verbID) {}
  std::string Message() const override;
  int64_t SrvSessNum;
  std::string msg;
  uint32_t verbID;
};

class NetworkError final : public errors::ErrorBase {
 public:
  // Pass verbID 0 when no verb was involved and an empty Error when there is no cause; Message()
  // handles both.
  NetworkError(int64_t srvSessNum, std::string msg, uint32_t verbID, Error cause)
      : SrvSessNum(srvSessNum), msg(std::move(msg)), verbID(verbID), cause(std::move(cause)) {}
  std::string Message() const override;
  // Points into this record, so the pointer lives no longer than the error. Null for an empty
  // cause ends a walk along the chain, where a pointer to an empty Error would look like one more
  // link.
  const Error* Cause() const override { return cause ? &cause : nullptr; }
  int64_t SrvSessNum;
  std::string msg;
  uint32_t verbID;
  Error cause;
};

class LostConnectionError final : public errors::ErrorBase {
 public:
  LostConnectionError(int64_t srvSessNum, std::string location, Error cause, ConnectionContext context)
      : SrvSessNum(srvSessNum), Location(std::move(location)), Cause_(std::move(cause)), Context(context) {}
  std::string Message() const override;
  const Error* Cause() const override { return Cause_ ? &Cause_ : nullptr; }
  int64_t SrvSessNum;
  std::string Location;
  // The underscore is needed because a field may not share its name with the method Cause().
  Error Cause_;
  // The side that Message() names as the origin of the loss.
  ConnectionContext Context;
};

class NetworkSecurityError final : public errors::ErrorBase {
 public:
  NetworkSecurityError(int64_t srvSessNum, std::string msg, Error cause)
      : SrvSessNum(srvSessNum), msg(std::move(msg)), Cause_(std::move(cause)) {}
  std::string Message() const override;
  const Error* Cause() const override { return Cause_ ? &Cause_ : nullptr; }
  int64_t SrvSessNum;
  std::string msg;
  Error Cause_;
};

class NetworkDataContentError final : public errors::ErrorBase {
 public:
  // The cause may be left out when the amounts alone tell the story; the message then ends after
  // the byte counts.
  NetworkDataContentError(int64_t srvSessNum, std::string location, int64_t expectedAmount,
                          int64_t actualAmount, Error cause = {})
      : SrvSessNum(srvSessNum), location(std::move(location)), expectedAmount(expectedAmount),
        actualAmount(actualAmount), cause(std::move(cause)) {}
  std::string Message() const override;
  const Error* Cause() const override { return cause ? &cause : nullptr; }
  int64_t SrvSessNum;
  std::string location;
  int64_t expectedAmount;
  int64_t actualAmount;
  Error cause;
};

// A one-field record, so that callers read the base identifier as `VerbError.Actual`, next to its
// 32-bit extended counterpart.
struct VerbError {
  uint8_t Actual = 0;
};
struct ExtendedVerbError {
  uint32_t Actual = 0;
};

class OutOfSequence final : public errors::ErrorBase {
 public:
  // With the received verb (its identifiers fill VerbError and
  // ExtendedVerbError).
  OutOfSequence(int64_t srvSessNum, std::string location, const VerbWrapper& verb, std::string requestID = {});
  // Without a verb: only the identifiers are known.
  OutOfSequence(int64_t srvSessNum, std::string location, uint8_t actual, uint32_t extActual,
                std::string requestID = {});
  std::string Message() const override;
  int64_t SrvSessNum;
  std::string Location;
  // The `api::` prefix is required: the field takes the name of its own type, and the unqualified
  // name would change meaning within the class.
  api::VerbError VerbError;
  api::ExtendedVerbError ExtendedVerbError;
  std::shared_ptr<const VerbWrapper> verbWrapper;  // none when not given
  // Optional in both constructors, and printed only when a verb was given.
  std::string requestID;
};

class UnsupportedVerb final : public errors::ErrorBase {
 public:
  UnsupportedVerb(uint32_t identifier, Bytes rawData) : Identifier(identifier), rawData(std::move(rawData)) {}
  std::string Message() const override;
  uint32_t Identifier;
  // The error owns these bytes, so they stay valid after the receive buffer they came from is
  // reused.
  Bytes rawData;
};

class IOAmountDiscrepancy final : public errors::ErrorBase {
 public:
  IOAmountDiscrepancy(std::string location, int64_t expected, int64_t actual)
      : Location(std::move(location)), Expected(expected), Actual(actual) {}
  std::string Message() const override;
  std::string Location;
  int64_t Expected;
  int64_t Actual;
};

class CountError final : public errors::ErrorBase {
 public:
  CountError(int64_t srvSessNum, std::string location, uint32_t expected, uint32_t actual)
      : SrvSessNum(srvSessNum), Location(std::move(location)), Expected(expected), Actual(actual) {}
  std::string Message() const override;
  // Kept for callers that read the field; the message names only the location and the two counts.
  int64_t SrvSessNum;
  std::string Location;
  uint32_t Expected;
  uint32_t Actual;
};

class DownlevelServer final : public errors::ErrorBase {
 public:
  // Explicit, so that a bare number does not silently turn into an error; the other constructors
  // that take one value follow the same rule.
  explicit DownlevelServer(uint64_t missing) : MissingCapability(missing) {}
  std::string Message() const override;
  uint64_t MissingCapability;
};

// A received NfVchar that addresses bytes beyond the verb's variable part.
class InvalidVarItem final : public errors::ErrorBase {
 public:
  InvalidVarItem(uint16_t offset, uint16_t length, size_t payloadLen)
      : Offset(offset), Length(length), PayloadLen(payloadLen) {}
  std::string Message() const override;
  uint16_t Offset;
  uint16_t Length;
  // Wider than the two 16-bit fields, so the size of the variable part is stored without being cut
  // down to their range.
  size_t PayloadLen;
};

// ---- sign-on and the session pool ----

// The server refused the credentials. The message names the endpoint and
// node the client had when the error was made.
class SessionError final : public errors::ErrorBase {
 public:
  SessionError(std::shared_ptr<const StrivelClient> client, AuthResultCode resultCode);
  // The general text and the user text are the same for this kind; change UserMessage() and both
  // follow.
  std::string Message() const override { return UserMessage(); }
  std::string UserMessage() const;
  // Shared ownership keeps the client alive as long as the error exists, and const lets holders
  // read it but not change it through this pointer.
  std::shared_ptr<const StrivelClient> Client;
  AuthResultCode ResultCode;

 private:
  // Taken when the error is made. If the client later gets new credentials through
  // UpdateCredential, the message still names the node whose sign-on was refused.
  std::string endpoint_;
  std::string node_;
};

class SessionPoolTimeout final : public errors::ErrorBase {
 public:
  SessionPoolTimeout(std::string requestID, double seconds) : requestID(std::move(requestID)), Seconds(seconds) {}
  std::string Message() const override;
  std::string requestID;
  // Fractions are kept here, although the message rounds them.
  double Seconds;
};

class ShuttingDown final : public errors::ErrorBase {
 public:
  std::string Message() const override;
};

// ---- transactions and server answers ----

class AbortError final : public errors::ErrorBase {
 public:
  // Both enums need the `api::` prefix here, since the fields below take over their plain names
  // within the class. The reason comes first; swapped enumerators do not compile, as neither type
  // converts to the other.
  AbortError(api::AbortReason reason, api::AbortContext context) : AbortReason(reason), AbortContext(context) {}
  std::string Message() const override;
  api::AbortReason AbortReason;
  api::AbortContext AbortContext;
};

class ReconOrderDownloadError final : public errors::ErrorBase {
 public:
  // All four parameters are integers that convert into one another, so a wrong order compiles
  // without an error. Here rc comes before objId.
  ReconOrderDownloadError(int64_t srvSessNum, uint32_t rc, uint64_t objId, uint32_t chunkCount)
      : SrvSessNum(srvSessNum), RC(rc), ObjId(objId), ChunkCount(chunkCount) {}
  std::string Message() const override;
  int64_t SrvSessNum;
  uint32_t RC;
  uint64_t ObjId;
  uint32_t ChunkCount;
};

class ChunkRequestError final : public errors::ErrorBase {
 public:
  ChunkRequestError(int64_t srvSessNum, int32_t rc) : SrvSessNum(srvSessNum), RC(rc) {}
  std::string Message() const override;
  int64_t SrvSessNum;
  // Signed, unlike the RC of ReconOrderDownloadError, so negative codes such as -1 print as they
  // are.
  int32_t RC;
};

class ChunkRefreshError final : public errors::ErrorBase {
 public:
  ChunkRefreshError(int64_t srvSessNum, int64_t numChunks) : SrvSessNum(srvSessNum), NumChunks(numChunks) {}
  std::string Message() const override;
  int64_t SrvSessNum;
  int64_t NumChunks;
};

class DedupChunksQryError final : public errors::ErrorBase {
 public:
  DedupChunksQryError(int64_t srvSessNum, uint32_t chunkCount, int32_t resultCode)
      : SrvSessNum(srvSessNum), ChunkCount(chunkCount), ResultCode(resultCode) {}
  std::string Message() const override;
  int64_t SrvSessNum;
  uint32_t ChunkCount;
  int32_t ResultCode;
};

class InvalidFilespaceCount final : public errors::ErrorBase {
 public:
  // The count is what was received, and 0 is as valid here as a surplus; the record leaves it to
  // the caller to decide what is unexpected.
  InvalidFilespaceCount(std::string name, int64_t count) : Name(std::move(name)), Count(count) {}
  std::string Message() const override;
  std::string Name;
  int64_t Count;
};

class InvalidObjectCount final : public errors::ErrorBase {
 public:
  InvalidObjectCount(std::string name, int64_t count) : Name(std::move(name)), Count(count) {}
  std::string Message() const override;
  std::string Name;
  int64_t Count;
};

class InvalidObjectState final : public errors::ErrorBase {
 public:
  // Two strings in a row: the required storage class goes first, the one the object has second.
  // Swapping them compiles but reverses the meaning of the message.
  InvalidObjectState(std::string expected, std::string actual)
      : Expected(std::move(expected)), Actual(std::move(actual)) {}
  std::string Message() const override;
  std::string Expected;
  std::string Actual;
};

class InvalidDestination final : public errors::ErrorBase {
 public:
  InvalidDestination(std::string requestID, std::string storageClass, bool classInvalid)
      : requestID(std::move(requestID)), storageClass(std::move(storageClass)), ClassInvalid(classInvalid) {}
  std::string Message() const override;
  std::string requestID;
  std::string storageClass;
  // True when the policy has no class for the storage class, for example GLACIER without a cold
  // class. False when the class was found but its copy group does not lead to container storage.
  bool ClassInvalid;
};

// `md` is the default textual form (with field names) of the metadata list,
// rendered by the caller that holds the ObjectMetadata records.
class GroupLeaderNotFound final : public errors::ErrorBase {
 public:
  GroupLeaderNotFound(int64_t srvSessNum, std::string md) : SrvSessNum(srvSessNum), md(std::move(md)) {}
  std::string Message() const override;
  int64_t SrvSessNum;
  std::string md;
};

// ---- multipart uploads and S3 requests ----

class PartCountDiscrepancy final : public errors::ErrorBase {
 public:
  PartCountDiscrepancy(int64_t expected, int64_t actual) : Expected(expected), Actual(actual) {}
  std::string Message() const override;
  int64_t Expected;
  int64_t Actual;
};

// Carries no fields: the type alone identifies the failure, and the text does not say which part
// was missing.
class InvalidPart final : public errors::ErrorBase {
 public:
  std::string Message() const override;
};

class InvalidPartOrder final : public errors::ErrorBase {
 public:
  std::string Message() const override;
};

class InvalidPartNumber final : public errors::ErrorBase {
 public:
  explicit InvalidPartNumber(uint64_t n) : PartNumber(n) {}
  std::string Message() const override;
  // Holds the number as it was requested, so values outside the range, such as 0 or 10001, can be
  // reported unchanged.
  uint64_t PartNumber;
};

class InvalidObjectSize final : public errors::ErrorBase {
 public:
  explicit InvalidObjectSize(uint64_t size) : Size(size) {}
  std::string Message() const override;
  uint64_t Size;
};

class NoSuchUpload final : public errors::ErrorBase {
 public:
  NoSuchUpload(uint64_t uploadID, std::string objectKey) : UploadID(uploadID), ObjectKey(std::move(objectKey)) {}
  std::string Message() const override;
  uint64_t UploadID;
  std::string ObjectKey;
};

class MissingRequestBodyElement final : public errors::ErrorBase {
 public:
  explicit MissingRequestBodyElement(std::string element) : Element(std::move(element)) {}
  std::string Message() const override;
  std::string Element;
};

// ---- instrumentation ----

class InstrumentationError final : public errors::ErrorBase {
 public:
  // There is no constructor for the fields: set the flags on a local record first, then pass it to
  // Error::Make. Message() looks at the problem flags before the on/off flags.
  std::string Message() const override;
  // Tells starting from stopping. While it is false, AlreadyOn has no effect on the text; while it
  // is true, AlreadyOff has none.
  bool Enabling = false;
  bool AlreadyOn = false;
  bool AlreadyOff = false;
  bool DirProblem = false;
  bool FileProblem = false;
  // Used in the message only when DirProblem is set, as File is only with FileProblem.
  std::string Dir;
  std::string File;
};

class CallbackError final : public errors::ErrorBase {
 public:
  // The text is passed through unchanged, with no prefix, so it must make sense by itself.
  explicit CallbackError(std::string msg) : Msg(std::move(msg)) {}
  std::string Message() const override { return Msg; }
  std::string Msg;
};

}  // namespace jorv::api
