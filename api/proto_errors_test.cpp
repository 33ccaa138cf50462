/*
 * Pins down the error kinds as callers see them: exact message texts, access to fields and causes,
 * the hex dump layout, and the names of the enum values. A table builds the errors through
 * Error::Make and compares complete strings, so a changed blank or full stop is enough to fail it.
 * The smaller tests below it cover what a text comparison does not show, such as a client that
 * changes after its error was made.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "api/proto_errors.h"
#include "api/signon_verbs.h"
#include "api/stream.h"
#include "api/strivel_client.h"
#include "api/testing_util.h"

namespace jorv::api {
namespace {

TEST(ProtocolErrors, MessageTexts) {
  // Of the two addresses only the first, kuvo:1500, may appear in the SessionError texts.
  auto client = NewStrivelClient("NODE1", "SRV", "pw", "kuvo:1500", false, "kuvo:1600");
  // Both problems are set at once to fix the priority: the expected text names the directory '/d'
  // and says nothing of the file.
  InstrumentationError both;
  both.DirProblem = both.FileProblem = true;
  both.Dir = "/d";
  both.File = "/d/f";
  InstrumentationError alreadyOn;
  alreadyOn.Enabling = alreadyOn.AlreadyOn = true;
  // Enabling without AlreadyOn has to reach the "Unknown error" text, not the "already started"
  // one.
  InstrumentationError enabling;
  enabling.Enabling = true;
  // Enabling stays false, as AlreadyOff is only looked at when stopping.
  InstrumentationError alreadyOff;
  alreadyOff.AlreadyOff = true;
  InstrumentationError file;
  file.FileProblem = true;
  file.File = "r.csv";

  struct {
    // The rows include the edges of the formats: verb ID 0 drops the verb, an empty cause prints
    // "<nil>" in one kind and nothing in another, and 29.6 seconds read as 30.
    Error err;
    // The complete text. For identifiers without a table name, such as 0x99, the name is empty,
    // which explains the "base verb: , extended: ." row.
    std::string want;
  } cases[] = {
      {Error::Make<ProtocolError>(12, "Expected EndTxnEnhanced.", VB_EndTxn),
       "ombrel Strivel protocol error: session 12, VB_EndTxn (19): Expected EndTxnEnhanced."},
      {Error::Make<NetworkError>(3, "loc", VB_BeginTxn, Errno(EPIPE)),
       "session 3 network error: VB_BeginTxn (18): loc; cause by broken pipe"},
      {Error::Make<NetworkError>(3, "loc", 0, Error()), "session 3 network error: loc; cause by <nil>"},
      {Error::Make<LostConnectionError>(4, "here", Error::Make<EndOfStream>(), ConnectionContext::server),
       "session 4 lost connection at here, caused by EOF, from server side"},
      {Error::Make<NetworkSecurityError>(0, "dial", errors::New("x509: unknown authority")),
       "session 0 network security error: dial; cause by x509: unknown authority"},
      {Error::Make<NetworkDataContentError>(5, "rd", 10, 4),
       "session 5 network error: rd; expected to handle 10 bytes of data, but actually only 4 bytes received."},
      {Error::Make<NetworkDataContentError>(5, "rd", 10, 4, Error::Make<EndOfStream>()),
       "session 5 network error: rd; expected to handle 10 bytes of data, but actually only 4 bytes received. "
       "Caused by: EOF"},
      {Error::Make<OutOfSequence>(7, "op", uint8_t{0x99}, uint32_t{0x12345}, "r1"),
       "session 7 out of sequence verb at op, got base verb: , extended: ."},
      {Error::Make<OutOfSequence>(7, "op", NewPingVerb(), "r1"),
       "session 7 out of sequence verb at op, got verb: VB_Ping; details: VerbWrapper{BaseVerbHeader: VB_Ping : "
       "len=4, ExtendedHeader: {0 0}, Residual: {}}; request ID: r1"},
      {Error::Make<UnsupportedVerb>(153, testing::Hex("00 06 99 A5 01 02")),
       "Verb ID 153 is not supported. Raw Data:\n00000000  00 06 99 a5 01 02                                 "
       "|......|\n\n"},
      {Error::Make<IOAmountDiscrepancy>("up", 10, 9), "Read amount discrepancy at up, expected: 10, actual: 9."},
      {Error::Make<CountError>(1, "ids", 5, 4), "Expected 5 results at ids but received 4"},
      {Error::Make<DownlevelServer>(71),
       "Server is down-level (missing capability 71) and doesn't support this client's protocol."},
      {Error::Make<SessionError>(client, authLockedLDAP),
       "Unable to connect to server at kuvo:1500 as NODE1 because of authLockedLDAP."},
      {Error::Make<SessionError>(client, authFailure),
       "Unable to connect to server at kuvo:1500 as NODE1 because of an authentication failure. Check the id and "
       "password of the object agent."},
      {Error::Make<SessionError>(client, authPasswordExpired),
       "Unable to connect to server at kuvo:1500 as NODE1 because the password expired."},
      {Error::Make<SessionError>(client, authIDLocked),
       "Unable to connect to server at kuvo:1500 as NODE1 because the id is locked."},
      {Error::Make<SessionError>(client, authPWExpWarn),
       "Unable to connect to server at kuvo:1500 as NODE1 because the password is about to expire."},
      {Error::Make<SessionError>(client, static_cast<AuthResultCode>(3)),
       "Unable to connect to server at kuvo:1500 as NODE1 because of AuthResultCode(3)."},
      {Error::Make<SessionPoolTimeout>("r9", 29.6), "Request r9 timed out waiting for a session for 30 seconds."},
      {Error::Make<ShuttingDown>(), "Request could not be complete because component is shutting down."},
      {Error::Make<AbortError>(AbortNoMatch, AbortObject), "AbortError: Got reason AbortNoMatch in context AbortObject."},
      {Error::Make<ReconOrderDownloadError>(2, 8, 77, 3),
       "failed to download recon order on session 2 for objId 77 with RC 8 and chunk count 3"},
      {Error::Make<ChunkRequestError>(2, -1), "Failed to retrieve chunks on session 2 with RC -1"},
      {Error::Make<ChunkRefreshError>(2, 6), "Failed to refresh 6 chunks on session 2"},
      {Error::Make<DedupChunksQryError>(2, 64, 9), "Failed to query 64 chunks on session 2 with result code 9"},
      {Error::Make<InvalidFilespaceCount>("/vol", 2), "Unexpectedly got filespace count 2 for /vol."},
      {Error::Make<InvalidObjectCount>("obj", 0), "Unexpectedly got object count 0 for obj."},
      {Error::Make<InvalidObjectState>("GLACIER", "STANDARD"),
       "Operation not allowed, as object's storage class is STANDARD, not GLACIER."},
      {Error::Make<InvalidDestination>("r2", "COLD", true),
       "Request r2 failed because a valid destination storage pool was not found for storage class COLD."},
      {Error::Make<GroupLeaderNotFound>(3, "[{LL:part1}]"), "session 3 no group leader found in metadata: [{LL:part1}]."},
      {Error::Make<PartCountDiscrepancy>(3, 2), "Part counts don't match, expected: 3, actual: 2."},
      {Error::Make<InvalidPart>(), "One or more of the specified parts was not found with the specified etag(s)."},
      {Error::Make<InvalidPartOrder>(), "The specified part list was not in ascending order."},
      {Error::Make<InvalidPartNumber>(0), "The specified part number, 0, was not in the acceptable range of 1-10000."},
      {Error::Make<InvalidObjectSize>(5), "Invalid object size of 5."},
      {Error::Make<NoSuchUpload>(9, "k"), "No upload with upload ID: 9, object Key: k."},
      {Error::Make<MissingRequestBodyElement>("Days"), "Missing request element Days."},
      {Error::Make<InstrumentationError>(both), "Error creating instrumentation directory '/d'."},
      {Error::Make<InstrumentationError>(file), "Error creating instrumentation output file 'r.csv'."},
      {Error::Make<InstrumentationError>(alreadyOn), "Skip starting instrumentation because it's already started."},
      {Error::Make<InstrumentationError>(enabling), "Error enabling instrumentation. Unknown error."},
      {Error::Make<InstrumentationError>(alreadyOff), "Skip ending instrumentation because it's not started."},
      {Error::Make<InstrumentationError>(), "Error disabling instrumentation. Unknown error."},
      {Error::Make<CallbackError>("stop failed"), "stop failed"},
  };
  // EXPECT rather than ASSERT, so one wrong text does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.want);
}

// The error holds a shared pointer to a client that can still change, so its message must rest on
// values copied when it was made.
TEST(ProtocolErrors, SessionErrorKeepsTheIdentityItWasMadeWith) {
  auto client = NewStrivelClient("OLD", "SRV", "pw", "h:1", true, "h:2");
  Error e = Error::Make<SessionError>(client, authFailure);
  // Changes the very client the error points to. A message that read the node from the client
  // would now say NEW.
  client->UpdateCredential("NEW", "pw2");
  EXPECT_NE(e.Message().find(" as OLD "), std::string::npos);
  EXPECT_EQ(e.As<SessionError>()->UserMessage(), e.Message());
  // Compares pointers: the error refers to the same client object, not to a copy of it.
  EXPECT_EQ(e.As<SessionError>()->Client, client);
}

// The errno sits one level down, as the cause of the NetworkError, so IsErrno has to follow the
// chain to find it.
TEST(ProtocolErrors, CausesAreReachable) {
  Error e = Error::Make<NetworkError>(1, "w", VB_Ping, Errno(EPIPE));
  EXPECT_TRUE(IsErrno(e, EPIPE));
  EXPECT_TRUE(e.Is<NetworkError>());
  // A kind must match by its own type; another network kind with the same base class does not
  // count.
  EXPECT_FALSE(e.Is<LostConnectionError>());
}

TEST(ProtocolErrors, HexDumpIsCanonical) {
  Bytes data;
  // Twenty consecutive values from 0x3A to 0x4D, that is ':' to 'M'. They fill one row of 16 and
  // leave 4 for a second, which shows both the offset 00000010 and the padding.
  for (int i = 0; i < 20; ++i) data.push_back(static_cast<uint8_t>(0x3A + i));
  EXPECT_EQ(HexDump(data),
            "00000000  3a 3b 3c 3d 3e 3f 40 41  42 43 44 45 46 47 48 49  |:;<=>?@ABCDEFGHI|\n"
            "00000010  4a 4b 4c 4d                                       |JKLM|\n");
  // Values on both sides of the printable range: 0x20 and 0x7e are its ends and show as blank and
  // '~', while 0x1f and 0x7f lie just outside and show as dots. Eight bytes also fill the first
  // group exactly, so the gap between the groups is followed by nothing but padding.
  Bytes eight = testing::Hex("00 7f 20 7e 1f 80 ff 41");
  EXPECT_EQ(HexDump(eight), "00000000  00 7f 20 7e 1f 80 ff 41                           |.. ~...A|\n");
  // No data means no rows at all, not a row with offset 0.
  EXPECT_EQ(HexDump({}), "");
}

TEST(ProtocolErrors, ValueSetNames) {
  // The contexts end at 6, so 9 has no name. The cast is well defined because the enum has a fixed
  // underlying type.
  EXPECT_EQ(String(static_cast<AbortContext>(9)), "Unknown (9)");
  EXPECT_EQ(String(AbortFilespace), "AbortFilespace");
  EXPECT_EQ(String(AbortQryArchiveRestore), "AbortQryArchiveRestore");
  // 6 falls in the gap between AbortNoData (5) and AbortNodeInUse (7), which shows that the
  // fallback also works inside the range.
  EXPECT_EQ(String(static_cast<AbortReason>(6)), "AbortReason(6)");
  EXPECT_EQ(String(AbortAlreadyRestored), "AbortAlreadyRestored");
  EXPECT_EQ(String(AbortFSAlreadyDefined), "AbortFSAlreadyDefined");
  // 3 is authSuccess and authFailure combined bit by bit; it must print as a number and not as
  // either name.
  EXPECT_EQ(String(static_cast<AuthResultCode>(3)), "AuthResultCode(3)");
  EXPECT_EQ(String(authExpiredLDAP), "authExpiredLDAP");
  EXPECT_EQ(String(ConnectionContext::client), "client");
}

}  // namespace
}  // namespace jorv::api
