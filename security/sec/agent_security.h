// AgentSecurityConfig: an agent's TLS identity, kept in its secrets directory.
//
//   <dir>/certificate.pem   the agent's self-signed certificate
//   <dir>/private.pem       its private key, plain or sealed
//   <dir>/private.pwd       the key text of a sealed private.pem
//   <dir>/CAs/              trusted certificates (proxies, server); files
//                           ending in kPartnerSourceCertSuffix or
//                           kPartnerTargetCertSuffix are partners'
//                           certificates, which are no trust roots and stay
//                           out of the pool (each is pinned for its partner)
//
// The private key is held scrambled and parsed only for the moment of use
// (each handshake that presents the agent's certificate).
//
// TLS configurations: each accessor returns a NEW SSL_CTX (see tls.h for use
// with Asio and for naming the peer of outgoing connections), so settings a
// caller changes on one never reach another. All of them share the identity's
// trust pool: certificates PrepareProxyCertificate adds are trusted at once by
// every configuration, old and new. The own certificate is offered from a
// per-handshake callback that keeps the identity alive.
//
// To verify a client certificate only when one is offered (instead of
// demanding one), on your own server context:
//   SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(ctx));
//
// Thread safety: all methods may be called from any thread.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "security/sec/obfuscate.h"
#include "security/sec/ossl.h"

namespace jorv::sec {

inline constexpr std::string_view kPartnerSourceCertSuffix = "_source.crt";
inline constexpr std::string_view kPartnerTargetCertSuffix = "_target.crt";
// A partner's certificate file of CAs/, never loaded into the trust pool.
inline bool IsPartnerCertFile(std::string_view name) {
  return name.ends_with(kPartnerSourceCertSuffix) || name.ends_with(kPartnerTargetCertSuffix);
}

// The private key as held in memory: its PKCS#8 DER, padded and scrambled.
class PKDer {
 public:
  PKDer() = default;
  explicit PKDer(std::string_view der) : der_(Scrambled::Of(der)) {}
  // Unscrambles and parses the key. The DER was proved at load.
  PKeyPtr PrivateKey() const;
  size_t len() const { return der_.size(); }

 private:
  Scrambled der_;
};

class AgentSecurityConfig : public std::enable_shared_from_this<AgentSecurityConfig> {
 public:
  // Loads the identity of secretsDir (made absolute), creating a new
  // certificate and key for hosts first when certificate.pem, private.pem or
  // CAs is missing. serverName is "" or kQuvSelfSignedName (then the trusted
  // pool must hold the server's self-signed certificate). encrypt seals a
  // newly made private key.
  static Result<std::shared_ptr<AgentSecurityConfig>> New(const std::string& secretsDir,
                                                          const std::string& serverName,
                                                          const std::vector<std::string>& hosts,
                                                          bool encrypt);
  // Loads the identity of secretsDir as it is, making nothing: fails when
  // certificate.pem, private.pem or CAs is missing. For commands that use
  // a running agent's identity beside it.
  static Result<std::shared_ptr<AgentSecurityConfig>> Open(const std::string& secretsDir,
                                                           const std::string& serverName);
  AgentSecurityConfig(const AgentSecurityConfig&) = delete;
  AgentSecurityConfig& operator=(const AgentSecurityConfig&) = delete;
  ~AgentSecurityConfig();

  // Makes this the process's identity (GlobalAgentSecurityConfig()).
  std::shared_ptr<AgentSecurityConfig> Globalize();

  // Client toward other agents (no server name), client toward the storage
  // server (the serverName given at load), server of the REST API (client
  // certificate required).
  Result<SSLCtxPtr> PeerAgentTLSConfig() const;
  Result<SSLCtxPtr> ClientTLSConfig() const;
  Result<SSLCtxPtr> ServerTLSConfig() const;

  PKeyPtr PrivateKey() const;
  // The agent's own certificate (immutable).
  X509* GetX509Certificate() const;
  const std::string& Directory() const;
  // The trusted certificates in the order they were added (CAs in name order,
  // the own certificate, then proxies).
  std::vector<X509Ptr> TrustedCertificates() const;

  struct ProxyCertificate {
    std::string der;
    PKeyPtr key;
  };
  // A new certificate and key for a proxy agent, written to CAs/<8 hex
  // digits of its fingerprint> and trusted at once.
  Result<ProxyCertificate> PrepareProxyCertificate(const std::vector<std::string>& hosts);

  // Writes CAs/<name> (one PEM certificate, 0600). Trusted from the next load.
  // name must be a plain file name (no "/", not "." or "..").
  Error OutputCertToCAs(std::string_view derBytes, const std::string& name) const;
  // Deletes CAs/<name>. The running identity keeps trusting it.
  Error RemoveCertFromCAs(const std::string& name) const;

  struct State;

 private:
  explicit AgentSecurityConfig(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Reads the identity files of the absolute directory dir.
  static Result<std::shared_ptr<AgentSecurityConfig>> Load(const std::string& dir, const std::string& serverName,
                                                           bool encrypt);
  std::shared_ptr<State> s_;
};

// Free-function form of AgentSecurityConfig::New.
inline Result<std::shared_ptr<AgentSecurityConfig>> NewAgentSecurityConfig(
    const std::string& secretsDir, const std::string& serverName,
    const std::vector<std::string>& hosts, bool encrypt) {
  return AgentSecurityConfig::New(secretsDir, serverName, hosts, encrypt);
}

// The process's identity, set by Globalize during start-up; null before.
std::shared_ptr<AgentSecurityConfig> GlobalAgentSecurityConfig();

// Writes <directory>/<fn>: one "CERTIFICATE" PEM block (create, truncate, 0600).
Error outputSingleCertificateFile(std::string_view derBytes, const std::string& directory,
                                  const std::string& fn);

}  // namespace jorv::sec
