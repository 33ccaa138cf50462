// One object by its id, and the deletion of objects by name.
//
// Thread safety: none; the caller holds the session for the whole call. The
// process-wide caches that Delete invalidates guard themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "api/objects.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {

class Session;

// The object of that id in the file space and snapshot. No such object is
// AbortError{AbortNoMatch, AbortObject} without metadata; an abort of the
// query otherwise comes back beside the metadata.
std::pair<std::shared_ptr<ObjectMetadata>, Error> QueryObjectByObjID(Session& s, const Context& ctx,
                                                                     const Filespace& fs, int64_t snapId,
                                                                     uint64_t objID);

// Deletes the object named by the metadata's file space id, HL and LL in a
// transaction of its own. Names holding the wildcard byte are refused.
Error DeleteSingleObject(Session& s, const Context& ctx, ObjectMetadata md, uint32_t copyGroupID);

// Deletes every active object of the object's HL and LL (every LL when it
// is empty). When the objects form a multipart group, the group's leader and
// members go in one transaction: only those of the group the object names
// (GroupID; when 0, the group of the "head" object found), never objects of
// other groups that share the name; no leader is GroupLeaderNotFound.
// Otherwise each object goes in a transaction of its own, stopping at the
// first failure. Nothing matching is the listing's AbortError(AbortNoMatch).
Error Delete(Session& s, const Context& ctx, Object object);

}  // namespace jorv::api
