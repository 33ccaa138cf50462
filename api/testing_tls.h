// A client TLS configuration for tests and benchmarks that trusts the given
// PEM certificates (the stand-in's CA, or its self-signed certificate).
#pragma once

#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "security/sec/tls.h"

namespace jorv::api::testing {

inline Result<sec::SSLCtxPtr> TrustingTLS(const std::string& pem) {
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, c);
    X509_free(c);
  }
  ERR_clear_error();  // the end of the PEM text
  BIO_free(bio);
  auto ctx = sec::agentTLSConfig(store, "", true);
  X509_STORE_free(store);  // the configuration keeps its own reference
  return ctx;
}

}  // namespace jorv::api::testing
