/*
 * Turns OpenSSL's C-style results into strings, owning handles and Error values.
 */
#include "security/sec/ossl.h"

#include <openssl/err.h>

namespace jorv::sec {

Error OpenSSLError(std::string_view what) {
  std::string msg(what);
  unsigned long code;
  bool first = true;
  // ERR_get_error removes the entry it returns, oldest first, so a later failure does not report
  // these texts again.
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += first ? ": " : "; ";
    msg += buf;
    first = false;
  }
  return errors::New(std::move(msg));
}

std::string X509Der(const X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

Result<X509Ptr> ParseX509Der(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return OpenSSLError("x509: malformed certificate");
  // d2i_X509 moves p past the bytes it consumed, so p short of the end means extra data. x has no
  // owning handle yet and is freed by hand.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return errors::New("x509: trailing data");
  }
  return AdoptX509(x);
}

}  // namespace jorv::sec
