// What the REST handlers of the pod's resources share: the request's pod
// and the error reply.
#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "common/errors/errors.h"
#include "common/http/middleware.h"
#include "control-agent/api/auth.h"
#include "control-agent/pod/pod.h"
#include "control-agent/util/respond.h"

namespace jorv::controlagent::api {

// {"error": text} with the status of the error's code.
inline void RespondError(http::Response& w, const Error& err) {
  util::RespondWithJSON(w, errors::TranslateCodeToHTTPStatus(err), nlohmann::ordered_json{{"error", err.Message()}});
}

// The authenticators always set the pod; without one the request cannot be
// served, and saying so beats a crash.
inline std::shared_ptr<pod::Pod> PodOf(http::Request& r, http::Response& w) {
  auto p = RequestPod(r);
  if (!p) util::RespondWithJSON(w, 500, nlohmann::ordered_json{{"error", "no pod for the request"}});
  return p;
}

}  // namespace jorv::controlagent::api
