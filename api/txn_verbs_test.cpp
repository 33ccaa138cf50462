/*
 * Feeds hand-written wire bytes through decodeVerb and CheckTransaction and checks the type, text
 * and fields of the resulting error. Received decodes as the client, the default receiver, so a
 * case passes only if that side accepts the identifier. The remaining tests read votes and reasons
 * straight from the decoded records and check the vote names.
 */
#include <gtest/gtest.h>

#include "api/signon_verbs.h"
#include "api/testing_util.h"
#include "api/txn_verbs.h"

namespace jorv::api {
namespace {

using testing::Cat;
using testing::Hex;

VerbWrapper Received(const Bytes& wire) {
  auto r = decodeVerb(wire);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  // A failed decode is already recorded by the EXPECT above; the empty wrapper lets the test run
  // on without calling value() on an error.
  return r.ok() ? std::move(r).value() : VerbWrapper{};
}

// Header 4, vote 1, reason 2 and 21 zero bytes make up the 28 (0x1C) in the length field. The
// reason goes high byte first: 300 is sent as 01 2C.
Bytes EndTxnEnhanced(uint8_t vote, uint16_t reason) {
  return Cat(Hex("00 1C 3C A5"), Cat(Bytes{vote, static_cast<uint8_t>(reason >> 8), static_cast<uint8_t>(reason)},
                                     Bytes(21, 0)));
}

TEST(CheckTransaction, Outcomes) {
  struct Case {
    std::string name;
    Bytes wire;
    AbortContext ctx;
    std::string want;  // "" for success
  } cases[] = {
      {"EndTxnCommit", Hex("00 06 13 A5 01 00"), AbortObject, ""},
      {"EndTxnNoMatch", Hex("00 06 13 A5 02 02"), AbortObject, "AbortError: Got reason AbortNoMatch in context AbortObject."},
      {"EnhancedCommit", EndTxnEnhanced(VoteCommit, 0), AbortObject, ""},
      {"EnhancedUnknownReason", EndTxnEnhanced(VoteAbort, 300), AbortFilespace,
       "AbortError: Got reason AbortReason(300) in context AbortFilespace."},
      {"EnhancedReasonDecidesNotVote", EndTxnEnhanced(VoteCommit, AbortFSAlreadyDefined), AbortFilespace,
       "AbortError: Got reason AbortFSAlreadyDefined in context AbortFilespace."},
      // The server voted abort but named no reason: nothing was committed.
      {"EnhancedAbortVoteWithoutReason", EndTxnEnhanced(VoteAbort, 0), AbortObject,
       "AbortError: Got reason AbortNone in context AbortObject."},
      {"EndTxnAbortVoteWithoutReason", Hex("00 06 13 A5 02 00"), AbortPolicy,
       "AbortError: Got reason AbortNone in context AbortPolicy."},
      {"NotAnEnd", Hex("00 00 08 A5 00 00 F0 15 00 00 00 10 00 00 00 01"), AbortObject,
       "failed to assert wrapper as EndTxnVerb AND EndTxnEnhancedVerb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckTransaction(Received(c.wire), c.ctx);
    EXPECT_EQ(err.Message(), c.want);
    // rfind limited to position 0 is a prefix test, so the success rows and the plain-error row
    // skip the type check.
    if (c.want.rfind("AbortError", 0) == 0) {
      EXPECT_TRUE(err.Is<AbortError>());
    }
  }
}

TEST(CheckTransaction, AbortErrorCarriesReasonAndContext) {
  Error err = CheckTransaction(Received(Hex("00 06 13 A5 02 02")), AbortObject);
  const auto* a = err.As<AbortError>();
  // ASSERT rather than EXPECT, because the lines below dereference the pointer.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->AbortReason, AbortNoMatch);
  EXPECT_EQ(a->AbortContext, AbortObject);
}

TEST(CheckTransaction, TruncatedEndVerbIsNotSuccess) {
  // The bodies hold 1 of 2 and 6 of 24 record bytes. Both start with a commit vote and no reason,
  // so nothing but ShortRecord keeps them from passing as success.
  for (const Bytes& wire : {Hex("00 05 13 A5 01"), Hex("00 0A 3C A5 01 00 00 00 00 00")}) {
    VerbWrapper w = Received(wire);
    EXPECT_TRUE(w.ShortRecord);
    Error err = CheckTransaction(w, AbortObject);
    EXPECT_TRUE(err.Is<ProtocolError>()) << err.Message();
  }
}

TEST(CheckTransaction, RecordAccessors) {
  VerbWrapper w = Received(Hex("00 06 13 A5 10 07"));
  EXPECT_EQ(w.As<endTxnVerb>()->VoteType(), VoteNoMoreData);
  EXPECT_EQ(w.As<endTxnVerb>()->AbortReason(), AbortNodeInUse);
  // 266 is 0x010A, so the reason comes out right only if both of its bytes are read.
  VerbWrapper e = Received(EndTxnEnhanced(VoteCommitDefer, 266));
  EXPECT_EQ(e.As<endTxnEnhancedVerb>()->VoteType(), VoteCommitDefer);
  EXPECT_EQ(e.As<endTxnEnhancedVerb>()->AbortReason(), AbortRestoreAlreadyInProgress);
}

TEST(VoteType, Names) {
  EXPECT_EQ(String(VoteCommit), "VoteCommit");
  EXPECT_EQ(String(VoteAbort), "VoteAbort");
  EXPECT_EQ(String(VoteCommitDefer), "VoteCommitDefer");
  EXPECT_EQ(String(VoteCommitDeferOK), "VoteCommitDeferOK");
  EXPECT_EQ(String(VoteNoMoreData), "VoteNoMoreData");
  // 3 has the bits of VoteCommit and VoteAbort together; names match whole values, so it gets the
  // numeric form.
  EXPECT_EQ(String(static_cast<VoteType>(3)), "VoteType(3)");
}

}  // namespace
}  // namespace jorv::api
