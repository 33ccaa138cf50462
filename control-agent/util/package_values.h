// Values the control agent's packages share: route prefixes and the error
// values callers recognise by identity.
#pragma once

#include <string_view>

#include "common/errors/errors.h"

namespace jorv::controlagent::util {

// The common REST prefix, and that of every request of the primary to a
// proxy ("https://" + address + ":" + port + PROXY_PREFIX + route).
inline constexpr std::string_view API_PREFIX = "/api/v1beta/";
inline constexpr std::string_view PROXY_PREFIX = "/api/v1beta/proxy/";

// "credential not in secret store": what the secret-store reads return for
// a missing node or administrator entry. Recognise it with IsErr.
extern const Error ErrCredentialNotProtected;
// "authentication failed": a service command's REST call refused with 401.
extern const Error ErrBadAuth;

// True when err is that very value.
inline bool IsErr(const Error& err, const Error& value) { return err && err.get() == value.get(); }

}  // namespace jorv::controlagent::util
