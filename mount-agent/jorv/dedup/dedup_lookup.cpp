#include "mount-agent/jorv/dedup/dedup_lookup.h"

#include <array>
#include <string>

#include <fmt/format.h>

#include "api/dedup_query.h"
#include "api/proto_errors.h"
#include "api/session.h"
#include "common/logs/logs.h"
#include "common/util/hex.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/dedup/dedup_engine.h"

namespace jorv::mountagent::jorv {

namespace {

logs::Fields detail(const Extent& e) {
  return {logs::Int("size", e.ChunkSize), logs::String("digest", util::HexEncode(e.Hash)),
          logs::Int("chunkID", e.ChunkID), logs::Int("cntrID", e.CntrID)};
}

void dropLink(Extent& e) {
  if (logs::TraceRunning() && e.inflightChunk) logs::LogDebug(logs::TrFsDedupDetail, "Dropping inflight link", detail(e));
  e.inflightChunk.reset();
  e.inflightTimer.reset();
}

// The found extent e is settled: its registration is reported stored and the
// extents of the collection waiting for it share its outcome.
void settleFound(DedupEngine& fs, const Context& ctx, const ExtentCollection& exts, Extent& e, bool onServer) {
  e.HasData = false;
  e.Done = true;
  (onServer ? e.ChunkOnServer : e.ChunkInCache) = true;
  if (e.inflightChunk) dropLink(e);
  else fs.SignalChunkCompletion(ctx, false, e);
  for (const auto& o : exts) {
    if (o->Done || o->inflightChunk.get() != &e) continue;
    o->Done = true;
    o->HasData = false;
    (onServer ? o->ChunkOnServer : o->ChunkInCache) = true;
  }
}

// Whether the batch's results answer each asked Seq exactly once.
Error checkSeqs(api::Session& s, const api::ChunksQryBatch& b) {
  std::array<bool, api::MaxDedupChunksQryCount> answered{};
  for (int64_t i = 0; i < b.Count; ++i) {
    const uint32_t seq = b.ResultItems[static_cast<size_t>(i)].Seq;
    int64_t j = 0;
    while (j < b.Count && b.QueryItems[static_cast<size_t>(j)].Seq != seq) ++j;
    const char* why = j == b.Count ? "answers a chunk not asked about" : answered[static_cast<size_t>(j)] ? "answers a chunk twice" : nullptr;
    if (why)
      return Error::Make<api::ProtocolError>(s.GetSessID(), fmt::format("dedup query result {} (Seq {}) {}", i, seq, why),
                                             api::VB_PaDedupChunksQryResp);
    answered[static_cast<size_t>(j)] = true;
  }
  return {};
}

}  // namespace

std::unique_ptr<api::ChunksQryBatch> DedupEngine::AllocPaChunksQryDescBatch() {
  std::unique_ptr<api::ChunksQryBatch> b;
  if (ChunksQueryBatchPool.TryPop(b) == sync::QueueStatus::Ok && b) return b;
  return std::make_unique<api::ChunksQryBatch>();
}

void DedupEngine::ReleasePaChunksQryDescBatch(std::unique_ptr<api::ChunksQryBatch> batch) {
  if (!batch) return;
  batch->Count = 0;
  ChunksQueryBatchPool.TryPush(std::move(batch));
}

std::pair<chunkQueryCounts, Error> DedupEngine::QueryForChunks(const Context& ctx, api::Session& querySess,
                                                              const ExtentCollection& exts) {
  if (logs::TraceRunning()) logs::LogDebug(logs::TrFsDedup, "QueryForChunks", [&] { return logs::Fields{logs::Uint("extents", exts.size())}; });
  std::unique_ptr<api::ChunksQryBatch> batch = AllocPaChunksQryDescBatch();
  chunkQueryCounts total;
  Error err;
  for (size_t i = 0; i < exts.size() && !err; ++i) {
    Extent& e = *exts[i];
    if (e.inflightChunk || (e.Done && (e.ChunkInCache || e.ChunkOnServer))) {
      if (logs::TraceRunning()) logs::LogDebug(logs::TrFsDedupDetail, "Skipping extent in chunk query", detail(e));
      continue;
    }
    api::PaChunksQryDesc& q = batch->QueryItems[static_cast<size_t>(batch->Count++)];
    q.Seq = static_cast<uint32_t>(i);
    q.Size = static_cast<uint32_t>(e.ChunkSize);
    q.Digest = e.Hash;
    if (batch->Count == api::MaxDedupChunksQryCount) {
      auto [c, e2] = QueryChunkBatch(ctx, querySess, exts, *batch);
      total += c;
      err = e2;
    }
  }
  if (!err && batch->Count > 0) {
    auto [c, e2] = QueryChunkBatch(ctx, querySess, exts, *batch);
    total += c;
    err = e2;
  }
  ReleasePaChunksQryDescBatch(std::move(batch));
  if (logs::TraceRunning())
    logs::LogDebug(logs::TrFsDedup, "QueryForChunks done",
                   [&] { return logs::Fields{logs::Int("matchingChunksFound", total.matchingChunksFound),
                    logs::Uint("matchingDataFound", total.matchingDataFound),
                    logs::Int("chunksToWrite", total.chunksToWrite), logs::Uint("dataToWrite", total.dataToWrite),
                    logs::Err(err)}; });
  return {total, err};
}

std::pair<chunkQueryCounts, Error> DedupEngine::QueryChunkBatch(const Context& ctx, api::Session& querySess,
                                                               const ExtentCollection& exts,
                                                               api::ChunksQryBatch& batch) {
  if (logs::TraceRunning()) logs::LogDebug(logs::TrFsDedup, "Querying chunk batch", [&] { return logs::Fields{logs::Int("Count", batch.Count)}; });
  chunkQueryCounts c;
  Error err = api::QueryDedupChunkGroup(querySess, ctx, owner_.recordPoolId(), batch);
  // Seqs name positions of exts: one the batch did not ask about cannot be
  // applied, and a repeated one would apply two answers to one chunk.
  if (!err) err = checkSeqs(querySess, batch);
  if (err) {
    logs::LogError(err);
    batch.Count = 0;
    return {c, err};
  }
  for (int64_t i = 0; i < batch.Count; ++i) {
    const api::PaChunksQryResult& r = batch.ResultItems[static_cast<size_t>(i)];
    Extent& e = *exts[r.Seq];
    switch (r.Result) {
      case api::DedupChunkQryFound:
        if (logs::TraceRunning()) logs::LogDebug(logs::TrFsDedupDetail, "Chunk found on server", detail(e));
        ++c.matchingChunksFound;
        c.matchingDataFound += static_cast<uint64_t>(e.MediaSize);
        settleFound(*this, ctx, exts, e, true);
        break;
      case api::DedupChunkQryNotFound:
        if (logs::TraceRunning()) logs::LogDebug(logs::TrFsDedupDetail, "Chunk not found on server", detail(e));
        e.HasData = true;
        if (!e.inflightChunk) {
          ++c.chunksToWrite;
          c.dataToWrite += static_cast<uint64_t>(e.MediaSize);
        }
        break;
      default:
        batch.Count = 0;
        return {c, errors::New("Query chunk failed with result " + std::to_string(r.Result))};
    }
  }
  batch.Count = 0;
  return {c, {}};
}

Error DedupEngine::CheckForCacheChunks(const Context& ctx, const db::TxnToken& journalTxn,
                                      const ExtentCollection& exts) {
  if (logs::TraceRunning()) logs::LogDebug(logs::TrFsDedup, "CheckForCacheChunks", [&] { return logs::Fields{logs::Uint("extents", exts.size())}; });
  db::ChunkCacheQueryBatch batch;
  std::array<Extent*, db::ChunkCacheQueryBatchCount> lookupExtents{};
  int found = 0;
  // Runs the ten items (the free ones padded to match nothing) and applies
  // the answers.
  auto run = [&]() -> Error {
    for (int i = batch.Count; i < db::ChunkCacheQueryBatchCount; ++i) {
      batch.Items[static_cast<size_t>(i)] = db::ChunkCacheQueryItem{};
      batch.Items[static_cast<size_t>(i)].Size = -1;
      lookupExtents[static_cast<size_t>(i)] = nullptr;
    }
    batch.Count = 0;
    Error e = owner_.recordStore()->QueryChunkCacheBatch(journalTxn, batch);
    if (e && !db::IsNotFound(e)) {
      logs::LogError(errors::Wrap(e, "failure querying chunk cache"));
      return e;
    }
    for (size_t i = 0; i < lookupExtents.size(); ++i) {
      Extent* x = lookupExtents[i];
      if (!x || !batch.Items[i].Found) continue;
      if (logs::TraceRunning()) logs::LogDebug(logs::TrFsDedupDetail, "Chunk found in cache", detail(*x));
      ++found;
      settleFound(*this, ctx, exts, *x, false);
    }
    return {};
  };
  for (const auto& p : exts) {
    Extent& e = *p;
    if (e.Done || !e.HasData || e.ChunkOnServer) continue;
    lookupExtents[static_cast<size_t>(batch.Count)] = &e;
    db::ChunkCacheQueryItem& it = batch.Items[static_cast<size_t>(batch.Count++)];
    it.DigestValue = e.Hash;
    it.Size = e.ChunkSize;
    it.Found = false;
    it.CntrID = 0;
    if (batch.Count == db::ChunkCacheQueryBatchCount)
      if (Error err = run()) return err;
  }
  if (batch.Count > 0)
    if (Error err = run()) return err;
  if (logs::TraceRunning()) logs::LogDebug(logs::TrFsDedup, "CheckForCacheChunks done", [&] { return logs::Fields{logs::Int("found", found)}; });
  return {};
}

int DedupEngine::AssignChunkIDs(const Context&, const ExtentCollection& exts) {
  int n = 0;
  for (const auto& e : exts) {
    if (!e->HasData || e->Done || e->inflightChunk || e->ChunkInCache) continue;
    e->ChunkID = owner_.recordContainers()->NextChunkID();
    ++n;
  }
  if (logs::TraceRunning()) logs::LogDebug(logs::TrFsDedup, "Assigned chunk ids", [&] { return logs::Fields{logs::Int("numIds", n)}; });
  return n;
}

}  // namespace jorv::mountagent::jorv
