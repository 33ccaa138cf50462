// Certificates of the agents: the self-signed P-384 template, fingerprints
// and the recognition of the storage server's self-signed certificate.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"
#include "security/sec/ossl.h"

namespace jorv::sec {

// Subject common name of the storage server's own self-signed certificate,
// and the server name that selects the self-signed peer check.
inline constexpr std::string_view kQuvSelfSignedName = "Quv Self-Signed Certificate";

struct GeneratedCertificate {
  std::string der;  // the certificate
  PKeyPtr key;      // its ECDSA P-384 private key
};
// A new self-signed certificate: random 128-bit serial, valid from now for 10
// calendar years, subject C=US, O=Quv, OU=Quv Network, digital signature only,
// any extended usage, not a CA, one SAN per host in order (IP address when the
// entry parses as one, else DNS name), signed ECDSA-SHA384.
Result<GeneratedCertificate> generateAgentCertificate(const std::vector<std::string>& hosts);

struct Fingerprint {
  std::string algorithm;    // "RSA", "DSA", "ECDSA", "Ed25519", or "0"
  std::string fingerprint;  // "SHA256:" + unpadded Base64 of SHA-256(SPKI DER)
};
Fingerprint X509Fingerprint(const X509* certificate);

// Subject common name ("" when absent; the last one when several).
std::string SubjectCommonName(const X509* certificate);
// True exactly when certificates holds one certificate named kQuvSelfSignedName.
bool HasQuvSelfSigned(const std::vector<X509Ptr>& certificates);

// Every parsable "CERTIFICATE" block of data, in order; other content skipped.
std::vector<X509Ptr> CertificatesFromPEM(std::string_view data);

}  // namespace jorv::sec
