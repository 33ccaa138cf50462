/*
 * Turns the error records into their message texts, and the enum values inside them into names.
 * Most Message() methods format the record's fields on demand; those with a cause append that
 * cause's own message, so a chain of errors reads as one line. HexDump serves the raw bytes of
 * unsupported verbs, and the OutOfSequence constructors decide which of two texts that kind will
 * give. The tests compare these texts verbatim, so a change of wording must be made in both
 * places.
 */
#include "api/proto_errors.h"

#include <fmt/format.h>

namespace jorv::api {
namespace {

// An empty Error prints as "<nil>", so a message can name its cause without first checking that
// there is one.
std::string CauseText(const Error& e) { return e ? e.Message() : std::string("<nil>"); }

}  // namespace

// The switch has no default, which lets the compiler warn when a new enumerator is not handled.
// Values outside the set, such as 9, leave the switch and give "Unknown (9)".
std::string String(AbortContext c) {
  switch (c) {
    case AbortFilespace: return "AbortFilespace";
    case AbortObject: return "AbortObject";
    case AbortMultipart: return "AbortMultipart";
    case AbortPolicy: return "AbortPolicy";
    case AbortAuthentication: return "AbortAuthentication";
    case AbortArchiveRestore: return "AbortArchiveRestore";
    case AbortQryArchiveRestore: return "AbortQryArchiveRestore";
  }
  return fmt::format("Unknown ({})", static_cast<int>(c));
}

// The reason numbers have gaps, so a value inside the range can still lack a name: 6 gives
// "AbortReason(6)".
std::string String(AbortReason r) {
  switch (r) {
    case AbortNone: return "AbortNone";
    case AbortSystemError: return "AbortSystemError";
    case AbortNoMatch: return "AbortNoMatch";
    case AbortByClient: return "AbortByClient";
    case AbortActiveNotFound: return "AbortActiveNotFound";
    case AbortNoData: return "AbortNoData";
    case AbortNodeInUse: return "AbortNodeInUse";
    case AbortDataOffline: return "AbortDataOffline";
    case AbortExcludedBySize: return "AbortExcludedBySize";
    case AbortNoStorageSpace: return "AbortNoStorageSpace";
    case AbortMountNotPossible: return "AbortMountNotPossible";
    case AbortDataUnavailable: return "AbortDataUnavailable";
    case AbortNoMemory: return "AbortNoMemory";
    case AbortFSAlreadyDefined: return "AbortFSAlreadyDefined";
    case AbortFSNotDefined: return "AbortFSNotDefined";
    case AbortNoStorageSpaceWait: return "AbortNoStorageSpaceWait";
    case AbortNotAuthorized: return "AbortNotAuthorized";
    case AbortNoStorageSpaceStop: return "AbortNoStorageSpaceStop";
    case AbortInvalidOffset: return "AbortInvalidOffset";
    case AbortInvalidLength: return "AbortInvalidLength";
    case AbortInvalidGroupAction: return "AbortInvalidGroupAction";
    case AbortRestoreAlreadyInProgress: return "AbortRestoreAlreadyInProgress";
    case AbortAlreadyRestored: return "AbortAlreadyRestored";
  }
  return fmt::format("AbortReason({})", static_cast<unsigned>(r));
}

// The codes are powers of two but are matched as whole values, not as flags: 3 is neither
// authSuccess nor authFailure and prints as "AuthResultCode(3)".
std::string String(AuthResultCode c) {
  switch (c) {
    case authSuccess: return "authSuccess";
    case authFailure: return "authFailure";
    case authPasswordExpired: return "authPasswordExpired";
    case authIDLocked: return "authIDLocked";
    case authLockedLDAP: return "authLockedLDAP";
    case authPWExpWarn: return "authPWExpWarn";
    case authExpiredLDAP: return "authExpiredLDAP";
  }
  return fmt::format("AuthResultCode({})", static_cast<unsigned>(c));
}

std::string String(ConnectionContext c) { return c == ConnectionContext::server ? "server" : "client"; }

std::string HexDump(ByteView data) {
  std::string out;
  // `line` is the offset of the row's first byte. Empty data never enters the loop and gives an
  // empty string, without even an offset.
  for (size_t line = 0; line < data.size(); line += 16) {
    // The last row may be short: for 20 bytes the second row has n = 4.
    size_t n = std::min<size_t>(16, data.size() - line);
    fmt::format_to(std::back_inserter(out), "{:08x}  ", line);
    std::string chars;
    // Runs over all 16 columns even on a short row; each missing byte becomes three blanks, the
    // width of "xx ", so the bars line up.
    for (size_t i = 0; i < 16; ++i) {
      if (i < n) {
        fmt::format_to(std::back_inserter(out), "{:02x} ", data[line + i]);
        uint8_t b = data[line + i];
        // Only bytes 32 to 126 are shown as themselves: 0x20 and 0x7e are kept, while 0x1f, 0x7f
        // and 0x80 become dots. This also keeps control characters out of the message.
        chars += (b < 32 || b > 126) ? '.' : static_cast<char>(b);
      } else {
        out += "   ";
      }
      // The extra blank between the two groups is written on padded rows too, or their text column
      // would shift left by one.
      if (i == 7) out += ' ';
    }
    out += " |" + chars + "|\n";
  }
  return out;
}

std::string ProtocolError::Message() const {
  return fmt::format("ombrel Strivel protocol error: session {}, {} ({}): {}", SrvSessNum, VerbName(verbID), verbID,
                     msg);
}

std::string NetworkError::Message() const {
  // A verb ID of 0 means that no verb was involved, so the name and number are left out.
  if (verbID != 0) {
    return fmt::format("session {} network error: {} ({}): {}; cause by {}", SrvSessNum, VerbName(verbID), verbID,
                       msg, CauseText(cause));
  }
  return fmt::format("session {} network error: {}; cause by {}", SrvSessNum, msg, CauseText(cause));
}

std::string LostConnectionError::Message() const {
  return fmt::format("session {} lost connection at {}, caused by {}, from {} side", SrvSessNum, Location,
                     CauseText(Cause_), String(Context));
}

std::string NetworkSecurityError::Message() const {
  return fmt::format("session {} network security error: {}; cause by {}", SrvSessNum, msg, CauseText(Cause_));
}

std::string NetworkDataContentError::Message() const {
  std::string s = fmt::format(
      "session {} network error: {}; expected to handle {} bytes of data, but actually only {} bytes received.",
      SrvSessNum, location, expectedAmount, actualAmount);
  // Unlike the other network errors, this one drops the cause clause when there is no cause and
  // does not print "<nil>".
  if (cause) s += " Caused by: " + cause.Message();
  return s;
}

// Both identifiers are copied out of the verb, so callers read them the same way whichever
// constructor was used. The wrapper itself is copied to the heap, and copies of this error share
// that one object.
OutOfSequence::OutOfSequence(int64_t srvSessNum, std::string location, const VerbWrapper& verb, std::string requestID)
    : SrvSessNum(srvSessNum),
      Location(std::move(location)),
      VerbError{verb.Type()},
      ExtendedVerbError{verb.ExtType()},
      verbWrapper(std::make_shared<const VerbWrapper>(verb)),
      requestID(std::move(requestID)) {}

// Leaves verbWrapper null, which is what makes Message() choose the short text.
OutOfSequence::OutOfSequence(int64_t srvSessNum, std::string location, uint8_t actual, uint32_t extActual,
                             std::string requestID)
    : SrvSessNum(srvSessNum),
      Location(std::move(location)),
      VerbError{actual},
      ExtendedVerbError{extActual},
      requestID(std::move(requestID)) {}

std::string OutOfSequence::Message() const {
  if (verbWrapper) {
    return fmt::format("session {} out of sequence verb at {}, got verb: {}; details: {}; request ID: {}", SrvSessNum,
                       Location, VerbTableName(verbWrapper->VerbIDType()), verbWrapper->String(), requestID);
  }
  // The short form names just the two identifiers; the request ID stays readable in its field but
  // is not part of this text.
  return fmt::format("session {} out of sequence verb at {}, got base verb: {}, extended: {}.", SrvSessNum, Location,
                     VerbTableName(VerbError.Actual), VerbTableName(ExtendedVerbError.Actual));
}

std::string UnsupportedVerb::Message() const {
  // HexDump ends its last row with a newline and the format adds another, so the message closes
  // with an empty line.
  return fmt::format("Verb ID {} is not supported. Raw Data:\n{}\n", Identifier, HexDump(rawData));
}

std::string IOAmountDiscrepancy::Message() const {
  return fmt::format("Read amount discrepancy at {}, expected: {}, actual: {}.", Location, Expected, Actual);
}

std::string CountError::Message() const {
  return fmt::format("Expected {} results at {} but received {}", Expected, Location, Actual);
}

std::string DownlevelServer::Message() const {
  return fmt::format("Server is down-level (missing capability {}) and doesn't support this client's protocol.",
                     MissingCapability);
}

std::string InvalidVarItem::Message() const {
  return fmt::format("variable item at offset {} with length {} lies beyond the {} bytes of the verb's variable part",
                     Offset, Length, PayloadLen);
}

// Each reason must read on after "because": the default gives "because of authLockedLDAP", the
// password case "because the password expired". Endpoint and node come from the private copies,
// not from Client, whose credentials may have changed since.
std::string SessionError::UserMessage() const {
  std::string reason;
  switch (ResultCode) {
    case authFailure: reason = "of an authentication failure. Check the id and password of the object agent"; break;
    case authPasswordExpired: reason = "the password expired"; break;
    case authIDLocked: reason = "the id is locked"; break;
    case authPWExpWarn: reason = "the password is about to expire"; break;
    // Covers the two LDAP codes as well as numbers outside the enum, which String turns into text
    // such as "AuthResultCode(3)".
    default: reason = "of " + String(ResultCode); break;
  }
  return fmt::format("Unable to connect to server at {} as {} because {}.", endpoint_, node_, reason);
}

std::string SessionPoolTimeout::Message() const {
  // Rounded to whole seconds for display, so 29.6 reads as 30; the field keeps the exact value.
  return fmt::format("Request {} timed out waiting for a session for {:.0f} seconds.", requestID, Seconds);
}

std::string ShuttingDown::Message() const {
  return "Request could not be complete because component is shutting down.";
}

std::string AbortError::Message() const {
  // Inside this class AbortReason and AbortContext name the fields, not the enums; the field's
  // type then selects the String overload.
  return fmt::format("AbortError: Got reason {} in context {}.", String(AbortReason), String(AbortContext));
}

std::string ReconOrderDownloadError::Message() const {
  // The text gives the object ID before the RC, the reverse of the constructor's parameter order.
  return fmt::format("failed to download recon order on session {} for objId {} with RC {} and chunk count {}",
                     SrvSessNum, ObjId, RC, ChunkCount);
}

std::string ChunkRequestError::Message() const {
  return fmt::format("Failed to retrieve chunks on session {} with RC {}", SrvSessNum, RC);
}

std::string ChunkRefreshError::Message() const {
  return fmt::format("Failed to refresh {} chunks on session {}", NumChunks, SrvSessNum);
}

std::string DedupChunksQryError::Message() const {
  return fmt::format("Failed to query {} chunks on session {} with result code {}", ChunkCount, SrvSessNum,
                     ResultCode);
}

std::string InvalidFilespaceCount::Message() const {
  return fmt::format("Unexpectedly got filespace count {} for {}.", Count, Name);
}

std::string InvalidObjectCount::Message() const {
  return fmt::format("Unexpectedly got object count {} for {}.", Count, Name);
}

std::string InvalidObjectState::Message() const {
  // The actual class is printed first and the expected one second, so the arguments run opposite
  // to the constructor's.
  return fmt::format("Operation not allowed, as object's storage class is {}, not {}.", Actual, Expected);
}

std::string InvalidDestination::Message() const {
  // ClassInvalid does not show in the text; callers that must tell the two cases apart have to
  // read the field.
  return fmt::format(
      "Request {} failed because a valid destination storage pool was not found for storage class {}.", requestID,
      storageClass);
}

std::string GroupLeaderNotFound::Message() const {
  return fmt::format("session {} no group leader found in metadata: {}.", SrvSessNum, md);
}

std::string PartCountDiscrepancy::Message() const {
  return fmt::format("Part counts don't match, expected: {}, actual: {}.", Expected, Actual);
}

std::string InvalidPart::Message() const {
  return "One or more of the specified parts was not found with the specified etag(s).";
}

std::string InvalidPartOrder::Message() const { return "The specified part list was not in ascending order."; }

std::string InvalidPartNumber::Message() const {
  // The range is fixed wording. The record does not check its number, so whoever makes the error
  // has done the test.
  return fmt::format("The specified part number, {}, was not in the acceptable range of 1-10000.", PartNumber);
}

std::string InvalidObjectSize::Message() const { return fmt::format("Invalid object size of {}.", Size); }

std::string NoSuchUpload::Message() const {
  return fmt::format("No upload with upload ID: {}, object Key: {}.", UploadID, ObjectKey);
}

std::string MissingRequestBodyElement::Message() const { return fmt::format("Missing request element {}.", Element); }

// The order of the tests sets the priority: a directory problem hides a file problem, and both
// hide the on/off flags. With both problems set, only the directory is named.
std::string InstrumentationError::Message() const {
  if (DirProblem) return fmt::format("Error creating instrumentation directory '{}'.", Dir);
  if (FileProblem) return fmt::format("Error creating instrumentation output file '{}'.", File);
  // AlreadyOn counts only together with Enabling; set alone, it falls through to the disabling
  // texts below.
  if (Enabling && AlreadyOn) return "Skip starting instrumentation because it's already started.";
  if (Enabling) return "Error enabling instrumentation. Unknown error.";
  if (AlreadyOff) return "Skip ending instrumentation because it's not started.";
  // Also the text of a record with no flag set, since Enabling is false by default.
  return "Error disabling instrumentation. Unknown error.";
}

}  // namespace jorv::api
