// Object listings by name, and the record built from one query reply.
//
// listObjectsByName asks for the objects of a file space whose names match
// a high-level name and a low-level name pattern (zeroOrMore matches every
// low-level name). With parts shown every entry is listed; otherwise the
// parts of multipart uploads are left out and head objects are listed by
// their commit state. A complete part list of a committed upload is kept in
// the part-list cache (api/cache/caches.h) and served from it.
//
// Thread safety: none; the caller holds the session. The cache guards itself.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/objects.h"
#include "api/query_verbs.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {

class Session;

// The metadata of one VB_BackQryRespEnhanced3: names (without unicodeMagic),
// the caller's file space, InsDate, ObjectID, IsDir, InGroup, OnTape and
// GroupID. The object-info blob is decoded into it when decodeInfo is set;
// a blob that does not decode is an error (ProtocolError 77) unless the
// session is a Jorv session, which keeps an all-zero object info.
Result<ObjectMetadata> ObjectMetadataFromReply(const Session& s, const Context& ctx, const VerbWrapper& v,
                                               const BackQryRespEnhanced3Verb& r, const Filespace& fs,
                                               bool decodeInfo);

// The list in reply order, with the check of the server's end of the query
// (nothing matched: AbortError{AbortNoMatch, AbortObject}).
Result<std::vector<ObjectMetadata>> listObjectsByName(Session& s, const Context& ctx, std::string_view hlKey,
                                                      std::string_view llKey, bool showParts, bool listMultipart,
                                                      const Filespace& fs, uint8_t objState);

}  // namespace jorv::api
