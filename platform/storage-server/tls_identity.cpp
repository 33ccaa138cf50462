/*
 * Builds X.509 certificates and keys through OpenSSL and hands them out as PEM text, either fresh
 * in memory or backed by three files in a directory. LoadOrMakeTlsIdentity returns the stored
 * files if they are all there; otherwise it calls MakeTlsIdentity and writes out the result. Both
 * certificate modes go through MakeCert, which differs only by the template and issuer it is
 * given. OpenSSL objects sit in owning pointers, so an early error return frees them, and failures
 * become Error values through OpenSslError.
 */
#include "platform/storage-server/tls_identity.h"

#include "platform/storage-server/file_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace jorv::platform::storageserver {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;
using Bn = std::unique_ptr<BIGNUM, Free>;

// Reports the earliest error in OpenSSL's per-thread queue, then clears the rest so that a later
// failure on this thread does not pick up a stale reason.
Error OpenSslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return errors::Errorf("{}: {}", what, buf);
}

// The bytes still belong to the BIO, so they are copied into a string before the caller's Bio
// frees them.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

Result<std::string> CertPem(X509* c) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), c) != 1) return OpenSslError("writing certificate");
  return BioText(b.get());
}

// With no cipher and no passphrase the PEM is unencrypted: whoever can read the text holds the
// key.
Result<std::string> KeyPem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return OpenSslError("writing private key");
  return BioText(b.get());
}

Result<PKey> NewKey() {
  PKey k(EVP_EC_gen("P-256"));
  if (!k) return OpenSslError("generating key");
  return k;
}

Error AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return OpenSslError("making certificate extension");
  // X509_add_ext stores its own copy, at the end because of -1, so ext is freed here whether or
  // not the call succeeded.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return OpenSslError("adding certificate extension");
  return {};
}

// Holds borrowed pointers only: the strings behind them must outlive the MakeCert call.
struct CertTemplate {
  const char* commonName;
  bool ca;
  const char* keyUsage;
  const char* extKeyUsage;  // nullptr: none
  const char* san;          // nullptr: none
};

// Makes a certificate for `key` signed by `issuerKey` (the certificate's own
// key when issuer is null, i.e. self-signed).
Result<Cert> MakeCert(const CertTemplate& tmpl, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  Cert c(X509_new());
  if (!c) return OpenSslError("allocating certificate");
  // Versions are encoded from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpenSslError("drawing serial number");
  // Clearing the top bit turns a first byte of 0xFF into 0x7F, so the serial has at most 127
  // random bits.
  serial[0] &= 0x7F;  // positive
  Bn bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c.get())))
    return OpenSslError("setting serial number");
  // Starting an hour in the past lets a client whose clock runs slightly behind accept a
  // certificate made just now. The end is 315,360,000 seconds ahead: ten years of 365 days.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 10L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Kuvo Stand-in"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(tmpl.commonName), -1, -1, 0);
  X509* signer = issuer ? issuer : c.get();
  // Copies the signer's subject, so for a self-signed certificate it must come after the name
  // entries above.
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  // Must precede the subject key identifier below, whose "hash" is computed from this public key.
  if (X509_set_pubkey(c.get(), key) != 1) return OpenSslError("setting public key");
  if (auto e = AddExt(c.get(), signer, NID_basic_constraints, tmpl.ca ? "critical,CA:TRUE" : "critical,CA:FALSE")) return e;
  if (auto e = AddExt(c.get(), signer, NID_key_usage, tmpl.keyUsage)) return e;
  if (tmpl.extKeyUsage)
    if (auto e = AddExt(c.get(), signer, NID_ext_key_usage, tmpl.extKeyUsage)) return e;
  if (auto e = AddExt(c.get(), signer, NID_subject_key_identifier, "hash")) return e;
  // The identifier is taken from the issuer's own subject key identifier, which a CA made by this
  // function already carries.
  if (issuer)
    if (auto e = AddExt(c.get(), signer, NID_authority_key_identifier, "keyid:always")) return e;
  if (tmpl.san)
    if (auto e = AddExt(c.get(), signer, NID_subject_alt_name, tmpl.san)) return e;
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, so success is any positive value, not just 1.
  if (X509_sign(c.get(), issuerKey, EVP_sha256()) <= 0) return OpenSslError("signing certificate");
  return c;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Errorf("reading {}: {}", path, std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Result<TlsIdentity> MakeTlsIdentity(CertMode mode, const std::string& host) {
  TlsIdentity id;
  id.mode = mode;
  auto key = NewKey();
  if (!key) return key.error();
  if (mode == CertMode::SelfSigned) {
    // The agents' self-signed check wants issuer == subject, no SANs and
    // this exact common name; CA:TRUE lets ordinary verifiers anchor on it.
    CertTemplate tmpl{kSelfSignedCommonName, true, "critical,digitalSignature,keyCertSign",
                  "serverAuth", nullptr};
    auto cert = MakeCert(tmpl, key->get(), nullptr, key->get());
    if (!cert) return cert.error();
    auto pem = CertPem(cert->get());
    if (!pem) return pem.error();
    id.chainPem = *pem;
    id.trustPem = *pem;
  } else {
    // The CA key lives only in this branch and is not put in the identity: once the function
    // returns, this CA can sign nothing more, and another server certificate means a new CA for
    // clients to trust.
    auto caKey = NewKey();
    if (!caKey) return caKey.error();
    CertTemplate caTmpl{"Kuvo Stand-in CA", true, "critical,keyCertSign,cRLSign", nullptr, nullptr};
    auto ca = MakeCert(caTmpl, caKey->get(), nullptr, caKey->get());
    if (!ca) return ca.error();
    in6_addr any;
    // Only the return values matter; the IPv6-sized buffer is large enough for either family. A
    // host that parses as neither, such as "backup1", becomes "DNS:backup1".
    const bool ip = ::inet_pton(AF_INET, host.c_str(), &any) == 1 || ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
    // Kept in a named variable because srvTmpl stores only its c_str() until MakeCert has run.
    const std::string san = host.empty() ? "IP:127.0.0.1,DNS:localhost" : (ip ? "IP:" : "DNS:") + host;
    CertTemplate srvTmpl{host.empty() ? "localhost" : host.c_str(), false, "critical,digitalSignature", "serverAuth",
                         san.c_str()};
    auto srv = MakeCert(srvTmpl, key->get(), ca->get(), caKey->get());
    if (!srv) return srv.error();
    auto caPem = CertPem(ca->get());
    if (!caPem) return caPem.error();
    auto srvPem = CertPem(srv->get());
    if (!srvPem) return srvPem.error();
    id.chainPem = *srvPem + *caPem;
    id.trustPem = *caPem;
  }
  auto keyPem = KeyPem(key->get());
  if (!keyPem) return keyPem.error();
  id.keyPem = *keyPem;
  return id;
}

Result<TlsIdentity> LoadOrMakeTlsIdentity(CertMode mode, const std::string& dir, const std::string& host) {
  // Each mode has its own file names, so both identities can sit in one directory without
  // overwriting each other.
  std::string base = dir + (mode == CertMode::SelfSigned ? "/tls-self-signed" : "/tls-ca");
  std::string chain = base + "-chain.pem", key = base + "-key.pem", trust = base + "-trust.pem";
  // All three files are needed; if one is missing, a complete new set is made. Stored files are
  // returned as they are, so host matters only when an identity is made.
  if (Exists(chain) && Exists(key) && Exists(trust)) {
    TlsIdentity id;
    id.mode = mode;
    auto c = ReadFile(chain);
    if (!c) return c.error();
    auto k = ReadFile(key);
    if (!k) return k.error();
    auto t = ReadFile(trust);
    if (!t) return t.error();
    id.chainPem = *c;
    id.keyPem = *k;
    id.trustPem = *t;
    return id;
  }
  auto id = MakeTlsIdentity(mode, host);
  if (!id) return id;
  // On a first start, a stop between these writes leaves at least one file missing, so the next
  // start makes a new set instead of loading a partial one.
  if (auto e = WriteFileAtomic(key, id->keyPem, true)) return e;
  if (auto e = WriteFileAtomic(chain, id->chainPem, false)) return e;
  if (auto e = WriteFileAtomic(trust, id->trustPem, false)) return e;
  return id;
}

}  // namespace jorv::platform::storageserver
