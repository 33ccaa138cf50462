// The server side of transactions: VB_BeginTxn and VB_BeginTxnEnhanced open
// one on the session; VB_EndTxnEnhanced from the client carries its vote,
// and the stand-in answers with its own VB_EndTxnEnhanced after applying
// (commit) or dropping (abort) what the transaction staged. Query
// transactions are ended by the server with VB_EndTxn (EndQueryTransaction).
#include "api/txn_verbs.h"

#include "common/logs/logs.h"
#include "platform/storage-server/handler.h"
#include "platform/storage-server/transaction.h"
#include "platform/storage-server/txn_helpers.h"

namespace jorv::platform::storageserver {
namespace {

using api::VerbWrapper;

Error Open(Conversation& c, Transaction::Kind kind, uint64_t bytes) {
  SessionState& s = c.session();
  if (s.txn) return errors::New("a transaction began inside an open transaction");
  s.txn = std::make_unique<Transaction>(kind, bytes);
  return {};
}

Error HandleBeginTxn(Conversation& c, const VerbWrapper&) { return Open(c, Transaction::Kind::Plain, 0); }

Error HandleBeginTxnEnhanced(Conversation& c, const VerbWrapper&, const api::beginTxnEnhancedVerb& rec) {
  uint64_t bytes = (uint64_t(rec.TxnBytesHi) << 32) | rec.TxnBytesLo;
  return Open(c, Transaction::Kind::Enhanced, bytes);
}

Error HandleEndTxnEnhanced(Conversation& c, const VerbWrapper&, const api::endTxnEnhancedVerb& rec) {
  SessionState& s = c.session();
  if (!s.txn) return errors::New("VB_EndTxnEnhanced without an open transaction");
  std::unique_ptr<Transaction> txn = std::move(s.txn);
  std::optional<uint16_t> injected;
  if (c.fault() && c.fault()->abortReason) injected = *c.fault()->abortReason;

  api::VoteType vote = api::VoteAbort;
  uint16_t reason = 0;
  if (rec.Vote == api::VoteCommit) {
    if (injected && *injected != 0) {
      txn->Abort();
      reason = *injected;
    } else {
      reason = txn->Commit(c.state());
    }
    vote = reason == 0 ? api::VoteCommit : api::VoteAbort;
  } else {
    // The client's abort (or a vote the stand-in does not serve): nothing
    // staged survives, and the answer confirms the abort.
    txn->Abort();
    reason = injected ? *injected : (rec.Vote == api::VoteAbort ? 0 : api::AbortSystemError);
  }
  if (reason != 0)
    logs::LogInfo("stand-in: transaction aborted",
                  {logs::Uint("connection", s.connection), logs::Uint("reason", reason)});
  return c.Reply(api::NewEndTxnEnhancedVerb(vote, static_cast<api::AbortReason>(reason)));
}

}  // namespace

Error EndQueryTransaction(Conversation& c, uint16_t reason) {
  SessionState& s = c.session();
  if (s.txn) s.txn->Abort();
  s.txn.reset();
  if (c.fault() && c.fault()->abortReason) reason = *c.fault()->abortReason;
  api::endTxnVerb r;
  r.Vote = reason == 0 ? api::VoteCommit : api::VoteAbort;
  r.AbortReasonCode = static_cast<uint8_t>(reason);
  auto v = api::MakeVerb(api::VB_EndTxn, r);
  if (!v) return v.error();
  return c.Reply(*v);
}

void RegisterTxnVerbs(HandlerRegistry& r) {
  r.AddBare(api::VB_BeginTxn, Phase::SignedOn, HandleBeginTxn);
  r.Add<api::beginTxnEnhancedVerb>(api::VB_BeginTxnEnhanced, Phase::SignedOn, HandleBeginTxnEnhanced);
  r.Add<api::endTxnEnhancedVerb>(api::VB_EndTxnEnhanced, Phase::SignedOn, HandleEndTxnEnhanced);
}

}  // namespace jorv::platform::storageserver
