// Object retrieval and chunk download: the data of an object (whole or one
// byte range) or of a list of dedup chunks, streamed into the caller's sink.
//
// Data bodies are never buffered here: each verb body goes from the
// connection straight into the sink, in the order of the server's data
// verbs. A retrieval that delivers another number of bytes than the caller
// asked for (the range's length, the rest of the object from the range's
// offset, or the whole object of the caller's Size) is IOAmountDiscrepancy,
// never a short buffer reported as success; any verb out of its place ends
// the exchange with an error rather than being passed over.
//
// On failure the rest of the server's answer stays unread: the session must
// go back to its pool with the error.
//
// Thread safety: none; the caller holds the session for the call.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "api/chunk_verbs.h"
#include "api/objects.h"
#include "api/verb_io.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {

class Session;

// Retrieves an object or megablock by id into a sink (the S3 gateway's
// multi-part reads drive it).
class retriever {
 public:
  virtual ~retriever() = default;
  virtual Error retrieve(const Context& ctx, Object& object, uint64_t objID, bool isMb, const DataSink& writer) = 0;
};

// The retriever of one session; the session must outlive it.
class SessionRetriever final : public retriever {
 public:
  explicit SessionRetriever(Session& s) : s_(s) {}
  Error retrieve(const Context& ctx, Object& object, uint64_t objID, bool isMb, const DataSink& writer) override;

 private:
  Session& s_;
};

// The core retrieval. A range reaching the end of the object is sent with
// length 0 (object.Range.Length becomes 0), and [0, Size) as a whole
// retrieval; on completion object.Size is the number of bytes delivered.
Error retrieve(Session& s, const Context& ctx, Object& object, uint64_t objID, bool isMb, const DataSink& writer);
Error RetrieveByObjID(Session& s, const Context& ctx, Object& object, uint64_t objID, bool isMb,
                      const DataSink& writer);
// By file space, HL and LL: the id of the last active object of that name.
Error Retrieve(Session& s, const Context& ctx, Object& object, const DataSink& writer);

// The metadata of one object by name; committed multipart objects are kept
// in the object-info cache (api/cache/caches.h) and served from it. Sets
// object.ObjectID. Nothing found is AbortError{AbortNoMatch, AbortObject}.
Result<std::shared_ptr<ObjectMetadata>> ObjectInfo(Session& s, const Context& ctx, Object& object);

// The data of the chunks, back to back, into the sink. The result list has
// one entry per chunk with every outcome (zeroed where not decoded).
std::pair<std::vector<PaChunkRequestResult>, Error> DownloadChunks(Session& s, const Context& ctx, int32_t poolID,
                                                                   uint16_t chunkType,
                                                                   std::span<const PaChunkRequestDesc> chunks,
                                                                   const DataSink& writer);

}  // namespace jorv::api
