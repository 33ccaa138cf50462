// The stand-in's object retrieval: VB_ObjRtrv (whole, in VB_ExtData verbs)
// and VB_ObjRtrvPartial (one byte range, in VB_PartialObjDataEnh verbs), the
// data put together from the object's data stream and the chunk store.
#include "api/proto_errors.h"
#include "api/query_verbs.h"
#include "api/signon_verbs.h"
#include "common/logs/logs.h"
#include "platform/storage-server/handler.h"
#include "platform/storage-server/retrieval_handlers.h"
#include "platform/storage-server/state.h"
#include "platform/storage-server/txn_helpers.h"

namespace jorv::platform::storageserver {
namespace {

using api::VerbWrapper;

// The asked bytes of an object, or the abort reason that keeps the server
// from sending them. Only the chunks that overlap the range are copied.
struct ObjectData {
  uint16_t reason = 0;
  std::string data;
};

ObjectData Assemble(const State& s, const std::string& node, uint64_t id, bool megablock, bool partial,
                    uint64_t offset, uint64_t want) {
  ObjectData out;
  const auto* o = s.objects.FindObject(id);
  if (!o || o->node != node || o->megablock != megablock) {
    out.reason = api::AbortNoMatch;
    return out;
  }
  uint64_t size = 0;
  for (const auto& ch : o->chunks) size += ch.size;
  if (partial) {
    if (offset > size) {
      out.reason = api::AbortInvalidOffset;
      return out;
    }
    if (want != 0 && want > size - offset) {
      out.reason = api::AbortInvalidLength;
      return out;
    }
  } else {
    offset = 0;
  }
  const uint64_t end = partial && want ? offset + want : size;
  uint64_t at = 0;
  for (const auto& ch : o->chunks) {
    const uint64_t from = at, to = at + ch.size;
    at = to;
    if (to <= offset || from >= end) continue;
    const auto* d = s.chunks.Find(ch.sha1, static_cast<uint32_t>(ch.size));
    const uint64_t b = std::max(from, offset), e = std::min(to, end);
    Error err = d ? s.chunks.ReadData(*d, b - from, e - b, out.data) : Error();
    if (err) logs::LogErrorWithMsg("stand-in: reading a chunk failed", {logs::Err(err)});
    if (!d || err) {
      out.reason = api::AbortDataUnavailable;
      out.data.clear();
      return out;
    }
  }
  return out;
}

Error HandleRetrieval(Conversation& c, const VerbWrapper& v, bool partial) {
  if (!c.session().txn) return errors::Errorf("{} outside a transaction", v.VerbName());
  auto ids = api::RetrievalIDs(v);
  if (!ids) return ids.error();
  const uint64_t id = (*ids)[0];
  const auto* rec = v.As<api::ObjRtrvVerb>();
  const auto* prec = v.As<api::ObjRtrvPartialVerb>();
  const uint8_t repo = rec ? rec->Repository : prec ? prec->Repository : 0;
  const uint64_t reqOffset = partial ? (*ids)[1] : 0, reqLength = partial ? (*ids)[2] : 0;
  ObjectData od = c.state().Read([&](const State& s) {
    return Assemble(s, c.session().signOnID, id, repo == api::mbRepository, partial, reqOffset, reqLength);
  });
  const uint64_t offset = 0, length = od.data.size();
  if (c.fault() && c.fault()->abortReason) od.reason = *c.fault()->abortReason;
  const uint32_t hi = static_cast<uint32_t>(id >> 32), lo = static_cast<uint32_t>(id);
  if (Error e = ReplyVerb(c, api::VB_BeginObjData, api::BeginObjDataVerb{hi, lo})) return e;
  if (od.reason == 0) {
    const RetrievalShape shape = c.retrievalShape();
    const size_t piece =
        shape.pieceSize ? std::min<size_t>(shape.pieceSize, api::ExtDataPayloadMax) : api::ExtDataPayloadMax;
    const size_t every = shape.confirmEvery;
    size_t pieces = 0;
    for (uint64_t at = 0; at < length; at += piece) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, length - at));
      const auto* p = reinterpret_cast<const uint8_t*>(od.data.data() + offset + at);
      if (Error e = ReplyVerb(c, partial ? api::VB_PartialObjDataEnh : api::VB_ExtData,
                         partial ? api::Record(api::PartialObjDataEnhVerb{}) : api::Record(api::ExtDataVerb{}),
                         api::Bytes(p, p + n)))
        return e;
      // A whole retrieval may stop for the client's go-ahead.
      if (!partial && every && ++pieces % every == 0 && at + n < length) {
        if (Error e = ReplyVerb(c, api::VB_Confirm, api::ConfirmVerb{})) return e;
        auto r = c.ReadVerb();
        if (!r) return r.error();
        const auto* cr = r->As<api::ConfirmRespVerb>();
        if (!cr || cr->Response != api::ConfirmYes) return errors::New("retrieval not confirmed");
      }
    }
  }
  if (Error e = ReplyVerb(c, api::VB_EndObjData, api::EndObjDataVerb{hi, lo, static_cast<uint8_t>(od.reason)})) return e;
  return EndQueryTransaction(c, od.reason);
}

}  // namespace

void RegisterRetrievalVerbs(HandlerRegistry& r) {
  r.Add<api::ObjRtrvVerb>(api::VB_ObjRtrv, Phase::SignedOn,
                          [](Conversation& c, const VerbWrapper& v, const api::ObjRtrvVerb&) {
                            return HandleRetrieval(c, v, false);
                          });
  r.Add<api::ObjRtrvPartialVerb>(api::VB_ObjRtrvPartial, Phase::SignedOn,
                                 [](Conversation& c, const VerbWrapper& v, const api::ObjRtrvPartialVerb&) {
                                   return HandleRetrieval(c, v, true);
                                 });
}

}  // namespace jorv::platform::storageserver
