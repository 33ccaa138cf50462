// Dedup chunk queries: does the target storage pool already hold a chunk of
// this size and SHA-1? Neither query runs inside a transaction.
//
// Thread safety: none; the caller holds the session for the call.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "api/chunk_verbs.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {

class Session;

// Asks about batch.QueryItems[0 .. Count-1] in one request and one reply and
// leaves the n results of the reply in ResultItems[0 .. n-1], in the
// server's order: callers find each query's result by Seq. A reply that
// answers another number of queries than asked, or with a result code, is
// DedupChunksQryError (the results decoded stay in the batch); one that
// announces more than 64 results is refused before anything is decoded.
Error QueryDedupChunkGroup(Session& s, const Context& ctx, int32_t poolID, ChunksQryBatch& batch);

// Asks about one chunk by pool name.
std::pair<bool, Error> QueryDedupChunk(Session& s, const Context& ctx, std::string_view poolName,
                                       uint32_t chunkLength, ByteView shaValue);

}  // namespace jorv::api
