// The partner routes of the primary REST API (behind JWTAuth):
//   POST partner?partner_type=jorv   create (the certificate exchange and
//                                    partnership check with the partner)
//   GET partner[?partner_type=]      list
//   GET partner/{id}                 one (an id that is no number: the list)
//   PUT partner/{id}                 new API key and secret
//   DELETE partner/{id}[?force=y]    delete
// Partner replies never carry the API secret ("api_secret" is "").
// "remote_addr" must be a host and "remote_port" 1 to 65535 (400): they
// name the partner's certificate file and where it is reached.
//
// Thread safety: the handlers may run on any number of threads.
#pragma once

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

void CreatePartnerHandler(http::Request& r, http::Response& w);
void GetPartnersHandler(http::Request& r, http::Response& w);
void UpdatePartnerHandler(http::Request& r, http::Response& w);
void DeletePartnerHandler(http::Request& r, http::Response& w);

}  // namespace jorv::controlagent::api
