/*
 * Runs single-object operations on the server by object or inode id: block maps, reference counts,
 * object-info updates, deletes and renames. Apart from UpdateMbForObj, which only writes its verb,
 * each operation opens a transaction, writes its request and reads up to the server's end verb;
 * the changing ones commit before they read that end. Every step returns at the first error, and
 * Traced wraps each operation so that its exit record shows the outcome. MbList holds the result
 * of a block map query behind its own mutex, while the session itself is used without locking.
 */
#include "api/object_meta_ops.h"

#include "api/fs_verbs.h"
#include "api/ingest_verbs.h"
#include "api/literal_name.h"
#include "api/ops_util.h"
#include "api/pctx/ctxlog.h"

namespace jorv::api {

namespace {

// Brackets an operation with its entry and exit records.
template <class F>
auto Traced(const Context& ctx, logs::Fields entryFields, F&& body, pctx::Loc loc = pctx::Loc::current()) {
  // loc is a default argument, evaluated where Traced is called, and goes to both records so that
  // they carry the same location.
  pctx::entry(ctx, pctx::TrAPISess, entryFields, loc);
  auto out = body();
  // The body returns either a plain Error or a pair with the error second; any other shape needs
  // its own branch. The test is for the exact type, which is why the lambdas spell out their
  // return types.
  if constexpr (std::is_same_v<decltype(out), Error>) {
    pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(out), loc);
  } else {
    pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(out.second), loc);
  }
  return out;
}

}  // namespace

// A sequence number that is already present gets the new id; the old one is overwritten without
// notice.
void MbList::Set(int32_t seq, uint64_t mbId) {
  std::lock_guard l(mu_);
  m_[seq] = mbId;
}
// An absent sequence number gives nullopt rather than 0, so it can be told apart from a stored id
// of 0.
std::optional<uint64_t> MbList::Get(int32_t seq) const {
  std::lock_guard l(mu_);
  auto it = m_.find(seq);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}
void MbList::Erase(int32_t seq) {
  std::lock_guard l(mu_);
  m_.erase(seq);
}
size_t MbList::Size() const {
  std::lock_guard l(mu_);
  return m_.size();
}
// The copy is made while the lock is held, so callers can iterate over it while others change the
// list.
std::map<int32_t, uint64_t> MbList::Snapshot() const {
  std::lock_guard l(mu_);
  return m_;
}

std::pair<std::shared_ptr<MbList>, Error> QueryMbForObj(Session& s, const Context& ctx, uint32_t fsId, int64_t snapId,
                                                        uint64_t inodeId, uint64_t objId) {
  return Traced(
      ctx,
      {logs::Uint("fsId", fsId), logs::Int("snapId", snapId), logs::Uint("inodeId", inodeId),
       logs::Uint("objId", objId)},
      [&]() -> std::pair<std::shared_ptr<MbList>, Error> {
        // The braces fill the verb by position, and inodeId and objId have the same type, so
        // swapping them would still compile.
        ObjMbQueryVerb q{fsId, snapId, inodeId, objId};
        if (Error e = ops::BeginTxn(s, ctx)) return {nullptr, e};
        if (Error e = ops::Write(s, ctx, MakeVerb(VB_MBQueryIdent, q))) return {nullptr, e};
        auto list = std::make_shared<MbList>();
        auto end = ops::ReadRepliesUntilEndTxn<ObjMbQueryRespVerb>(
            s, ctx, VB_MBQueryResp, VB_Extended, AbortFilespace, [&](const VerbWrapper&, const ObjMbQueryRespVerb& r) {
              list->Set(r.Seq, r.MbId);
              return Error();
            });
        // A list can come back together with an error, so callers must look at both. When
        // end.checked is unset the entries gathered so far are discarded and the pointer is null.
        return {end.checked ? list : nullptr, end.err};
      });
}

// A count of 0 is also what every failure before the checked end returns, so it means "no
// references" only when the error is empty. If several replies arrive, the last one wins.
std::pair<int32_t, Error> GetObjRefCount(Session& s, const Context& ctx, uint32_t fsId, uint64_t objId) {
  return Traced(ctx, {logs::Uint("fsId", fsId), logs::Uint("objId", objId)}, [&]() -> std::pair<int32_t, Error> {
    PaGetObjRefCount q{1, fsId, objId};
    if (Error e = ops::BeginTxn(s, ctx)) return {0, e};
    if (Error e = ops::Write(s, ctx, MakeVerb(VB_PaGetObjRefCount, q))) return {0, e};
    int32_t count = 0;
    auto end = ops::ReadRepliesUntilEndTxn<PaObjRefCountRespVerb>(
        s, ctx, VB_PaObjRefCountResp, VB_Extended, AbortFilespace,
        [&](const VerbWrapper&, const PaObjRefCountRespVerb& r) {
          count = r.RefCount;
          return Error();
        });
    return {end.checked ? count : 0, end.err};
  });
}

// Opens no transaction, commits nothing and reads no reply. Success therefore means only that the
// verb was written, not that the server has applied the change.
Error UpdateMbForObj(Session& s, const Context& ctx, uint32_t fsId, int64_t snapId, uint64_t inodeId, uint64_t objId,
                     int32_t seq, uint64_t mbId) {
  return Traced(ctx,
                {logs::Uint("fsId", fsId), logs::Int("snapId", snapId), logs::Uint("inodeId", inodeId),
                 logs::Int("seq", seq), logs::Uint("mbId", mbId)},
                [&]() -> Error {
                  ObjMbUpdateVerb u{fsId, snapId, inodeId, objId, seq, mbId};
                  return ops::Write(s, ctx, MakeVerb(VB_MBUpdateIdent, u));
                });
}

Error UpdateObjinfoByID(Session& s, const Context& ctx, uint32_t fsID, int64_t snapID, uint64_t parentObjectId,
                        uint64_t parentInodeId, uint64_t objID, uint64_t objSize, uint32_t extAttrSize, uint32_t mode,
                        ObjTime ctime, ObjTime mtime, ObjTime atime, int32_t maxMbSeq) {
  return Traced(ctx, {logs::Uint("fsId", fsID), logs::Uint("objId", objID), logs::Uint("objSize", objSize)},
                [&]() -> Error {
                  if (Error e = ops::BeginTxn(s, ctx)) return e;
                  // The object info is built from scratch and not merged with a stored one: a
                  // field that is not set here, IsCommitted for instance, goes out with its
                  // default value.
                  StrivelObjectInfo info;
                  info.Size = objSize;
                  info.CreationTime = ctime;
                  info.ModificationTime = mtime;
                  info.Atime = atime;
                  info.SnapID = snapID;
                  info.ExistingObjID = objID;
                  info.ParentObjectID = parentObjectId;
                  info.ParentInodeID = parentInodeId;
                  info.ExtAttrSize = extAttrSize;
                  info.Mode = mode;
                  // objSize is used three times, in the info, in the wrapper and in the verb, and
                  // the three must agree. info is moved from here and must not be read afterwards.
                  std::string blob = objInfoWrapper::ForSize(objSize, std::move(info)).encode();
                  if (Error e = ops::Write(s, ctx, NewBackUpdObjByIdVerb(fsID, objID, objSize, maxMbSeq, blob)))
                    return e;
                  if (Error e = ops::Commit(s, ctx)) return e;
                  return ops::ReadEndTxnEnhanced(s, ctx, AbortObject);
                });
}

std::pair<uint64_t, Error> DoPaObjUpdPrepare(Session& s, const Context& ctx, uint32_t fsId, int64_t snapId,
                                             uint64_t inodeId, uint64_t objId, bool isDir, bool isMbUpd) {
  return Traced(
      ctx,
      {logs::Uint("fsId", fsId), logs::Int("snapId", snapId), logs::Uint("inodeId", inodeId),
       logs::Uint("objId", objId)},
      [&]() -> std::pair<uint64_t, Error> {
        PaObjUpdPrepareVerb p{1, fsId, snapId, inodeId, objId, uint8_t(isDir ? 1 : 0), uint8_t(isMbUpd ? 1 : 0)};
        if (Error e = ops::BeginTxn(s, ctx)) return {0, e};
        if (Error e = ops::Write(s, ctx, MakeVerb(VB_PaObjUpdPrepare, p))) return {0, e};
        auto v = s.channel().readVerb(ctx);
        if (!v) return {0, v.error()};
        // The new id arrives before the commit, so this reply has to be read first; the end verb
        // follows only after Commit.
        if (v->VerbIDType() != VB_BackInsObjIdResp) return {0, ops::OutOfSequenceVerb(s, *v)};
        const auto* r = ops::RecordOf<BackInsObjIdRespVerb>(*v);
        if (!r) return {0, ops::WrongRecord(s, VB_Extended)};
        const uint64_t newID = static_cast<uint64_t>(r->ObjId);
        if (Error e = ops::Commit(s, ctx)) return {0, e};
        auto end = s.channel().readVerb(ctx);
        if (!end) return {0, end.error()};
        if (end->Type() != VB_EndTxnEnhanced) return {0, ops::OutOfSequenceID(s, *end)};
        // The failure id is tested only once the end verb has been read, so that no reply stays
        // queued for the session's next operation. It comes before CheckTransaction, so this
        // message takes precedence over an abort reason.
        if (newID == ObjUpdPrepareFailedID) return {0, errors::New("ObjUpdPrepare failed, check server logs")};
        // The id is returned even when the check fails; callers must test the error before using
        // it.
        return {newID, CheckTransaction(*end, AbortObject)};
      });
}

Error DoPaObjDel(Session& s, const Context& ctx, uint32_t fsId, int64_t snapId, uint64_t inodeId) {
  return Traced(ctx, {logs::Uint("fsId", fsId), logs::Int("snapId", snapId), logs::Uint("inodeId", inodeId)},
                [&]() -> Error {
                  PaObjDelVerb d{1, fsId, snapId, inodeId};
                  if (Error e = ops::BeginTxn(s, ctx)) return e;
                  if (Error e = ops::Write(s, ctx, MakeVerb(VB_PaObjDel, d))) return e;
                  // The end verb read next is the server's verdict on the delete, so the commit
                  // has to go out first.
                  if (Error e = ops::Commit(s, ctx)) return e;
                  return ops::ReadEndTxnEnhanced(s, ctx, AbortObject);
                });
}

Error SendBackupRename(Session& s, const Context& ctx, uint32_t fsId, int64_t snapId, uint64_t objID,
                       ObjectType objType, std::string_view newHl, std::string_view newLl,
                       uint64_t newParentObjectId, uint64_t targetObjID) {
  return Traced(ctx,
                {logs::Uint("fsId", fsId), logs::Int("snapId", snapId), logs::Uint("objID", objID),
                 logs::Uint("targetObjID", targetObjID), logs::String("newHl", std::string(newHl)),
                 logs::String("newLl", std::string(newLl)), logs::Uint("newParentObjectId", newParentObjectId)},
                [&]() -> Error {
                  if (Error e = CheckLiteralName("high-level name", newHl)) return e;
                  if (Error e = CheckLiteralName("low-level name", newLl)) return e;
                  // Both name checks and the building of the verb come before BeginTxn, so a
                  // refused name leaves no transaction open.
                  auto rename = NewPaRenameVerb(fsId, snapId, objType, objID, newHl, newLl, newParentObjectId);
                  if (!rename) return rename.error();
                  if (Error e = ops::BeginTxn(s, ctx)) return e;
                  // A target id of 0 means that nothing is replaced. Otherwise the delete is
                  // written ahead of the rename in the same transaction: with target 42 the order
                  // is delete 42, rename, commit, and one end verb answers for both.
                  if (targetObjID != 0) {
                    PaObjDelVerb d{1, fsId, snapId, targetObjID};
                    if (Error e = ops::Write(s, ctx, MakeVerb(VB_PaObjDel, d))) return e;
                  }
                  if (Error e = ops::Write(s, ctx, *rename)) return e;
                  if (Error e = ops::Commit(s, ctx)) return e;
                  return ops::ReadEndTxnEnhanced(s, ctx, AbortObject);
                });
}

}  // namespace jorv::api
