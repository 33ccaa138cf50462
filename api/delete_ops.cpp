/*
 * Looks up one object by ID and deletes objects by name, over a session the caller holds. A
 * deletion lists the matching active objects first, drops cache entries for the name, resolves the
 * file space and copy group IDs, and then either removes ungrouped objects one transaction at a
 * time or sends a whole group in one. BackDel verbs are written without reading replies; the
 * single answer after the commit tells whether the transaction held. Names are checked for being
 * literal before a deleting transaction opens, so a refused name leaves none open.
 */
#include "api/delete_ops.h"

#include <fmt/format.h>

#include "api/cache/caches.h"
#include "api/filespace_ops.h"
#include "api/fs_verbs.h"
#include "api/instr/instr.h"
#include "api/literal_name.h"
#include "api/object_listing.h"
#include "api/ops_util.h"
#include "api/pctx/ctxlog.h"
#include "api/policy.h"
#include "api/query_verbs.h"

namespace jorv::api {

using pctx::WhereAmI;

namespace {

constexpr uint8_t kAnyObjectType = 255;


// Closes an instrumentation interval on every way out.
class Interval {
 public:
  explicit Interval(InstCategory c) : c_(c), id_(InstrumentBegin(c)) {}
  ~Interval() { InstrumentEnd(c_, id_); }
  // A copy would end the same interval a second time from its own destructor.
  Interval(const Interval&) = delete;
  Interval& operator=(const Interval&) = delete;

 private:
  InstCategory c_;
  int64_t id_;
};

// The answer to a client-committed deletion.
Error ReadDeleteAnswer(Session& s, const Context& ctx) {
  // Must follow the commit: the transaction's outcome is the next verb due. Unlike the query by
  // ID, only the enhanced form is accepted.
  auto v = s.channel().readVerb(ctx);
  if (!v) return v.error();
  if (v->Type() != VB_EndTxnEnhanced || !ops::RecordOf<endTxnEnhancedVerb>(*v))
    return Error::Make<ProtocolError>(s.GetSessID(), WhereAmI(), VB_EndTxnEnhanced);
  return CheckTransaction(*v, AbortObject);
}

// A name that BackDel would read as a pattern could delete other objects.
Error CheckLiteral(const ObjectName& n) {
  if (Error e = CheckLiteralName("high-level name", n.HL)) return e;
  return CheckLiteralName("low-level name", n.LL);
}

// Writes only. The server's verdict comes with the answer to the commit, so several of these can
// go out in a row.
Error WriteBackDel(Session& s, const Context& ctx, uint32_t fsID, uint32_t copyGroupID, const ObjectName& n) {
  return ops::Write(s, ctx, newBackDelVerb(fsID, copyGroupID, kAnyObjectType, n.HL, n.LL));
}

std::string ListText(const std::vector<ObjectMetadata>& list) {
  std::string out = "[";
  for (const auto& m : list) {
    if (out.size() > 1) out += " ";
    out += fmt::format("{{ObjectName:{{HL:{} LL:{}}} ObjectID:{} InGroup:{} GroupID:{}}}", m.ObjectName.HL,
                       m.ObjectName.LL, m.ObjectID, m.InGroup, m.GroupID);
  }
  return out + "]";
}

}  // namespace

std::pair<std::shared_ptr<ObjectMetadata>, Error> QueryObjectByObjID(Session& s, const Context& ctx,
                                                                     const Filespace& fs, int64_t snapId,
                                                                     uint64_t objID) {
  pctx::entry(ctx, pctx::TrAPISess, [&] {
    return logs::Fields{logs::JSON("filespace", fs.JSON()), logs::Uint("objID", objID)};
  });
  auto out = [&]() -> std::pair<std::shared_ptr<ObjectMetadata>, Error> {
    Interval timing(InstQueryObject);
    auto fsid = FSID(s, ctx, fs);
    if (!fsid) return {nullptr, fsid.error()};
    if (Error e = ops::BeginTxn(s, ctx)) return {nullptr, e};
    if (Error e = ops::Write(s, ctx, NewPaObjQryObjIdVerb(*fsid, snapId, objID))) return {nullptr, e};
    auto v = s.channel().readVerb(ctx);
    if (!v) return {nullptr, v.error()};
    // An end of transaction in place of the record means no object was found, and it is also the
    // last verb of the exchange.
    if (v->Type() == VB_EndTxn || v->Type() == VB_EndTxnEnhanced)
      return {nullptr, Error::Make<AbortError>(AbortNoMatch, AbortObject)};
    const auto* r = ops::RecordOf<BackQryRespEnhanced3Verb>(*v);
    if (!r) return {nullptr, Error::Make<ProtocolError>(s.GetSessID(), WhereAmI(), v->VerbIDType())};
    if (r->FSID != *fsid)
      return {nullptr, Error::Make<ProtocolError>(s.GetSessID(), WhereAmI(), VB_BackQryRespEnhanced3)};
    auto md = ObjectMetadataFromReply(s, ctx, *v, *r, fs, true);
    if (!md) return {nullptr, md.error()};
    // The record is followed by the end of the transaction. Left unread, it would be taken for the
    // reply to the session's next request.
    auto end = s.channel().readVerb(ctx);
    if (!end) return {nullptr, end.error()};
    if (end->Type() != VB_EndTxn && end->Type() != VB_EndTxnEnhanced)
      return {nullptr, ops::OutOfSequenceID(s, *end)};
    return {std::make_shared<ObjectMetadata>(std::move(*md)), CheckTransaction(*end, AbortObject)};
  }();
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(out.second));
  return out;
}

Error DeleteSingleObject(Session& s, const Context& ctx, ObjectMetadata md, uint32_t copyGroupID) {
  if (Error e = CheckLiteral(md.ObjectName)) return e;
  if (Error e = ops::BeginTxn(s, ctx)) return e;
  if (Error e = WriteBackDel(s, ctx, md.Filespace.ID, copyGroupID, md.ObjectName)) return e;
  if (Error e = ops::Commit(s, ctx)) return e;
  return ReadDeleteAnswer(s, ctx);
}

Error Delete(Session& s, const Context& ctx, Object object) {
  // The object is printed only when someone reads the trace.
  pctx::entry(ctx, pctx::TrAPISess, [&] { return logs::Fields{logs::String("object", Print(&object))}; });
  Error err = [&]() -> Error {
    const ObjectName& name = object.ObjectName;
    // An empty LL asks for every LL; any other name is taken literally.
    if (Error e = CheckLiteral(name)) return e;
    // The wildcard is used for the listing alone; the BackDel verbs carry listed names. An empty
    // LL that lists b and c leads to one BackDel for each.
    const std::string_view pattern = name.LL.empty() ? zeroOrMore : std::string_view(name.LL);
    auto list = listObjectsByName(s, ctx, name.HL, pattern, true, false, object.Filespace, ObjStateActive);
    if (!list) return list.error();
    const Filespace& fs = object.Filespace;
    // These entries go before the first BackDel, even if the deletion then fails; a failed listing
    // has already returned and leaves them in place.
    cache::metaCache().remove(fs.Node, fs.Name, name.HL);
    cache::oiCache().remove(fs.Node, fs.Name, name.HL, name.LL);

    Interval timing(InstDelObject);
    auto fsid = FSID(s, ctx, object.Filespace);
    if (!fsid) return fsid.error();
    object.Filespace.ID = *fsid;
    auto cg = GetCopyGroupID(s, ctx);
    if (!cg) return cg.error();

    bool inGroup = false;
    for (const auto& m : *list) inGroup = inGroup || m.InGroup;
    pctx::InfoWithContext(ctx, pctx::TrAPIDelete, "delete", "Checking for eligible objects for deletion.",
                          {logs::Int("eligible", static_cast<int64_t>(list->size())), logs::Bool("inGroup", inGroup)});

    if (!inGroup) {
      for (ObjectMetadata m : *list) {
        m.Filespace.ID = *fsid;
        // Each earlier object has been committed by itself, so a failure here does not bring it
        // back.
        if (Error e = DeleteSingleObject(s, ctx, std::move(m), *cg)) return e;
      }
      return {};
    }

    const ObjectMetadata* leader = nullptr;
    for (const auto& m : *list)
      if (m.ObjectName.LL == "head" && (object.GroupID == 0 || m.ObjectID == object.GroupID)) leader = &m;
    if (!leader) return Error::Make<GroupLeaderNotFound>(s.GetSessID(), ListText(*list));
    // Only the leader's own group: a listing under the name may also hold
    // the objects of other uploads of the same key.
    const uint64_t group = leader->ObjectID;
    std::vector<const ObjectMetadata*> doomed;
    for (const auto& m : *list) {
      // With a leader of ID 50, a part with GroupID 50 is taken and one with GroupID 1050 is
      // passed over. The leader is matched by address, whatever its own group fields say.
      if (&m != leader && !(m.InGroup && m.GroupID == group)) continue;
      // The check at the top saw only the caller's name; these names come from the listing and
      // would go into BackDel as they are.
      if (Error e = CheckLiteral(m.ObjectName)) return e;
      doomed.push_back(&m);
    }
    if (Error e = ops::BeginTxn(s, ctx)) return e;
    for (const auto* m : doomed)
      if (Error e = WriteBackDel(s, ctx, *fsid, *cg, m->ObjectName)) return e;
    if (Error e = ops::Commit(s, ctx)) return e;
    return ReadDeleteAnswer(s, ctx);
  }();
  pctx::exit(ctx, pctx::TrAPISess, [&] {
    logs::Fields f{logs::String("object", Print(&object))};
    if (err) f.push_back(logs::Err(err));
    return f;
  });
  return err;
}

}  // namespace jorv::api
