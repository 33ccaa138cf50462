/*
 * Swaps certificates with a partner and later lets the partner take its own back. For both
 * requests Decode and CheckPeer screen the body; the exchange then finds the account by key,
 * derives K from its secret, opens both sealed fields and checks the certificate before filing it.
 * The withdrawal relies on WithdrawAuth running first, since that sets the account
 * DeleteInternalEncCert reads with RequestPod. Both handlers build the file name from host, port
 * and account name, so a certificate is found again only under the same three values. Lasting
 * state sits in the partner set reached through env.
 */
#include "control-agent/api/enccert_handlers.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/errors/errors.h"
#include "common/http/server.h"
#include "common/logs/logs.h"
#include "control-agent/api/auth.h"
#include "control-agent/api/body.h"
#include "control-agent/api/partner_certs.h"
#include "control-agent/pod/core/config_checks.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/user/pod_user.h"
#include "control-agent/util/names.h"
#include "control-agent/util/respond.h"
#include "security/sec/agent_security.h"
#include "security/sec/base64.h"
#include "security/sec/ossl.h"
#include "security/sec/seal.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::api {

namespace {

// All five fields are read even after one has failed, so out may be partly filled when this
// returns false and must then be dropped.
bool Decode(const std::string& body, EncCertReq& out) {
  auto j = BodyFields::Read(body);
  if (!j.ok()) return false;
  // A port beyond int64 is out of range and fails the port check.
  for (Error e : {j->Text("api_key", out.APIKey), j->Text("token", out.Token),
                  j->Text("encrypted_cert", out.EncryptedCert), j->Text("host", out.Host), j->Int("port", out.Port, -1)})
    if (e) return false;
  return true;
}

// The partner's host and port name its certificate's file and are where
// the partner is reached: a host and a TCP port.
std::string CheckPeer(const EncCertReq& req) {
  // Faults of host and port are collected, not returned at the first: an empty host with port
  // 70000 gives "host: non zero value required;port: 70000 does not validate as port". An empty
  // result means both passed, and only then does the handlers' cast of Port to int lose nothing.
  std::vector<std::string> faults;
  if (req.Host.empty())
    faults.push_back("host: non zero value required");
  else if (!pod::IsValidHost(req.Host))
    faults.push_back(fmt::format("host: {} does not validate as host", req.Host));
  if (req.Port == 0)
    faults.push_back("port: non zero value required");
  else if (req.Port < 1 || req.Port > 65535)
    faults.push_back(fmt::format("port: {} does not validate as port", req.Port));
  return fmt::format("{}", fmt::join(faults, ";"));
}

// The result is 32 raw bytes, not hex text. They may contain zeros, so the string is built with
// the length n.
std::string Sha256(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// Base64, then opened under the raw key k.
Result<std::string> Open(const std::string& text, const std::string& k) {
  // DecryptAESBytes is handed its key as base64 text, hence the encoding of the raw k. Bad base64
  // and a failed opening both come back as errors, which the exchange answers with 400.
  auto sealed = sec::Base64Decode(text);
  if (!sealed.ok()) return sealed.error();
  return sec::DecryptAESBytes(*sealed, sec::Base64Encode(k));
}

std::string Bytes(std::string_view b) {
  std::string out = "[";
  // The cast keeps bytes above 127 positive: the bytes 1 and 255 print as [1 255], and an empty
  // view prints as [].
  for (size_t i = 0; i < b.size(); ++i) out += (i ? " " : "") + std::to_string(static_cast<unsigned char>(b[i]));
  return out + "]";
}

// A certificate that stands for itself alone: self-signed, no CA, valid now.
std::string CheckPartnerCertificate(X509* c) {
  // Any nonzero answer counts as a CA, which takes in a self-signed version 1 certificate too,
  // although it has no extension to say so.
  if (X509_check_ca(c) != 0) return "the partner certificate must not be a CA certificate";
  EVP_PKEY* pub = X509_get0_pubkey(c);
  // Equal names can be written into any certificate, so the signature must also verify under the
  // certificate's own key. The null test has to come before X509_verify uses pub.
  if (X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(c)) != 0 || !pub || X509_verify(c, pub) != 1)
    return "the partner certificate must be self-signed";
  // X509_cmp_current_time returns 0 when it cannot read a time, so both comparisons treat 0 as a
  // refusal.
  if (X509_cmp_current_time(X509_get0_notBefore(c)) >= 0 || X509_cmp_current_time(X509_get0_notAfter(c)) <= 0)
    return "the partner certificate is not valid now";
  return "";
}

// The hook in env wins over the global identity. An empty string means there is no certificate to
// offer, which the exchange turns into a 500.
std::string OwnCertificate(const AuthEnv& env) {
  if (env.ownCertificate) return env.ownCertificate();
  auto identity = sec::GlobalAgentSecurityConfig();
  return identity ? sec::X509Der(identity->GetX509Certificate()) : std::string();
}

// Whatever keeps the record from being read counts as revoked: no store, no entry, a failed
// unwrap, a value of another type or a null record. Only a record that was read and is not revoked
// gives false.
bool RevokedOrMissing(const AuthEnv& env, const std::string& key) {
  auto store = env.store ? env.store() : sec::GlobalAgentCommonConfig();
  if (!store || !store->Exists(key, sec::APIKeyType)) return true;
  auto v = store->UnwrapInterface(key, sec::APIKeyType);
  if (!v.ok()) return true;
  auto* rec = std::get_if<sec::APIKeyPtr>(&*v);
  return !rec || !*rec || (*rec)->IsRevoked();
}

}  // namespace

http::Handler InternalEncCert(std::shared_ptr<const AuthEnv> env) {
  return [env = std::move(env)](http::Request& r, http::Response& w) {
    EncCertReq req;
    if (!Decode(r.body, req)) return util::RespondWithError(w, 400, "JSON decoding failed");
    if (std::string fault = CheckPeer(req); !fault.empty()) return util::RespondWithError(w, 400, fault);
    auto account = env->pods ? env->pods->ByKey(req.APIKey) : nullptr;
    // A revoked key opens nothing, here as in basic authentication.
    if (!account || !account->PUser || RevokedOrMissing(*env, req.APIKey))
      return util::RespondWithError(w, 400, "Invalid API key");
    const std::string secret = account->PUser->APISecret();
    // Without this test K would be the digest of an empty string, which needs no secret to
    // compute. The answer is the same as for an unknown key.
    if (secret.empty()) return util::RespondWithError(w, 400, "Invalid API key");
    const std::string k = Sha256(secret);

    // The token opens to the challenge N. A partner sealing with another secret has another K, so
    // it already fails here.
    auto nonce = Open(req.Token, k);
    if (!nonce.ok()) {
      logs::LogErrorWithMsg("Opening the exchange token failed", {logs::Err(nonce.error())});
      return util::RespondWithError(w, 400, nonce.error().Message());
    }
    auto payload = Open(req.EncryptedCert, k);
    if (!payload.ok()) {
      logs::LogErrorWithMsg("Opening the exchanged certificate failed", {logs::Err(payload.error())});
      return util::RespondWithError(w, 400, payload.error().Message());
    }
    // With an N of 8 bytes the payload must begin with those same 8 bytes, and the certificate
    // starts at offset 8. A payload shorter than N fails too, and the excerpt in the message then
    // simply ends early.
    if (!payload->starts_with(*nonce))
      return util::RespondWithError(w, 400,
                                    fmt::format("mismatched nonce {}, {}", Bytes(*nonce),
                                                Bytes(std::string_view(*payload).substr(0, nonce->size()))));
    const std::string der = payload->substr(nonce->size());
    // Bytes that are no certificate give 500, while a readable certificate that breaks a rule
    // gives 400; the tests hold both.
    auto cert = sec::ParseX509Der(der);
    if (!cert.ok()) {
      logs::LogErrorWithMsg("Parsing the partner certificate failed", {logs::Err(cert.error())});
      return util::RespondWithError(w, 500, cert.error().Message());
    }
    if (std::string fault = CheckPartnerCertificate(cert->get()); !fault.empty())
      return util::RespondWithError(w, 400, fault);

    auto partners = PartnersOf(*env);
    const std::string identifier = account->PUser->Name;
    const std::string name = util::TranslatePartnerToCert(req.Host, static_cast<int>(req.Port), identifier, false);
    // Filing comes before the reply is sealed, so a partner that gets 200 is already in the set.
    Error filed =
        partners ? partners->File(name, der, identifier) : errors::New("the partner certificates are not loaded");
    if (filed) {
      logs::LogErrorWithMsg("Storing the partner certificate failed", {logs::String("name", name), logs::Err(filed)});
      return util::RespondWithError(w, 500, filed.Message());
    }
    const std::string own = OwnCertificate(*env);
    // N goes back in front of the agent's certificate, so the partner can match the reply to its
    // own challenge. An absent certificate becomes an error here and shares the 500 path of a
    // failed sealing.
    auto sealed = own.empty() ? Result<sec::Sealed>(errors::New("the agent has no certificate"))
                              : sec::EncryptAESBytes(*nonce + own, k);
    if (!sealed.ok()) {
      logs::LogErrorWithMsg("Sealing the exchange reply failed", {logs::Err(sealed.error())});
      return util::RespondWithError(w, 500, sealed.error().Message());
    }
    util::RespondWithJSON(w, 200, nlohmann::ordered_json{{"encrypted_token", sec::Base64Encode(sealed->data)}});
  };
}

http::Handler DeleteInternalEncCert(std::shared_ptr<const AuthEnv> env) {
  return [env = std::move(env)](http::Request& r, http::Response& w) {
    EncCertReq req;
    if (!Decode(r.body, req)) return util::RespondWithError(w, 400, "JSON decoding failed");
    // The common pod stands for no account, so a request carrying it is refused like one without a
    // pod.
    auto account = RequestPod(r);
    if (!account || !account->PUser || account.get() == env->common.get())
      return util::RespondWithError(w, 404, "Not initialized");
    if (std::string fault = CheckPeer(req); !fault.empty()) return util::RespondWithError(w, 400, fault);
    const std::string identifier = account->PUser->Name;
    const std::string name = util::TranslatePartnerToCert(req.Host, static_cast<int>(req.Port), identifier, false);
    auto cert = r.env.find(http::kEnvPeerCertificate);
    // The pointer form of any_cast gives null for a value of another type instead of throwing, so
    // that case ends as "no client certificate".
    const std::string* der = cert == r.env.end() ? nullptr : std::any_cast<std::string>(&cert->second);
    auto partners = PartnersOf(*env);
    Error err = !partners ? errors::New("the partner certificates are not loaded")
                : !der    ? errors::New("no client certificate")
                          : partners->Withdraw(name, *der, identifier);
    // Filed for another account of this agent (the partner used its key).
    if (err && partners && der)
      for (const std::string& other : partners->AccountsOf(*der)) {
        // This account's file was already tried above.
        if (other == identifier) continue;
        const std::string theirs = util::TranslatePartnerToCert(req.Host, static_cast<int>(req.Port), other, false);
        // An empty Error is success, so the first account that yields the certificate clears the
        // earlier failure and ends the search. If none does, err still holds the first failure,
        // logged with the first name.
        if (!partners->Withdraw(theirs, *der, other)) {
          err = {};
          break;
        }
      }
    if (err) {
      logs::LogErrorWithMsg("Removing public certificate from pool failed",
                            {logs::String("name", name), logs::Err(err)});
      return util::RespondWithError(w, 500, "Removing certificate error");
    }
    util::RespondWithJSON(w, 200, nullptr);
  };
}

http::Handler WithdrawAuth(http::Handler fn, std::shared_ptr<const AuthEnv> env) {
  return [fn = std::move(fn), env = std::move(env)](http::Request& r, http::Response& w) {
    const std::string path(r.Path());
    auto cert = r.env.find(http::kEnvPeerCertificate);
    const std::string* der = cert == r.env.end() ? nullptr : std::any_cast<std::string>(&cert->second);
    const std::string noCert = "No valid client certificate is attached for " + path;
    auto partners = PartnersOf(*env);
    // The order matters: der and partners are tested before Holds uses them.
    if (!der || der->empty() || !partners || !partners->Holds(*der))
      return util::RespondWithError(w, 400, errors::WithCode(errors::New(noCert), 5, true).Message());
    const std::string identifier = r.QueryValue("identifier");
    auto account = env->pods ? env->pods->ByIdentifier(identifier) : nullptr;
    if (!account)
      return util::RespondWithError(
          w, 400,
          errors::WithCode(errors::New("Storage Strivel Plus with identifier " + identifier + " not found"), 5, true)
              .Message());
    // DeleteInternalEncCert takes its account from the request, so this must come before fn.
    SetRequestPod(r, account);
    fn(r, w);
  };
}

}  // namespace jorv::controlagent::api
