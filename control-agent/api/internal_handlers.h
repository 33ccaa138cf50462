// The internal routes a partner primary (the source of replication) calls
// on this one, behind MTLSAuth, which admits the partner's certificate for
// the account it was exchanged for only:
//   POST internal/partner      the partnership check: this account's
//                              system record, or 501 when cross
//                              replication is off and the caller's server
//                              is already this account's partner
//   POST internal/volumegroup  prepares the destination pool and the replica
//                              node's domain ("node_name" must have the
//                              account's node-name form, "server_name" be a
//                              server name: 400 otherwise)
//   POST internal/refresh      takes over the account's replica node (of
//                              the account's name form, in its own domain,
//                              copying to the pool; 400 otherwise, before
//                              any password changes) and refreshes its
//                              volumes; 425 while the node does not exist
//   GET internal/volume        the id of the account's volume "volume_name"
//                              of node "node_name" (0 when there is none)
//   GET internal/volume/{id}/snapshot
//                              the volume's snapshots replicated after
//                              "last_repl_time"; 404 null when there are
//                              none, 404 {"error"} for an unknown volume
//
// Thread safety: the handlers may run on any number of threads.
#pragma once

#include <memory>

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

struct AuthEnv;

http::Handler InternalPartner(std::shared_ptr<const AuthEnv> env);
void InternalVolumeGroup(http::Request& r, http::Response& w);
void InternalRefresh(http::Request& r, http::Response& w);
void InternalVolume(http::Request& r, http::Response& w);
void InternalSnapshot(http::Request& r, http::Response& w);

}  // namespace jorv::controlagent::api
