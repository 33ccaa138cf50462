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

}  // namespace jorv::mountagent::jorv
