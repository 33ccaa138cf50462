/*
 * Creates, lists and revokes registration and API keys for the online key commands, and converts
 * the listing to JSON and back. The three handlers each look up the secret store per request and
 * leave changes to it. AllKeysJSON and AllKeysFromJSON are a pair: the server writes what the
 * command parses, so a field or time format changed in one must change in the other.
 */
#include "control-agent/api/key_handlers.h"

#include <nlohmann/json.hpp>

#include "common/http/request.h"
#include "common/logs/logs.h"
#include "control-agent/api/auth.h"
#include "control-agent/api/body.h"
#include "control-agent/pod/credentials/secret_store.h"
#include "control-agent/util/respond.h"

namespace jorv::controlagent::api {

namespace {

// A store function set in the environment takes precedence over the process-wide store. The result
// may be null, which each handler checks for.
std::shared_ptr<sec::AgentCommonConfig> StoreOf(const AuthEnv& env) {
  return env.store ? env.store() : sec::GlobalAgentCommonConfig();
}

// A missing or null time is no error and gives a default Time; a value of another type, or a text
// that does not parse, is.
Result<jorv::util::Time> TimeOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return jorv::util::Time();
  if (!it->is_string()) return errors::Errorf("\"{}\" is not a time", key);
  return jorv::util::Time::ParseRFC3339(it->get<std::string>());
}

// More forgiving than TimeOf: a value of the wrong type is treated like a missing one and gives an
// empty text.
std::string TextOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

nlohmann::ordered_json AllKeysJSON(const AllKeys& keys) {
  nlohmann::ordered_json reg = nlohmann::ordered_json::object(), api = nlohmann::ordered_json::object();
  for (const auto& [k, t] : keys.RegistrationKeys) reg[k] = t.FormatRFC3339Nano();
  for (const auto& [k, rec] : keys.APIKeys) {
    // The map holds pointers, and a null record is left out of the listing instead of being
    // dereferenced.
    if (!rec) continue;
    // Only these five fields are copied, so anything else the record holds stays out of the reply.
    // A new field must be added here and in AllKeysFromJSON to reach the commands.
    api[k] = nlohmann::ordered_json{{"identifier", rec->Identifier},
                                    {"key", rec->Key},
                                    {"created", rec->Created.FormatRFC3339Nano()},
                                    {"revoked", rec->Revoked.FormatRFC3339Nano()},
                                    {"hostname", rec->Hostname}};
  }
  return nlohmann::ordered_json{{"registration_keys", reg}, {"api_keys", api}};
}

Result<AllKeys> AllKeysFromJSON(const std::string& body) {
  // With exceptions turned off, malformed text gives a discarded value. That is no object either,
  // so it meets the same error as a valid array or number.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return errors::New("the key listing is not a JSON object");
  AllKeys out;
  // A section that is missing or not an object leaves its map empty, so {} reads as an empty
  // listing. A bad entry within a section fails the whole listing.
  if (auto reg = j.find("registration_keys"); reg != j.end() && reg->is_object()) {
    for (auto& [k, v] : reg->items()) {
      if (!v.is_string()) return errors::Errorf("registration key {} has no creation time", k);
      auto t = jorv::util::Time::ParseRFC3339(v.get<std::string>());
      if (!t.ok()) return t.error();
      out.RegistrationKeys[k] = *t;
    }
  }
  if (auto api = j.find("api_keys"); api != j.end() && api->is_object()) {
    for (auto& [k, v] : api->items()) {
      if (!v.is_object()) return errors::Errorf("API key {} is no record", k);
      auto rec = std::make_shared<sec::APIKey>();
      rec->Identifier = TextOf(v, "identifier");
      rec->Key = TextOf(v, "key");
      rec->Hostname = TextOf(v, "hostname");
      auto created = TimeOf(v, "created");
      auto revoked = TimeOf(v, "revoked");
      if (!created.ok()) return created.error();
      if (!revoked.ok()) return revoked.error();
      rec->Created = *created;
      rec->Revoked = *revoked;
      out.APIKeys[k] = rec;
    }
  }
  return out;
}

http::Handler GenerateRegistrationKeyOnline(std::shared_ptr<const AuthEnv> env) {
  return [env = std::move(env)](http::Request& r, http::Response& w) {
    // No body at all asks for a key without an identifier.
    std::string identifier;
    if (!r.body.empty()) {
      auto body = BodyFields::Read(r.body);
      // The order of the two tests matters: body may be dereferenced only after ok() has held.
      if (!body.ok() || body->Text("identifier", identifier))
        return util::RespondWithError(w, 400, "JSON decoding failed");
    }
    // An empty identifier skips the check, since it asks for a key not tied to an account.
    if (!identifier.empty() && !pod::IsAccountIdentifier(identifier))
      return util::RespondWithError(w, 400,
                                    "identifier: " + identifier + " does not validate as an account identifier");
    auto store = StoreOf(*env);
    if (!store) return util::RespondWithError(w, 500, "no secret store");
    auto key = pod::GenerateRegistrationKeyInternal(*store, identifier);
    if (!key.ok()) {
      logs::LogErrorWithMsg("Failed to generate registration key", {logs::Err(key.error())});
      return util::RespondWithError(w, 500, key.error().Message());
    }
    util::RespondWithJSON(
        w, 200, nlohmann::ordered_json{{"key", key->Key}, {"creation_time", key->CreationTime.FormatRFC3339Nano()}});
  };
}

http::Handler ListAllKeysOnline(std::shared_ptr<const AuthEnv> env) {
  return [env = std::move(env)](http::Request&, http::Response& w) {
    AllKeys keys;
    // Without a store the reply is still 200, with both sections empty.
    if (auto store = StoreOf(*env)) {
      keys.RegistrationKeys = store->GetAllRegistrationKeys();
      keys.APIKeys = store->GetAllAPIKeys();
    }
    util::RespondWithJSON(w, 200, AllKeysJSON(keys));
  };
}

http::Handler RevokeKeyOnline(std::shared_ptr<const AuthEnv> env) {
  return [env = std::move(env)](http::Request& r, http::Response& w) {
    const std::string raw = r.pathVars["key"];
    auto key = http::QueryUnescape(raw);
    if (!key) {
      logs::LogErrorWithMsg("Unable to decode key", {logs::String("key", raw)});
      key = "";
    }
    auto store = StoreOf(*env);
    // A missing store becomes an ordinary error here, so it takes the same path as a failed
    // revocation: logged, then 500 without a body.
    Error err = store ? pod::RevokeStoredKey(*store, *key) : errors::New("no secret store");
    if (err) {
      logs::LogErrorWithMsg("Error saving secret store", {logs::Err(err)});
      w.WriteHeader(500);
      return;
    }
    w.WriteHeader(200);
  };
}

}  // namespace jorv::controlagent::api
