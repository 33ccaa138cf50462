/*
 * Plays the partner's side of a certificate exchange over TLS. Exchange seals a fresh challenge
 * and a certificate, posts them through Call, then opens the reply and compares it with the leaf
 * seen in the handshake; Withdraw sends its DELETE through Call as well. Call builds a new TLS
 * context and client for each request, so calls share nothing but the certificate and key, which
 * the const methods only read.
 */
#include "platform/partner-standin/partner_standin.h"

#include <openssl/ssl.h>

#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "security/sec/base64.h"
#include "security/sec/cert.h"
#include "security/sec/ossl.h"
#include "security/sec/seal.h"

namespace jorv::platform::partner {

namespace {

// Records the primary's leaf and accepts it: the partner checks it against
// the exchange's reply instead.
int RecordLeaf(X509_STORE_CTX* x, void* arg) {
  // Returning 1 lets the handshake go on whatever the certificate is. The string behind arg
  // belongs to Call and stays empty if no leaf was presented.
  if (X509* leaf = X509_STORE_CTX_get0_cert(x)) *static_cast<std::string*>(arg) = sec::X509Der(leaf);
  return 1;
}

// Takes the raw key bytes, whereas DecryptAESBytes in Exchange is given the same kind of key in
// Base64.
Result<std::string> Seal(const std::string& data, const std::string& k) {
  auto sealed = sec::EncryptAESBytes(data, k);
  if (!sealed.ok()) return sealed.error();
  return sec::Base64Encode(sealed->data);
}

}  // namespace

// The result is 32 raw bytes, not hex text. It may contain zero bytes, so it is built with the
// length n and must not be handled as a C string.
std::string ExchangeKey(const std::string& secret) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(secret.data(), secret.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

Result<std::shared_ptr<PartnerStandin>> PartnerStandin::New() {
  auto gen = sec::generateAgentCertificate({"127.0.0.1"});
  if (!gen.ok()) return gen.error();
  auto cert = sec::ParseX509Der(gen->der);
  if (!cert.ok()) return cert.error();
  std::shared_ptr<X509> c(X509_dup(cert->get()), X509_free);
  // The added reference is the one k releases through EVP_PKEY_free. Without it, gen and k would
  // both release the same reference.
  EVP_PKEY_up_ref(gen->key.get());
  std::shared_ptr<EVP_PKEY> k(gen->key.get(), EVP_PKEY_free);
  return std::make_shared<PartnerStandin>(std::move(c), std::move(k));
}

PartnerStandin::PartnerStandin(std::shared_ptr<X509> cert, std::shared_ptr<EVP_PKEY> key)
    : cert_(std::move(cert)), key_(std::move(key)) {}

std::string PartnerStandin::Der() const { return sec::X509Der(cert_.get()); }

// Fails only when the request itself cannot be made. An HTTP refusal is a normal Reply, with its
// code in status and its text in error.
Result<Reply> PartnerStandin::Call(const std::string& method, const std::string& url, const std::string& body,
                                   bool withCert) const {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return errors::New("partner: no TLS context");
  auto leaf = std::make_shared<std::string>();
  // The context keeps only the raw pointer, so leaf must live until client.Do has returned.
  SSL_CTX_set_cert_verify_callback(ctx.get(), RecordLeaf, leaf.get());
  if (withCert &&
      (SSL_CTX_use_certificate(ctx.get(), cert_.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key_.get()) != 1))
    return errors::New("partner: the certificate cannot be used");
  http::ClientOptions opts;
  opts.tls = ctx;
  // An empty Error means success, so any peer name is accepted; the primary's self-presented leaf
  // is judged later, in Exchange.
  opts.namePeer = [](SSL*, std::string_view) { return Error(); };
  opts.timeout = std::chrono::seconds(60);
  http::Client client(std::move(opts));
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  if (!body.empty()) req.headers.Add("Content-Type", "application/json");
  auto r = client.Do(req);
  if (!r.ok()) return r.error();
  Reply out;
  out.status = r->status;
  out.body = r->body;
  out.peerLeaf = *leaf;
  // With exceptions off, a body that is not JSON gives a discarded value, which is no object, so
  // error stays empty.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) out.error = j["error"].get<std::string>();
  return out;
}

Result<Exchanged> PartnerStandin::Exchange(const std::string& base, const ExchangeOptions& o) const {
  const std::string k = ExchangeKey(o.secret);
  // sealSecret changes only the key for sealing. The reply is still opened with k, from the plain
  // secret.
  const std::string sealKey = o.sealSecret ? ExchangeKey(*o.sealSecret) : k;
  auto challenge = sec::generateKey(o.challengeSize);
  if (!challenge.ok()) return challenge.error();
  std::string inPayload = *challenge;
  // XOR with a nonzero value always changes the byte (0x00 becomes 0x5a), so the payload's
  // challenge differs from the token's while keeping its length.
  if (o.mismatchChallenge && !inPayload.empty()) inPayload[0] = static_cast<char>(inPayload[0] ^ 0x5a);
  auto token = Seal(*challenge, sealKey);
  auto payload = Seal(inPayload + (o.payloadCert ? *o.payloadCert : Der()), sealKey);
  if (!token.ok()) return token.error();
  if (!payload.ok()) return payload.error();
  nlohmann::json body = {{"api_key", o.apiKey},
                         {"token", o.token ? *o.token : *token},
                         {"encrypted_cert", *payload},
                         {"host", o.host},
                         {"port", o.port}};
  auto r = Call("POST", base + "/api/v1beta/internal/enccert", body.dump(), false);
  if (!r.ok()) return r.error();
  Exchanged out;
  out.reply = *r;
  // From here on, an unexpected reply is a result and not an error: the flags that were not
  // reached stay false, and the caller can still look at reply.
  if (r->status != 200) return out;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j.contains("encrypted_token") || !j["encrypted_token"].is_string()) return out;
  auto sealed = sec::Base64Decode(j["encrypted_token"].get<std::string>());
  if (!sealed.ok()) return out;
  auto opened = sec::DecryptAESBytes(*sealed, sec::Base64Encode(k));
  if (!opened.ok()) return out;
  out.opened = true;
  out.challengeMatched = opened->starts_with(*challenge);
  // The certificate is whatever follows the challenge: with a challengeSize of 8, bytes 0 to 7
  // must equal the challenge and the DER starts at byte 8.
  if (out.challengeMatched) out.primaryCert = opened->substr(challenge->size());
  // The check for an empty peerLeaf keeps a reply without a certificate from matching a handshake
  // without a leaf.
  out.leafMatched = out.challengeMatched && !r->peerLeaf.empty() && out.primaryCert == r->peerLeaf;
  return out;
}

Result<Reply> PartnerStandin::Withdraw(const std::string& base, const std::string& identifier, const std::string& host,
                                       int64_t port, bool withCert) const {
  nlohmann::json body = {{"host", host}, {"port", port}};
  return Call("DELETE", base + "/api/v1beta/internal/enccert?identifier=" + identifier, body.dump(), withCert);
}

}  // namespace jorv::platform::partner
