// What the route handlers of the primary share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/http/middleware.h"

namespace jorv::controlagent::pod {
class Pod;
}

namespace jorv::controlagent::api::internal {

// {"error": text} with status.
void RespondError(http::Response& w, int status, const std::string& text);
// {"error": message} with the status of the error's code.
void RespondError(http::Response& w, const Error& err);
// A body the decoder refused: logged, then 400 with the decoder's text.
void RespondDecodeError(http::Response& w, const Error& err);

// The request's pod. The authenticators always set it; without one the
// request cannot be served, and saying so (500) beats a crash.
std::shared_ptr<pod::Pod> PodOf(http::Request& r, http::Response& w);

// ASCII letters compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace jorv::controlagent::api::internal
