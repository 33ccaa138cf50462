// The volume-group and relationship routes of the primary REST API (behind
// JWTAuth):
//   POST volumegroup                    create (the partner prepares its side)
//   GET volumegroup[/{id}]              list, or one (id 0: the list)
//   DELETE volumegroup/{id}             delete (refused while relationships remain)
//   POST volume/{id}/relationship       the volume into a group
//   DELETE volume/{id}/relationship     the volume's relationships of a type
//   GET volume/{id}/relationship        the volume's relationships
//   GET relationship[/{id}]             all, or one (id 0 or less: all)
//   DELETE relationship/{id}            delete
//   GET volumegroup/{id}/relationship   the group's relationships
// A group's "name" is 1 to 256 bytes (the decoder takes only UTF-8) and its
// "max_parallel_volumes" 0 (for 60) to 2147483647; a body breaking either
// is answered 400 before anything is asked of the partner or the server.
//
// Thread safety: the handlers may run on any number of threads; replies are
// written from copies taken under the records' read locks.
#pragma once

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

void CreateVolumeGroupHandler(http::Request& r, http::Response& w);
void GetVolumeGroupsHandler(http::Request& r, http::Response& w);
void DeleteVolumeGroupHandler(http::Request& r, http::Response& w);
void CreateRelationshipHandler(http::Request& r, http::Response& w);
void DeleteRelationshipByVolHandler(http::Request& r, http::Response& w);
void GetRelationshipsByVolHandler(http::Request& r, http::Response& w);
void GetRelationshipsHandler(http::Request& r, http::Response& w);
void DeleteRelationshipHandler(http::Request& r, http::Response& w);
void GetVolumeGroupRelationshipsHandler(http::Request& r, http::Response& w);

}  // namespace jorv::controlagent::api
