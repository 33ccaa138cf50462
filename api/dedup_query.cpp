/*
 * Asks the server over an already open session whether chunks are stored, either for a batch by
 * pool ID or for one chunk by pool name. Both queries take the same path: write one extended verb,
 * read one reply, check its type and then its record, and only then use its fields. The work runs
 * in a local lambda, so an early return still reaches the exit trace.
 */
#include "api/dedup_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "api/ops_util.h"
#include "api/pctx/ctxlog.h"
#include "api/session.h"
#include "api/verb_build.h"
#include "common/util/hex.h"

namespace jorv::api {

Error QueryDedupChunkGroup(Session& s, const Context& ctx, int32_t poolID, ChunksQryBatch& batch) {
  pctx::entry(ctx, pctx::TrAPISess, {logs::Int("poolID", poolID), logs::Int("chunkCount", batch.Count)});
  auto run = [&]() -> Error {
    // An Error tests true when it holds a failure, so a failed write returns here without waiting
    // for a reply.
    if (Error e = ops::Write(s, ctx, NewPaDedupChunksQryVerb(poolID, batch))) return e;
    auto v = s.channel().readVerb(ctx);
    if (!v) return v.error();
    if (v->Type() != VB_Extended || v->ExtType() != VB_PaDedupChunksQryResp) return ops::OutOfSequenceID(s, *v);
    const auto* r = ops::RecordOf<PaDedupChunksQryRespVerb>(*v);
    if (!r) return ops::WrongRecord(s, VB_PaDedupChunksQryResp);
    const uint32_t count = r->ChunkCount;
    auto failed = [&] { return Error::Make<DedupChunksQryError>(s.GetSessID(), count, r->ResultCode); };
    // The count indexes the result slots: more than a batch holds is never
    // decoded.
    if (count > MaxDedupChunksQryCount) return failed();
    auto [results, de] = UnpackArray<PaChunksQryResult>(v->Payload, count);
    // Copied before the decode error is looked at, so results unpacked ahead of a failure still
    // reach the batch. Slots past them keep what they held.
    std::copy(results.begin(), results.end(), batch.ResultItems.begin());
    if (de) {
      pctx::errorWithContext(ctx, "session", "Unable to decode query chunks results",
                             {logs::Uint("resultCount", count), logs::Err(de)});
      return de;
    }
    if (pctx::DebugOn(pctx::TrAPIWire)) {
      pctx::debugWithContext(ctx, pctx::TrAPIWire, "wire",
                             fmt::format("Dedeup chunks qyery has result code {} and {} chunks\n", r->ResultCode,
                                         count));
    }
    // Three queries answered by two results fail here even with result code 0.
    if (r->ResultCode != 0 || int64_t{count} != batch.Count) return failed();
    return {};
  };
  Error err = run();
  pctx::exit(ctx, pctx::TrAPISess, err ? logs::Fields{logs::Err(err)} : logs::Fields{});
  return err;
}

std::pair<bool, Error> QueryDedupChunk(Session& s, const Context& ctx, std::string_view poolName,
                                       uint32_t chunkLength, ByteView shaValue) {
  pctx::entry(ctx, pctx::TrAPISess, [&] {
    return logs::Fields{logs::String("poolName", std::string(poolName)), logs::Uint("chunkLength", chunkLength),
                        logs::String("shaValue", util::HexEncode(shaValue))};
  });
  auto run = [&]() -> std::pair<bool, Error> {
    if (Error e = ops::Write(s, ctx, NewDedupChunkQryVerb(poolName, chunkLength, shaValue))) return {false, e};
    auto v = s.channel().readVerb(ctx);
    if (!v) return {false, v.error()};
    if (v->Type() != VB_Extended || v->ExtType() != VB_DedupChunkQryResp) return {false, ops::OutOfSequenceVerb(s, *v)};
    const auto* r = ops::RecordOf<DedupChunkQryRespVerb>(*v);
    if (!r) return {false, ops::WrongRecord(s, VB_DedupChunkQryResp)};
    // The flag means something only when the error is empty: false also accompanies each failure
    // above.
    return {r->Found != 0, {}};
  };
  auto out = run();
  pctx::exit(ctx, pctx::TrAPISess, {logs::Bool("chunkExists", out.first), logs::Err(out.second)});
  return out;
}

}  // namespace jorv::api
