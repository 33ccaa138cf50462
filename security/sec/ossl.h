// Owning handles for OpenSSL objects and the error text of OpenSSL's queue.
//
// Shared by the sec package's sources and the callers of its API; each
// handle frees its object with the matching OpenSSL free function.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/errors/errors.h"

namespace jorv::sec {

// Shared handles: X509 certificates and private keys are handed out to
// several owners (pools, TLS callbacks, callers).
using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;
// A TLS configuration. Wrap it for Asio with boost::asio::ssl::context(ctx.get())
// after SSL_CTX_up_ref, or use the handle directly.
using SSLCtxPtr = std::shared_ptr<SSL_CTX>;

inline X509Ptr AdoptX509(X509* x) { return X509Ptr(x, X509_free); }
inline PKeyPtr AdoptPKey(EVP_PKEY* k) { return PKeyPtr(k, EVP_PKEY_free); }
inline SSLCtxPtr AdoptSSLCtx(SSL_CTX* c) { return SSLCtxPtr(c, SSL_CTX_free); }

// An error holding `what` and the texts OpenSSL queued for this thread
// (the queue is emptied).
Error OpenSSLError(std::string_view what);

// DER encoding of a certificate; empty on failure.
std::string X509Der(const X509* cert);
// Parses one DER certificate.
Result<X509Ptr> ParseX509Der(std::string_view der);

}  // namespace jorv::sec
