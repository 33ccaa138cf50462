/*
 * Signs and verifies compact HS256 tokens, three base64url segments joined by dots. SignToken
 * turns the claims into JSON and appends a MAC taken over the first two segments. VerifyToken goes
 * the other way: it reads the claims only after the method and the signature have passed, then
 * holds the times against the caller's value of now. Both sides share one MAC helper, so an empty
 * key is refused when signing and when verifying alike.
 */
#include "control-agent/api/auth_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "security/sec/base64.h"

namespace jorv::controlagent::api {

namespace {

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

Result<std::string> HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty key is a valid HMAC key but never ours: refuse it.
  if (key.empty()) return errors::New("token key is empty");
  // HMAC returns null on failure and sets n to the digest length, 32 bytes for SHA-256, so the
  // result is cut to n and not to the larger buffer.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n))
    return errors::New("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<const char*>(out), n);
}

// A time claim: absent is 0, a number is its whole seconds, anything else fails.
bool TimeClaim(const nlohmann::json& c, const char* name, int64_t& out, bool& present) {
  auto it = c.find(name);
  present = it != c.end() && !it->is_null();
  if (!present) return true;
  if (!it->is_number()) return false;
  // The cast drops the fraction: 1700.9 becomes 1700.
  out = it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
  return true;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const TokenClaims& c) {
  // Starting from an object makes wholly empty claims print as {} and not as null. The ordered
  // type keeps insertion order, so equal claims give the same bytes and the same signature.
  j = nlohmann::ordered_json::object();
  if (!c.aud.empty()) j["aud"] = c.aud;
  if (c.exp) j["exp"] = c.exp;
  if (c.iat) j["iat"] = c.iat;
  if (!c.iss.empty()) j["iss"] = c.iss;
  if (c.nbf) j["nbf"] = c.nbf;
  if (!c.sub.empty()) j["sub"] = c.sub;
}

std::string Base64URLEncode(std::string_view data) {
  std::string s = sec::Base64Encode(data, false);
  for (char& ch : s) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  return s;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  std::string s(text);
  for (char& ch : s) {
    // The standard alphabet must be refused before the swap, or "+" and "-" would both decode to
    // the same bits.
    if (ch == '+' || ch == '/') return errors::New("illegal base64url data");
    ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  }
  return sec::Base64Decode(s, false);
}

Result<std::string> SignToken(const TokenClaims& claims, std::string_view key) {
  nlohmann::ordered_json j = claims;
  std::string signing = Base64URLEncode(kHeader) + "." + Base64URLEncode(j.dump());
  auto mac = HMACSHA256(key, signing);
  if (!mac.ok()) return mac.error();
  return signing + "." + Base64URLEncode(*mac);
}

Result<TokenClaims> VerifyToken(std::string_view token, std::string_view key, int64_t now) {
  size_t a = token.find('.');
  // With no first dot b becomes npos too, so one test below covers both zero dots and one. In
  // "aa.bb.cc" a is 2 and b is 5, which puts the claims at substr(3, 2).
  size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos)
    return errors::New("token contains an invalid number of segments");
  auto header = Base64URLDecode(token.substr(0, a));
  if (!header.ok()) return header.error();
  // With exceptions off, bad JSON yields a discarded value, which the is_object test rejects.
  nlohmann::json h = nlohmann::json::parse(*header, nullptr, false);
  if (!h.is_object()) return errors::New("token header is not a JSON object");
  auto alg = h.find("alg");
  std::string method = alg != h.end() && alg->is_string() ? alg->get<std::string>() : std::string();
  // Only HS256: a token naming another method, HMAC or not, is refused.
  if (method != "HS256") return errors::WithCode(errors::Errorf("Unexpected signing method {}", method), 2, true);

  auto sig = Base64URLDecode(token.substr(b + 1));
  if (!sig.ok()) return sig.error();
  // The MAC covers the text as received, not re-encoded JSON, so another issuer's key order or
  // spacing does not matter.
  auto mac = HMACSHA256(key, token.substr(0, b));
  if (!mac.ok()) return mac.error();
  // The sizes are compared first because CRYPTO_memcmp reads mac->size() bytes from both buffers.
  if (sig->size() != mac->size() || CRYPTO_memcmp(sig->data(), mac->data(), mac->size()) != 0)
    return errors::New("signature is invalid");

  auto body = Base64URLDecode(token.substr(a + 1, b - a - 1));
  if (!body.ok()) return body.error();
  nlohmann::json c = nlohmann::json::parse(*body, nullptr, false);
  if (!c.is_object()) return errors::New("token claims are not a JSON object");
  TokenClaims out;
  bool hasExp = false, hasIat = false, hasNbf = false;
  if (!TimeClaim(c, "exp", out.exp, hasExp) || !TimeClaim(c, "iat", out.iat, hasIat) ||
      !TimeClaim(c, "nbf", out.nbf, hasNbf))
    return errors::New("token time claims are malformed");
  // A token without an end would stay valid for ever.
  if (!hasExp) return errors::New("token has no expiry");
  // The bounds are inclusive: with exp 1000 a token still passes at 1000 and fails at 1001.
  if (now > out.exp) return errors::New("token is expired");
  if (hasIat && now < out.iat) return errors::New("token used before issued");
  if (hasNbf && now < out.nbf) return errors::New("token is not valid yet");
  auto text = [&](const char* name) {
    auto it = c.find(name);
    return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.aud = text("aud");
  out.sub = text("sub");
  out.iss = text("iss");
  return out;
}

}  // namespace jorv::controlagent::api
