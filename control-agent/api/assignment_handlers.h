// The assignment routes of the primary REST API: POST assignment (a volume
// handed to a proxy agent, or with "dry_run" only checked) and DELETE
// assignment (of one volume, or of every volume of a proxy agent). Both
// answer 200 and null on success.
//
// Thread safety: the handlers may run on any number of threads.
#pragma once

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

void MakeAssignment(http::Request& r, http::Response& w);
void DeleteAssignment(http::Request& r, http::Response& w);

}  // namespace jorv::controlagent::api
