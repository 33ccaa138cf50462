// PartnerCertificates: the client certificates that partner primaries gave
// this agent in the certificate exchange, each paired with the account it
// was accepted for.
//
// On disk, in the agent's secret directory:
//   CAs/<name>            the certificate (one PEM block, 0600); <name> ends
//                         in "_source.crt" (util::TranslatePartnerToCert)
//   CAs.accounts/<name>   the identifier of the account it opens
// The CA pool loader skips "_source.crt" files: a partner's certificate is
// no trust root, so no outgoing connection trusts it and it issues nothing.
// The primary's HTTPS server takes a client certificate that equals one of
// the set instead (AcceptPartnerCertificates), and MTLSAuth admits it for
// its paired account only.
//
// Thread safety: all methods may be called from any thread; handshakes read
// the set under its lock while the exchange changes it.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "common/errors/errors.h"
#include "security/sec/agent_security.h"

namespace jorv::controlagent::api {

inline constexpr const char* kPartnerAccountsDir = "CAs.accounts";
inline constexpr std::string_view kPartnerCertSuffix = sec::kPartnerSourceCertSuffix;

class PartnerCertificates {
 public:
  // The set of secretsDir as it is on disk: every "_source.crt" of CAs that
  // holds a certificate and has a pairing. A missing CAs is an empty set.
  static Result<std::shared_ptr<PartnerCertificates>> Load(const std::string& secretsDir);
  PartnerCertificates(const PartnerCertificates&) = delete;
  PartnerCertificates& operator=(const PartnerCertificates&) = delete;

  // Files der as CAs/<name> paired with identifier, replacing what that name
  // held, and admits it from the next handshake on. On an error nothing of
  // the new certificate stays, on disk or in the set.
  Error File(const std::string& name, const std::string& der, const std::string& identifier);
  // A partner withdrawing its own certificate: CAs/<name> must hold der and
  // be paired with identifier; then the file and its pairing are removed and
  // the certificate is no longer admitted. Anything else removes nothing.
  Error Withdraw(const std::string& name, const std::string& der, const std::string& identifier);
  // Removes CAs/<name> and its pairing, whatever they hold (a missing file
  // is no error).
  Error Remove(const std::string& name);

  // Whether der is in the set, paired with identifier.
  bool Accepted(const std::string& identifier, const std::string& der) const;
  // Whether der is in the set at all (for the handshake).
  bool Holds(const std::string& der) const;
  // The accounts der is paired with, each once.
  std::vector<std::string> AccountsOf(const std::string& der) const;
  const std::string& Directory() const { return dir_; }

 private:
  explicit PartnerCertificates(std::string dir) : dir_(std::move(dir)) {}
  struct Entry {
    std::string der;
    std::string identifier;
  };
  const std::string dir_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> byName_;  // guarded by mu_
};

// Whether name is a plain file name of the set (no "/", not "." or "..",
// ending in kPartnerCertSuffix).
bool IsPartnerCertName(const std::string& name);

// The process's set, loaded by the primary's start; null before.
std::shared_ptr<PartnerCertificates> GlobalPartnerCertificates();
void SetGlobalPartnerCertificates(std::shared_ptr<PartnerCertificates> set);

// Makes a server context take, besides client certificates that chain to
// its pool, a certificate that equals one of set and is valid now. The
// context keeps set alive.
Error AcceptPartnerCertificates(SSL_CTX* ctx, std::shared_ptr<const PartnerCertificates> set);

}  // namespace jorv::controlagent::api
