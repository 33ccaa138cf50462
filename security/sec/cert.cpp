/*
 * Builds a self-signed agent certificate and reads facts back out of existing ones.
 * generateAgentCertificate fills one X509 step by step, with SANFor and AddExt supplying its
 * extensions, and signs it last because the signature covers what was set before. The DER bytes
 * and the private key are handed back together. The readers work on certificates the caller holds,
 * and CertificatesFromPEM turns PEM text into such a list.
 */
#include "security/sec/cert.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "security/sec/base64.h"
#include "security/sec/pem.h"

namespace jorv::sec {

namespace {

// The free function is a template argument, so the unique_ptr needs no stored function pointer.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// A SAN entry: IP (4 or 16 bytes) when the host parses as an address.
GENERAL_NAME* SANFor(const std::string& host) {
  // Sixteen bytes hold either address family; len stays 0 when the host is no address and then
  // selects the DNS form below.
  unsigned char buf[16];
  int len = 0;
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    len = 16;
    if (std::memcmp(buf, kV4Mapped, 12) == 0) {
      std::memmove(buf, buf + 12, 4);
      len = 4;
    }
  }
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!gn) return nullptr;
  ASN1_STRING* s = len ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (!s) {
    GENERAL_NAME_free(gn);
    return nullptr;
  }
  int ok = len ? ASN1_OCTET_STRING_set(s, buf, len)
               : ASN1_STRING_set(s, host.data(), static_cast<int>(host.size()));
  if (!ok) {
    ASN1_STRING_free(s);
    GENERAL_NAME_free(gn);
    return nullptr;
  }
  // The entry takes ownership of s here, so from now on freeing gn frees both.
  GENERAL_NAME_set0_value(gn, len ? GEN_IPADD : GEN_DNS, s);
  return gn;
}

// Adds one extension written in OpenSSL's configuration syntax, where a leading "critical," marks
// it critical. Issuer and subject in the context are both x, as the certificate signs itself.
bool AddExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy at the end of the list (-1), so ext is freed whether or not the
  // call succeeded.
  int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

}  // namespace

Result<GeneratedCertificate> generateAgentCertificate(const std::vector<std::string>& hosts) {
  PKeyPtr key = AdoptPKey(EVP_EC_gen("P-384"));
  if (!key) return OpenSSLError("ecdsa: key generation failed");

  X509Ptr x = AdoptX509(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
  if (!x || X509_set_version(x.get(), 2) != 1) return OpenSSLError("x509: new certificate");

  BNPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())))
    return OpenSSLError("x509: serial number");

  time_t now = time(nullptr);
  struct tm t;
  gmtime_r(&now, &t);
  // timegm normalizes the date, so 29 February 2024 plus 10 gives 1 March 2034.
  t.tm_year += 10;  // calendar years; 29 February rolls over to 1 March
  time_t until = timegm(&t);
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), now) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), until))
    return OpenSSLError("x509: validity");

  // The name belongs to x and is edited in place, so it must not be freed here.
  X509_NAME* name = X509_get_subject_name(x.get());
  auto add = [&](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(value), -1, -1,
                                      0) == 1;
  };
  // The issuer is copied from the subject, so the subject has to be complete first; equal names
  // are what make the certificate self-issued.
  if (!add("C", "US") || !add("O", "Quv") || !add("OU", "Quv Network") ||
      X509_set_issuer_name(x.get(), name) != 1)
    return OpenSSLError("x509: subject");

  if (!AddExt(x.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExt(x.get(), NID_ext_key_usage, "anyExtendedKeyUsage") ||
      !AddExt(x.get(), NID_basic_constraints, "critical,CA:FALSE"))
    return OpenSSLError("x509: extensions");

  if (!hosts.empty()) {
    GENERAL_NAMES* sans = sk_GENERAL_NAME_new_null();
    if (!sans) return OpenSSLError("x509: subject alternative names");
    for (const auto& h : hosts) {
      GENERAL_NAME* gn = SANFor(h);
      if (!gn || !sk_GENERAL_NAME_push(sans, gn)) {
        // A failed push leaves gn outside the stack, so it is freed separately; GENERAL_NAME_free
        // accepts null for the case where SANFor failed.
        GENERAL_NAME_free(gn);
        GENERAL_NAMES_free(sans);
        return OpenSSLError("x509: subject alternative names");
      }
    }
    // The names are encoded into x, so the stack remains ours and is freed before the result is
    // looked at.
    int ok = X509_add1_ext_i2d(x.get(), NID_subject_alt_name, sans, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(sans);
    if (ok != 1) return OpenSSLError("x509: subject alternative names");
  }

  // X509_sign returns the signature length, or 0 on failure, hence the test against zero. A field
  // changed after this point would invalidate the signature.
  if (X509_set_pubkey(x.get(), key.get()) != 1 || X509_sign(x.get(), key.get(), EVP_sha384()) <= 0)
    return OpenSSLError("x509: signing");
  std::string der = X509Der(x.get());
  if (der.empty()) return OpenSSLError("x509: encoding");
  return GeneratedCertificate{std::move(der), std::move(key)};
}

Fingerprint X509Fingerprint(const X509* certificate) {
  Fingerprint f;
  unsigned char* spki = nullptr;
  // With a null output pointer OpenSSL allocates the buffer, which OPENSSL_free releases below.
  // Hashing the public key structure alone gives a renewed certificate with the same key the same
  // fingerprint.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &spki);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(spki, n > 0 ? static_cast<size_t>(n) : 0, md);
  OPENSSL_free(spki);
  f.fingerprint = "SHA256:" + Base64Encode(std::string_view(reinterpret_cast<char*>(md), sizeof md), false);
  switch (EVP_PKEY_get_base_id(X509_get0_pubkey(certificate))) {
    case EVP_PKEY_RSA: f.algorithm = "RSA"; break;
    case EVP_PKEY_DSA: f.algorithm = "DSA"; break;
    case EVP_PKEY_EC: f.algorithm = "ECDSA"; break;
    case EVP_PKEY_ED25519: f.algorithm = "Ed25519"; break;
    default: f.algorithm = "0"; break;  // the unknown algorithm's number
  }
  return f;
}

std::string SubjectCommonName(const X509* certificate) {
  const X509_NAME* name = X509_get_subject_name(certificate);
  int last = -1;
  // Each search resumes after index i and starts from -1. With common names at entries 2 and 4,
  // last becomes 2, then 4, and the next search ends the loop.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) last = i;
  if (last < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

bool HasQuvSelfSigned(const std::vector<X509Ptr>& certificates) {
  return certificates.size() == 1 && SubjectCommonName(certificates[0].get()) == kQuvSelfSignedName;
}

std::vector<X509Ptr> CertificatesFromPEM(std::string_view data) {
  std::vector<X509Ptr> out;
  while (auto d = PEMDecode(data)) {
    // Advance before the type check; otherwise continue would decode the same block again without
    // end.
    data = d->rest;
    if (d->block.type != "CERTIFICATE") continue;
    auto c = ParseX509Der(d->block.bytes);
    if (c.ok()) out.push_back(std::move(c.value()));
  }
  return out;
}

}  // namespace jorv::sec
