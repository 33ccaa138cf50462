// Object listings and queries beyond listObjectsByName (object_listing.h):
// all objects of a file space, name patterns in the agent protocol, the
// children of a parent object, the members of a group, one object by id.
//
// A file space whose ID is 0 is resolved by name first; every record carries
// the resolved id. Lists keep the server's order. Operations named Query...
// give an empty list for a query that matched nothing; the others return
// that AbortError{AbortNoMatch}.
//
// Thread safety: none; the caller holds the session.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "api/objects.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {

class Session;

using MetadataRefs = std::vector<std::shared_ptr<ObjectMetadata>>;

Result<std::vector<ObjectMetadata>> ListObjects(Session& s, const Context& ctx, const Filespace& fs);
Result<std::vector<ObjectMetadata>> QueryObjectsByName(Session& s, const Context& ctx, const Filespace& fs,
                                                       std::string_view hlKey, std::string_view llKey);
Result<std::vector<ObjectMetadata>> QueryDirectoryByName(Session& s, const Context& ctx, const Filespace& fs,
                                                         std::string_view hlKey);

Result<MetadataRefs> listPaObjectsByName(Session& s, const Context& ctx, const Filespace& fs, int64_t snapId,
                                         std::string_view hlKey, std::string_view llKey);
Result<MetadataRefs> ListPaObjects(Session& s, const Context& ctx, const Filespace& fs, int64_t snapId);
Result<MetadataRefs> QueryPaObjectsByName(Session& s, const Context& ctx, const Filespace& fs, int64_t snapId,
                                          std::string_view hlKey, std::string_view llKey);
Result<MetadataRefs> ListObjectsByParentObjId(Session& s, const Context& ctx, const Filespace& fs, int64_t snapId,
                                              int64_t parentObjectId);
// Parent 0: the top level of the file space or snapshot.
Result<MetadataRefs> QueryPaDirectoryByParentObj(Session& s, const Context& ctx, const Filespace& fs,
                                                 int64_t snapId, int64_t parentObjectId);

// The members (and leader) of a group, or with groupID 0 the objects of that
// name; only entries of the group and of objState (255: any) are kept. The
// list built so far comes back with an error.
std::pair<std::vector<ObjectMetadata>, Error> listObjectsByGroupID(Session& s, const Context& ctx, uint64_t groupID,
                                                                   std::string_view hl, std::string_view ll,
                                                                   uint8_t objType, const Filespace& fs,
                                                                   uint8_t objState);

// One object by id (none when no object has it).
std::pair<std::shared_ptr<ObjectMetadata>, Error> QueryObjectById(Session& s, const Context& ctx,
                                                                  const Filespace& fs, uint64_t objId,
                                                                  uint8_t objState);

}  // namespace jorv::api
