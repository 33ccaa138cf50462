/*
 * Runs an insert transaction over one session: SendObjBegin writes the begin verb and the insert
 * verb back to back and reads a single answer, the new object id. The stream senders then write
 * without reading anything, so a server's refusal of the stream surfaces only in the answer that
 * SendObjEnd reads. AbortTransaction closes the same transaction with the opposite vote. The
 * raw-data functions go to the channel or its stream directly instead of through ops::Write, and
 * the two digest functions touch no session at all.
 */
#include "api/ingest.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include "api/cache/caches.h"
#include "api/filespace_ops.h"
#include "api/ingest_verbs.h"
#include "api/literal_name.h"
#include "api/ops_util.h"
#include "api/pctx/ctxlog.h"

namespace jorv::api {

using pctx::WhereAmI;

namespace {

// Built by hand for the trace alone; the single value is a number, so nothing needs escaping.
std::string OptionsJSON(const TransactionOptions& o) { return "{\"Bytes\":" + std::to_string(o.Bytes) + "}"; }

// The object-info blob of a new object.
std::string InsertBlob(const Object& o) {
  StrivelObjectInfo info;
  info.Size = o.Size;
  info.CreationTime = o.CreationTime;
  info.ModificationTime = o.ModificationTime;
  info.Atime = o.Atime;
  info.SnapID = o.SnapID;
  info.ExistingObjID = o.ObjectID;
  info.ParentObjectID = o.ParentObjectID;
  info.ParentInodeID = o.ParentInodeId;
  info.ExtAttrSize = o.ExtAttrSize;
  info.Mode = o.Mode;
  // The size is read from o, not from info, because info is moved from in the same call.
  return objInfoWrapper::ForSize(o.Size, std::move(info)).encode();
}

// Writes one stream verb, traced under the session flag.
Error SendStreamVerb(Session& s, const Context& ctx, const Result<VerbWrapper>& v, logs::Fields entryFields,
                     pctx::Loc loc = pctx::Loc::current()) {
  // v is handed on unchecked, so a builder's error reaches ops::Write inside the Result. loc is a
  // default argument, evaluated for each sender's call, and entry and exit get that same value.
  pctx::entry(ctx, pctx::TrAPISess, entryFields, loc);
  Error err = ops::Write(s, ctx, v);
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(err), loc);
  return err;
}

}  // namespace

namespace ingest_internal {

// The size travels twice: inside the blob and as the verb's own size estimate. A class without a
// copy group gives an empty group name.
Result<VerbWrapper> ObjectInsertVerb(const Session& s, const Object& o, const Policy& policy, const MgmtClass& cls) {
  // A local string, because the builder takes views and the name must live until it has copied
  // them into the verb.
  const std::string cgName = cls.CopyGroup ? cls.CopyGroup->CopyGroupName : "";
  return NewBackInsNormEnhancedVerb(s.client()->Node(), "linux", policy.Domain, o.Filespace.Name, o.ObjectType,
                                    o.ObjectName.HL, o.ObjectName.LL, cgName, cls.Name, o.User, InsertBlob(o),
                                    o.Size);
}

// The verb carries no node or object name, so Filespace.ID must already be filled in; SendObjBegin
// does that first. Group id 0 stands for a class without a copy group.
VerbWrapper MegablockInsertVerb(const Object& mb, const MgmtClass& cls, int32_t mbSeq) {
  return NewPaMbInsVerb(mb.Filespace.ID, cls.ID, cls.CopyGroup ? cls.CopyGroup->CopyGroupID : 0, mbSeq, mb.Size);
}

Result<uint64_t> ReadNewObjectID(Session& s, const Context& ctx) {
  auto v = s.channel().readVerb(ctx);
  if (!v) return v.error();
  if (v->ExtType() != VB_BackInsObjIdResp) return ops::OutOfSequenceVerb(s, *v);
  const auto* r = ops::RecordOf<BackInsObjIdRespVerb>(*v);
  if (!r) return ops::WrongRecord(s, VB_BackInsObjIdResp);
  // A well-formed answer can still refuse the insert by carrying id 0. The answer has been
  // consumed by then, so AbortTransaction can follow on the same session.
  if (r->ObjId == 0) return ObjCreationFailedError();
  return static_cast<uint64_t>(r->ObjId);
}

}  // namespace ingest_internal

Result<uint64_t> SendObjBegin(Session& s, const Context& ctx, Object& object, bool isMb,
                              const TransactionOptions& options, int32_t mbSeq) {
  // The object is printed only when someone reads the trace.
  pctx::entry(ctx, pctx::TrAPISess, [&] {
    return logs::Fields{logs::String("object", Print(&object)), logs::JSON("options", OptionsJSON(options))};
  });
  // The lambda funnels every early return through the one trace exit below.
  auto r = [&]() -> Result<uint64_t> {
    // A megablock's verb holds no name, so only named objects are checked, ahead of the first
    // lookup.
    if (!isMb) {
      if (Error e = CheckLiteralName("high-level name", object.ObjectName.HL)) return e;
      if (Error e = CheckLiteralName("low-level name", object.ObjectName.LL)) return e;
    }
    auto fs = GetFilespace(s, ctx, object.Filespace.Name);
    if (!fs) return fs.error();
    // An id set by the caller is kept; only 0 is replaced.
    if (object.Filespace.ID == 0) object.Filespace.ID = fs->ID;
    // The cached entry for this name goes before the insert is sent, as the insert changes what
    // the name refers to. It stays removed if a later step fails.
    cache::oiCache().remove(object.Filespace.Node, object.Filespace.Name, object.ObjectName.HL,
                            object.ObjectName.LL);
    auto policy = QueryPolicy(s, ctx);
    if (!policy) return policy.error();
    // The class must match exactly: "standard" in lower case is refused here, with no transaction
    // open.
    auto cls = ChooseMgmtClass(*policy, object.S3StorageClass, getRequestID(ctx));
    if (!cls) return cls.error();
    // Built ahead of the begin verb, so that a failure to build it leaves no transaction to abort.
    Result<VerbWrapper> insert = isMb ? Result<VerbWrapper>(ingest_internal::MegablockInsertVerb(object, **cls, mbSeq))
                                      : ingest_internal::ObjectInsertVerb(s, object, *policy, **cls);
    if (!insert) return insert.error();
    // Two writes but one read: the begin verb has no answer of its own, and the next verb read
    // belongs to the insert.
    if (Error e = ops::Write(s, ctx, NewBeginTxnEnhancedVerb(options))) return e;
    if (Error e = ops::Write(s, ctx, *insert)) return e;
    return ingest_internal::ReadNewObjectID(s, ctx);
  }();
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(r.error()));
  return r;
}

Error SendStreamMarker(Session& s, const Context& ctx, uint8_t markerType) {
  return SendStreamVerb(s, ctx, NewStreamMarkerVerb(markerType), {logs::Uint("markerType", markerType)});
}

// Here chunkID is part of the verb as well as of the trace.
Error SendDistNonDedupChunk(Session& s, const Context& ctx, uint64_t chunkLength, int64_t chunkID,
                            ByteView digestValue, uint16_t digestType, bool metadata, bool normVerbSent,
                            uint32_t metaSize, bool sendData, uint8_t cipherType, ByteView cryptKey,
                            ByteView cryptHash, ByteView chunkDigestValue, uint16_t chunkDigestType) {
  return SendStreamVerb(s, ctx,
                        NewDistNonDedupChunkVerb(chunkLength, chunkID, digestValue, digestType, metadata, normVerbSent,
                                                 metaSize, sendData, cipherType, cryptKey, cryptHash, chunkDigestValue,
                                                 chunkDigestType),
                        {logs::Int("ChunkID", chunkID)});
}

Error SendDistDedupChunk(Session& s, const Context& ctx, int64_t chunkID, uint64_t objID, uint32_t chunkLength,
                         ByteView shaValue, bool compressed, uint32_t comprLength, bool sendData,
                         uint8_t cipherType, ByteView cryptKey, ByteView cryptHash) {
  return SendStreamVerb(
      s, ctx,
      NewDistDedupChunkVerb(chunkLength, shaValue, compressed, comprLength, sendData, cipherType, cryptKey, cryptHash),
      {logs::Int("ChunkID", chunkID), logs::Uint("objID", objID)});
}

Error SendEndDataStream(Session& s, const Context& ctx, ByteView hashValue, int32_t digestType) {
  return SendStreamVerb(s, ctx, NewEndDataStreamVerb(hashValue, digestType), {logs::Int("digestType", digestType)});
}

// object and options are traced only; the commit carries neither.
Error SendObjEnd(Session& s, const Context& ctx, const Object& object, const TransactionOptions& options) {
  // The object is printed only when someone reads the trace.
  pctx::entry(ctx, pctx::TrAPISess, [&] {
    return logs::Fields{logs::String("object", Print(&object)), logs::JSON("options", OptionsJSON(options))};
  });
  Error err = [&]() -> Error {
    if (Error e = ops::Commit(s, ctx)) return e;
    return ops::ReadEndTxnEnhanced(s, ctx, AbortObject);
  }();
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(err));
  return err;
}

// Expects no unread answer ahead of it, since the first verb read is taken as the answer to the
// abort. The reason inside that answer is not looked at.
Error AbortTransaction(Session& s, const Context& ctx) {
  if (Error e = ops::Write(s, ctx, NewEndTxnEnhancedVerb(VoteAbort))) return e;
  auto v = s.channel().readVerb(ctx);
  if (!v) return v.error();
  if (v->Type() != VB_EndTxnEnhanced) return ops::OutOfSequenceID(s, *v);
  return {};
}

Error WriteExtData(Session& s, const Context& ctx, ByteView data) {
  if (data.size() > ExtDataPayloadMax)  // nothing sent: the session stays in step
    return errors::Errorf("VB_ExtData of {} bytes exceeds the {} bytes one verb carries", data.size(),
                          ExtDataPayloadMax);
  auto h = NewExtDataHeader(data.size());
  // A header error and a failed write take the same path. After a partial write the server's place
  // in the byte stream is unknown, so the session is marked as beyond recovery.
  Error err = h ? s.channel().writeVerbWithBody(ctx, *h, data) : h.error();
  if (!err) return {};
  Error ne = Error::Make<NetworkError>(s.GetSessID(), WhereAmI(), VB_ExtData, err);
  s.SetUnrecoverableError(ne);
  return ne;
}

Error SendExtDataVerbHeader(Session& s, const Context& ctx, size_t dataLen) {
  auto h = NewExtDataHeader(dataLen);
  if (!h) return h.error();
  return s.channel().writeVerbHeader(ctx, *h);
}

Error WriteExtDataPayload(Session& s, const Context& ctx, ByteView data) {
  (void)ctx;
  // These bytes have no framing of their own; the server counts them against the length in the
  // header already sent, so no other verb may come in between.
  IoResult r = s.channel().stream()->WriteAll(data.data(), data.size());
  if (r.err) {
    Error ne = Error::Make<NetworkError>(s.GetSessID(), WhereAmI(), VB_ExtData, r.err);
    s.SetUnrecoverableError(ne);
    return ne;
  }
  if (r.n != data.size()) return Error::Make<ProtocolError>(s.GetSessID(), WhereAmI(), VB_ExtData);
  return {};
}

// Chunks must be in the order they were sent. Each adds 20 + 8 bytes, so three chunks hash 84
// bytes; an empty list gives the SHA-1 of empty input.
Bytes ReconOrderDigest(std::span<const StreamChunk> chunks) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha1(), nullptr);
  for (const auto& ch : chunks) {
    EVP_DigestUpdate(c, ch.digest.data(), ch.digest.size());
    uint8_t size[8];
    // A fixed byte order keeps the digest independent of the host: size 4096 is hashed as 00 00 00
    // 00 00 00 10 00.
    PutBE<uint64_t>(ch.size, size);
    EVP_DigestUpdate(c, size, sizeof size);
  }
  Bytes out(20);
  unsigned n = 0;
  EVP_DigestFinal_ex(c, out.data(), &n);
  EVP_MD_CTX_free(c);
  return out;
}

// Sizes are left out, so lists that differ only in chunk sizes give the same digest.
Bytes ExtAttrDigest(std::span<const StreamChunk> chunks) {
  XXH64_state_t* st = XXH64_createState();
  XXH64_reset(st, 0);
  for (const auto& ch : chunks) XXH64_update(st, ch.digest.data(), ch.digest.size());
  uint64_t h = XXH64_digest(st);
  XXH64_freeState(st);
  Bytes out(8);
  PutBE<uint64_t>(h, out.data());
  return out;
}

}  // namespace jorv::api
