// The four authenticators of the primary REST API and the bearer tokens of
// POST auth.
//
// Each authenticator checks one kind of credential, picks the pod that
// serves the request and hands the request on, with that pod and the kind of
// authentication in Request::env (keys below), to the next handler (the
// admission gate). A refused credential is answered at once with
// {"error": text}; the next handler is not called.
//
// - BasicAuth: a registration key ("X-Registry-Key"), or basic
//   authentication with the instance owner's OS user (optionally acting for
//   an API key through "X-As-User") or with an API key and its secret.
// - JWTAuth: a bearer token of ReturnJWT whose subject is an unrevoked API
//   key of the store that an account pod is registered under.
// - MTLSAuth: a partner's client certificate accepted for the account named
//   by the query parameter "identifier".
// - InsecureAuth: none; the common pod.
//
// Everything the authenticators consult comes through AuthEnv, so that tests
// can give their own store, registry, defender and password-check service.
//
// Thread safety: the returned handlers may run on any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "common/http/middleware.h"

namespace jorv::sec {
class AgentCommonConfig;
}
namespace jorv::controlagent::pod {
class Pod;
class Pods;
}
namespace jorv::controlagent::user {
class Defender;
}

namespace jorv::controlagent::api {

class PartnerCertificates;

// Request::env keys; values are std::shared_ptr<pod::Pod> ("pod") and
// std::string (the others).
inline constexpr const char* kCtxPod = "pod";
inline constexpr const char* kCtxAuth = "auth";
inline constexpr const char* kCtxRegistryKey = "X-Registry-Key";
inline constexpr const char* kCtxHost = "host";

inline constexpr std::chrono::seconds kTokenLifetime{86400};

// The account pods as the authenticators look them up (the registry of
// account pods implements it).
class AccountPods {
 public:
  virtual ~AccountPods() = default;
  // The pod registered under an API key, or null.
  virtual std::shared_ptr<pod::Pod> ByKey(const std::string& key) const = 0;
  // The first pod whose user name equals identifier, or null.
  virtual std::shared_ptr<pod::Pod> ByIdentifier(const std::string& identifier) const = 0;
  // Every account pod, in the order the registry took them up.
  virtual std::vector<std::shared_ptr<pod::Pod>> List() const = 0;
};

// The look-ups of a registry of account pods; the registry must outlive it.
std::shared_ptr<const AccountPods> AccountPodsOf(const pod::Pods& registry);

struct AuthEnv {
  std::shared_ptr<pod::Pod> common;       // the common pod; required
  std::shared_ptr<const AccountPods> pods;  // none: no account is found
  // The registry that registration adds accounts and keys to; null: HuxPods.
  // pods must look up the same registry.
  pod::Pods* registry = nullptr;
  // The secret store; empty: the process's store at the time of the call.
  std::function<std::shared_ptr<sec::AgentCommonConfig>()> store;
  // The login defender; null: the process's. Must outlive the handlers.
  user::Defender* defender = nullptr;
  // The password-check socket; "": <$HOME>/QUVDB1/quvdbauth.
  std::string passwordCheckSocket;
  // The HMAC key of the tokens; empty: the process's agent key.
  std::function<Result<std::string>()> tokenKey;
  // The partners' certificates and their accounts; null: the process's
  // (GlobalPartnerCertificates).
  std::shared_ptr<PartnerCertificates> partners;
  // The DER of the certificate this server presents; empty: the agent's own.
  std::function<std::string()> ownCertificate;
  // The OS host name; empty: gethostname.
  std::function<std::string()> hostName;
  // Test-only: runs before an account route's handler or one that is not
  // built yet, so tests can hold requests inside the gate. Empty in the
  // agent.
  std::function<void(http::Request&)> holdLaterHandlers;
  // The longest a request waits in the admission gate (the request time-out).
  std::chrono::milliseconds gateWaitBound = std::chrono::seconds(540);
};

// The agent's environment: the common pod, the process's registry of
// account pods (HuxPods), store, defender and keys.
std::shared_ptr<const AuthEnv> DefaultAuthEnv(std::shared_ptr<pod::Pod> common);

// The partner certificates env names, or the process's; may be null.
std::shared_ptr<PartnerCertificates> PartnersOf(const AuthEnv& env);

// The values the authenticators stored; null / "" when absent.
std::shared_ptr<pod::Pod> RequestPod(const http::Request& r);
// Stores the pod that serves r and marks r's access-log lines with its
// account.
void SetRequestPod(http::Request& r, std::shared_ptr<pod::Pod> p);
std::string RequestValue(const http::Request& r, const char* key);

// The authenticators; env must outlive the handlers.
http::Handler BasicAuth(http::Handler fn, std::shared_ptr<const AuthEnv> env);
http::Handler JWTAuth(http::Handler fn, std::shared_ptr<const AuthEnv> env);
http::Handler MTLSAuth(http::Handler fn, std::shared_ptr<const AuthEnv> env);
http::Handler InsecureAuth(http::Handler fn, std::shared_ptr<const AuthEnv> env);

// The handler of POST auth: a token for the account pod of "pod".
http::Handler ReturnJWT(std::shared_ptr<const AuthEnv> env);

// The HMAC key of the process's agent key: its private scalar, big-endian,
// without leading zero bytes.
Result<std::string> AgentTokenKey();

}  // namespace jorv::controlagent::api
