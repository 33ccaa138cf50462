// Client: an HTTPS client (HTTP/1.1 over TLS) for calls between agents.
//
// Every request opens its own connection, names its peer, sends
// "Connection: close" and closes the connection after the reply; nothing is
// retried. The TLS configuration decides the client certificate offered and
// how the server is verified; namePeer must set on each connection the host
// the server's certificate is checked against (and SNI).
//
// Thread safety: Do may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "common/errors/errors.h"
#include "common/http/request.h"

namespace jorv::http {

// Names the peer of one outgoing connection before its handshake.
using PeerNamer = std::function<Error(SSL* ssl, std::string_view host)>;

// The failure of a handshake in which this client did not accept the
// server's certificate (its chain, its name or a pinned leaf), as the TLS
// layer judged it; callers tell it from other failures by kind, not text.
class PeerCertificateError final : public errors::ErrorBase {
 public:
  PeerCertificateError(std::string message, long verifyResult)
      : message_(std::move(message)), verifyResult_(verifyResult) {}
  std::string Message() const override { return message_; }
  long VerifyResult() const { return verifyResult_; }  // an X509_V_ERR_* value

 private:
  std::string message_;
  long verifyResult_;
};

struct ClientOptions {
  std::shared_ptr<SSL_CTX> tls;  // required
  PeerNamer namePeer;            // required
  // The whole call (connect to last byte of the reply); 0: none.
  std::chrono::milliseconds timeout{0};
  // The TCP connect alone (never past timeout); 0: only timeout bounds it.
  std::chrono::milliseconds connectTimeout{0};
  size_t maxReplyBody = 64 << 20;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "https://host[:port]/path?query"; IPv6 hosts in brackets
  Headers headers;
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class Client {
 public:
  explicit Client(ClientOptions options) : opts_(std::move(options)) {}

  // A reply of any status is a result; an error means there was no reply
  // (no connection, refused handshake, broken or timed-out exchange).
  Result<ClientResponse> Do(const ClientRequest& request) const;

  Result<ClientResponse> Get(const std::string& url) const;
  Result<ClientResponse> Delete(const std::string& url) const;
  // A URL-encoded form body ("application/x-www-form-urlencoded").
  Result<ClientResponse> PostForm(const std::string& url, const std::map<std::string, std::string>& form) const;

 private:
  ClientOptions opts_;
};

}  // namespace jorv::http
