// The volume and snapshot read routes of the primary REST API and the
// creation and deletion of a volume: POST volume, GET volume/{id}, GET volume (?id,
// ?name, or every volume of the current run), GET volume/{id}/snapshot,
// GET snapshot and GET snapshot/{id}. Records in replies are copies taken
// under their read chains; lists are never null.
//
// Thread safety: the handlers may run on any number of threads.
#pragma once

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

void CreateVolume(http::Request& r, http::Response& w);
void GetVol(http::Request& r, http::Response& w);
// DELETE volume/{id}: "delete_shares" and "delete_relationships" ("yes" or
// "y") delete the share and the relationships instead of refusing.
void DeleteVol(http::Request& r, http::Response& w);
void ListSnapshotsForVol(http::Request& r, http::Response& w);
void ListSnapshots(http::Request& r, http::Response& w);
void GetSnapshot(http::Request& r, http::Response& w);

}  // namespace jorv::controlagent::api
