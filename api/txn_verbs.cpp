/*
 * Builds the verbs that open and close a transaction, and turns a received end verb into an Error.
 * The constructors fill a record and hand it to MakeVerb, which sets the lengths. CheckTransaction
 * finds out which of the two end records the wrapper holds, and CheckEnd then applies the same
 * rules to either.
 */
#include "api/txn_verbs.h"

#include <fmt/format.h>

namespace jorv::api {

std::string String(VoteType v) {
  switch (v) {
    case VoteCommit: return "VoteCommit";
    case VoteAbort: return "VoteAbort";
    case VoteCommitDefer: return "VoteCommitDefer";
    case VoteCommitDeferOK: return "VoteCommitDeferOK";
    case VoteNoMoreData: return "VoteNoMoreData";
  }
  return fmt::format("VoteType({})", static_cast<unsigned>(v));
}

// A bare header is 4 bytes, far below the limit at which MakeVerb fails, so value() has a result.
VerbWrapper NewBeginTxnVerb() { return MakeVerb(VB_BeginTxn).value(); }

VerbWrapper NewBeginTxnEnhancedVerb(const TransactionOptions& opts) {
  beginTxnEnhancedVerb r;
  // An estimate of 0x100000005 gives Hi 1 and Lo 5.
  r.TxnBytesHi = static_cast<uint32_t>(opts.Bytes >> 32);
  r.TxnBytesLo = static_cast<uint32_t>(opts.Bytes);
  return MakeVerb(VB_BeginTxnEnhanced, r).value();
}

VerbWrapper NewEndTxnEnhancedVerb(VoteType vote, AbortReason reason) {
  endTxnEnhancedVerb r;
  r.Vote = vote;
  r.AbortReasonCode = reason;
  r.Version = 1;
  return MakeVerb(VB_EndTxnEnhanced, r).value();
}

namespace {

template <class T>
Error CheckEnd(const VerbWrapper& w, const T& rec, AbortContext ctx) {
  // Must come first: a short record is all zero, and vote 0 with reason 0 would fall through to
  // success.
  if (w.ShortRecord) {
    return Error::Make<ProtocolError>(
        0, fmt::format("end-of-transaction verb of {} bytes is too short for its record", w.VerbSize()),
        w.VerbIDType());
  }
  // The reason outranks the vote: a commit vote with a non-zero reason is still an abort.
  if (rec.AbortReasonCode != 0) return Error::Make<AbortError>(rec.AbortReason(), ctx);
  // The server voted abort without naming a reason: it did not commit.
  if (rec.Vote == VoteAbort) return Error::Make<AbortError>(AbortNone, ctx);
  return {};
}

}  // namespace

Error CheckTransaction(const VerbWrapper& verbWrapper, AbortContext abortContext) {
  if (auto* r = verbWrapper.As<endTxnVerb>()) return CheckEnd(verbWrapper, *r, abortContext);
  if (auto* r = verbWrapper.As<endTxnEnhancedVerb>()) return CheckEnd(verbWrapper, *r, abortContext);
  return errors::New("failed to assert wrapper as EndTxnVerb AND EndTxnEnhancedVerb");
}

}  // namespace jorv::api
