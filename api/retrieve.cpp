/*
 * Reads objects, their metadata and dedup chunks over a session's channel. Each exchange writes a
 * request, then steps through the server's verbs in the order it accepts and passes data bodies to
 * the sink. A read by name finds the file space id, queries for the object id in one transaction
 * and retrieves the data in a second; calls by id enter at that last step. The metadata query
 * tries the cache first, and the chunk download begins no transaction here. They all use the
 * session's one channel, so an exchange must be read to its closing verb before the next starts.
 */
#include "api/retrieve.h"

#include <fmt/format.h>

#include "api/cache/caches.h"
#include "api/filespace_ops.h"
#include "api/ingest_verbs.h"
#include "api/object_listing.h"
#include "api/ops_util.h"
#include "api/pctx/ctxlog.h"
#include "api/query_verbs.h"
#include "api/session.h"
#include "api/verb_build.h"
#include "api/signon_verbs.h"

namespace jorv::api {

using pctx::WhereAmI;

namespace {

// Only admits the first data verb. The loops in retrieve then copy one kind each,
// VB_PartialObjDataEnh for a range and VB_ExtData for a whole object; anything else ends at the
// VB_EndObjData check.
bool IsData(const VerbWrapper& v) {
  return v.Type() == VB_Data || v.VerbIDType() == VB_ExtData || v.VerbIDType() == VB_PartialObjDataEnh;
}

// Copies the streamed body of a data verb into the sink.
Error CopyBody(Session& s, const Context& ctx, const VerbWrapper& v, const DataSink& writer, uint64_t& total) {
  // ELength counts the verb's own header as well as the body, so the header size is taken off to
  // get the bytes still to stream. A length equal to the header is an empty body; a smaller one
  // would make want negative, so it is refused first.
  if (v.ExtHeader.ELength < extDataVerbSize) return ops::WrongRecord(s, v.VerbIDType());
  const int64_t want = int64_t{v.ExtHeader.ELength} - int64_t{extDataVerbSize};
  auto [got, err] = s.channel().readData(ctx, want, writer);
  if (err) return err;
  if (got != want) return Error::Make<IOAmountDiscrepancy>(WhereAmI(), want, got);
  // Grows only after a complete body, so bytes of a body that failed midway are not counted
  // although the sink may already have them.
  total += static_cast<uint64_t>(got);
  return {};
}

Error WriteConfirmYes(Session& s, const Context& ctx) {
  return ops::Write(s, ctx, MakeVerb(VB_ConfirmResp, ConfirmRespVerb{ConfirmYes}));
}

}  // namespace

Error retrieve(Session& s, const Context& ctx, Object& object, uint64_t objID, bool isMb, const DataSink& writer) {
  pctx::entry(ctx, pctx::TrAPISess, [&] { return logs::Fields{logs::String("object", Print(&object))}; });
  // The work sits in a lambda so that every early return still passes the one pctx::exit below.
  auto run = [&]() -> Error {
    // With Size 1000, Offset 200 and Length 800 the range reaches the end: Length becomes 0 and
    // expected is 1000 - 200 = 800. Offset 0 with Length 1000 leaves both at 0, which makes it a
    // whole retrieval with expected 1000. The caller's object is changed.
    if (object.Range.Offset + object.Range.Length == object.Size) object.Range.Length = 0;
    // What the caller asked for; 0 when it cannot say (the size unknown).
    uint64_t expected = 0;
    if (object.Range.Length != 0) expected = object.Range.Length;
    else if (object.Size > object.Range.Offset) expected = object.Size - object.Range.Offset;
    if (Error e = ops::BeginTxn(s, ctx)) return e;
    const uint8_t repo = isMb ? mbRepository : backupRepository;
    // Chooses the request verb and, further down, the kind of data verb accepted in the answer;
    // the two must agree.
    const bool range = object.Range.Offset != 0 || object.Range.Length != 0;
    if (Error e = ops::Write(s, ctx, range ? NewObjRtrvPartialVerb(objID, object.Range.Offset, object.Range.Length, repo)
                                           : NewObjRtrvVerb(objID, repo)))
      return e;
    auto v = s.channel().readVerb(ctx);
    if (!v) return v.error();
    if (v->Type() != VB_BeginObjData) return ops::OutOfSequenceVerb(s, *v);
    v = s.channel().readVerb(ctx);
    if (!v) return v.error();
    uint64_t total = 0;
    if (v->Type() != VB_EndObjData) {
      // A marker is accepted once, before the data, and only in a Jorv session; in any other it
      // fails the IsData check below.
      if (s.isJorvSession() && v->VerbIDType() == VB_StreamMarker) {
        const auto* m = ops::RecordOf<StreamMarkerVerb>(*v);
        if (!m) return ops::WrongRecord(s, v->Type());
        if (m->MarkerType != FiledataStreamMarker) return ops::OutOfSequenceVerb(s, *v);
        v = s.channel().readVerb(ctx);
        if (!v) return v.error();
      }
      if (!IsData(*v)) return ops::OutOfSequenceVerb(s, *v);
      if (range) {
        while (v->VerbIDType() == VB_PartialObjDataEnh) {
          if (Error e = CopyBody(s, ctx, *v, writer, total)) return e;
          v = s.channel().readVerb(ctx);
          if (!v) return v.error();
          if (v->VerbIDType() != VB_PartialObjDataEnh && v->Type() != VB_EndObjData)
            return ops::OutOfSequenceVerb(s, *v);
        }
      } else {
        while (v->VerbIDType() == VB_ExtData) {
          if (Error e = CopyBody(s, ctx, *v, writer, total)) return e;
          v = s.channel().readVerb(ctx);
          if (!v) return v.error();
          // One confirm may stand between two bodies. After the reply the next verb must be data
          // or the end, so a second confirm in a row is out of sequence, as is any confirm while a
          // range is read.
          if (v->Type() == VB_Confirm) {
            if (Error e = WriteConfirmYes(s, ctx)) return e;
            v = s.channel().readVerb(ctx);
            if (!v) return v.error();
          }
          if (v->VerbIDType() != VB_ExtData && v->Type() != VB_EndObjData) return ops::OutOfSequenceVerb(s, *v);
        }
      }
    }
    // Also catches an answer of the wrong kind, such as VB_ExtData for a range: its loop never
    // ran, so that verb is still in v.
    if (v->Type() != VB_EndObjData) return ops::OutOfSequenceVerb(s, *v);
    const auto* end = ops::RecordOf<EndObjDataVerb>(*v);
    if (!end) return ops::WrongRecord(s, VB_EndObjData);
    // An abort named in the end verb is held until VB_EndTxn has been read, so the exchange is
    // complete when the error goes out. AbortNoData in a Jorv session is no error and lifts the
    // byte count check; in other sessions it is an AbortError.
    Error aborted;
    bool noData = false;
    if (end->AbortReasonCode == AbortNoData && s.isJorvSession()) noData = true;
    else if (end->AbortReasonCode != AbortNone)
      aborted = Error::Make<AbortError>(static_cast<AbortReason>(end->AbortReasonCode), AbortObject);
    auto close = s.channel().readVerb(ctx);
    if (!close) return close.error();
    if (close->Type() != VB_EndTxn) return ops::OutOfSequenceVerb(s, *close);
    // Set before the checks below, so the count is also there when they fail. After a range of 800
    // bytes Size is 800, not the size of the whole object.
    object.Size = total;
    if (aborted) return aborted;
    if (Error e = CheckTransaction(*close, AbortObject)) return e;
    // A server that ends the data early must not pass for a complete read.
    if (!noData && expected != 0 && total != expected)
      return Error::Make<IOAmountDiscrepancy>(WhereAmI(), static_cast<int64_t>(expected), static_cast<int64_t>(total));
    return {};
  };
  Error err = run();
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(err));
  return err;
}

Error SessionRetriever::retrieve(const Context& ctx, Object& object, uint64_t objID, bool isMb,
                                 const DataSink& writer) {
  // Unqualified, the name would find this member, which hides the free function, and the six
  // arguments would not fit it.
  return api::retrieve(s_, ctx, object, objID, isMb, writer);
}

Error RetrieveByObjID(Session& s, const Context& ctx, Object& object, uint64_t objID, bool isMb,
                      const DataSink& writer) {
  pctx::entry(ctx, pctx::TrAPISess, [&] {
    return logs::Fields{logs::String("object", Print(&object)), logs::Uint("objID", objID)};
  });
  Error err = retrieve(s, ctx, object, objID, isMb, writer);
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(err));
  return err;
}

Error Retrieve(Session& s, const Context& ctx, Object& object, const DataSink& writer) {
  auto fs = GetFilespace(s, ctx, object.Filespace.Name);
  if (!fs) return fs.error();
  const int64_t sn = s.GetSessID();
  if (Error e = ops::BeginTxn(s, ctx)) return Error::Make<NetworkError>(sn, WhereAmI(), VB_BeginTxn, e);
  if (Error e = ops::Write(s, ctx,
                           NewBackQryVerb(object.Filespace.Node, fs->ID, object.ObjectName.HL, object.ObjectName.LL,
                                          ObjStateActive, s.isJorvSession())))
    return Error::Make<NetworkError>(sn, WhereAmI(), VB_BackQry, e);
  auto v = s.channel().readVerb(ctx);
  if (!v) return v.error();
  if (v->Type() != VB_BackQryRespEnhanced3 && v->Type() != VB_EndTxn) return ops::OutOfSequenceVerb(s, *v);
  uint64_t id = 0;
  // Reads on after an id is found, because replies left on the channel would be taken for the
  // answer to the retrieval that follows.
  while (v->Type() == VB_BackQryRespEnhanced3) {
    const auto* r = ops::RecordOf<BackQryRespEnhanced3Verb>(*v);
    if (!r) return ops::WrongRecord(s, VB_BackQryRespEnhanced3);
    id = r->ObjectID();
    v = s.channel().readVerb(ctx);
    if (!v) return Error::Make<NetworkError>(sn, WhereAmI(), VB_BackQryRespEnhanced3, v.error());
  }
  if (v->Type() == VB_EndTxn) {
    if (Error e = CheckTransaction(*v, AbortObject)) return e;
  } else {
    // Anything else ends no transaction: the session is out of step.
    return ops::OutOfSequenceVerb(s, *v);
  }
  // The query's transaction has ended by now, so the retrieval can begin its own; isMb is false,
  // which selects the backup repository.
  return retrieve(s, ctx, object, id, false, writer);
}

Result<std::shared_ptr<ObjectMetadata>> ObjectInfo(Session& s, const Context& ctx, Object& object) {
  pctx::entry(ctx, pctx::TrAPISess, [&] { return logs::Fields{logs::String("object", Print(&object))}; });
  auto run = [&]() -> Result<std::shared_ptr<ObjectMetadata>> {
    const auto& fsIn = object.Filespace;
    const auto& name = object.ObjectName;
    if (auto hit = cache::oiCache().get(fsIn.Node, fsIn.Name, name.HL, name.LL)) return hit;
    auto fs = GetFilespace(s, ctx, fsIn.Name);
    if (!fs) return fs.error();
    const std::string llPattern = name.LL.empty() ? std::string(zeroOrMore) : name.LL;
    if (Error e = ops::BeginTxn(s, ctx)) return e;
    if (Error e = ops::Write(s, ctx, NewBackQryVerb(fsIn.Node, fs->ID, name.HL, llPattern, ObjStateActive,
                                                    s.isJorvSession())))
      return e;
    // Holds the first acceptable reply. Later ones are still read, to reach the end of the
    // transaction, and a malformed record among them still fails the call.
    std::shared_ptr<ObjectMetadata> taken;
    for (;;) {
      auto v = s.channel().readVerb(ctx);
      if (!v) return v.error();
      if (v->Type() == VB_EndTxn || v->Type() == VB_EndTxnEnhanced) {
        if (Error e = CheckTransaction(*v, AbortObject)) return e;
        if (!taken) return Error::Make<AbortError>(AbortNoMatch, AbortObject);
        // Runs only after the transaction has passed its check, so an aborted query puts nothing
        // in the cache.
        if (taken->StrivelObjectInfo.IsMultipart && taken->StrivelObjectInfo.IsCommitted)
          cache::oiCache().put(fsIn.Node, fsIn.Name, name.HL, name.LL, taken);
        return taken;
      }
      if (v->Type() != VB_BackQryRespEnhanced3) return ops::OutOfSequenceVerb(s, *v);
      const auto* r = ops::RecordOf<BackQryRespEnhanced3Verb>(*v);
      if (!r) return ops::WrongRecord(s, VB_BackQryRespEnhanced3);
      if (taken) continue;
      auto ll = r->LL.toString(v->Payload);
      if (!ll) return ops::WrongRecord(s, VB_BackQryRespEnhanced3);
      // An empty LL is queried as a wildcard, so replies for other names can come back. With
      // replies "a" and then an empty LL, the first is skipped and the second taken. A concrete
      // LL, or a wildcard the caller gave, accepts the first reply.
      const bool acceptable = llPattern != zeroOrMore || name.LL == zeroOrMore || *ll == name.LL;
      if (!acceptable) continue;
      // The blob must decode here, in any session.
      auto blob = r->ObjInfo.GetBytes(v->Payload);
      objInfoWrapper w;
      if (!blob || w.parse(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size())))
        return ops::WrongRecord(s, VB_BackQryRespEnhanced3);
      auto md = ObjectMetadataFromReply(s, ctx, *v, *r, *fs, false);
      if (!md) return md.error();
      md->StrivelObjectInfo = w.StrivelObjectInfo;
      md->ObjectState = static_cast<ObjectState>(r->ObjectState);
      md->IsDir = false;
      md->GroupID = 0;
      // Must come before the next line, which moves md away.
      object.ObjectID = md->ObjectID;
      taken = std::make_shared<ObjectMetadata>(std::move(*md));
    }
  };
  auto out = run();
  pctx::exit(ctx, pctx::TrAPISess, out ? logs::Fields{} : logs::Fields{logs::Err(out.error())});
  return out;
}

std::pair<std::vector<PaChunkRequestResult>, Error> DownloadChunks(Session& s, const Context& ctx, int32_t poolID,
                                                                   uint16_t chunkType,
                                                                   std::span<const PaChunkRequestDesc> chunks,
                                                                   const DataSink& writer) {
  pctx::entry(ctx, pctx::TrAPISess,
              {logs::Int("poolID", poolID), logs::Uint("chunkType", chunkType), logs::Uint("numChunks", chunks.size())});
  std::vector<PaChunkRequestResult> results(chunks.size());
  auto run = [&]() -> Error {
    if (Error e = ops::Write(s, ctx, NewPaChunkRequestVerb(poolID, chunkType, chunks))) return e;
    auto v = s.channel().readVerb(ctx);
    if (!v) return v.error();
    if (v->Type() != VB_Extended || v->ExtType() != VB_PaChunkRequestResp) return ops::OutOfSequenceVerb(s, *v);
    const auto* r = ops::RecordOf<PaChunkRequestRespVerb>(*v);
    if (!r) return ops::WrongRecord(s, VB_PaChunkRequestResp);
    auto [got, de] = UnpackArray<PaChunkRequestResult>(v->Payload, chunks.size());
    if (de) {  // the results stay zeroed
      pctx::errorWithContext(ctx, "session", "Unable to decode chunk results", {logs::Err(de)});
      return de;
    }
    // Stored before the overall RC is tested, so the caller gets the outcome of each chunk even
    // when the request as a whole is refused.
    results = std::move(got);
    if (r->RC != 0) return Error::Make<ChunkRequestError>(s.GetSessID(), r->RC);
    uint64_t total = 0;
    // Confirms, markers and bodies may come in any order and number until the end verb, in any
    // kind of session; retrieve is stricter about all three.
    for (;;) {
      v = s.channel().readVerb(ctx);
      if (!v) return v.error();
      if (v->Type() == VB_Confirm) {
        if (Error e = WriteConfirmYes(s, ctx)) return e;
        continue;
      }
      if (v->VerbIDType() == VB_StreamMarker) {
        const auto* m = ops::RecordOf<StreamMarkerVerb>(*v);
        if (!m) return ops::WrongRecord(s, 8);
        if (m->MarkerType != FiledataStreamMarker) return ops::OutOfSequenceVerb(s, *v);
        continue;
      }
      if (v->VerbIDType() == VB_ExtData) {
        if (Error e = CopyBody(s, ctx, *v, writer, total)) return e;
        continue;
      }
      if (v->Type() == VB_Extended && v->ExtType() == VB_PaChunkEndRequestResp) break;
      return ops::WrongRecord(s, v->ExtType());
    }
    const auto* end = ops::RecordOf<PaChunkEndRequestRespVerb>(*v);
    if (!end) return ops::WrongRecord(s, VB_PaChunkEndRequestResp);
    // The end verb has a result code of its own, so the call can fail after all the data has
    // reached the sink.
    if (end->RC != 0) return Error::Make<ChunkRequestError>(s.GetSessID(), static_cast<int32_t>(end->RC));
    return {};
  };
  Error err = run();
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(err));
  return {std::move(results), err};
}

}  // namespace jorv::api
