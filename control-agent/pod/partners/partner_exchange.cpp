/*
 * Swaps certificates with a partner primary on the strength of a secret both sides know, and keeps
 * or removes the partner's leaf as the pin for later calls. The exchange runs over TLS without
 * verifying the partner, then proves it by a sealed reply that must repeat a random challenge and
 * contain the very leaf seen on the connection. Fetching and filing are separate steps, so a
 * caller can test a new leaf before it replaces the filed one. Removal uses the filed pin to reach
 * the partner, so the pin has to be read before it is deleted.
 */
#include "control-agent/pod/partners/partner_exchange.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "common/logs/logs.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/partners/partner_check.h"
#include "control-agent/util/translate_response.h"
#include "security/sec/agent_security.h"
#include "security/sec/base64.h"
#include "security/sec/ossl.h"
#include "security/sec/seal.h"
#include "security/sec/tls.h"
#include "security/sec/tls_pin.h"

namespace jorv::controlagent::pod {

namespace {

using Json = nlohmann::ordered_json;

// Length in bytes of the random prefix in front of each sealed certificate. The reply is checked
// and cut by the same number, so both ends must agree on it.
constexpr size_t kChallengeSize = 8;
// This list governs TLS 1.2 only; OpenSSL configures the TLS 1.3 suites separately, and they stay
// at their defaults here.
constexpr const char* kExchangeCiphers =
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256";
constexpr const char* kPreparingFailed =
    "Preparing HTTP request failed during internal encryption with central control agent";

Error Code2(Error e) { return errors::WithCode(e, errors::GRC_SYSTEM_ERROR, true); }

// Gives the 32 raw digest bytes, not hex text. The digest may contain zero bytes, so the string is
// built from the length.
std::string Sha256(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// Used only to show nonces in the log. The bytes 01 02 give 1 + 2 * 256 = 513. Reading stops after
// eight bytes, so a whole opened reply can be passed and only its nonce counts.
uint64_t LittleEndian(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size() && i < 8; ++i) v |= uint64_t(static_cast<unsigned char>(b[i])) << (8 * i);
  return v;
}

// No client certificate, the partner's certificate not verified but kept:
// the sealed reply proves it afterwards.
Result<http::Client> ExchangeClient(std::shared_ptr<std::string> leaf) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return errors::New("no TLS context for the certificate exchange");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx.get(), kExchangeCiphers) != 1)
    return errors::New("the exchange's cipher suites are not available");
  // The caller keeps its own reference to this string and reads the recorded leaf from it once the
  // request is done.
  sec::RecordPeerLeaf(ctx.get(), std::move(leaf));
  http::ClientOptions o;
  o.tls = ctx;
  o.namePeer = [](SSL* ssl, std::string_view host) { return sec::SetPeerHost(ssl, host); };
  o.timeout = PartnerCallTimeout();
  return http::Client(std::move(o));
}

// Keeps only the cause's message; its code is dropped, and the callers set one on the new error.
std::string Prefixed(const Pod& pod, const Error& cause) {
  return pod.PodLog(kPreparingFailed) + ": " + cause.Message();
}

}  // namespace

// Collects what a removal request needs to say about its sender, so that SendCertRemoval can work
// without a Pod. A pod without a user gives an empty account.
PartnerCaller CallerOf(const Pod& pod) {
  return PartnerCaller{pod.PUser ? pod.PUser->Name : std::string(), pod.S.ApiPort, pod.Label()};
}

// Returns the partner's certificate as DER and files nothing. The secret itself is not sent: its
// SHA-256 digest is the key that seals both the challenge and our certificate, and the partner has
// to use the same key for its answer. Each failure after a successful reply, from a bad body to a
// foreign leaf, gives code 2.
Result<std::string> ExchangeCertWithPartner(Pod& pod, const std::string& remoteAddr, int64_t remotePort,
                                            const std::string& key, const std::string& secret,
                                            const std::string& hostname) {
  logs::LogDebug(logs::TrApi, "Fetching and sending certificate across partners",
                 {logs::String("remote addr", remoteAddr), logs::Int("remote port", remotePort),
                  logs::String("host name", hostname), logs::Int("host port", pod.S.ApiPort)});
  const std::string k = Sha256(secret);
  // A new challenge for each exchange means that a reply recorded from an earlier one does not
  // match.
  auto challenge = sec::generateKey(kChallengeSize);
  if (!challenge.ok()) return Code2(challenge.error());
  auto token = sec::EncryptAESBytes(*challenge, k);
  if (!token.ok()) return Code2(token.error());
  auto identity = sec::GlobalAgentSecurityConfig();
  if (!identity) return Code2(errors::New("the agent's TLS identity is not prepared"));
  // The challenge goes in front of the certificate inside the sealed text, which ties this
  // certificate to this exchange and not just to the secret.
  auto sealedCert = sec::EncryptAESBytes(*challenge + sec::X509Der(identity->GetX509Certificate()), k);
  if (!sealedCert.ok()) return Code2(sealedCert.error());

  const std::string url = PartnerURL(remoteAddr, remotePort, "internal/enccert", "");
  logs::LogDebug(logs::TrApi,
                 pod.PodLog("Requesting target central control agent to prove itself with encrypted certificate and "
                            "the decrypted nonce"),
                 {logs::String("url", url)});
  Json body{{"api_key", key},
            {"token", sec::Base64Encode(token->data)},
            {"encrypted_cert", sec::Base64Encode(sealedCert->data)},
            {"host", hostname},
            {"port", pod.S.ApiPort}};
  // Filled during the handshake through the client's context and compared with the sealed
  // certificate further down.
  auto leaf = std::make_shared<std::string>();
  auto client = ExchangeClient(leaf);
  if (!client.ok())
    return errors::WithCode(errors::New(Prefixed(pod, client.error())), errors::GRC_INTERNAL_ERROR, true);
  http::ClientRequest rq{"POST", url, {}, body.dump(-1, ' ', false, Json::error_handler_t::replace)};
  rq.headers.Set("Content-Type", "application/json");
  auto reply = client->Do(rq);
  if (!reply.ok() || (reply->status != 200 && reply->status != 201)) return util::TranslateResponse(reply, {201});

  Json j = Json::parse(reply->body, nullptr, false);
  // Text that is not JSON parses to a discarded value, which is not an object, so this one test
  // also covers it.
  if (!j.is_object() || !j.contains("encrypted_token") || !j["encrypted_token"].is_string())
    return Code2(errors::New("the exchange reply is not an encrypted token"));
  auto sealed = sec::Base64Decode(j["encrypted_token"].get<std::string>());
  if (!sealed.ok()) return Code2(sealed.error());
  // Decryption takes the key in Base64, whereas the encryption calls above take the raw bytes.
  auto opened = sec::DecryptAESBytes(*sealed, sec::Base64Encode(k));
  if (!opened.ok()) return Code2(opened.error());
  // A reply of exactly eight bytes passes here and leaves an empty certificate, which the
  // comparison with the recorded leaf then refuses.
  if (opened->size() < kChallengeSize) return Code2(errors::New("the exchange reply is too short"));
  if (!opened->starts_with(*challenge)) {
    logs::LogWarning("invalid nonce", {logs::Int("expected", static_cast<int64_t>(LittleEndian(*challenge))),
                                       logs::Int("received", static_cast<int64_t>(LittleEndian(*opened)))});
    return Code2(errors::New("invalid nonce"));
  }
  std::string der = opened->substr(kChallengeSize);
  // The sealed certificate must be the one that spoke on this connection:
  // a relay holding the secret's reply cannot pass its own leaf for it.
  if (leaf->empty() || der != *leaf)
    return Code2(errors::Errorf("the partner certificate in the exchange reply is not the one {}:{} presented",
                                remoteAddr, remotePort));
  // The bytes already equal the presented leaf; parsing them makes sure that what is returned, and
  // later filed, can be read back as a certificate.
  if (auto parsed = sec::ParseX509Der(der); !parsed.ok()) return Code2(parsed.error());
  return der;
}

// Files the leaf under the name PartnerPin looks up, so the next call to this partner is held to
// it. Call it only with a DER that ExchangeCertWithPartner returned, as nothing is verified here.
Error FilePartnerPin(Pod& pod, const std::string& remoteAddr, int64_t remotePort, const std::string& der) {
  auto identity = sec::GlobalAgentSecurityConfig();
  if (!identity) return Code2(errors::New("the agent's TLS identity is not prepared"));
  if (Error e = identity->OutputCertToCAs(der, PartnerPinName(pod, remoteAddr, remotePort))) return Code2(e);
  logs::LogDebug(logs::TrApi, "Certificate from target Jorv put into secret store",
                 {logs::String("remote addr", remoteAddr)});
  return {};
}

// Logs a failure and also returns it, so callers need not log it again. A missing identity counts
// as a failure.
Error RemovePartnerPin(Pod& pod, const std::string& remoteAddr, int64_t remotePort) {
  const std::string name = PartnerPinName(pod, remoteAddr, remotePort);
  auto identity = sec::GlobalAgentSecurityConfig();
  Error e = identity ? identity->RemoveCertFromCAs(name) : errors::New("the agent's TLS identity is not prepared");
  if (e) logs::LogErrorWithMsg("Failed to remove certificate from pool", {logs::String("name", name), logs::Err(e)});
  return e;
}

// Files only after the exchange has fully succeeded, so a failed one leaves the pin filed earlier
// in place.
Error FetchEncCertFromPartner(Pod& pod, const std::string& remoteAddr, int64_t remotePort, const std::string& key,
                              const std::string& secret, const std::string& hostname) {
  auto der = ExchangeCertWithPartner(pod, remoteAddr, remotePort, key, secret, hostname);
  if (!der.ok()) return der.error();
  return FilePartnerPin(pod, remoteAddr, remotePort, *der);
}

// Takes the pin as an argument instead of reading the file, so it does not depend on the file
// still being there when the request goes out.
Error SendCertRemoval(const PartnerCaller& caller, const std::string& remoteAddr, int64_t remotePort,
                      const std::string& hostname, const std::string& pin) {
  const std::string url = PartnerURL(remoteAddr, remotePort, "internal/enccert", caller.account);
  logs::LogDebug(logs::TrApi, caller.Log("Requesting target central control agent to delete source certificate"),
                 {logs::String("url", url)});
  auto client = PartnerClient(pin);
  if (!client.ok())
    return errors::WithCode(errors::New(caller.Log(kPreparingFailed) + ": " + client.error().Message()),
                            errors::GRC_INTERNAL_ERROR, true);
  // Key, token and certificate stay empty because no secret is involved here: the client offers
  // the agent's own certificate, and the account travels in the URL.
  Json body{{"api_key", ""}, {"token", ""}, {"encrypted_cert", ""}, {"host", hostname}, {"port", caller.apiPort}};
  http::ClientRequest rq{"DELETE", url, {}, body.dump(-1, ' ', false, Json::error_handler_t::replace)};
  rq.headers.Set("Content-Type", "application/json");
  auto reply = client->Do(rq);
  // Only 200 counts as success; a 201, which the exchange accepts, is turned into an error here.
  if (reply.ok() && reply->status == 200) return {};
  return util::TranslateResponse(reply, {});
}

Error DeleteEncCertFromPartner(Pod& pod, const std::string& remoteAddr, int64_t remotePort,
                               const std::string& hostname, bool force) {
  logs::LogDebug(logs::TrApi, "Deleting certificates across partners",
                 {logs::String("remote addr", remoteAddr), logs::Int("remote port", remotePort),
                  logs::String("host name", hostname), logs::Int("host port", pod.S.ApiPort),
                  logs::Bool("force", force)});
  // A pin that cannot be read is not returned at once but becomes the send error, so that force
  // can still carry on to the local removal.
  auto pin = PartnerPin(pod, remoteAddr, remotePort);
  Error sent = pin.ok() ? SendCertRemoval(CallerOf(pod), remoteAddr, remotePort, hostname, *pin)
                        : errors::WithCode(errors::New(pod.PodLog(kPreparingFailed) + ": " + pin.error().Message()),
                                           errors::GRC_INTERNAL_ERROR, true);
  // Without force, a failed request keeps the local pin, so a retry can still reach the partner.
  // With force the send error is dropped and only the local removal decides the result: if the
  // partner is down but the file is removed, the caller gets success.
  if (sent && !force) return sent;
  return RemovePartnerPin(pod, remoteAddr, remotePort);
}

}  // namespace jorv::controlagent::pod
