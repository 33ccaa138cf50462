// The registration-key routes that the key commands call on a running
// primary (behind BasicAuth with the instance owner's OS user; a system
// route for the admission gate):
//   POST   internal/registration/key         a new registration key; with
//          the body {"identifier": id} one made for that account, which
//          re-keys it (see register_handlers.h)
//   GET    internal/registration/key         every key (AllKeys), no secret
//   DELETE internal/registration/key/{key}   revokes an API key or removes a
//          registration key
// and the listing's JSON form, which the commands read back.
//
// Thread safety: the handlers may run on any number of threads; the store
// serialises its own changes and writes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "common/http/middleware.h"
#include "common/util/time.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::api {

struct AuthEnv;

// The listing: registration keys with their creation times, and API key
// records (their secrets never leave the store).
struct AllKeys {
  std::map<std::string, jorv::util::Time> RegistrationKeys;  // "registration_keys"
  std::map<std::string, sec::APIKeyPtr> APIKeys;             // "api_keys"
};
// {"registration_keys": {key: time}, "api_keys": {key: {"identifier",
// "key", "created", "revoked", "hostname"}}}: no "secret".
nlohmann::ordered_json AllKeysJSON(const AllKeys& keys);
Result<AllKeys> AllKeysFromJSON(const std::string& body);

// env must outlive the handlers.
http::Handler GenerateRegistrationKeyOnline(std::shared_ptr<const AuthEnv> env);
http::Handler ListAllKeysOnline(std::shared_ptr<const AuthEnv> env);
http::Handler RevokeKeyOnline(std::shared_ptr<const AuthEnv> env);

}  // namespace jorv::controlagent::api
