/*
 * Carries out file-space and storage-pool requests as short conversations on a session: begin a
 * transaction, write a request verb, read the server's answer. Queries read replies until the
 * server ends the transaction, while changes send a commit first and then read its result.
 * Creation, deletion and id resolution go through GetFilespace, which answers from the session's
 * current file space or falls back to queryFilespaces. A conversation has to be read to its end
 * before the next one starts, because they share the session's channel.
 */
#include "api/filespace_ops.h"

#include "api/fs_verbs.h"
#include "api/literal_name.h"
#include "api/ops_util.h"
#include "api/pctx/ctxlog.h"

namespace jorv::api {

using pctx::WhereAmI;

// The name goes into the query unchecked, so a wildcard pattern works here; callers that mean one
// exact name must check it first, as GetFilespace does. List and error travel as a pair because
// both can be filled at once.
std::pair<std::vector<Filespace>, Error> queryFilespaces(Session& s, const Context& ctx, std::string_view fsName) {
  pctx::entry(ctx, pctx::TrAPIFilespace, {logs::String("fsName", std::string(fsName))});
  auto run = [&]() -> std::pair<std::vector<Filespace>, Error> {
    if (Error e = ops::BeginTxn(s, ctx)) return {{}, e};
    if (Error e = ops::Write(s, ctx, NewFSQryEnhancedVerb(s.client()->Node(), fsName))) return {{}, e};
    std::vector<Filespace> list;
    auto end = ops::ReadRepliesUntilEndTxn<FSQryRespEnhanced2Verb>(
        s, ctx, VB_FSQryRespEnhanced2, VB_FSQryRespEnhanced2, AbortFilespace,
        [&](const VerbWrapper& v, const FSQryRespEnhanced2Verb& r) -> Error {
          // The record only refers to its text, which lies in the verb's payload, so the name is
          // copied out while that verb is at hand.
          auto name = r.FSName.toString(v.Payload);
          if (!name) return name.error();
          Filespace fs;
          // The reply record has no node member; the query was made for the client's node, so that
          // node is filled in.
          fs.Node = s.client()->Node();
          fs.Name = std::move(*name);
          fs.ID = r.FSID;
          list.push_back(std::move(fs));
          return {};
        });
    // Without a checked end the records gathered so far are dropped, so a partial list is returned
    // only together with the outcome of the transaction's end.
    if (!end.checked) return {{}, end.err};
    return {std::move(list), end.err};
  };
  auto out = run();
  pctx::exit(ctx, pctx::TrAPIFilespace, logs::ErrIfAny(out.second));
  return out;
}

Result<Filespace> GetFilespace(Session& s, const Context& ctx, std::string_view fsName) {
  pctx::entry(ctx, pctx::TrAPIFilespace, {logs::String("fsName", std::string(fsName))});
  auto r = [&]() -> Result<Filespace> {
    // A hit needs a non-zero id and the same name. It sends nothing and therefore shows the result
    // of the last look-up, not the server's present state.
    if (auto cur = s.CurrentFilespace(); cur && cur->ID != 0 && cur->Name == fsName) return *cur;
    // The query treats the name as a pattern, so a wildcard has to be refused here; otherwise a
    // pattern matching a single file space would pass the count check below.
    if (Error e = CheckLiteralName("file space name", fsName)) return e;
    auto [list, err] = queryFilespaces(s, ctx, fsName);
    // The server's error goes out before the count is looked at. NewFilespace depends on this to
    // tell a no-match abort from other failures.
    if (err) return err;
    // Zero records with a clean end, or two or more, are both errors that carry the count, and the
    // current file space stays as it was.
    if (list.size() != 1) return Error::Make<InvalidFilespaceCount>(std::string(fsName), list.size());
    s.SetCurrentFilespace(list.front());
    return list.front();
  }();
  pctx::exit(ctx, pctx::TrAPIFilespace, logs::ErrIfAny(r.error()));
  return r;
}

Result<std::vector<Filespace>> GetAllFilespaces(Session& s, const Context& ctx) {
  auto [list, err] = queryFilespaces(s, ctx, zeroOrMore);
  if (err) return err;
  // list is a structured binding into the returned pair, so without the move the vector would be
  // copied.
  return std::move(list);
}

// An id of 0 means not yet known. The resolved id is only returned, since fs is const, but the
// look-up also makes that file space the session's current one.
Result<uint32_t> FSID(Session& s, const Context& ctx, const Filespace& fs) {
  if (fs.ID != 0) return fs.ID;
  auto r = GetFilespace(s, ctx, fs.Name);
  if (!r) return r.error();
  return r->ID;
}

Result<Filespace> NewFilespace(Session& s, const Context& ctx, std::string_view name, const FSType& fsType,
                               std::string_view description) {
  pctx::entry(ctx, pctx::TrAPIFilespace,
              {logs::String("name", std::string(name)), logs::String("type", fsType),
               logs::String("description", std::string(description))});
  auto r = [&]() -> Result<Filespace> {
    if (Error e = CheckLiteralName("file space name", name)) return e;
    auto existing = GetFilespace(s, ctx, name);
    if (existing) return Error::Make<AbortError>(AbortFSAlreadyDefined, AbortFilespace);
    // Only the server's no-match answer says the name is free; any other
    // abort of the look-up leaves that unknown.
    const auto* abort = existing.error().As<AbortError>();
    // Errors that are not aborts, such as a failed read or an unexpected count, also stop here, so
    // nothing is created on an uncertain answer.
    if (!abort || abort->AbortReason != AbortNoMatch) return existing.error();

    // Building the verb before the transaction begins means that a text too long for its field
    // returns an error with no transaction left open.
    auto add = NewFSAddVerb(name, fsType, description, '/');
    if (!add) return add.error();
    const int64_t sn = s.GetSessID();
    // Wraps a failed write in a NetworkError that names the session and the verb being sent, so
    // the caller can see which of the three writes failed.
    auto send = [&](const VerbWrapper& v, uint32_t id) -> Error {
      if (Error e = s.channel().writeVerb(ctx, v)) return Error::Make<NetworkError>(sn, WhereAmI(), id, e);
      return {};
    };
    if (Error e = send(NewBeginTxnVerb(), VB_BeginTxn)) return e;
    if (Error e = send(*add, VB_FSAdd)) return e;
    // The three verbs go out back to back with no read between them; the server's one verdict is
    // read afterwards.
    if (Error e = send(NewEndTxnEnhancedVerb(VoteCommit), VB_EndTxnEnhanced)) return e;
    // A creation the server did not commit is the server's abort, never a
    // file space that may happen to exist under the name.
    if (Error e = ops::ReadEndTxnEnhanced(s, ctx, AbortFilespace)) return e;
    // The first look-up failed, so the current file space cannot be this one, and this call asks
    // the server for the new id.
    return GetFilespace(s, ctx, name);
  }();
  pctx::exit(ctx, pctx::TrAPIFilespace, [&] {
    return logs::Fields{r ? logs::JSON("filespace", r->JSON()) : logs::Err(r.error())};
  });
  return r;
}

Error DeleteFilespace(Session& s, const Context& ctx, std::string_view fsName) {
  pctx::entry(ctx, pctx::TrAPIFilespace, {logs::String("fsName", std::string(fsName))});
  Error err = [&]() -> Error {
    // The delete verb takes an id, so the name is resolved first. This usually makes the doomed
    // file space the current one, which is why the cache is cleared after the commit succeeds.
    auto fs = GetFilespace(s, ctx, fsName);
    if (!fs) return fs.error();
    FSDelVerb del;
    del.FSID = fs->ID;
    del.Repository = 2;
    if (Error e = ops::BeginTxn(s, ctx)) return e;
    if (Error e = ops::Write(s, ctx, MakeVerb(VB_FSDel, del))) return e;
    if (Error e = ops::Commit(s, ctx)) return e;
    if (Error e = ops::ReadEndTxnEnhanced(s, ctx, AbortFilespace)) return e;
    // A deleted file space must not be served from the one-entry cache.
    if (auto cur = s.CurrentFilespace(); cur && cur->ID == fs->ID) s.SetCurrentFilespace(std::nullopt);
    return {};
  }();
  pctx::exit(ctx, pctx::TrAPIFilespace, logs::ErrIfAny(err));
  return err;
}

std::pair<uint16_t, Error> GetFSInfo(Session& s, const Context& ctx, uint32_t fsId) {
  pctx::entry(ctx, pctx::TrAPIFilespace, {logs::Uint("fsId", fsId)});
  auto out = [&]() -> std::pair<uint16_t, Error> {
    PaFsQryVerb q;
    q.FsId = fsId;
    if (Error e = ops::BeginTxn(s, ctx)) return {0, e};
    if (Error e = ops::Write(s, ctx, MakeVerb(VB_PaFsQry, q))) return {0, e};
    uint16_t type = 0;
    auto end = ops::ReadRepliesUntilEndTxn<PaFsQryRespVerb>(s, ctx, VB_PaFsQryResp, VB_PaFsQryResp, AbortFilespace,
                                                            [&](const VerbWrapper&, const PaFsQryRespVerb& r) {
                                                              // If several records came, the last one would win;
                                                              // if none came, the type stays 0, so the caller
                                                              // needs the error to tell that from a real 0.
                                                              type = r.PaType;
                                                              return Error();
                                                            });
    return {end.checked ? type : uint16_t{0}, end.err};
  }();
  pctx::exit(ctx, pctx::TrAPIFilespace, logs::ErrIfAny(out.second));
  return out;
}

Error SetFSInfo(Session& s, const Context& ctx, uint32_t fsId, uint16_t paType) {
  pctx::entry(ctx, pctx::TrAPIFilespace, {logs::Uint("fsId", fsId)});
  Error err = [&]() -> Error {
    PaFsUpdVerb u;
    u.FsId = fsId;
    u.InodeId = 0;
    u.PaType = paType;
    if (Error e = ops::BeginTxn(s, ctx)) return e;
    if (Error e = ops::Write(s, ctx, MakeVerb(VB_PaFsUpd, u))) return e;
    if (Error e = ops::Commit(s, ctx)) return e;
    // An abort here is tagged AbortObject, whereas GetFSInfo uses AbortFilespace for its aborts.
    return ops::ReadEndTxnEnhanced(s, ctx, AbortObject);
  }();
  pctx::exit(ctx, pctx::TrAPIFilespace, logs::ErrIfAny(err));
  return err;
}

std::pair<uint64_t, Error> GetNodeInodeIDHwm(Session& s, const Context& ctx) {
  auto out = [&]() -> std::pair<uint64_t, Error> {
    if (Error e = ops::BeginTxn(s, ctx)) return {0, e};
    // The request has no record: it names no node, and the answer is the mark of the session's own
    // node.
    if (Error e = ops::Write(s, ctx, MakeVerb(VB_NodeQueryInodeHwm))) return {0, e};
    uint64_t hwm = 0;
    // A reply without its record is named by its one-byte identifier.
    auto end = ops::ReadRepliesUntilEndTxn<QryINodeRespVerb>(s, ctx, VB_QryInodeResp, VB_Extended, AbortFilespace,
                                                             [&](const VerbWrapper&, const QryINodeRespVerb& r) {
                                                               hwm = r.InodeID;
                                                               return Error();
                                                             });
    return {end.checked ? hwm : 0, end.err};
  }();
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(out.second));
  return out;
}

std::pair<StgpoolStats, Error> GetStgpoolStats(Session& s, const Context& ctx, int32_t poolID) {
  pctx::entry(ctx, pctx::TrAPISess, {logs::Int("poolID", poolID)});
  auto out = [&]() -> std::pair<StgpoolStats, Error> {
    PaQryStgpoolStatsVerb q;
    q.Version = 1;
    q.PoolId = poolID;
    if (Error e = ops::BeginTxn(s, ctx)) return {{}, e};
    if (Error e = ops::Write(s, ctx, MakeVerb(VB_PaQryStgpoolStats, q))) return {{}, e};
    auto v = s.channel().readVerb(ctx);
    if (!v) return {{}, v.error()};
    // Exactly one statistics reply must come first, so any other verb in its place ends the call
    // with an out-of-sequence error.
    if (v->VerbIDType() != VB_PaQryStgpoolStatsResp) return {{}, ops::OutOfSequenceVerb(s, *v)};
    const auto* r = ops::RecordOf<PaQryStgpoolStatsRespVerb>(*v);
    if (!r) return {{}, ops::WrongRecord(s, VB_PaQryStgpoolStatsResp)};
    // The values are matched by position, so this order has to follow the member order of
    // StgpoolStats.
    StgpoolStats st{r->NumFiles, r->Capacity, r->Occupancy, r->Free, r->Access, r->Compress};
    auto end = s.channel().readVerb(ctx);
    if (!end) return {{}, end.error()};
    // Either form of transaction end is accepted. Reading it here also takes it off the channel,
    // so the next conversation starts with its own reply.
    if (end->Type() != VB_EndTxn && end->Type() != VB_EndTxnEnhanced) return {{}, ops::OutOfSequenceID(s, *end)};
    return {st, CheckTransaction(*end, AbortObject)};
  }();
  // On an early failure st is all zeros, and those zeros are logged beside the error.
  const StgpoolStats& st = out.first;
  logs::Fields f{logs::Uint("numFiles", st.numFiles), logs::Uint("capacity", st.capacity),
                 logs::Uint("occupancy", st.occupancy), logs::Uint("free", st.free)};
  if (out.second) f.push_back(logs::Err(out.second));
  pctx::exit(ctx, pctx::TrAPIFilespace, f);
  return out;
}

}  // namespace jorv::api
