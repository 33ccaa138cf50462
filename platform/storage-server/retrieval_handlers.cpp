// The stand-in's object retrieval: VB_ObjRtrv (whole, in VB_ExtData verbs)
// and VB_ObjRtrvPartial (one byte range, in VB_PartialObjDataEnh verbs), the
// data read from the chunk files piece by piece as it is sent.
#include <span>
#include <vector>

#include "api/proto_errors.h"
#include "api/query_verbs.h"
#include "api/signon_verbs.h"
#include "common/logs/logs.h"
#include "platform/storage-server/chunk_files.h"
#include "platform/storage-server/handler.h"
#include "platform/storage-server/retrieval_handlers.h"
#include "platform/storage-server/state.h"
#include "platform/storage-server/txn_helpers.h"

namespace jorv::platform::storageserver {
namespace {

using api::VerbWrapper;

// Where the asked bytes of an object lie, or the abort reason that keeps
// the server from sending them. Planned under the state's lock; the bytes
// are read from the chunk files as they are sent, without it (a chunk's file
// never changes while the store lives).
struct ChunkPart {
  std::string sha1;
  uint32_t size = 0;
  uint64_t offset = 0;  // inside the chunk
  uint64_t length = 0;
};
struct ObjectData {
  uint16_t reason = 0;
  uint64_t length = 0;
  std::vector<ChunkPart> parts;
  std::shared_ptr<ChunkFiles> files;
};

ObjectData Plan(const State& s, const std::string& node, uint64_t id, bool megablock, bool partial, uint64_t offset,
                uint64_t want) {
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
  out.files = s.chunks.Files();
  uint64_t at = 0;
  for (const auto& ch : o->chunks) {
    const uint64_t from = at, to = at + ch.size;
    at = to;
    if (to <= offset || from >= end) continue;
    const auto* d = s.chunks.Find(ch.sha1, static_cast<uint32_t>(ch.size));
    if (!d || !out.files) {
      out.reason = api::AbortDataUnavailable;
      out.parts.clear();
      out.length = 0;
      return out;
    }
    const uint64_t b = std::max(from, offset), e = std::min(to, end);
    out.parts.push_back({d->sha1, d->size, b - from, e - b});
    out.length += e - b;
  }
  return out;
}

// Fills piece from the planned parts, going on from where the last call
// ended (part i, byte done of it).
Error ReadPiece(const ObjectData& od, size_t& i, uint64_t& done, std::span<uint8_t> piece) {
  size_t at = 0;
  while (at < piece.size()) {
    const ChunkPart& p = od.parts[i];
    const size_t n = static_cast<size_t>(std::min<uint64_t>(p.length - done, piece.size() - at));
    if (Error e = od.files->ReadInto(p.sha1, p.size, p.offset + done, piece.subspan(at, n))) return e;
    at += n;
    done += n;
    if (done == p.length) ++i, done = 0;
  }
  return {};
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
    return Plan(s, c.session().signOnID, id, repo == api::mbRepository, partial, reqOffset, reqLength);
  });
  const uint64_t length = od.length;
  if (c.fault() && c.fault()->abortReason) od.reason = *c.fault()->abortReason;
  const uint32_t hi = static_cast<uint32_t>(id >> 32), lo = static_cast<uint32_t>(id);
  if (Error e = ReplyVerb(c, api::VB_BeginObjData, api::BeginObjDataVerb{hi, lo})) return e;
  if (od.reason == 0) {
    const RetrievalShape shape = c.retrievalShape();
    const size_t piece =
        shape.pieceSize ? std::min<size_t>(shape.pieceSize, api::ExtDataPayloadMax) : api::ExtDataPayloadMax;
    const size_t every = shape.confirmEvery;
    size_t pieces = 0, part = 0;
    uint64_t partDone = 0;
    // One piece's bytes, reused from verb to verb and from one retrieval to
    // the next of the connection's thread.
    static thread_local api::Bytes buf;
    for (uint64_t at = 0; at < length; at += piece) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, length - at));
      buf.resize(n);
      if (Error err = ReadPiece(od, part, partDone, buf)) {
        // The pieces already sent end in the abort: the client keeps none.
        logs::LogErrorWithMsg("stand-in: reading a chunk failed", {logs::Err(err)});
        od.reason = api::AbortDataUnavailable;
        break;
      }
      auto dv = api::MakeVerb(partial ? api::VB_PartialObjDataEnh : api::VB_ExtData,
                              partial ? api::Record(api::PartialObjDataEnhVerb{}) : api::Record(api::ExtDataVerb{}),
                              std::move(buf));
      if (!dv) return dv.error();
      if (Error e = c.Reply(*dv)) return e;
      buf = std::move(dv->Payload);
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
