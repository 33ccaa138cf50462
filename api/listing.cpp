/*
 * Asks the server for the objects of a file space and turns its replies into ObjectMetadata. The
 * functions that talk to the channel themselves follow one course: resolve the file space id, open
 * a transaction, write the query, then read verbs until the server ends the transaction. Replies
 * arrive one after another on the session's channel, so a query has to be read to its end verb
 * before the next one is sent. The listing functions pass a no-match abort on as an error, while
 * the queries by name and by parent turn it into an empty list.
 */
#include "api/listing.h"

#include <iostream>

#include "api/filespace_ops.h"
#include "api/object_listing.h"
#include "api/ops_util.h"
#include "api/pctx/ctxlog.h"
#include "api/query_verbs.h"
#include "api/session.h"

namespace jorv::api {

namespace {

// Other abort reasons and errors of other types, such as a failed read, give false and so stay
// errors for the caller.
bool IsNoMatch(const Error& e) {
  const auto* a = e.As<AbortError>();
  return a && a->AbortReason == AbortNoMatch;
}


// The file space with its id resolved.
Result<Filespace> Resolved(Session& s, const Context& ctx, const Filespace& fs) {
  // Works on a copy, so the caller's file space keeps its own ID. The callers do this before they
  // open the transaction, so a failed lookup leaves none open.
  auto id = FSID(s, ctx, fs);
  if (!id) return id.error();
  Filespace out = fs;
  out.ID = *id;
  return out;
}

// Sends the query and lists every entry until the server's end of the
// transaction; blobs are decoded as in listObjectsByName.
Result<MetadataRefs> PaListing(Session& s, const Context& ctx, const Filespace& fs,
                               const std::function<Result<VerbWrapper>(uint32_t)>& query) {
  auto rfs = Resolved(s, ctx, fs);
  if (!rfs) return rfs.error();
  if (Error e = ops::BeginTxn(s, ctx)) return e;
  // The query is passed in as a function because the verb can be built only once the id is known.
  // Its Result is not checked here but handed to ops::Write as it is.
  if (Error e = ops::Write(s, ctx, query(rfs->ID))) return e;
  MetadataRefs list;
  for (;;) {
    auto v = s.channel().readVerb(ctx);
    if (!v) return v.error();
    if (v->Type() == VB_EndTxn || v->Type() == VB_EndTxnEnhanced) {
      // A failed transaction discards what was gathered, so the caller gets the whole list or an
      // error. If the end verb is the first reply and reports no failure, the list is empty.
      if (Error e = CheckTransaction(*v, AbortObject)) return e;
      return list;
    }
    const auto* rec = ops::RecordOf<BackQryRespEnhanced3Verb>(*v);
    if (!rec) return ops::WrongRecord(s, v->VerbIDType());
    auto md = ObjectMetadataFromReply(s, ctx, *v, *rec, *rfs, true);
    if (!md) return md.error();
    list.push_back(std::make_shared<ObjectMetadata>(std::move(*md)));
  }
}

// Gives a default-made T, here an empty list, in place of a no-match abort; results and other
// errors pass through unchanged.
template <class T>
Result<T> EmptyOnNoMatch(Result<T> r) {
  if (!r && IsNoMatch(r.error())) return T{};
  return r;
}

}  // namespace

Result<std::vector<ObjectMetadata>> ListObjects(Session& s, const Context& ctx, const Filespace& fs) {
  pctx::entry(ctx, pctx::TrAPISess, [&] { return logs::Fields{logs::JSON("filespace", fs.JSON())}; });
  // zeroOrMore for both name parts leaves the name open. The result does not go through
  // EmptyOnNoMatch, so a caller has to be ready for no-match as an error.
  auto r = listObjectsByName(s, ctx, zeroOrMore, zeroOrMore, false, false, fs, ObjStateActive);
  pctx::exit(ctx, pctx::TrAPISess, r ? logs::Fields{} : logs::ErrIfAny(r.error()));
  return r;
}

Result<std::vector<ObjectMetadata>> QueryObjectsByName(Session& s, const Context& ctx, const Filespace& fs,
                                                       std::string_view hlKey, std::string_view llKey) {
  pctx::entry(ctx, pctx::TrAPISess, [&] {
    return logs::Fields{logs::JSON("filespace", fs.JSON()), logs::String("hl", std::string(hlKey)),
                        logs::String("ll", std::string(llKey))};
  });
  auto r = EmptyOnNoMatch(listObjectsByName(s, ctx, hlKey, llKey, false, false, fs, ObjStateActive));
  pctx::exit(ctx, pctx::TrAPISess, r ? logs::Fields{} : logs::ErrIfAny(r.error()));
  return r;
}

Result<std::vector<ObjectMetadata>> QueryDirectoryByName(Session& s, const Context& ctx, const Filespace& fs,
                                                         std::string_view hlKey) {
  pctx::entry(ctx, pctx::TrAPISess, [&] {
    return logs::Fields{logs::JSON("filespace", fs.JSON()), logs::String("hl", std::string(hlKey))};
  });
  // Only the first name part narrows the query; the second is left open, so whatever lies under
  // hlKey can match.
  auto r = EmptyOnNoMatch(listObjectsByName(s, ctx, hlKey, zeroOrMore, false, false, fs, ObjStateActive));
  pctx::exit(ctx, pctx::TrAPISess, r ? logs::Fields{} : logs::ErrIfAny(r.error()));
  return r;
}

Result<MetadataRefs> listPaObjectsByName(Session& s, const Context& ctx, const Filespace& fs, int64_t snapId,
                                         std::string_view hlKey, std::string_view llKey) {
  pctx::entry(ctx, pctx::TrAPISess, [&] {
    return logs::Fields{logs::JSON("filespace", fs.JSON()), logs::Int("snapId", snapId),
                        logs::String("hl", std::string(hlKey))};
  });
  // Capturing by reference holds because PaListing calls the function before it returns and does
  // not keep it.
  auto r = PaListing(s, ctx, fs, [&](uint32_t id) {
    return NewPaObjQryNameVerb(id, snapId, hlKey, llKey, ObjStateActive);
  });
  pctx::exit(ctx, pctx::TrAPISess, r ? logs::Fields{} : logs::ErrIfAny(r.error()));
  return r;
}

Result<MetadataRefs> ListPaObjects(Session& s, const Context& ctx, const Filespace& fs, int64_t snapId) {
  pctx::entry(ctx, pctx::TrAPISess, [&] { return logs::Fields{logs::JSON("filespace", fs.JSON())}; });
  // listPaObjectsByName writes its own trace entry and exit, so one call here shows up as two
  // nested pairs.
  auto r = listPaObjectsByName(s, ctx, fs, snapId, zeroOrMore, zeroOrMore);
  pctx::exit(ctx, pctx::TrAPISess, r ? logs::Fields{} : logs::ErrIfAny(r.error()));
  return r;
}

Result<MetadataRefs> QueryPaObjectsByName(Session& s, const Context& ctx, const Filespace& fs, int64_t snapId,
                                          std::string_view hlKey, std::string_view llKey) {
  pctx::entry(ctx, pctx::TrAPISess, [&] {
    return logs::Fields{logs::JSON("filespace", fs.JSON()), logs::String("hl", std::string(hlKey)),
                        logs::String("ll", std::string(llKey))};
  });
  auto r = EmptyOnNoMatch(listPaObjectsByName(s, ctx, fs, snapId, hlKey, llKey));
  pctx::exit(ctx, pctx::TrAPISess, r ? logs::Fields{} : logs::ErrIfAny(r.error()));
  return r;
}

Result<MetadataRefs> ListObjectsByParentObjId(Session& s, const Context& ctx, const Filespace& fs, int64_t snapId,
                                              int64_t parentObjectId) {
  pctx::entry(ctx, pctx::TrAPISess, [&] {
    return logs::Fields{logs::JSON("filespace", fs.JSON()), logs::Int("snapId", snapId),
                        logs::Int("parentObjectId", parentObjectId)};
  });
  auto r = PaListing(s, ctx, fs, [&](uint32_t id) -> Result<VerbWrapper> {
    return NewPaObjQryParentObjIdVerb(id, snapId, parentObjectId, ObjStateActive);
  });
  pctx::exit(ctx, pctx::TrAPISess, r ? logs::Fields{} : logs::ErrIfAny(r.error()));
  return r;
}

Result<MetadataRefs> QueryPaDirectoryByParentObj(Session& s, const Context& ctx, const Filespace& fs,
                                                 int64_t snapId, int64_t parentObjectId) {
  pctx::entry(ctx, pctx::TrAPISess, [&] {
    return logs::Fields{logs::JSON("filespace", fs.JSON()), logs::Int("parentObjectId", parentObjectId)};
  });
  // Sends the same query as ListObjectsByParentObjId; the one difference in the result is that a
  // parent with no match gives an empty list.
  auto r = EmptyOnNoMatch(ListObjectsByParentObjId(s, ctx, fs, snapId, parentObjectId));
  pctx::exit(ctx, pctx::TrAPISess, r ? logs::Fields{} : logs::ErrIfAny(r.error()));
  return r;
}

// Unlike the listings that give a Result, this hands back the entries read so far together with
// the error. A filled list therefore does not mean success: the caller has to check the second
// member.
std::pair<std::vector<ObjectMetadata>, Error> listObjectsByGroupID(Session& s, const Context& ctx, uint64_t groupID,
                                                                   std::string_view hl, std::string_view ll,
                                                                   uint8_t objType, const Filespace& fs,
                                                                   uint8_t objState) {
  std::vector<ObjectMetadata> list;
  auto rfs = Resolved(s, ctx, fs);
  if (!rfs) return {list, rfs.error()};
  if (Error e = ops::BeginTxn(s, ctx)) return {list, e};
  // A groupID other than 0 selects by group, and hl and ll are then ignored; 0 selects by name.
  auto q = groupID ? newBackQryEnhanced3Verb(rfs->Node, rfs->ID, groupID, objType, groupTypePeer, objState)
                   : newBackQryEnhanced3VerbByName(rfs->Node, rfs->ID, hl, ll, objType, objState);
  if (Error e = ops::Write(s, ctx, q)) return {list, e};
  for (;;) {
    auto v = s.channel().readVerb(ctx);
    if (!v) return {std::move(list), v.error()};
    if (v->Type() == VB_EndTxn) return {std::move(list), CheckTransaction(*v, AbortObject)};
    const auto* rec = ops::RecordOf<BackQryRespEnhanced3Verb>(*v);
    if (!rec) {
      std::clog << "Failed type assertion for BackQryRespVerb while retrieving ObjectInfo." << std::endl;
      return {std::move(list), ops::OutOfSequenceID(s, *v)};
    }
    auto md = ObjectMetadataFromReply(s, ctx, *v, *rec, *rfs, false);
    if (!md) return {std::move(list), md.error()};
    auto blob = rec->ObjInfo.GetBytes(v->Payload);
    objInfoWrapper w;
    // parse returns an error, which tests true on failure. This comes before the filters below, so
    // a blob that does not parse ends the listing even if its entry would have been skipped.
    if (!blob || w.parse(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size())))
      return {std::move(list), ops::WrongRecord(s, VB_BackQryRespEnhanced3)};
    // With groupID 7, an entry whose GroupID is 9 is dropped; with groupID 0 this filter is off.
    // Both filters use continue, since leaving the loop would strand the remaining replies on the
    // channel.
    if (groupID != 0 && md->GroupID != groupID) continue;
    if (objState != ObjStateAnyMatch && rec->ObjectState != objState) continue;
    md->StrivelObjectInfo = w.StrivelObjectInfo;
    md->ObjectState = static_cast<ObjectState>(rec->ObjectState);
    // These three are fixed values, the same for each entry kept, and override whatever
    // ObjectMetadataFromReply set.
    md->InGroup = true;
    md->OnTape = false;
    md->IsDir = false;
    list.push_back(std::move(*md));
  }
}

// A null pointer with an empty error means that the transaction ended before any record came. The
// pointer can also be filled while the error is set, when the record was read but the transaction
// then failed, so the error has to be checked first.
std::pair<std::shared_ptr<ObjectMetadata>, Error> QueryObjectById(Session& s, const Context& ctx,
                                                                  const Filespace& fs, uint64_t objId,
                                                                  uint8_t objState) {
  pctx::entry(ctx, pctx::TrAPISess, [&] {
    return logs::Fields{logs::JSON("filespace", fs.JSON()), logs::Uint("objid", objId)};
  });
  // Wrapping the work in a lambda brings its many early returns together, so the trace exit below
  // is written on each of them.
  auto run = [&]() -> std::pair<std::shared_ptr<ObjectMetadata>, Error> {
    auto rfs = Resolved(s, ctx, fs);
    if (!rfs) return {nullptr, rfs.error()};
    if (Error e = ops::BeginTxn(s, ctx)) return {nullptr, e};
    // objId takes the place that listObjectsByGroupID gives to the group id; groupTypeNone instead
    // of groupTypePeer marks the difference.
    if (Error e = ops::Write(s, ctx, newBackQryEnhanced3Verb(rfs->Node, rfs->ID, objId, ObjTypeWildcard,
                                                             groupTypeNone, objState)))
      return {nullptr, e};
    auto v = s.channel().readVerb(ctx);
    if (!v) return {nullptr, v.error()};
    if (v->Type() == VB_EndTxn || v->Type() == VB_EndTxnEnhanced) return {nullptr, {}};
    const auto* rec = ops::RecordOf<BackQryRespEnhanced3Verb>(*v);
    if (!rec) return {nullptr, ops::WrongRecord(s, v->VerbIDType())};
    auto md = ObjectMetadataFromReply(s, ctx, *v, *rec, *rfs, false);
    if (!md) return {nullptr, md.error()};
    // One record is expected, so the next verb must be the end of the transaction, and a second
    // record is an out-of-sequence error. Reading the end verb also takes it off the channel,
    // where the next request would otherwise find it.
    auto end = s.channel().readVerb(ctx);
    if (!end) return {nullptr, end.error()};
    if (end->Type() != VB_EndTxn && end->Type() != VB_EndTxnEnhanced) return {nullptr, ops::OutOfSequenceID(s, *end)};
    return {std::make_shared<ObjectMetadata>(std::move(*md)), CheckTransaction(*end, AbortObject)};
  };
  auto out = run();
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(out.second));
  return out;
}

}  // namespace jorv::api
