/*
 * Builds the stages that wrap a request handler and time, record and log what it does. A stage
 * takes the next handler and returns one that calls it, so control runs inward to the innermost
 * handler and back out. The stages share nothing but the request's env: the timer and the recorder
 * store values there, and the access log reads them through accessLogUtil after the inner call
 * returns. The log stage therefore has to sit outside the other two.
 */
#include "common/http/middleware.h"

#include "common/logs/logs.h"
#include "common/util/time.h"

namespace jorv::http {

namespace {

template <class T>
std::optional<T> EnvValue(const Request& r, const char* key) {
  auto it = r.env.find(key);
  if (it == r.env.end()) return std::nullopt;
  // The cast matches the exact stored type, so a value stored under another type reads as absent.
  // Writers must store precisely the type the reader asks for.
  if (auto* v = std::any_cast<T>(&it->second)) return *v;
  return std::nullopt;
}

}  // namespace

Handler Chain(const std::vector<Middleware>& stages, Handler inner) {
  // Wrapping starts with the last stage: for {A, B} around h it builds B(h), then A(B(h)), so A
  // runs first and finishes last.
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) inner = (*it)(std::move(inner));
  return inner;
}

Middleware TimerMiddleware() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& r, Response& w) {
      r.env[kEnvStartTime] = std::chrono::system_clock::now();
      // The wall clock gives the logged time of day; the steady clock measures the duration, so a
      // clock adjustment during the request cannot distort it.
      auto start = std::chrono::steady_clock::now();
      next(r, w);
      r.env[kEnvElapsedTime] =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    };
  };
}

Middleware RecorderMiddleware() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& r, Response& w) {
      next(r, w);
      r.env[kEnvStatusCode] = w.Status();
      // BytesWritten returns uint64_t; without the cast, the int64_t lookup in accessLogUtil would
      // find no match and report 0.
      r.env[kEnvBytesWritten] = static_cast<int64_t>(w.BytesWritten());
    };
  };
}

std::string accessLogUtil::RemoteAddr() const {
  std::string_view a = r_.remoteAddr;
  size_t colon = a.rfind(':');
  if (a.empty() || colon == std::string_view::npos) return {};
  std::string_view host = a.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return {};
    return std::string(host.substr(1, host.size() - 2));
  }
  // An unbracketed host with a colon of its own is no host:port pair.
  if (host.find(':') != std::string_view::npos) return {};
  return std::string(host);
}

std::optional<std::chrono::system_clock::time_point> accessLogUtil::StartTime() const {
  return EnvValue<std::chrono::system_clock::time_point>(r_, kEnvStartTime);
}

std::optional<std::chrono::nanoseconds> accessLogUtil::ResponseTime() const {
  return EnvValue<std::chrono::nanoseconds>(r_, kEnvElapsedTime);
}

int accessLogUtil::StatusCode() const { return EnvValue<int>(r_, kEnvStatusCode).value_or(0); }

int64_t accessLogUtil::BytesWritten() const { return EnvValue<int64_t>(r_, kEnvBytesWritten).value_or(0); }

Handler LogJorvMiddleware::MiddlewareFunc(Handler next) const {
  return [next = std::move(next)](Request& r, Response& w) {
    // The inner stages must finish first, since they fill the env entries read below.
    next(r, w);
    accessLogUtil u(r);
    int status = u.StatusCode();
    logs::Field start{"StartTime", {}}, elapsed{"ResponseTime", {}};
    if (auto t = u.StartTime()) start.value = util::Time::FromSys(*t).FormatRFC3339Nano();
    if (auto d = u.ResponseTime()) elapsed.value = *d;
    logs::Fields fields = {logs::String("RemoteAddr", u.RemoteAddr()),
                           std::move(start),
                           std::move(elapsed),
                           logs::String("Method", r.method),
                           logs::String("RequestURI", r.target),
                           logs::String("Proto", r.proto),
                           logs::Int("StatusCode", status),
                           logs::Int("BytesWritten", u.BytesWritten())};
    if (status != 0 && status != 200) logs::LogWarning("API Log", fields);
    else logs::LogInfo("API Log", fields);
  };
}

}  // namespace jorv::http
