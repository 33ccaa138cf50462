// Storing one object or megablock in an insert transaction of its own, and
// the data-stream and raw-data verbs sent inside such a transaction.
//
// Calling order: SendObjBegin; optionally the data stream and other verbs of
// the open transaction (UpdateMbForObj, object_meta_ops.h); then exactly one
// of SendObjEnd or AbortTransaction. The object id is final only once
// SendObjEnd succeeds. After a failure from the insert on, the transaction
// may still be open: the caller aborts it or hands the session back to the
// pool with the error, which closes it.
//
// Thread safety: none; the session belongs to its borrower.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "api/objects.h"
#include "api/policy.h"
#include "api/txn_verbs.h"
#include "api/verb.h"
#include "api/wire.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {

class Session;

// Opens the insert transaction and creates the object (isMb false: a named
// object with its object-info blob) or the megablock of sequence mbSeq in
// the object's file space, returning the new object id. An empty storage
// class of `object` is set to "STANDARD". Names holding the wildcard byte
// are refused before anything is sent.
Result<uint64_t> SendObjBegin(Session& s, const Context& ctx, Object& object, bool isMb,
                              const TransactionOptions& options, int32_t mbSeq);

Error SendStreamMarker(Session& s, const Context& ctx, uint8_t markerType);
Error SendDistNonDedupChunk(Session& s, const Context& ctx, uint64_t chunkLength, int64_t chunkID,
                            ByteView digestValue, uint16_t digestType, bool metadata, bool normVerbSent,
                            uint32_t metaSize, bool sendData, uint8_t cipherType, ByteView cryptKey,
                            ByteView cryptHash, ByteView chunkDigestValue, uint16_t chunkDigestType);
// chunkID and objID serve the log only.
Error SendDistDedupChunk(Session& s, const Context& ctx, int64_t chunkID, uint64_t objID, uint32_t chunkLength,
                         ByteView shaValue, bool compressed, uint32_t comprLength, bool sendData,
                         uint8_t cipherType, ByteView cryptKey, ByteView cryptHash);
Error SendEndDataStream(Session& s, const Context& ctx, ByteView hashValue, int32_t digestType);

// Commits: the server's abort reason becomes AbortError(AbortObject).
Error SendObjEnd(Session& s, const Context& ctx, const Object& object, const TransactionOptions& options);
// Aborts; any VB_EndTxnEnhanced answer is success.
Error AbortTransaction(Session& s, const Context& ctx);

// One VB_ExtData carrying data (at most ExtDataPayloadMax bytes). A failure
// is a NetworkError naming verb 256, also kept as the session's
// unrecoverable error.
Error WriteExtData(Session& s, const Context& ctx, ByteView data);
// The 12 header bytes of a VB_ExtData announcing dataLen bytes, which the
// following WriteExtDataPayload calls must add up to.
Error SendExtDataVerbHeader(Session& s, const Context& ctx, size_t dataLen);
Error WriteExtDataPayload(Session& s, const Context& ctx, ByteView data);

// The digests of a data stream, as the server recomputes them: digest type
// 4 (the journal's megablocks) is the SHA-1 over each entry's 20-byte
// digest followed by its size as 8 big-endian bytes; type 7 (the
// extended-attribute megablock) the xxHash64 (seed 0) of the digests
// concatenated, as 8 big-endian bytes.
struct StreamChunk {
  ByteView digest;  // 20-byte SHA-1 of the chunk
  uint64_t size = 0;
};
Bytes ReconOrderDigest(std::span<const StreamChunk> chunks);
Bytes ExtAttrDigest(std::span<const StreamChunk> chunks);

// Shared with the batch ingest (batch_ingest.h).
namespace ingest_internal {
// VB_BackInsNormEnhanced of an object under the policy's domain and class.
Result<VerbWrapper> ObjectInsertVerb(const Session& s, const Object& object, const Policy& policy,
                                     const MgmtClass& cls);
// VB_PaMbIns of a megablock under the class (and its copy group's id).
VerbWrapper MegablockInsertVerb(const Object& mb, const MgmtClass& cls, int32_t mbSeq);
// Reads the server's VB_BackInsObjIdResp: the new object id.
Result<uint64_t> ReadNewObjectID(Session& s, const Context& ctx);
}  // namespace ingest_internal

}  // namespace jorv::api
