// Server: an asynchronous HTTPS server (HTTP/1.1 over TLS).
//
// A few I/O threads carry every connection (handshake, reading, writing);
// handlers run on a bounded pool of their own, so a slow handler never holds
// up the connections of others. Requests that `priority` picks run on a
// separate small lane that slow handlers cannot fill.
//
// Per connection: the TLS handshake and the reading of each request (also
// the wait for the next one on a kept-alive connection) are bounded by
// readTimeout; the handler is bounded by requestTimeout when one is set (see
// TimeoutReply); the writing of the reply is bounded by writeTimeout,
// counted from the moment the reply is ready. A
// request head above headerLimit or a body above bodyLimit is answered 413
// and the connection closed. When every handler thread is busy and the
// pool's queue is full, the request is answered 503. Handler threads are
// started as requests need them, up to handlerThreads.
//
// With maxConnections set, at most that many connections are served at a
// time and a closed connection gives its slot back. While every slot is
// taken, a listener holds the one connection it accepted last without
// starting its handshake and accepts no more, so further clients wait in the
// system's queue of pending connections (they are not refused); a slot
// given back goes to the connection that waited longest.
//
// A failed handshake (no client certificate, one the TLS configuration does
// not accept, a refused protocol version) ends the connection silently: no
// handler runs and nothing is logged. Failed accepts are logged and retried
// with growing pauses (5 ms up to 1 s); they never stop the server.
//
// Ownership: the Server owns its threads; destroying it shuts it down.
// Handlers must return once Request::ctx is cancelled (see Shutdown).
// Thread safety: Shutdown and port may be called from any thread, also from
// a handler of this server (Shutdown then waits for every handler but its
// caller; the Server must outlive that handler).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "common/errors/errors.h"
#include "common/http/middleware.h"

namespace jorv::http {

// Request::env key of the client certificate the handshake verified: its DER
// as std::string; absent when the client sent none.
inline constexpr const char* kEnvPeerCertificate = "TLS_PEER_CERTIFICATE";

// What a request that outlasts ServerOptions::requestTimeout is answered:
// whatever its handler wrote is dropped, its Request::ctx is cancelled and
// the connection is closed after the reply; the handler's later reply goes
// nowhere.
struct TimeoutReply {
  int status = 503;
  std::string contentType;  // "": none
  std::string body;
};

struct ServerOptions {
  // Literal IP addresses to listen on, each at port. An address the host
  // does not have (EADDRNOTAVAIL, such as ::1 without IPv6) is skipped with
  // a warning; at least one must be bound.
  std::vector<std::string> addresses = {"127.0.0.1", "::1"};
  uint16_t port = 0;  // 0: one the system chooses (the same for every address)
  // The TLS configuration; it decides protocol versions, suites and the
  // client-certificate policy. Required.
  std::shared_ptr<SSL_CTX> tls;
  std::chrono::milliseconds readTimeout = std::chrono::seconds(300);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(300);
  std::chrono::milliseconds requestTimeout{0};  // 0: handlers are not bounded
  TimeoutReply timeoutReply;
  size_t maxConnections = 0;  // 0: no cap
  size_t headerLimit = 8 * 1024;  // request line and header fields
  size_t bodyLimit = 64 * 1024;
  int ioThreads = 2;
  int handlerThreads = 16;
  size_t handlerQueue = 256;
  int priorityThreads = 2;
  std::function<bool(const Request&)> priority;  // empty: no request is
  // Set by the first write of a handler that set no Content-Type ("": none).
  std::string defaultContentType;
  // How long Shutdown lets requests in progress finish before it cancels them.
  std::chrono::milliseconds shutdownGrace = std::chrono::seconds(10);
};

class Server {
 public:
  // Binds and listens on every address before it returns (an address in use
  // is an error), then serves with handler until Shutdown.
  static Result<std::unique_ptr<Server>> Start(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on.
  uint16_t port() const;

  // Stops listening, closes idle connections and lets requests in progress
  // finish for up to shutdownGrace; then cancels their Request::ctx, closes
  // every connection and waits for the handlers to return. Further calls do
  // nothing.
  void Shutdown();
  // The same with grace in place of shutdownGrace.
  void Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace jorv::http
