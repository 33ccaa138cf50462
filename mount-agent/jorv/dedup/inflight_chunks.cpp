// The in-flight chunk map: linking, registering, reporting and waiting.
#include "mount-agent/jorv/dedup/inflight_chunks.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "common/logs/logs.h"

namespace jorv::mountagent::jorv {

namespace {

void traceDetail(std::string_view msg, const Extent& ext, const Extent* other) {
  if (!logs::TraceRunning()) return;
  logs::LogDebug(logs::TrFsDedupDetail, msg,
                 {logs::Int("size", ext.ChunkSize), logs::String("digest", fmt::format("{:02x}", fmt::join(ext.Hash, ""))),
                  logs::Uint("extent", reinterpret_cast<uintptr_t>(&ext)),
                  logs::Uint("inflightExtent", reinterpret_cast<uintptr_t>(other))});
}

// One look-up in one shard, under its read lock, or its write lock when
// registerIfNotFound. Links ext to the entry of equal size under its digest,
// or registers ext when there is none and registerIfNotFound.
bool linkOrRegisterInflightChunk(const Context&, inflightChunkMap& sizeMap, const std::shared_ptr<Extent>& ext,
                                 bool registerIfNotFound) {
  logs::Entry(logs::TrFsDedup, {logs::Int("size", ext->ChunkSize), logs::Bool("register", registerIfNotFound)});
  if (auto it = sizeMap.chunks.find(ext->Hash); it != sizeMap.chunks.end()) {
    for (const std::shared_ptr<Extent>& e : it->second) {
      if (e->ChunkSize != ext->ChunkSize) continue;
      ext->inflightChunk = e;
      ext->inflightWriteChan.reset();
      // The limit runs from the link, not from the start of the wait.
      ext->inflightTimer = std::chrono::steady_clock::now() + inflightWaitLimit;
      traceDetail("Inflight chunk found", *ext, e.get());
      logs::Exit(logs::TrFsDedup, {logs::Bool("found", true)});
      return true;
    }
  }
  if (registerIfNotFound) {
    ext->inflightChunk.reset();
    ext->inflightWriteChan = std::make_shared<completionSignal>(1);
    sizeMap.chunks[ext->Hash].push_back(ext);
    traceDetail("Registering inflight chunk", *ext, nullptr);
  }
  logs::Exit(logs::TrFsDedup, {logs::Bool("found", false)});
  return false;
}

}  // namespace

std::pair<int, uint64_t> InflightChunks::CheckGlobalInflightChunks(const Context& ctx, bool retry,
                                                                   const ExtentCollection& exts) {
  logs::Entry(logs::TrFsDedup, {logs::Bool("retry", retry), logs::Int("extents", static_cast<int64_t>(exts.size()))});
  int inflightChunksFound = 0;
  uint64_t inflightDataFound = 0;
  for (const std::shared_ptr<Extent>& ext : exts) {
    if (ext->Done && (ext->ChunkOnServer || ext->ChunkInCache)) continue;
    if (!retry && !ext->hashReplyTaken) {
      int reply = 0;
      ext->hashRespChan.Pop(reply);
      ext->hashReplyTaken = true;
    }
    inflightChunkMap& shard = shardOf(*ext);
    bool linked;
    {
      std::shared_lock<std::shared_mutex> l(shard.inflightMutex);
      linked = linkOrRegisterInflightChunk(ctx, shard, ext, false);
    }
    if (!linked) {
      // Again under the write lock: a twin may have registered in between.
      std::unique_lock<std::shared_mutex> l(shard.inflightMutex);
      linked = linkOrRegisterInflightChunk(ctx, shard, ext, true);
    }
    if (linked) {
      ++inflightChunksFound;
      inflightDataFound += static_cast<uint64_t>(ext->ChunkSize);
    }
  }
  logs::Exit(logs::TrFsDedup, {logs::Int("inflightChunksFound", inflightChunksFound),
                               logs::Uint("inflightDataFound", inflightDataFound)});
  return {inflightChunksFound, inflightDataFound};
}

void InflightChunks::SignalChunkCompletion(const Context&, bool fail, Extent& ext) {
  logs::Entry(logs::TrFsDedup, {logs::Int("size", ext.ChunkSize), logs::Bool("fail", fail)});
  inflightChunkMap& shard = shardOf(ext);
  std::unique_lock<std::shared_mutex> l(shard.inflightMutex);
  // Only the first report of a registration counts: a later one must not
  // take a newer twin's entry nor change what waiters already read.
  if (ext.inflightWriteChan == nullptr || ext.inflightWriteChan->closed()) {
    logs::Exit(logs::TrFsDedup, {logs::String("report", "not registered or already reported")});
    return;
  }
  if (fail) ext.failed = true;
  if (auto it = shard.chunks.find(ext.Hash); it != shard.chunks.end()) {
    ExtentCollection& list = it->second;
    auto own = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.get() == &ext; });
    if (own != list.end()) {
      *own = std::move(list.back());
      list.pop_back();
    }
    if (list.empty()) shard.chunks.erase(it);
  }
  // Closed under the write lock, after failed and the list: a waiter woken
  // by it reads final fields.
  ext.inflightWriteChan->Close();
  logs::Exit(logs::TrFsDedup);
}

void InflightChunks::ResetChunkForRetry(const Context& ctx, Extent& ext) {
  SignalChunkCompletion(ctx, true, ext);
  inflightChunkMap& shard = shardOf(ext);
  // Under the shard lock: a waiter of the failed registration may still
  // read the outcome fields.
  std::unique_lock<std::shared_mutex> l(shard.inflightMutex);
  ext.Done = false;
  ext.ChunkOnServer = false;
  ext.ChunkInCache = false;
  ext.HasData = false;
  ext.ChunkID = 0;
  ext.CntrID = 0;
  ext.CntrOffset = 0;
  ext.inflightChunk.reset();
  ext.inflightWriteChan.reset();
  ext.inflightTimer.reset();
  ext.failed = false;
  // The image is made afresh: compressed again when that was asked for.
  if (ext.Flags & chunkFlagRaw) ext.Flags = static_cast<uint16_t>((ext.Flags & ~chunkFlagRaw) | chunkFlagLZ4);
  ext.MediaSize = ext.ChunkSize + chunkHeaderSize;
}

inflightTwinOutcome InflightChunks::WaitInflightTwin(const Extent& waiter) {
  inflightTwinOutcome out;
  const std::shared_ptr<Extent>& owner = waiter.inflightChunk;
  if (owner == nullptr) return out;
  inflightChunkMap& shard = shardOf(*owner);
  std::shared_ptr<completionSignal> signal;
  {
    std::shared_lock<std::shared_mutex> l(shard.inflightMutex);
    signal = owner->inflightWriteChan;
  }
  if (signal == nullptr) return out;
  std::monostate none;
  signal->Pop(none, nullptr, waiter.inflightTimer.value_or(std::chrono::steady_clock::now()));
  // Under the lock the report is either complete or not begun. An owner not
  // yet reported, or registered anew since, may still be changing its
  // fields, so they are not read.
  std::shared_lock<std::shared_mutex> l(shard.inflightMutex);
  if (!signal->closed() || owner->inflightWriteChan != signal) return out;
  out.reported = true;
  out.failed = owner->failed;
  out.Done = owner->Done;
  out.ChunkOnServer = owner->ChunkOnServer;
  out.ChunkInCache = owner->ChunkInCache;
  out.ChunkID = owner->ChunkID;
  return out;
}

}  // namespace jorv::mountagent::jorv
