// The certificate exchange as a partner primary calls it on this agent.
//
// POST internal/enccert (behind InsecureAuth): the partner proves that it
// holds an account's API secret by sealing, under K = SHA-256 of that
// secret, a challenge N and N followed by its own certificate; the agent
// files the certificate in its partner set (partner_certs.h) paired with the
// account, and answers N followed by its own certificate, sealed under K.
// Only a self-signed end-entity certificate that is valid now is filed: it
// is admitted as itself, never as an issuer.
//
// DELETE internal/enccert (behind WithdrawAuth): the partner withdraws the
// certificate it connects with, filed for its host, port and the account
// of the query, or else for an account the certificate is paired with: a
// partner whose creation failed because its key was another account's
// cannot name that account, and may still take back what it left.
//
// Thread safety: the handlers may run on any number of threads.
#pragma once

#include <memory>
#include <string>

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

struct AuthEnv;

// The body of POST internal/enccert ("api_key", "token", "encrypted_cert",
// "host", "port"); DELETE reads host and port only.
struct EncCertReq {
  std::string APIKey;
  std::string Token;
  std::string EncryptedCert;
  std::string Host;
  int64_t Port = 0;
};

// env must outlive the handlers.
http::Handler InternalEncCert(std::shared_ptr<const AuthEnv> env);
http::Handler DeleteInternalEncCert(std::shared_ptr<const AuthEnv> env);

// MTLSAuth for the withdrawal alone: a client certificate of the partner
// set, for whichever account it is paired with; the request is served for
// the account of the query "identifier" (400 as MTLSAuth when none).
http::Handler WithdrawAuth(http::Handler fn, std::shared_ptr<const AuthEnv> env);

}  // namespace jorv::controlagent::api
