// Handlers and the pipeline stages around them.
//
// A Middleware wraps the next stage; Chain stacks them outermost first:
//   Chain({LogJorvMiddleware().MiddlewareFunc, TimerMiddleware(),
//          RecorderMiddleware()}, router)
// The timer and the recorder leave their findings in Request::env under the
// keys below, where the access log reads them.
//
// Thread safety: the stages keep no state of their own; a chain may serve
// any number of requests at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/http/request.h"
#include "common/http/response.h"

namespace jorv::http {

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler next)>;

// stages[0] is the outermost.
Handler Chain(const std::vector<Middleware>& stages, Handler inner);

// Environment keys and their value types.
inline constexpr const char* kEnvStartTime = "START_TIME";      // std::chrono::system_clock::time_point
inline constexpr const char* kEnvElapsedTime = "ELAPSED_TIME";  // std::chrono::nanoseconds
inline constexpr const char* kEnvStatusCode = "STATUS_CODE";    // int, 0 when nothing was written
inline constexpr const char* kEnvBytesWritten = "BYTES_WRITTEN";  // int64_t

// Stores START_TIME before the inner stages and ELAPSED_TIME after them.
Middleware TimerMiddleware();
// Stores STATUS_CODE and BYTES_WRITTEN after the inner stages.
Middleware RecorderMiddleware();

// The access log: after the inner stages, one record "API Log" with the
// fields RemoteAddr, StartTime, ResponseTime, Method, RequestURI, Proto,
// StatusCode, BytesWritten; at warning level unless the status is 0 or 200.
class LogJorvMiddleware {
 public:
  Handler MiddlewareFunc(Handler next) const;
  // As a Middleware.
  Handler operator()(Handler next) const { return MiddlewareFunc(std::move(next)); }
};

// One request as the access log sees it; absent values read as none, none,
// 0 and 0.
class accessLogUtil {
 public:
  explicit accessLogUtil(const Request& r) : r_(r) {}
  // Host part of the remote address ("[::1]:5" -> "::1"), "" when it has no port.
  std::string RemoteAddr() const;
  std::optional<std::chrono::system_clock::time_point> StartTime() const;
  std::optional<std::chrono::nanoseconds> ResponseTime() const;
  int StatusCode() const;
  int64_t BytesWritten() const;

 private:
  const Request& r_;
};

}  // namespace jorv::http
