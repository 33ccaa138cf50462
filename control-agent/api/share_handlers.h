// The share routes of the primary REST API: POST, DELETE and GET
// volume/{id}/share, GET share, GET and DELETE share/{id}. Path ids are
// decimal (other text reads 0); a body that does not decode is answered
// 400 "json decoding failed".
//
// Thread safety: the handlers may run on any number of threads.
#pragma once

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

void CreateShare(http::Request& r, http::Response& w);
void DeleteShareForVol(http::Request& r, http::Response& w);
void ListShareForVol(http::Request& r, http::Response& w);
void ListShares(http::Request& r, http::Response& w);
void GetShare(http::Request& r, http::Response& w);
void DeleteShare(http::Request& r, http::Response& w);

}  // namespace jorv::controlagent::api
