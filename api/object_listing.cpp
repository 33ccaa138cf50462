/*
 * Turns the replies to one name query into ObjectMetadata records. listObjectsByName sends the
 * query inside a transaction and reads verbs until the server's end verb, passing each record to
 * ObjectMetadataFromReply, which copies names and flags and decodes the object-info blob. The kind
 * of session decides how strict the decoding is and whether heads and parts are filtered. The
 * part-list cache is consulted before anything is sent and filled only after the end of the
 * transaction has been checked.
 */
#include "api/object_listing.h"

#include <fmt/format.h>

#include "api/cache/caches.h"
#include "api/filespace_ops.h"
#include "api/ops_util.h"
#include "api/pctx/ctxlog.h"

namespace jorv::api {

using pctx::WhereAmI;

namespace {

constexpr uint32_t kQueryReplyID = VB_BackQryRespEnhanced3;  // 77

// Strips the type prefix and the final newline, so that the values can stand in the middle of a
// log line.
std::string InfoValues(const StrivelObjectInfo& info) {
  std::string p = Print(&info);  // "StrivelObjectInfo: {...}\n"
  const std::string_view prefix = "StrivelObjectInfo: ";
  if (p.starts_with(prefix)) p.erase(0, prefix.size());
  if (!p.empty() && p.back() == '\n') p.pop_back();
  return p;
}

}  // namespace

Result<ObjectMetadata> ObjectMetadataFromReply(const Session& s, const Context& ctx, const VerbWrapper& v,
                                               const BackQryRespEnhanced3Verb& r, const Filespace& fs,
                                               bool decodeInfo) {
  ObjectMetadata md;
  auto hl = r.HL.toString(v.Payload);
  auto ll = r.LL.toString(v.Payload);
  // Names that cannot be read are an error in either kind of session; only the blob is treated
  // leniently below.
  if (!hl || !ll) return Error::Make<ProtocolError>(s.GetSessID(), WhereAmI(), kQueryReplyID);
  md.ObjectName = {std::move(*hl), std::move(*ll)};
  md.Filespace = fs;
  md.InsDate = ObjTime::FromSys(r.InsDate.nfDateToTime());
  md.ObjectID = r.ObjectID();
  md.IsDir = r.ObjectType == ObjTypeDirectory;
  md.InGroup = r.GroupType != 0;
  md.OnTape = r.OnTape == onTapeTrue;
  md.GroupID = r.GroupID();
  if (!decodeInfo) return md;
  auto blob = r.ObjInfo.GetBytes(v.Payload);
  objInfoWrapper w;
  Error bad = blob ? w.parse(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()))
                   : blob.error();
  if (bad && !s.isJorvSession()) return Error::Make<ProtocolError>(s.GetSessID(), WhereAmI(), kQueryReplyID);
  if (s.isJorvSession() && pctx::DebugOn(pctx::TrAPISess)) {
    pctx::debugWithContext(ctx, pctx::TrAPISess, "session",
                           fmt::format("Jorv session: found objectInfo {} for object {}\n",
                                       InfoValues(w.StrivelObjectInfo), md.ObjectID));
  }
  // Whatever a failed parse left in w is dropped in favour of a fresh object info.
  md.StrivelObjectInfo = bad ? StrivelObjectInfo{} : w.StrivelObjectInfo;
  return md;
}

Result<std::vector<ObjectMetadata>> listObjectsByName(Session& s, const Context& ctx, std::string_view hlKey,
                                                      std::string_view llKey, bool showParts, bool listMultipart,
                                                      const Filespace& fs, uint8_t objState) {
  pctx::entry(ctx, pctx::TrAPISess, [&] {
    return logs::Fields{logs::JSON("filespace", fs.JSON()), logs::String("hl", std::string(hlKey)),
                        logs::Bool("showParts", showParts), logs::Bool("listMultipart", listMultipart)};
  });
  auto r = [&]() -> Result<std::vector<ObjectMetadata>> {
    // Only a request for every low-level name with parts shown yields a complete list, so no other
    // request may read or fill the cache.
    const bool allParts = showParts && llKey == zeroOrMore;
    if (allParts) {
      if (auto hit = cache::metaCache().get(fs.Node, fs.Name, hlKey)) return *hit;
    }
    auto fsid = FSID(s, ctx, fs);
    if (!fsid) return fsid.error();
    if (Error e = ops::BeginTxn(s, ctx)) return e;
    if (Error e = ops::Write(s, ctx, NewBackQryVerb(fs.Node, *fsid, hlKey, llKey, objState, s.isJorvSession())))
      return e;
    std::vector<ObjectMetadata> list;
    bool head = false;
    for (;;) {
      auto v = s.channel().readVerb(ctx);
      if (!v) return v.error();
      if (v->Type() == VB_EndTxn || v->Type() == VB_EndTxnEnhanced) {
        // A failed end has to be caught before the put below, or a list from a failed query would
        // be served to later callers.
        if (Error e = CheckTransaction(*v, AbortObject)) return e;
        // head is set only outside Jorv sessions and only by a committed head object, so the part
        // list of an uncommitted upload is not cached.
        if (allParts && head)
          cache::metaCache().put(fs.Node, fs.Name, hlKey, std::make_shared<cache::PartList>(list));
        return list;
      }
      const auto* rec = ops::RecordOf<BackQryRespEnhanced3Verb>(*v);
      if (!rec) return ops::WrongRecord(s, v->VerbIDType());
      auto md = ObjectMetadataFromReply(s, ctx, *v, *rec, fs, true);
      if (!md) return md.error();
      const std::string& ll = md->ObjectName.LL;
      bool listed = true;
      if (!s.isJorvSession()) {
        if (ll == "head") {
          // Without parts, one kind of head is listed: the committed ones when listMultipart is
          // false (true != false), the uncommitted ones when it is true (false != true).
          listed = showParts || md->StrivelObjectInfo.IsCommitted != listMultipart;
          head = md->StrivelObjectInfo.IsCommitted;
        } else if (!showParts) {
          // "part1" is dropped here, and when multipart uploads are asked for, nothing but heads
          // remains.
          listed = !ll.starts_with("part") && !listMultipart;
        }
      }
      if (listed) list.push_back(std::move(*md));
    }
  }();
  pctx::exit(ctx, pctx::TrAPISess, r ? logs::Fields{} : logs::Fields{logs::Err(r.error())});
  return r;
}

}  // namespace jorv::api
