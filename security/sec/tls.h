// TLS configurations of the agents, as OpenSSL SSL_CTX objects.
//
// Every context made here: TLS 1.2 minimum, the agents' cipher list (TLS 1.2
// suites; TLS 1.3 keeps OpenSSL's suites), peer verification on.
//
// Using a context with Boost.Asio/Beast:
//   SSL_CTX_up_ref(ctx.get());
//   boost::asio::ssl::context asioCtx(ctx.get());  // adopts the reference
// Do not call asioCtx.set_verify_callback/set_verify_mode: that replaces the
// agents' own verification. Use the stream's native_handle() for the SSL*.
//
// Every outgoing connection must name its peer before the handshake:
//   SetPeerHostFromURL(stream.native_handle(), url)   (or SetPeerHost)
// which sets SNI and the host (or IP) the certificate must carry. A client
// context refuses the handshake of a connection that named none
// (ErrPeerHostNotNamed from PeerCheckError), so a forgotten call fails
// closed. In the self-signed server mode the host is not checked (the peer
// check below replaces standard verification).
//
// After a failed handshake, PeerCheckError(ssl) tells why the agents' own
// peer check refused the peer.
//
// OpenSSL writes to sockets with write(2): a program doing TLS on its own
// sockets ignores SIGPIPE (RetrievePeerCertificates guards itself).
//
// Thread safety: contexts may be used by any number of connections at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "security/sec/ossl.h"

namespace jorv::sec {

// 0xCCA8, 0xCCA9, 0xC02F, 0xC02B, 0xC030, 0xC02C, 0xC027, 0xC023 in that order.
inline constexpr const char* kAgentCipherList =
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256";

// Makes pool pick, among trusted certificates sharing the issuer's name, one
// whose key verifies the certificate's signature. The agents' certificates
// all carry the same subject and no key identifiers, so OpenSSL's default
// (the first certificate of that name) would pick the wrong one.
void UseSignatureCheckedIssuers(X509_STORE* pool);

// A new context trusting certPool (shared, not copied: certificates added to
// the pool later are trusted at once). Client role: the pool holds the trusted
// roots; serverName == kQuvSelfSignedName selects the self-signed peer check.
// Server role: a client certificate is required and verified against the pool.
// No own certificate is installed.
Result<SSLCtxPtr> agentTLSConfig(X509_STORE* certPool, std::string_view serverName, bool client);

// The self-signed server check, on the certificates the server sent.
Error strivelVerifyPeerCertificateHack(std::string_view serverName, X509_STORE* pool,
                                       const std::vector<X509*>& rawCerts);

// Names the peer of an outgoing connection: host name or IP address (IPv6
// with or without brackets).
Error SetPeerHost(SSL* ssl, std::string_view host);
// The host of "scheme://host[:port]/path" or of "host[:port]", then SetPeerHost.
Error SetPeerHostFromURL(SSL* ssl, std::string_view url);
std::string HostFromURL(std::string_view url);

// Why the agents' peer check refused this connection's peer; no error when it
// did not.
Error PeerCheckError(const SSL* ssl);

// Trust on first use: the chain a TLS server at host:port presents (its own
// certificate first), fetched without verification or client certificate.
// The look-up, the connection and the handshake all end by the deadline
// (a sync::DeadlineExceededError in the chain when it passed).
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr std::chrono::seconds kRetrievePeerCertificatesTimeout{30};
Result<std::vector<X509Ptr>> RetrievePeerCertificates(
    std::string_view host, int port,
    Deadline deadline = std::chrono::steady_clock::now() + kRetrievePeerCertificatesTimeout);
// The same over a connection verified by the client context verifying (the
// host named as SetPeerHost names it): a chain it refuses is an error.
Result<std::vector<X509Ptr>> RetrievePeerCertificates(
    std::string_view host, int port, SSL_CTX* verifying,
    Deadline deadline = std::chrono::steady_clock::now() + kRetrievePeerCertificatesTimeout);

// Time-outs of the agents' REST servers.
inline constexpr std::chrono::seconds readTimeout{300};
inline constexpr std::chrono::seconds writeTimeout{300};

// Settings of an agent-to-agent HTTPS client: no keep-alive (every request
// opens and closes its own connection), no overall request time-out.
struct AgentHTTPClient {
  SSLCtxPtr tls;
  bool keepAlive = false;
  std::chrono::seconds requestTimeout{0};  // 0: none
};
AgentHTTPClient AgentHTTPClientConfig(SSLCtxPtr tlsConfig);

// Settings of an agent's HTTPS server; callers may change the time-outs
// before starting it.
struct AgentHTTPServer {
  std::string address;
  SSLCtxPtr tls;
  std::chrono::seconds readTimeout = sec::readTimeout;
  std::chrono::seconds writeTimeout = sec::writeTimeout;
};
AgentHTTPServer AgentHTTPServerConfig(std::string address, SSLCtxPtr tlsConfig);

}  // namespace jorv::sec
