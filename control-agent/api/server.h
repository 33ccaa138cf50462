// The primary's HTTPS server: the chain every REST request passes, from the
// outside in: the request time-out (540 s, answered 503 with the body of
// kTimeoutBody), the access log (two Common Log Format lines a request
// written into the common pod), the recovery layer (stack printing on) and
// the router with the route table (SetupHandlers).
//
// Use, as the primary's start does:
//   auto srv = PrepareTLS({.pod = CommonPod});          // built, not started
//   Error err = ListenAndStartTLSWithThrottler(**srv);  // serves; blocks
//   // IsServerClosed(err): a halt called srv->Shutdown(10s)
// and from the halt (on any thread, also the handler of the request that
// ordered it, which Shutdown then does not wait for):
//   srv->Shutdown(std::chrono::seconds(10));
//
// The server listens on every interface at the pod's api_port (settable for
// tests), reads a request within 60 s, writes its reply within 600 s, and
// keeps at most 1024 connections open: further clients wait in the system's
// queue of pending connections until one closes. A client certificate is
// optional; one that is presented must chain to the agent's CAs or be one of
// the partner certificates of the auth environment (partner_certs.h).
//
// Handlers run on threads of their own, enough for a request on every open
// connection, so requests waiting at the admission gate cannot starve the
// others; requests of the sys class run on a separate lane.
//
// Thread safety: Port, WaitListening and Shutdown may be called from any
// thread; ListenAndStartTLSWithThrottler once. The server must outlive its
// handlers' calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "common/errors/errors.h"
#include "common/http/middleware.h"

namespace jorv::http {
class Server;
}
namespace jorv::controlagent::pod {
class Pod;
}

namespace jorv::controlagent::api {

class Router;
struct AuthEnv;

// {"error": "Timeout"} indented by two spaces.
inline constexpr std::string_view kTimeoutBody = "{\n  \"error\": \"Timeout\"\n}";
inline constexpr std::string_view kTimeoutContentType = "text/plain; charset=utf-8";
inline constexpr size_t kMaxOpenConnections = 1024;

// What ListenAndStartTLSWithThrottler returns after a graceful shutdown.
extern const Error ErrServerClosed;
bool IsServerClosed(const Error& err);

struct PrimaryServerOptions {
  // The access log's writer (Pod::Write) and the api_port. Required; must
  // outlive the server.
  std::shared_ptr<pod::Pod> pod;
  // A server context of this server alone (its client-certificate policy is
  // changed); empty: a new one from the process's agent identity.
  std::shared_ptr<SSL_CTX> tls;
  // Every interface; tests name the loopback address.
  std::vector<std::string> addresses = {"0.0.0.0", "::"};
  std::optional<uint16_t> port;  // none: the pod's api_port; 0: the system picks
  // Settable so that tests can shorten them.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(540);
  std::chrono::milliseconds readTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(600);
  size_t maxConnections = kMaxOpenConnections;
  // What the route table's authenticators consult; none: DefaultAuthEnv(pod).
  std::shared_ptr<const AuthEnv> auth;
  // Test routes, registered after the route table.
  std::function<void(Router&)> testRoutes;
};

class PrimaryServer {
 public:
  ~PrimaryServer();
  PrimaryServer(const PrimaryServer&) = delete;
  PrimaryServer& operator=(const PrimaryServer&) = delete;

  // The port listened on; 0 before listening.
  uint16_t Port() const;
  // Waits until the server listens (true) or its start failed or the time
  // passed (false).
  bool WaitListening(std::chrono::milliseconds timeout) const;

  // Stops accepting, closes idle connections, lets requests in progress run
  // for grace, then cancels their contexts, closes every connection (also
  // that of a request that ordered the halt; it gets no reply) and waits for
  // the handlers to return. Further calls do nothing.
  void Shutdown(std::chrono::milliseconds grace);

  struct State;
  explicit PrimaryServer(std::unique_ptr<State> s);
  State& state() { return *s_; }

 private:
  std::unique_ptr<State> s_;
};

// Builds the server, not started: the router with the route table (and the
// test routes), the TLS context with client certificates verified when
// given, and the chain above.
Result<std::unique_ptr<PrimaryServer>> PrepareTLS(PrimaryServerOptions options);

// Listens, caps open connections and serves until Shutdown. certFile and
// keyFile must be empty (the certificate comes with the TLS context).
// Returns the listen error, or ErrServerClosed once a shutdown began.
Error ListenAndStartTLSWithThrottler(PrimaryServer& server, std::string_view certFile = {},
                                     std::string_view keyFile = {});

}  // namespace jorv::controlagent::api
