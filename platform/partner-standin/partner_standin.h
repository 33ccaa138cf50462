// PartnerStandin: plays a partner primary against a primary's certificate
// exchange, for tests. It speaks the partner's side as the partner
// operations do: draws a challenge N, seals N and N followed by its own
// certificate under K = SHA-256 of the account's API secret, posts them to
// internal/enccert, opens the reply with K, checks that it begins with N and
// that the certificate after N is the leaf the primary presented in the
// handshake; and withdraws with DELETE internal/enccert, connecting with
// its certificate. Faults of a partner (another secret, a short or
// altered token, a payload without the challenge, bytes that are no
// certificate) are options of one exchange.
//
// Every call opens its own TLS connection; the primary's certificate is not
// verified but recorded, as a partner meeting it first does.
//
// Thread safety: one PartnerStandin may serve several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/errors/errors.h"

namespace jorv::platform::partner {

struct Reply {
  int status = 0;
  std::string body;
  std::string error;     // the reply's "error" text, "" when none
  std::string peerLeaf;  // DER of the leaf the primary presented
};

struct ExchangeOptions {
  std::string apiKey;
  std::string secret;                        // the plain API secret K derives from
  std::string host = "partner.example.com";  // "host" of the body
  int64_t port = 3337;                       // "port" of the body
  size_t challengeSize = 8;
  // Faults.
  std::optional<std::string> sealSecret;   // seal under the SHA-256 of this one instead
  std::optional<std::string> token;        // "token" as it stands (base64 text)
  bool mismatchChallenge = false;          // the payload begins with another challenge
  std::optional<std::string> payloadCert;  // these bytes in place of the own certificate
};

struct Exchanged {
  Reply reply;
  // For a 200: the reply opened, began with the challenge, and carried the
  // leaf seen in the handshake.
  bool opened = false, challengeMatched = false, leafMatched = false;
  std::string primaryCert;  // DER after the challenge in the reply
};

class PartnerStandin {
 public:
  // A partner with a new self-signed P-384 certificate valid now.
  static Result<std::shared_ptr<PartnerStandin>> New();
  // A partner with the given certificate and key.
  PartnerStandin(std::shared_ptr<X509> cert, std::shared_ptr<EVP_PKEY> key);

  // POST <base>/api/v1beta/internal/enccert; base is "https://host:port".
  Result<Exchanged> Exchange(const std::string& base, const ExchangeOptions& o) const;
  // DELETE <base>/api/v1beta/internal/enccert?identifier=<id> with {"host",
  // "port"}, presenting the certificate unless withCert is false.
  Result<Reply> Withdraw(const std::string& base, const std::string& identifier, const std::string& host, int64_t port,
                         bool withCert = true) const;
  // Any request, presenting the certificate unless withCert is false.
  Result<Reply> Call(const std::string& method, const std::string& url, const std::string& body,
                     bool withCert = true) const;

  // The certificate's DER.
  std::string Der() const;

 private:
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
};

// K of the exchange: SHA-256 of the plain secret text.
std::string ExchangeKey(const std::string& secret);

}  // namespace jorv::platform::partner
