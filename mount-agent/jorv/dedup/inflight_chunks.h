// The in-flight chunk map: the chunks some job is storing right now.
//
// An extent belongs to shard ChunkSize mod 256; within it its digest names a
// list, and the entry of equal ChunkSize there is its twin. A hashed extent
// checked against the map (Filesystem::CheckGlobalInflightChunks) either
// links to its twin and waits for that job's outcome (WaitInflightTwin), or
// registers itself as the owner, whose job then reports the outcome exactly
// once (Filesystem::SignalChunkCompletion).
//
// Contract of the owner's job: it sets the owner's result fields (Done,
// ChunkOnServer, ChunkInCache, ChunkID) before its report and leaves them
// alone afterwards. Other jobs read them only after the report, under the
// shard lock (WaitInflightTwin), so no read meets a write in progress.
//
// Thread safety: each shard's lock guards its map and lists and, for the
// extents in them, inflightWriteChan and failed. No other lock is taken
// while a shard lock is held.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "common/sync/context.h"
#include "mount-agent/jorv/dedup/extent.h"

namespace jorv::mountagent::jorv {

inline constexpr size_t kInflightShards = 256;

struct sha1DigestHash {
  size_t operator()(const sha1Digest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // a digest's bytes are already spread
    return h;
  }
};

// One shard.
struct inflightChunkMap {
  std::shared_mutex inflightMutex;  // guards chunks
  std::unordered_map<sha1Digest, ExtentCollection, sha1DigestHash> chunks;  // registered, by digest
};

// What a waiter learns of its twin.
struct inflightTwinOutcome {
  // The owner reported before the waiter's limit ended (or by the time the
  // waiter looked). Without it the other fields are all clear: an owner
  // still at work counts as not stored.
  bool reported = false;
  bool failed = false;
  bool Done = false;
  bool ChunkOnServer = false;
  bool ChunkInCache = false;
  int64_t ChunkID = 0;
};

// The in-flight chunk map of one file system (the Filesystem's
// inflightTracker), used by the store jobs of the dedup engine from any
// thread; the shards' locks are its only locks.
class InflightChunks {
 public:
  // Links each undecided extent of exts to its in-flight twin or registers
  // it; waits for each one's hash reply first unless retry (the reply is
  // taken once, by a collection's first check). Gives the number of extents
  // linked and the sum of their ChunkSize. exts must hold no extent that is
  // registered and not yet reported.
  std::pair<int, uint64_t> CheckGlobalInflightChunks(const Context& ctx, bool retry, const ExtentCollection& exts);
  // Reports the outcome of the registered ext (failed when fail): removes
  // exactly this extent from the map and wakes its waiters. A second report,
  // or one for an extent that never registered, changes nothing.
  void SignalChunkCompletion(const Context& ctx, bool fail, Extent& ext);
  // For a linked waiter: waits until its owner reports or the waiter's
  // inflightTimer passes, then reads the owner's outcome under its shard
  // lock. The waiter's own fields are left to the caller.
  inflightTwinOutcome WaitInflightTwin(const Extent& waiter);
  // Makes an extent whose store failed as it was when it was hashed, to be
  // stored again: a registration not yet reported is reported failed, the
  // outcome, link and image fields are cleared. Called by the thread that
  // owns its collection.
  void ResetChunkForRetry(const Context& ctx, Extent& ext);

  // The shards, by ChunkSize mod kInflightShards (what the tests look into).
  inflightChunkMap& operator[](size_t shard) { return shards_[shard]; }
  auto begin() { return shards_.begin(); }
  auto end() { return shards_.end(); }

 private:
  inflightChunkMap& shardOf(const Extent& ext) {
    return shards_[static_cast<size_t>(ext.ChunkSize) % kInflightShards];
  }

  std::array<inflightChunkMap, kInflightShards> shards_;
};

}  // namespace jorv::mountagent::jorv
