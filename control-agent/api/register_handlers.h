// POST register: a registration key becomes a Hux account with its own
// account pod, API key and API secret, or, when the key was made for a known
// account, that account's new API key in place of its present ones.
//
// Thread safety: registrations are serialised from the look-up of the
// identifier to the reply, so two keys cannot make one account twice or pass
// the limit of account pods together.
#pragma once

#include <memory>

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

struct AuthEnv;

inline constexpr int kAPIKeyLength = 16;
inline constexpr int kAPISecretLength = 40;
inline constexpr const char* kAPIKeyLetters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr const char* kAPISecretLetters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz/+";

// The handler behind BasicAuth with a registration key; env must outlive it.
http::Handler RegisterPod(std::shared_ptr<const AuthEnv> env);

}  // namespace jorv::controlagent::api
