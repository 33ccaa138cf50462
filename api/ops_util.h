// Steps shared by the session operations (file spaces, ingest, object
// metadata, deletion): writing verbs, committing, and reading the server's
// end of a transaction. Internal to the operations' sources.
//
// Thread safety: none; the caller holds the session.
#pragma once

#include <cstdint>

#include "api/pctx/whereami.h"
#include "api/proto_errors.h"
#include "api/session.h"
#include "api/txn_verbs.h"
#include "api/verb.h"

namespace jorv::api::ops {

// Writes a built verb; a failed build is returned as it is.
inline Error Write(Session& s, const Context& ctx, const Result<VerbWrapper>& v,
                   pctx::Loc loc = pctx::Loc::current()) {
  if (!v) return v.error();
  return s.channel().writeVerb(ctx, *v, loc);
}
inline Error Write(Session& s, const Context& ctx, const VerbWrapper& v, pctx::Loc loc = pctx::Loc::current()) {
  return s.channel().writeVerb(ctx, v, loc);
}
inline Error BeginTxn(Session& s, const Context& ctx, pctx::Loc loc = pctx::Loc::current()) {
  return s.channel().writeVerb(ctx, NewBeginTxnVerb(), loc);
}
inline Error Commit(Session& s, const Context& ctx) {
  return s.channel().writeVerb(ctx, NewEndTxnEnhancedVerb(VoteCommit));
}

// The received verb's record when it is a whole T, else nullptr.
template <class T>
const T* RecordOf(const VerbWrapper& v) {
  return v.ShortRecord ? nullptr : v.As<T>();
}

// OutOfSequence naming only the identifiers of the verb.
inline Error OutOfSequenceID(const Session& s, const VerbWrapper& v, pctx::Loc loc = pctx::Loc::current()) {
  return Error::Make<OutOfSequence>(s.GetSessID(), pctx::WhereAmI(loc), v.Type(), v.ExtType());
}
// OutOfSequence holding the whole verb.
inline Error OutOfSequenceVerb(const Session& s, const VerbWrapper& v, pctx::Loc loc = pctx::Loc::current()) {
  return Error::Make<OutOfSequence>(s.GetSessID(), pctx::WhereAmI(loc), v);
}
// The received verb has the expected identifier but not its record.
inline Error WrongRecord(const Session& s, uint32_t verbID, pctx::Loc loc = pctx::Loc::current()) {
  return Error::Make<ProtocolError>(s.GetSessID(), pctx::WhereAmI(loc), verbID);
}

// Reads the server's answer to the client's VB_EndTxnEnhanced: the check of
// that verb in `context`, or OutOfSequence with its identifier.
inline Error ReadEndTxnEnhanced(Session& s, const Context& ctx, AbortContext context,
                                pctx::Loc loc = pctx::Loc::current()) {
  auto v = s.channel().readVerb(ctx);
  if (!v) return v.error();
  if (v->Type() != VB_EndTxnEnhanced) return OutOfSequenceID(s, *v, loc);
  return CheckTransaction(*v, context);
}

// The end of a query's reply loop: `checked` when it is the check of the
// server's VB_EndTxn (the results read so far stand beside it), else the
// failure that cut the loop short.
struct ReplyLoopEnd {
  Error err;
  bool checked = false;
};

// Reads replies of identifier `want` with record T until the server's
// VB_EndTxn, handing each to onReply(verb, record); a reply with another
// identifier is OutOfSequence, one without its record ProtocolError(wrongID).
template <class T, class F>
ReplyLoopEnd ReadRepliesUntilEndTxn(Session& s, const Context& ctx, uint32_t want, uint32_t wrongID,
                                    AbortContext context, F&& onReply, pctx::Loc loc = pctx::Loc::current()) {
  for (;;) {
    auto v = s.channel().readVerb(ctx);
    if (!v) return {v.error(), false};
    if (v->Type() == VB_EndTxn) return {CheckTransaction(*v, context), true};
    if (v->VerbIDType() != want) return {OutOfSequenceVerb(s, *v, loc), false};
    const T* r = RecordOf<T>(*v);
    if (!r) return {WrongRecord(s, wrongID, loc), false};
    if (Error e = onReply(*v, *r)) return {e, false};
  }
}

}  // namespace jorv::api::ops
