/*
 * Replaces a context's chain verification with one of two callbacks: one accepts only leaf
 * certificates from a given list, the other accepts the leaf and records its DER. Each callback's
 * data is attached to the SSL_CTX and freed with it. A context has one such callback, so the later
 * call wins.
 */
#include "security/sec/tls_pin.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "security/sec/ossl.h"

namespace jorv::sec {

namespace {

struct PinCheck {
  std::vector<std::string> pinned;
  std::string host;
};

struct LeafRecord {
  std::shared_ptr<std::string> leaf;
};

template <class T>
void FreeData(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<T*>(ptr);
}

// Each T gets its own static and so its own slot, reserved on first use.
template <class T>
int DataIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeData<T>);
  return idx;
}

// Brackets are stripped and IP literals matched against the certificate's IP entries, other hosts
// against its names.
bool NamesHost(X509* cert, const std::string& host) {
  unsigned char buf[16];
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1)
    return X509_check_ip_asc(cert, h.c_str(), 0) == 1;
  return X509_check_host(cert, h.c_str(), h.size(), 0, nullptr) == 1;
}

int VerifyPinned(X509_STORE_CTX* st, void* arg) {
  const auto* pin = static_cast<const PinCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(st);
  if (!leaf || !pin) {
    X509_STORE_CTX_set_error(st, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  const std::string der = X509Der(leaf);
  // The whole DER must match, so a reissued certificate with the same key is refused.
  if (std::find(pin->pinned.begin(), pin->pinned.end(), der) == pin->pinned.end()) {
    X509_STORE_CTX_set_error(st, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
  }
  // An empty host skips the name check.
  if (!pin->host.empty() && !NamesHost(leaf, pin->host)) {
    X509_STORE_CTX_set_error(st, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  X509_STORE_CTX_set_error(st, X509_V_OK);
  return 1;
}

int Record(X509_STORE_CTX* st, void* arg) {
  const auto* rec = static_cast<const LeafRecord*>(arg);
  if (X509* leaf = X509_STORE_CTX_get0_cert(st)) *rec->leaf = X509Der(leaf);
  X509_STORE_CTX_set_error(st, X509_V_OK);
  return 1;
}

}  // namespace

void PinPeerLeaves(SSL_CTX* ctx, std::vector<std::string> pinned, std::string host) {
  auto* pin = new PinCheck{std::move(pinned), std::move(host)};
  // The context now owns pin, which therefore lives as long as the callback can use it.
  SSL_CTX_set_ex_data(ctx, DataIndex<PinCheck>(), pin);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyPinned, pin);
}

void RecordPeerLeaf(SSL_CTX* ctx, std::shared_ptr<std::string> leaf) {
  auto* rec = new LeafRecord{std::move(leaf)};
  SSL_CTX_set_ex_data(ctx, DataIndex<LeafRecord>(), rec);
  SSL_CTX_set_cert_verify_callback(ctx, Record, rec);
}

}  // namespace jorv::sec
