/*
 * Runs the chunk and container exchanges of a session: it writes a verb to the channel, reads the
 * answer in the order the protocol sends it, and turns an unexpected verb into an error.
 * AllocateContainerSpace leaves a transaction open and marks it in the session; EndSessTransaction
 * commits it and clears the mark. A container upload goes from BeginUploadCntrs through
 * UploadContainer and UploadContainerData, which wait for no answer, to EndUploadCntrs, whose
 * results ContainerStored interprets. Refusals by the server often come back as values and not as
 * errors, so callers must look at both.
 */
#include "api/container_ops.h"

#include <fmt/format.h>

#include "api/ingest.h"
#include "api/ops_util.h"
#include "api/pctx/ctxlog.h"
#include "api/policy.h"
#include "api/query_verbs.h"
#include "api/session.h"
#include "api/verb_build.h"

namespace jorv::api {

namespace {

// The answer must be the extended verb `want` carrying record T.
template <class T>
Result<const T*> Expect(Session& s, const VerbWrapper& v, uint32_t want, pctx::Loc loc = pctx::Loc::current()) {
  // The verb's type is checked before its record, so a wrong verb and a right verb with an
  // unusable record give different errors. loc is a default argument and thus evaluated at the
  // call, not in here. Use the returned pointer only while v is alive.
  if (v.Type() != VB_Extended || v.ExtType() != want) return ops::OutOfSequenceID(s, v, loc);
  const T* r = ops::RecordOf<T>(v);
  if (!r) return ops::WrongRecord(s, want, loc);
  return r;
}

}  // namespace

Error RefreshChunks(Session& s, const Context& ctx, int32_t poolID, uint16_t chunkType,
                    std::span<const PaChunkRequestDesc> chunks) {
  pctx::entry(ctx, pctx::TrAPISess,
              {logs::Int("poolID", poolID), logs::Uint("chunkType", chunkType), logs::Uint("numChunks", chunks.size())});
  // The steps sit in a lambda so that each early return still passes the exit trace below. The
  // other traced operations with several steps are built the same way.
  auto run = [&]() -> Error {
    // The builder's Result goes to Write as it is, so Write's error is the only one to test here.
    if (Error e = ops::Write(s, ctx, NewPaChunkRefreshVerb(poolID, chunkType, chunks))) return e;
    auto v = s.channel().readVerb(ctx);
    if (!v) return v.error();
    auto r = Expect<ChunkRefreshRespVerb>(s, *v, VB_PaChunkRefreshResp);
    if (!r) return r.error();
    // The answer covers the list as a whole, so the error can name only how many chunks were sent,
    // not which of them failed.
    if ((*r)->Success != 1)
      return Error::Make<ChunkRefreshError>(s.GetSessID(), static_cast<int64_t>(chunks.size()));
    return {};
  };
  Error err = run();
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(err));
  return err;
}

// An empty Error means that the exchange worked, not that the chunks were stored: a non-zero RC or
// FailedChunkCount is returned as data, and the caller has to check both.
std::pair<InsertChunksResult, Error> InsertChunks(Session& s, const Context& ctx, int32_t poolID,
                                                  std::span<const PaChunkDesc> chunks) {
  pctx::entry(ctx, pctx::TrAPISess, {logs::Int("poolID", poolID), logs::Uint("numChunks", chunks.size())});
  auto run = [&]() -> std::pair<InsertChunksResult, Error> {
    InsertChunksResult out;
    if (Error e = ops::Write(s, ctx, NewPaChunkInsertVerb(poolID, chunks))) return {out, e};
    auto v = s.channel().readVerb(ctx);
    if (!v) return {out, v.error()};
    auto r = Expect<PaChunkInsertRespVerb>(s, *v, VB_PaChunkInsertResp);
    if (!r) return {out, r.error()};
    // Sized by the number of chunks sent, as the answer announces no total.
    auto [results, de] = UnpackArray<JorvChunkResp>(v->Payload, chunks.size());
    // Stored before the error is tested, so whatever UnpackArray returned reaches the caller along
    // with the decode error. The counts below are filled in only after a clean decode.
    out.Results = std::move(results);
    if (de) {
      pctx::errorWithContext(ctx, "session", "Unable to decode chunk results", {logs::Err(de)});
      return {std::move(out), de};
    }
    out.FailedChunkCount = (*r)->FailedChunkCount;
    out.RC = (*r)->RC;
    return {std::move(out), {}};
  };
  auto out = run();
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(out.second));
  return out;
}

// Runs in a transaction of its own: begin, request, answer, and then the server's end of
// transaction. The ids are returned only if exactly numChunks were granted.
Result<std::vector<int64_t>> RequestChunkIDs(Session& s, const Context& ctx, uint32_t numChunks) {
  pctx::entry(ctx, pctx::TrAPISess, {logs::Uint("numChunks", numChunks)});
  auto run = [&]() -> Result<std::vector<int64_t>> {
    if (Error e = ops::BeginTxn(s, ctx)) return e;
    if (Error e = ops::Write(s, ctx, NewRequestChunkIDsVerb(numChunks))) return e;
    auto v = s.channel().readVerb(ctx);
    if (!v) return v.error();
    auto r = Expect<RequestChunkIDsRespVerb>(s, *v, VB_RequestChunkIDsResp);
    if (!r) return r.error();
    const uint32_t granted = (*r)->NumChunks;
    auto [ids, de] = UnpackIDs<int64_t>(v->Payload, numChunks);
    // Only logged for now. The end-of-transaction verb is still to come, and returning here would
    // leave it on the channel for the next operation to read as its answer.
    if (de) pctx::errorWithContext(ctx, "session", "Unable to decode chunk IDs", {logs::Err(de)});
    auto end = s.channel().readVerb(ctx);
    if (!end) return end.error();
    if (end->Type() != VB_EndTxn) return ops::OutOfSequenceID(s, *end);
    pctx::debugWithContext(ctx, pctx::TrAPISess, "session", "", {logs::Uint("Number of chunks received", granted)});
    // Comes before the decode error because it tells more: if 10 ids were asked for and 7 granted,
    // decoding 10 can fail as well, but the caller learns of the 7.
    if (granted != numChunks)
      return Error::Make<CountError>(s.GetSessID(), pctx::WhereAmI(), numChunks, granted);
    if (de) return de;
    return std::move(ids);
  };
  auto out = run();
  pctx::exit(ctx, pctx::TrAPISess, out ? logs::Fields{} : logs::Fields{logs::Err(out.error())});
  return out;
}

// Works in two steps: a policy query finds the pool name, then a new transaction asks for the
// space in that pool. False means that the server refused the space; an error means that the
// exchange or the policy lookup failed.
Result<bool> AllocateContainerSpace(Session& s, const Context& ctx, uint64_t estSize) {
  pctx::entry(ctx, pctx::TrAPISess, {logs::Uint("estSize", estSize)});
  auto run = [&]() -> Result<bool> {
    // If an earlier allocation has left its transaction open, the policy query goes out without
    // beginning another one.
    if (!s.allocTxnStarted())
      if (Error e = ops::BeginTxn(s, ctx)) return e;
    if (Error e = ops::Write(s, ctx, NewPSQryVerb(s.client()->Node()))) return e;
    auto v = s.channel().readVerb(ctx);
    if (!v) return v.error();
    if (v->Type() != VB_PSQryResp) return ops::OutOfSequenceID(s, *v);
    Policy policy;
    policy.DomainFill(v->Payload);
    // The policy answer is followed by an end of transaction, which must be read before the
    // allocation can begin its own.
    auto end = s.channel().readVerb(ctx);
    if (!end) return end.error();
    if (end->Type() != VB_EndTxn) return ops::OutOfSequenceID(s, *end);
    // Without a standard class and its copy group there is no pool to ask
    // space of: an error, not a request for an unnamed pool.
    if (!policy.StandardMgtClass || !policy.StandardMgtClass->CopyGroup)
      return errors::New("the node's policy names no standard class with a copy group");
    const std::string pool = policy.StandardMgtClass->CopyGroup->CopyGroupDest;
    if (pctx::DebugOn(pctx::TrAPISess))
      pctx::debugWithContext(ctx, pctx::TrAPISess, "session", fmt::format("Using poolName {}", pool));
    // This transaction is not ended here; it stays open for the work that follows, until
    // EndSessTransaction.
    if (Error e = ops::BeginTxn(s, ctx)) return e;
    if (Error e = ops::Write(s, ctx, NewAllocateCntrSpaceVerb(estSize, pool))) return e;
    auto a = s.channel().readVerb(ctx);
    if (!a) return a.error();
    auto r = Expect<AllocateCntrSpaceRespVerb>(s, *a, VB_AllocateCntrSpaceResp);
    if (!r) return r.error();
    if (pctx::DebugOn(pctx::TrAPISess))
      pctx::debugWithContext(ctx, pctx::TrAPISess, "session", fmt::format("Received response {}", a->String()));
    // Set before Success is considered, so a refused allocation leaves the mark set too, and the
    // transaction still has to be ended.
    s.setAllocTxnStarted(true);
    return (*r)->Success != 0;
  };
  auto out = run();
  pctx::exit(ctx, pctx::TrAPISess, out ? logs::Fields{} : logs::Fields{logs::Err(out.error())});
  return out;
}

// Sends the commit and reads the server's verdict. The answer must carry an endTxnEnhancedVerb
// record, and CheckTransaction then decides whether the commit counts as an error.
Error EndSessTransaction(Session& s, const Context& ctx) {
  pctx::entry(ctx, pctx::TrAPISess);
  auto run = [&]() -> Error {
    if (Error e = ops::Commit(s, ctx)) return e;
    auto v = s.channel().readVerb(ctx);
    if (!v) return v.error();
    if (!ops::RecordOf<endTxnEnhancedVerb>(*v)) {
      s.setAllocTxnStarted(false);
      return ops::WrongRecord(s, VB_EndTxnEnhanced);
    }
    if (Error e = CheckTransaction(*v, AbortObject)) return e;
    s.setAllocTxnStarted(false);
    return {};
  };
  Error err = run();
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(err));
  return err;
}

Result<int> BeginUploadCntrs(Session& s, const Context& ctx, uint32_t poolID) {
  pctx::entry(ctx, pctx::TrAPISess, {logs::Uint("poolId", poolID)});
  auto run = [&]() -> Result<int> {
    if (Error e = ops::Write(s, ctx, NewPaBeginUploadCntrsVerb(poolID))) return e;
    auto v = s.channel().readVerb(ctx);
    if (!v) return v.error();
    auto r = Expect<PaBeginUploadCntrsRespVerb>(s, *v, VB_PaBeginUploadCntrsRespIdent);
    if (!r) return r.error();
    // A non-zero code is passed on as a value, so the caller must compare it with 0 before sending
    // containers.
    return int{(*r)->ResultCode};
  };
  auto out = run();
  pctx::exit(ctx, pctx::TrAPISess, out ? logs::Fields{} : logs::Fields{logs::Err(out.error())});
  return out;
}

// Only writes the announcement. No answer is read, so success means that it was sent; how the
// container fared is known after EndUploadCntrs.
Error UploadContainer(Session& s, const Context& ctx, uint32_t cntrID, uint16_t cntrType, uint16_t chunkHdrVer,
                      uint16_t chunkHdrLen, uint32_t blockSize, uint32_t chunkCount, uint64_t dataSize) {
  pctx::entry(ctx, pctx::TrAPISess,
              {logs::Uint("cntrId", cntrID), logs::Uint("cntrType", cntrType), logs::Uint("chunkHdrVer", chunkHdrVer),
               logs::Uint("chunkHdrLen", chunkHdrLen), logs::Uint("blockSize", blockSize),
               logs::Uint("chunkCount", chunkCount), logs::Uint("dataSize", dataSize)});
  // Filled by position, so the order must follow the struct. The header version and length come
  // from the caller, which is why NewPaUploadContainerVerb with its fixed values is not used.
  PaUploadContainerVerb r{1, cntrID, cntrType, chunkHdrVer, chunkHdrLen, blockSize, chunkCount, dataSize};
  Error err = ops::Write(s, ctx, MakeVerb(VB_PaUploadContainerIdent, r));
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(err));
  return err;
}

Error UploadContainerData(Session& s, const Context& ctx, ByteView data) {
  // Each piece has ContainerDataPieceSize bytes except perhaps the last: if the size were 4, 10
  // bytes would go out as 4, 4 and 2. Empty data sends nothing. After an error the earlier pieces
  // have already been written.
  for (size_t at = 0; at < data.size(); at += ContainerDataPieceSize)
    if (Error e = WriteExtData(s, ctx, data.subspan(at, std::min(ContainerDataPieceSize, data.size() - at))))
      return e;
  return {};
}

std::pair<EndUploadCntrsResult, Error> EndUploadCntrs(Session& s, const Context& ctx, int resultCode) {
  pctx::entry(ctx, pctx::TrAPISess, {logs::Int("resultCode", resultCode)});
  auto run = [&]() -> std::pair<EndUploadCntrsResult, Error> {
    EndUploadCntrsResult out;
    if (Error e = ops::Write(s, ctx, NewPaEndUploadCntrsVerb(static_cast<uint32_t>(resultCode)))) return {out, e};
    auto v = s.channel().readVerb(ctx);
    if (!v) return {out, v.error()};
    auto r = Expect<PaEndUploadCntrsRespVerb>(s, *v, VB_PaEndUploadCntrsRespIdent);
    if (!r) return {out, r.error()};
    // Set before the array is decoded, so the overall code is available even when the error of the
    // pair reports a decode failure.
    out.ResultCode = static_cast<int>((*r)->ResultCode);
    auto [results, de] = UnpackArray<PaCntrResult>(v->Payload, (*r)->CntrCount);
    out.Results = std::move(results);
    if (de) pctx::errorWithContext(ctx, "session", "Unable to decode chunk results", {logs::Err(de)});
    return {std::move(out), de};
  };
  auto out = run();
  pctx::exit(ctx, pctx::TrAPISess, logs::ErrIfAny(out.second));
  return out;
}

// The overall code can only rule a container out; otherwise its own entry decides. With code 1 and
// entries 7 with result 0 and 8 with result 5, container 7 is stored and 8 is not. An id without
// an entry counts as not stored, and of duplicate entries the first one decides.
bool ContainerStored(const EndUploadCntrsResult& r, uint32_t cntrID) {
  if (r.ResultCode == static_cast<int>(UploadCntrsResultFailed)) return false;
  for (const auto& c : r.Results)
    if (c.CntrID == cntrID) return c.ResultCode == 0;
  return false;
}

Result<std::unique_ptr<ReconOrderResultParser>> DownloadReconOrder(Session& s, const Context& ctx, uint64_t objId) {
  pctx::entry(ctx, pctx::TrAPISess, {logs::Uint("objId", objId)});
  // Calls the overload that takes the context and channel, not itself; this one only adds the
  // session's traces. The exit trace is written as soon as the parser is returned, before the
  // caller uses it.
  auto out = DownloadReconOrder(ctx, s.channel(), objId);
  pctx::exit(ctx, pctx::TrAPISess, out ? logs::Fields{} : logs::Fields{logs::Err(out.error())});
  return out;
}

}  // namespace jorv::api
