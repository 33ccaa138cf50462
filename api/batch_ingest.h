// Storing a batch of megablocks (or objects) in one insert transaction.
//
// Calling order: SendObjBatchBegin; any number of inserts, each followed by
// its data stream (SendMbDataStream for a megablock of the journal) and its
// other verbs (UpdateMbForObj); then exactly one of SendObjBatchEnd or
// AbortTransaction (ingest.h). Object ids become valid only with the commit.
// The number of inserts must stay within the session's transaction group
// limit (Session::GetTxnGroupLimit).
//
// Thread safety: none; the session belongs to the batch for its whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "api/objects.h"
#include "api/policy.h"
#include "api/recon_order.h"
#include "api/stream.h"
#include "api/txn_verbs.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {

class Session;

// Where SendObjForBatch reads an object's data: Read gives up to n bytes,
// and EndOfStream (with or without bytes) at the end of the data.
class DataReader {
 public:
  virtual ~DataReader() = default;
  virtual IoResult Read(uint8_t* buf, size_t n) = 0;
};

// Resolves the object's file space, queries the policy, checks the standard
// class (whatever the object's storage class, which InvalidDestination
// names) and opens the insert transaction. No transaction is open after a
// failure.
Result<PolicyAndClass> SendObjBatchBegin(Session& s, const Context& ctx, const Object& object,
                                         const TransactionOptions& options);
// Inserts one megablock of sequence mbSeq; its new object id.
Result<uint64_t> SendMbForBatch(Session& s, const Context& ctx, const MgmtClass& cls, const Object& mb,
                                int32_t mbSeq);
// Inserts one object: verbBytes, when given, is its complete encoded
// VB_BackInsNormEnhanced; with a reader its data follow as VB_ExtData of at
// most one write buffer each and must add up to the object's Size
// (IOAmountDiscrepancy otherwise). A failed read aborts the transaction.
Result<uint64_t> SendObjForBatch(Session& s, const Context& ctx, DataReader* reader, const Policy& policy,
                                 const MgmtClass& cls, Object& object, std::optional<ByteView> verbBytes);
Error SendObjBatchEnd(Session& s, const Context& ctx);

// The data stream of a megablock made of the chunks of its recon order:
// stream marker 2, the metadata chunk (digest type 7, or 0 without chunks),
// one dedup chunk per entry, and the end of the stream with the SHA-1 of
// ReconOrderDigest (ingest.h).
Error SendMbDataStream(Session& s, const Context& ctx, uint64_t mbObjID, std::span<const ReconOrderEntry> entries);

}  // namespace jorv::api
