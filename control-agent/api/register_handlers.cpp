#include "control-agent/api/register_handlers.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/errors/errors.h"
#include "common/logs/logs.h"
#include "control-agent/api/auth.h"
#include "control-agent/api/body.h"
#include "control-agent/pod/core/config_checks.h"
#include "control-agent/pod/credentials/secret_store.h"
#include "control-agent/pod/hux_pods.h"
#include "control-agent/util/respond.h"
#include "security/sec/password.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::api {

namespace {

struct RegisterReq {
  std::string identifier;
  std::string hostname;
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool Decode(const std::string& body, RegisterReq& out) {
  auto j = BodyFields::Read(body);
  return j.ok() && !j->Text("identifier", out.identifier) && !j->Text("hostname", out.hostname);
}

std::mutex& RegistrationMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

http::Handler RegisterPod(std::shared_ptr<const AuthEnv> env) {
  return [env = std::move(env)](http::Request& r, http::Response& w) {
    RegisterReq req;
    if (!Decode(r.body, req)) return util::RespondWithError(w, 400, "JSON decoding failed");
    if (req.identifier.size() < 8 || req.identifier.size() > 20)
      return util::RespondWithError(
          w, 400, "Invalid range of identifier, must be no less than 8 and no more than 20 characters");
    // The identifier names the account's directories and databases and
    // reaches server commands; a "." would also make node names that pool
    // discovery cannot take apart again.
    if (!pod::IsAccountIdentifier(req.identifier))
      return util::RespondWithError(w, 400, "Invalid identifier, only letters, digits, \"-\" and \"_\" are allowed");
    if (!req.hostname.empty() && !pod::IsValidHost(req.hostname))
      return util::RespondWithError(w, 400, fmt::format("hostname: {} does not validate as host", req.hostname));
    const std::string regKey = RequestValue(r, kCtxRegistryKey);
    auto store = env->store ? env->store() : sec::GlobalAgentCommonConfig();
    if (!store || regKey.empty()) return util::RespondWithError(w, 500, "no secret store for the registration");
    pod::Pods& registry = env->registry ? *env->registry : pod::HuxPods;

    std::lock_guard serial(RegistrationMutex());
    auto [existing, found] = registry.GetHuxPodByIdentifier(req.identifier);
    if (!found) {
      // Another account's identifier in other case would share its
      // directories and databases on file systems and servers that ignore case.
      const std::string lower = Lower(req.identifier);
      for (const auto& p : registry.List())
        if (p->PUser && Lower(p->PUser->Name) == lower)
          return util::RespondWithError(
              w, 400, fmt::format("Identifier {} is taken by account {}", req.identifier, p->PUser->Name));
      if (registry.Len() >= pod::kMaxHuxPods)
        return util::RespondWithError(
            w, 500,
            fmt::format("Amount of registered Storage Strivel Plus accounts exceeds the threshold {}",
                        pod::kMaxHuxPods));
    }
    // A key takes over a known account only when it was made for it, and a
    // key made for an account serves no other.
    const std::string boundTo = pod::RegistrationKeyAccount(*store, regKey);
    if (found && boundTo != req.identifier)
      return util::RespondWithError(w, 400, fmt::format("Registration key is not for account {}", req.identifier));
    if (!found && !boundTo.empty())
      return util::RespondWithError(w, 400, fmt::format("Registration key is for account {}", boundTo));

    // Spent from here on, whatever follows; a key that could not be spent on
    // disk would come back at the next start, so nothing is made with it.
    if (Error err = pod::SpendRegistrationKey(*store, regKey)) {
      logs::LogErrorWithMsg("Spending the registration key failed", {logs::Err(err)});
      return util::RespondWithError(w, 500, "Spending the registration key failed: " + err.Message());
    }

    auto key = sec::GenerateSecret(kAPIKeyLength, kAPIKeyLetters);
    auto secret = sec::GenerateSecret(kAPISecretLength, kAPISecretLetters);
    if (!key.ok()) return util::RespondWithError(w, 500, key.error().Message());
    if (!secret.ok()) return util::RespondWithError(w, 500, secret.error().Message());
    auto rec = std::make_shared<sec::APIKey>();
    rec->Identifier = req.identifier;
    rec->Hostname = req.hostname;
    rec->Key = *key;
    rec->Secret = *secret;  // scrambled in place by the store
    rec->Created = jorv::util::Time::Now();

    std::vector<std::string> oldKeys;
    if (found)
      for (const auto& [k, v] : store->GetAllAPIKeys())
        if (v && v->Identifier == req.identifier) oldKeys.push_back(k);

    auto undo = [&](const Error& err, int status) {
      (void)store->Remove(*key, sec::APIKeyType);
      util::RespondWithError(w, status, err.Message());
    };
    if (Error err = store->Add(*key, rec, sec::APIKeyType)) return undo(err, 500);
    if (found) {
      if (Error err = registry.AddNewAPIKey(*existing, *key))
        return undo(err, errors::TranslateCodeToHTTPStatus(err));
      logs::LogDebug(logs::TrApi, fmt::format("({}) {}", existing->Label(), "pod already registered"),
                     {logs::Int("keys to delete", static_cast<int64_t>(oldKeys.size()))});
      for (const auto& k : oldKeys)
        if (Error err = store->Remove(k, sec::APIKeyType))
          logs::LogErrorWithMsg("Removing an old API key failed", {logs::Err(err)});
    } else if (Error err = registry.AddToGlobalHuxPods(req.identifier, *key)) {
      // The agent goes on serving its other accounts; the key would
      // otherwise make a pod at the next start that was never answered for.
      return undo(err, 500);
    }
    util::RespondWithJSON(w, 200,
                          nlohmann::ordered_json{{"identifier", req.identifier}, {"api_key", *key}, {"api_secret", *secret}});
  };
}

}  // namespace jorv::controlagent::api
