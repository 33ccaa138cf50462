// The stand-in server's TLS identity, made with OpenSSL directly.
//
// Two modes, as the agents' trust-on-first-use logic distinguishes them:
//  - CertMode::CaSigned: a private CA and a server certificate it signed, with
//    the subject alternative names IP 127.0.0.1 and DNS localhost, or only
//    the one host asked for. The server presents the chain [server, CA];
//    clients trust the CA certificate.
//  - CertMode::SelfSigned: one certificate whose subject and issuer are both
//    CN "Quv Self-Signed Certificate" and which carries no subject alternative
//    names. The server presents it alone; clients trust it directly.
//
// Keys are ECDSA P-256. With a directory the material is kept there and
// reused on the next start, so that a client that trusted the server once
// keeps trusting it across restarts.
#pragma once

#include <string>

#include "common/errors/errors.h"

namespace jorv::platform::storageserver {

enum class CertMode { CaSigned, SelfSigned };

inline constexpr const char* kSelfSignedCommonName = "Quv Self-Signed Certificate";

struct TlsIdentity {
  CertMode mode = CertMode::CaSigned;
  std::string chainPem;  // server certificate first, then the CA (CaSigned)
  std::string keyPem;    // PKCS#8 private key of the server certificate
  std::string trustPem;  // what a client must trust: the CA, or the self-signed certificate
};

// Makes a new identity in memory. A non-empty `host` (a name or an IP
// address) is the only name of a CaSigned server certificate.
Result<TlsIdentity> MakeTlsIdentity(CertMode mode, const std::string& host = "");

// Loads the identity of `mode` from `dir` when it is there, else makes one
// (for `host`, as above) and writes it (key files 0600). `dir` must exist.
Result<TlsIdentity> LoadOrMakeTlsIdentity(CertMode mode, const std::string& dir, const std::string& host = "");

}  // namespace jorv::platform::storageserver
