// Dedup lookups: which chunks of a collection need no writing because the
// storage server (64 chunks a request) or the local chunk cache (10 chunks
// a query) already holds them, and the chunk ids of those that do.
//
// The lookups are DedupEngine methods (QueryForChunks, QueryChunkBatch,
// CheckForCacheChunks, AssignChunkIDs). Each records its answer in the
// extents' flags, carries it to the extents of the same collection linked
// to the answered one, and reports a registered extent it found as stored
// to the in-flight map. They neither loop nor retry.
//
// Thread safety: a lookup runs on the thread of the job that owns the
// collection, which alone writes the collection's extents; many jobs look
// up at once, each with its own session, batches and transaction.
#pragma once

#include <cstdint>

namespace jorv::mountagent::jorv {

// The counts of a server lookup: the extents the server holds and the sum
// of their MediaSize; the extents it lacks (not linked) and theirs.
struct chunkQueryCounts {
  int matchingChunksFound = 0;
  uint64_t matchingDataFound = 0;
  int chunksToWrite = 0;
  uint64_t dataToWrite = 0;

  chunkQueryCounts& operator+=(const chunkQueryCounts& o) {
    matchingChunksFound += o.matchingChunksFound;
    matchingDataFound += o.matchingDataFound;
    chunksToWrite += o.chunksToWrite;
    dataToWrite += o.dataToWrite;
    return *this;
  }
};

}  // namespace jorv::mountagent::jorv
