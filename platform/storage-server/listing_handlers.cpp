// The stand-in's object listings: by name patterns in the agent protocol
// (VB_PaObjQryName), by parent object (VB_PaObjQryParentObjId) and by group
// or name (VB_BackQryEnhanced3). Each answers with one reply per object and
// ends the query transaction, with AbortNoMatch when nothing matched.
#include "api/query_verbs.h"
#include "api/proto_errors.h"
#include "platform/storage-server/handler.h"
#include "platform/storage-server/listing_handlers.h"
#include "platform/storage-server/object_verbs.h"
#include "platform/storage-server/state.h"
#include "platform/storage-server/txn_helpers.h"

namespace jorv::platform::storageserver {
namespace {

using api::VerbWrapper;

// find gives the file space's candidates from the store's indexes, keep
// the ones the query wants.
template <class Find, class Pred>
Error AnswerListing(Conversation& c, uint32_t fsId, Find&& find, Pred&& keep) {
  // The listing finishes by ending the query's transaction, so one must already be open.
  if (!c.session().txn) return errors::New("object query outside a transaction");
  // Matches are copied out, so the replies are built and sent after Read has returned, without
  // pointers into the store.
  auto found = c.state().Read([&](const State& s) {
    std::vector<StoredObject> out;
    const auto* fs = s.objects.FindFilespace(fsId);
    // An unknown file space and one of another node both give an empty list, so the client sees no
    // match in either case.
    if (!fs || fs->node != c.session().signOnID) return out;
    for (const StoredObject* o : find(s.objects))
      if (!o->megablock && o->fsId == fsId && keep(*o)) out.push_back(*o);
    return out;
  });
  for (const auto& o : found) {
    auto a = ObjectQueryReply(o);
    if (!a) return a.error();
    if (Error e = c.Reply(*a)) return e;
  }
  // Sent after the last reply. A failed reply returns earlier, leaving the transaction unended
  // here.
  return EndQueryTransaction(c, found.empty() ? api::AbortNoMatch : 0);
}

// The wanted state may be a wildcard; the stored state is compared as it is.
bool StateMatches(uint8_t want, uint8_t have) { return want == api::ObjStateAnyMatch || want == have; }

Error HandlePaObjQryName(Conversation& c, const VerbWrapper& v, const api::PaObjQryNameVerb& rec) {
  auto hl = rec.HL.GetBytes(v.Payload), ll = rec.LL.GetBytes(v.Payload);
  // An item that points outside the payload is an error, not an empty name.
  if (!hl || !ll) return errors::New("VB_PaObjQryName with an item beyond its payload");
  const std::string h(hl->begin(), hl->end()), l(ll->begin(), ll->end());
  // The lambdas capture locals by reference, which holds because AnswerListing calls them before
  // it returns.
  return AnswerListing(
      c, rec.FSID, [&](const ObjectStore& st) { return st.ByNames(rec.FSID, h, l); },
      [&](const StoredObject& o) { return o.snapId == rec.SnapId && StateMatches(rec.ObjState, o.state); });
}

Error HandleParentQry(Conversation& c, const VerbWrapper&, const api::PaObjQryParentObjIdVerb& rec) {
  const uint64_t parent = static_cast<uint64_t>(rec.parentObjId);
  // Same filter as the name query; only the index that supplies the candidates differs.
  return AnswerListing(
      c, rec.FSID, [&](const ObjectStore& st) { return st.ByParent(rec.FSID, parent); },
      [&](const StoredObject& o) { return o.snapId == rec.SnapId && StateMatches(rec.ObjState, o.state); });
}

Error HandleBackQryEnhanced3(Conversation& c, const VerbWrapper& v, const api::BackQryEnhanced3Verb& rec) {
  // The high half is widened before the shift, so its bits are kept: halves 1 and 2 give
  // 4294967298. Zero means no id was given and selects the query by names below.
  const uint64_t id = uint64_t{rec.VersIDHi} << 32 | rec.VersIDLo;
  if (id != 0) {
    // By group (or, with group type none, the object of that id).
    return AnswerListing(
        c, rec.FSID, [&](const ObjectStore& st) { return st.ByGroup(id); },
        [&](const StoredObject& o) {
          // Say id is 40, and ByGroup offers object 40 and object 41 with groupId 40. With
          // groupTypeNone only 40 is kept; with another type both are, since the object with the
          // id itself counts along with the group's members.
          const bool member = rec.GroupType == api::groupTypeNone ? o.id == id : (o.groupId == id || o.id == id);
          return member && StateMatches(rec.ObjState, o.state);
        });
  }
  auto hl = rec.HL.GetBytes(v.Payload), ll = rec.LL.GetBytes(v.Payload);
  if (!hl || !ll) return errors::New("VB_BackQryEnhanced3 with an item beyond its payload");
  const std::string h(hl->begin(), hl->end()), l(ll->begin(), ll->end());
  // Unlike the other two listings, neither path of this one compares snapId.
  return AnswerListing(
      c, rec.FSID, [&](const ObjectStore& st) { return st.ByNames(rec.FSID, h, l); },
      [&](const StoredObject& o) { return StateMatches(rec.ObjState, o.state); });
}

}  // namespace

// Phase::SignedOn matters here: AnswerListing compares the file space's node with signOnID, which
// has meaning only after sign-on. Add also refuses a verb with a short record, so the handlers can
// read rec without checking it.
void RegisterListingVerbs(HandlerRegistry& r) {
  r.Add<api::PaObjQryNameVerb>(api::VB_PaObjQryName, Phase::SignedOn, HandlePaObjQryName);
  r.Add<api::PaObjQryParentObjIdVerb>(api::VB_PaObjQryParentObjId, Phase::SignedOn, HandleParentQry);
  r.Add<api::BackQryEnhanced3Verb>(api::VB_BackQryEnhanced3, Phase::SignedOn, HandleBackQryEnhanced3);
}

}  // namespace jorv::platform::storageserver
