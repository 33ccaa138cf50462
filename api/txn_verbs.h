// The transaction verbs, their votes, and CheckTransaction.
//
// VB_BeginTxn is the bare header; VB_BeginTxnEnhanced carries the byte
// estimate; VB_EndTxn comes only from the server; VB_EndTxnEnhanced goes both
// ways. CheckTransaction is the one place that turns the server's end of a
// transaction into success or an AbortError.
//
// Thread safety: pure functions and value types.
#pragma once

#include <cstdint>
#include <string>

#include "api/proto_errors.h"
#include "api/verb.h"

namespace jorv::api {

enum VoteType : uint8_t {
  VoteCommit = 1,
  VoteAbort = 2,
  VoteCommitDefer = 4,
  VoteCommitDeferOK = 8,
  VoteNoMoreData = 16,
};
std::string String(VoteType v);  // the name, or "VoteType(%d)"

inline constexpr uint16_t beginTxnVerbSize = 4;
inline constexpr uint16_t beginTxnEnhancedVerbSize = 20;
inline constexpr uint16_t endTxnVerbSize = 6;
inline constexpr uint16_t endTxnEnhancedVerbSize = 28;

struct TransactionOptions {
  uint64_t Bytes = 0;  // estimated number of bytes the transaction stores
};

struct beginTxnEnhancedVerb {
  uint32_t TxnBytesHi = 0;
  uint32_t TxnBytesLo = 0;
  uint8_t TxnFilesOnly = 0;
  std::array<uint8_t, 1> Reserved1{};
  std::array<uint8_t, 2> Reserved2{};
  std::array<uint8_t, 4> Reserved3{};
  static constexpr auto Fields() {
    using T = beginTxnEnhancedVerb;
    return FieldList(Field("TxnBytesHi", &T::TxnBytesHi), Field("TxnBytesLo", &T::TxnBytesLo),
                     Field("TxnFilesOnly", &T::TxnFilesOnly), Field("Reserved1", &T::Reserved1),
                     Field("Reserved2", &T::Reserved2), Field("Reserved3", &T::Reserved3));
  }
};

struct endTxnVerb {
  uint8_t Vote = 0;
  uint8_t AbortReasonCode = 0;
  static constexpr auto Fields() {
    return FieldList(Field("Vote", &endTxnVerb::Vote), Field("AbortReasonCode", &endTxnVerb::AbortReasonCode));
  }
  api::VoteType VoteType() const { return static_cast<api::VoteType>(Vote); }
  api::AbortReason AbortReason() const { return static_cast<api::AbortReason>(AbortReasonCode); }
};

struct endTxnEnhancedVerb {
  uint8_t Vote = 0;
  uint16_t AbortReasonCode = 0;
  uint8_t DeferredVote = 0;
  uint16_t DeferredAbortReasonCode = 0;
  uint16_t TxnTune = 0;
  uint16_t Version = 0;
  uint32_t GrpLeaderHi = 0;
  uint32_t GrpLeaderLo = 0;
  std::array<uint8_t, 4> Reserved2{};
  std::array<uint8_t, 2> Reserved1{};
  static constexpr auto Fields() {
    using T = endTxnEnhancedVerb;
    return FieldList(Field("Vote", &T::Vote),
                     Field("AbortReasonCode", &T::AbortReasonCode),
                     Field("DeferredVote", &T::DeferredVote),
                     Field("DeferredAbortReasonCode", &T::DeferredAbortReasonCode),
                     Field("TxnTune", &T::TxnTune),
                     Field("Version", &T::Version),
                     Field("GrpLeaderHi", &T::GrpLeaderHi),
                     Field("GrpLeaderLo", &T::GrpLeaderLo),
                     Field("Reserved2", &T::Reserved2),
                     Field("Reserved1", &T::Reserved1));
  }
  api::VoteType VoteType() const { return static_cast<api::VoteType>(Vote); }
  api::AbortReason AbortReason() const { return static_cast<api::AbortReason>(AbortReasonCode); }
};

// VB_BeginTxn: 00 04 12 A5.
VerbWrapper NewBeginTxnVerb();
// VB_BeginTxnEnhanced with the estimate split into its two 32-bit halves.
VerbWrapper NewBeginTxnEnhancedVerb(const TransactionOptions& opts);
// VB_EndTxnEnhanced with the vote, reason (0, or AbortByClient) and Version 1.
VerbWrapper NewEndTxnEnhancedVerb(VoteType vote, AbortReason reason = AbortNone);

// The server's end of a transaction: no error, an AbortError in
// abortContext, or a plain error for a verb that ends no transaction.
// A non-zero reason is an AbortError with that reason. A VoteAbort with
// reason 0 is an AbortError with AbortNone (the server did not commit), and
// an end verb too short for its record is a ProtocolError: neither is taken
// for success.
Error CheckTransaction(const VerbWrapper& verbWrapper, AbortContext abortContext);

}  // namespace jorv::api
