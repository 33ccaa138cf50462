// Bearer tokens: JSON Web Tokens in compact form, signed with HMAC-SHA256.
//
// Claims: "aud" the account identifier, "sub" its API key, "iss" the pod
// name, "iat" and "nbf" the time of issue and "exp" 24 hours later (whole
// seconds since the epoch). Only HS256 is accepted, a token must carry
// "exp", and the signature is compared in constant time.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"

namespace jorv::controlagent::api {

struct TokenClaims {
  std::string aud, sub, iss;
  int64_t iat = 0, nbf = 0, exp = 0;
};

// The claims object with empty or zero claims left out.
void to_json(nlohmann::ordered_json& j, const TokenClaims& c);

Result<std::string> SignToken(const TokenClaims& claims, std::string_view key);
// The claims of a token whose method, signature and times hold at now
// (seconds since the epoch). "sub" is returned as read; empty when it is
// not text.
Result<TokenClaims> VerifyToken(std::string_view token, std::string_view key, int64_t now);

// Base64url without padding.
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace jorv::controlagent::api
