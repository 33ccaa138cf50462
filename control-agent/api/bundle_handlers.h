// The install bundle routes: POST proxy/{id}/bundle (always the full
// bundle) and POST proxy/{id}/upgrade (the form chosen by "pkg_type" and the
// proxy's recorded version).
//
// Both answer 400 for a bad id, a bad body or a value that fails the
// bundle's checks, and 404 "proxy not registered", before any work; a
// failed build is 500 {"error": text} with no byte of an archive. The
// archive goes out whole, with its length, from the file it was built in.
//
// Thread safety: the handlers may run on any number of threads.
#pragma once

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

void RetrieveFullBundle(http::Request& r, http::Response& w);
void RetrieveUpgradeBundle(http::Request& r, http::Response& w);

}  // namespace jorv::controlagent::api
