// Loopback helpers for tests and benchmarks: a client TLS configuration that
// trusts given PEM certificates (the stand-in's CA, or its self-signed
// certificate), and a listening socket on a port the system chooses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "security/sec/tls.h"

namespace jorv::api::testing {

// serverName: as agentTLSConfig takes it (sec::kQuvSelfSignedName for a
// self-signed server).
inline Result<sec::SSLCtxPtr> TrustingTLS(const std::string& pem, std::string_view serverName = "") {
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // Fill the extension cache now: concurrent handshakes would each fill
    // it, racing inside libcrypto.
    X509_check_purpose(c, -1, 0);
    X509_STORE_add_cert(store, c);
    X509_free(c);
  }
  ERR_clear_error();  // the end of the PEM text
  BIO_free(bio);
  auto ctx = sec::agentTLSConfig(store, serverName, true);
  X509_STORE_free(store);  // the configuration keeps its own reference
  return ctx;
}

// A TCP socket listening on 127.0.0.1, and its port.
inline std::pair<int, uint16_t> ListenLoopback(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, backlog);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return {fd, ntohs(sa.sin_port)};
}

}  // namespace jorv::api::testing
