/*
 * Decides which pod serves a request, by registration key, password, token or client certificate.
 * An authenticator is a closure over a shared AuthEnv that either answers with an error body or
 * stores the pod in Request::env and calls the wrapped handler, so a handler that runs can rely on
 * what was stored before it. ReturnJWT belongs behind such an authenticator: it signs claims about
 * the stored pod, and JWTAuth later checks them with a key from the same source. Dependencies that
 * AuthEnv leaves empty are looked up in the process at the time of the request. Failed logins are
 * kept in the defender, so a lock outlasts the request that caused it.
 */
#include "control-agent/api/auth.h"


#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/http/server.h"
#include "common/logs/logs.h"
#include "common/util/time.h"
#include "control-agent/api/auth_token.h"
#include "control-agent/api/live_log.h"
#include "control-agent/api/partner_certs.h"
#include "control-agent/api/request_log.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/hux_pods.h"
#include "control-agent/user/defender.h"
#include "control-agent/user/os_cred.h"
#include "control-agent/user/pod_user.h"
#include "control-agent/util/respond.h"
#include "security/sec/agent_security.h"
#include "security/sec/base64.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::api {

namespace {

// Returns nothing, so that a handler can answer and stop in one statement, as in "return
// Refuse(...)".
void Refuse(http::Response& w, int status, const std::string& text) {
  util::RespondWithJSON(w, status, nlohmann::ordered_json{{"error", text}});
}

// "2026-03-01 17:05:09" on the host's local clock.
std::string LockTime(jorv::util::Time t) {
  time_t secs = static_cast<time_t>(t.Unix());
  tm local{};
  // localtime_r fills a caller's buffer; plain localtime shares a static one between the threads
  // that run handlers.
  localtime_r(&secs, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// Called per request, so a store that replaces the process's one is picked up without building the
// handlers again. The result may be null, which callers treat as a store without keys.
std::shared_ptr<sec::AgentCommonConfig> Store(const AuthEnv& env) {
  return env.store ? env.store() : sec::GlobalAgentCommonConfig();
}

user::Defender& DefenderOf(const AuthEnv& env) { return env.defender ? *env.defender : user::ProcessDefender(); }

// An environment without pods reads like an unknown key.
std::shared_ptr<pod::Pod> PodByKey(const AuthEnv& env, const std::string& key) {
  return env.pods ? env.pods->ByKey(key) : nullptr;
}

// The unrevoked API key record of the store, or null.
sec::APIKeyPtr StoredAPIKey(const std::shared_ptr<sec::AgentCommonConfig>& store, const std::string& key,
                            bool& revoked) {
  // Set first because the early returns below leave it alone. A revoked record is still returned,
  // with this flag set, so a caller must test both; BasicAuth needs the difference to answer
  // "Revoked API key" instead of "Invalid key".
  revoked = false;
  if (!store || !store->Exists(key, sec::APIKeyType)) return nullptr;
  auto v = store->UnwrapInterface(key, sec::APIKeyType);
  if (!v.ok()) return nullptr;
  // Two things can be missing here: the variant may hold another type, or hold an empty pointer.
  auto* rec = std::get_if<sec::APIKeyPtr>(&*v);
  if (!rec || !*rec) return nullptr;
  revoked = (*rec)->IsRevoked();
  return *rec;
}

// The sizes are compared before the bytes because CRYPTO_memcmp reads secret.size() bytes from
// both buffers.
bool SameSecret(const std::string& presented, const std::string& secret) {
  // A secret that cannot be had reads as empty: it never matches, not even
  // an empty password. Constant time over the length; lengths are not secret.
  return !secret.empty() && presented.size() == secret.size() &&
         CRYPTO_memcmp(presented.data(), secret.data(), secret.size()) == 0;
}

// "Basic " + base64(user:password); the scheme's name in any case.
bool ParseBasic(const std::string& header, std::string& user, std::string& pwd) {
  constexpr std::string_view kScheme = "basic ";
  if (header.size() < kScheme.size()) return false;
  // The scheme constant is in lower case, so just the header's side is folded. The cast matters
  // because tolower is undefined for a negative char.
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return false;
  auto decoded = sec::Base64Decode(std::string_view(header).substr(kScheme.size()));
  if (!decoded.ok()) return false;
  // The first colon splits, so a password may contain colons but a user name cannot: "a:b:c" gives
  // user "a" and password "b:c".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  user = decoded->substr(0, colon);
  pwd = decoded->substr(colon + 1);
  return true;
}

std::string OSHostName() {
  char buf[256] = {};
  // The last byte is kept out of the call and stays zero, so a name cut to fit is still
  // terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The token key of the process's identity, made once per identity.
struct TokenKeyCache {
  // Guards both fields below, which must change together.
  std::mutex mu;
  // Weak, so the cache does not keep a replaced identity alive. Once that identity is gone, lock()
  // gives null, which cannot equal the current one, and the key is derived again.
  std::weak_ptr<sec::AgentSecurityConfig> of;
  std::string key;
};

// Adapts the registry to AccountPods. The registry's look-ups return a pair, of which the pod is
// the first half.
class RegistryPods final : public AccountPods {
 public:
  explicit RegistryPods(const pod::Pods& r) : r_(r) {}
  std::shared_ptr<pod::Pod> ByKey(const std::string& key) const override { return r_.GetHuxPodByKey(key).first; }
  std::shared_ptr<pod::Pod> ByIdentifier(const std::string& identifier) const override {
    return r_.GetHuxPodByIdentifier(identifier).first;
  }
  std::vector<std::shared_ptr<pod::Pod>> List() const override { return r_.List(); }

 private:
  const pod::Pods& r_;  // not owned: the process's registry
};

}  // namespace

std::shared_ptr<const AccountPods> AccountPodsOf(const pod::Pods& registry) {
  return std::make_shared<RegistryPods>(registry);
}

// Sets just the common pod and the look-ups; the fields left empty select the process's store,
// defender and keys on use.
std::shared_ptr<const AuthEnv> DefaultAuthEnv(std::shared_ptr<pod::Pod> common) {
  auto env = std::make_shared<AuthEnv>();
  env->common = std::move(common);
  env->pods = AccountPodsOf(pod::HuxPods);
  return env;
}

std::shared_ptr<pod::Pod> RequestPod(const http::Request& r) {
  auto it = r.env.find(kCtxPod);
  if (it == r.env.end()) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the entry
  // must hold exactly a shared_ptr to Pod.
  auto* p = std::any_cast<std::shared_ptr<pod::Pod>>(&it->second);
  return p ? *p : nullptr;
}

void SetRequestPod(http::Request& r, std::shared_ptr<pod::Pod> p) {
  // Has to come before the move below, which empties p. A null pod is stored as well and reads
  // back like an absent one.
  if (p) SetLogAccount(r, AccountOf(*p));
  r.env[kCtxPod] = std::move(p);
}

std::string RequestValue(const http::Request& r, const char* key) {
  auto it = r.env.find(key);
  if (it == r.env.end()) return "";
  // Matches std::string alone. This is why the authenticators store std::string("sys") and not the
  // bare literal, which would be held as a const char* and read back as "".
  auto* s = std::any_cast<std::string>(&it->second);
  return s ? *s : "";
}

Result<std::string> AgentTokenKey() {
  static TokenKeyCache cache;
  auto identity = sec::GlobalAgentSecurityConfig();
  if (!identity) return errors::New("the agent's key is not set up");
  std::lock_guard g(cache.mu);
  // The same identity object means the same key, so the scalar is extracted again only after the
  // identity was replaced.
  if (cache.of.lock() == identity && !cache.key.empty()) return cache.key;
  sec::PKeyPtr pk = identity->PrivateKey();
  if (!pk) return errors::New("the agent's private key cannot be read");
  BIGNUM* bn = nullptr;
  // bn is null on entry, which makes OpenSSL allocate the number; it then belongs to this function
  // and is released below.
  if (!EVP_PKEY_get_bn_param(pk.get(), OSSL_PKEY_PARAM_PRIV_KEY, &bn) || !bn)
    return errors::New("the agent's private key has no scalar");
  // BN_num_bytes is the shortest length that holds the value, so a scalar whose top byte is zero
  // gives a key one byte shorter. Padding it to a fixed width would change such a key and void the
  // tokens signed with it.
  std::string key(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(key.data()));
  BN_clear_free(bn);
  cache.of = identity;
  cache.key = key;
  return key;
}

// Tries the credentials in a fixed order: the registration header, then the OS user, then the API
// key.
http::Handler BasicAuth(http::Handler fn, std::shared_ptr<const AuthEnv> env) {
  return [fn = std::move(fn), env = std::move(env)](http::Request& r, http::Response& w) {
    user::Defender& defender = DefenderOf(*env);
    auto store = Store(*env);
    // The header's presence decides, even with an empty value. From here the request cannot fall
    // through to basic authentication.
    if (r.headers.Has(kCtxRegistryKey)) {
      std::string value = r.headers.Get(kCtxRegistryKey);
      // One record, named after the header, counts the failures of all registration attempts
      // together. The lock is tested before the value, so a correct key is refused too while it
      // lasts.
      auto rec = defender.FindOrAdd(kCtxRegistryKey, user::SERVICE_ACC);
      if (rec->Locked()) return Refuse(w, 401, "Account locked until " + LockTime(rec->NextTime()));
      if (store && !value.empty() && store->Exists(value, sec::RegistrationKeyType)) {
        SetRequestPod(r, env->common);
        r.env[kCtxRegistryKey] = value;
        r.env[kCtxAuth] = std::string("registry");
        return fn(r, w);
      }
      rec->AddFailedAttempt(jorv::util::Time::Now(), "");
      rec->CalculateNextTime();
      return Refuse(w, 401, std::string("Failed attempt to login as account ") + kCtxRegistryKey);
    }

    std::string name, pwd;
    if (!ParseBasic(r.headers.Get("Authorization"), name, pwd))
      return Refuse(w, 400, "Invalid basic authentication");

    std::string key = name;
    bool waived = false;
    // A name that is a stored API key skips the OS check altogether. With any other name the
    // password-check service is asked first.
    if (!store || !store->Exists(name, sec::APIKeyType)) {
      logs::LogDebug(logs::TrApi, "Begin system authentication");
      user::PasswordCheck check;
      check.socketPath = env->passwordCheckSocket;
      auto os = user::IsCurrentOSCred(defender, check, name, pwd);
      // Code 1 stands for a wrong user name or password and gives 401. Other errors, such as a
      // service that cannot be reached, give 400.
      if (!os.ok()) return Refuse(w, errors::Code(os.error()) == 1 ? 401 : 400, os.error().Message());
      // False without an error means that the name is not the OS user's; it is then looked up as
      // an API key below and refused as "Invalid key".
      if (*os) {
        logs::LogDebug(logs::TrApi, "Successful system authentication");
        if (!r.headers.Has("X-As-User")) {
          SetRequestPod(r, env->common);
          r.env[kCtxAuth] = std::string("sys");
          return fn(r, w);
        }
        key = r.headers.Get("X-As-User");
        logs::LogDebug(logs::TrApi, "Impersonating another user",
                       {logs::String("OS username", name), logs::String("as user", key)});
        // Waives the secret alone: the key must still be stored, unrevoked, served by a pod and
        // not locked. No "auth" value is set, so the gate sees an ordinary account request.
        waived = true;
      }
    }

    bool revoked = false;
    auto rec = StoredAPIKey(store, key, revoked);
    if (!rec) return Refuse(w, 401, "Invalid key");
    if (revoked) return Refuse(w, 401, "Revoked API key");
    auto account = PodByKey(*env, key);
    if (!account) return Refuse(w, 400, "Pod missing for API key");
    // Reached only with a stored key and its pod, so unknown names do not fill the defender with
    // records.
    auto login = defender.FindOrAdd(key, user::HUX_ACC);
    if (login->Locked()) return Refuse(w, 401, "Account locked until " + LockTime(login->NextTime()));
    // An account without a user, or with an unreadable secret, counts as a failed login unless the
    // secret was waived.
    if (waived || (account->PUser && SameSecret(pwd, account->PUser->APISecret()))) {
      SetRequestPod(r, account);
      return fn(r, w);
    }
    login->AddFailedAttempt(jorv::util::Time::Now(), "");
    login->CalculateNextTime();
    Refuse(w, 401, "Failed attempt to login as account " + key);
  };
}

// Checks the header's form, then the token, then the account behind its subject. The first and
// last refuse with one text and the middle with another.
http::Handler JWTAuth(http::Handler fn, std::shared_ptr<const AuthEnv> env) {
  return [fn = std::move(fn), env = std::move(env)](http::Request& r, http::Response& w) {
    std::string header = r.headers.Get("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    size_t at = header.find(kBearer);
    // Exactly one "Bearer " splits the header into two pieces.
    if (at == std::string::npos || header.find(kBearer, at + kBearer.size()) != std::string::npos)
      return Refuse(w, 401, "Unreconginized JWT token");
    // For "Bearer abc", at is 0 and the token starts at 7. Unlike the basic scheme, the word is
    // matched with its case.
    std::string token = header.substr(at + kBearer.size());
    auto key = env->tokenKey ? env->tokenKey() : AgentTokenKey();
    if (!key.ok()) return Refuse(w, 401, "Unreconginized HWT token");
    auto claims = VerifyToken(token, *key, jorv::util::Time::Now().Unix());
    if (!claims.ok()) {
      // The cause goes to the debug log; the caller gets one text whether the signature, the
      // method or a time was wrong.
      logs::LogDebug(logs::TrApi, "bearer token refused", [&] { return logs::Fields{logs::Err(claims.error())}; });
      return Refuse(w, 401, "Unreconginized HWT token");
    }
    // A token holds only while its key is in the store and not revoked.
    bool revoked = false;
    // An empty subject is turned away before the store is asked. The next line needs both tests
    // because a revoked record is returned as well.
    auto rec = claims->sub.empty() ? nullptr : StoredAPIKey(Store(*env), claims->sub, revoked);
    auto account = rec && !revoked ? PodByKey(*env, claims->sub) : nullptr;
    if (!account) return Refuse(w, 401, "Unreconginized JWT token");

    std::string hostHeader = r.headers.Get("Host");
    std::string host = hostHeader.substr(0, hostHeader.find(':'));
    std::string osHost = env->hostName ? env->hostName() : OSHostName();
    if (host.empty() || host == "localhost") host = osHost;
    logs::LogDebug(logs::TrApi, "host names", [&] {
      return logs::Fields{logs::String("host from url", host), logs::String("Host from OS", osHost)};
    });
    r.env[kCtxHost] = host;
    SetRequestPod(r, account);
    fn(r, w);
  };
}

std::shared_ptr<PartnerCertificates> PartnersOf(const AuthEnv& env) {
  return env.partners ? env.partners : GlobalPartnerCertificates();
}

// Looks up the account first and then asks whether the presented certificate is accepted for that
// very identifier, so one partner's certificate does not open another's account.
http::Handler MTLSAuth(http::Handler fn, std::shared_ptr<const AuthEnv> env) {
  return [fn = std::move(fn), env = std::move(env)](http::Request& r, http::Response& w) {
    std::string path(r.Path());
    auto cert = r.env.find(http::kEnvPeerCertificate);
    const std::string* der = cert == r.env.end() ? nullptr : std::any_cast<std::string>(&cert->second);
    // Serves two refusals below, a missing certificate and one not accepted for the account, which
    // therefore read the same.
    std::string noCert = "No valid client certificate is attached for " + path;
    if (!der || der->empty()) return Refuse(w, 400, errors::WithCode(errors::New(noCert), 5, true).Message());
    std::string identifier = r.QueryValue("identifier");
    auto account = env->pods ? env->pods->ByIdentifier(identifier) : nullptr;
    if (!account) {
      auto err = errors::WithCode(
          errors::New("Storage Strivel Plus with identifier " + identifier + " not found"), 5, true);
      return Refuse(w, 400, err.Message());
    }
    auto partners = PartnersOf(*env);
    if (!partners || !partners->Accepted(identifier, *der))
      return Refuse(w, 400, errors::WithCode(errors::New(noCert), 5, true).Message());
    SetRequestPod(r, account);
    fn(r, w);
  };
}

// Looks at no credential. The "insecure" mark lets the gate tell these requests from those of the
// other authenticators.
http::Handler InsecureAuth(http::Handler fn, std::shared_ptr<const AuthEnv> env) {
  return [fn = std::move(fn), env = std::move(env)](http::Request& r, http::Response& w) {
    SetRequestPod(r, env->common);
    r.env[kCtxAuth] = std::string("insecure");
    fn(r, w);
  };
}

http::Handler ReturnJWT(std::shared_ptr<const AuthEnv> env) {
  return [env = std::move(env)](http::Request& r, http::Response& w) {
    auto account = RequestPod(r);
    TokenClaims c;
    // Without an account user, aud and sub stay empty; JWTAuth refuses a token with an empty
    // subject.
    if (account && account->PUser) {
      c.aud = account->PUser->Name;
      c.sub = account->PUser->APIKey();
    }
    if (account) c.iss = account->S.PodName;
    c.iat = c.nbf = jorv::util::Time::Now().Unix();
    // With iat 1000 the token runs from 1000 to 87400, both in Unix seconds.
    c.exp = c.iat + kTokenLifetime.count();
    auto key = env->tokenKey ? env->tokenKey() : AgentTokenKey();
    // A key that could not be had takes the same error path as a failed signature.
    Result<std::string> token = key.ok() ? SignToken(c, *key) : Result<std::string>(key.error());
    if (!token.ok()) {
      Error err = errors::WithCode(token.error(), 2, true);
      return Refuse(w, errors::TranslateCodeToHTTPStatus(err), err.Message());
    }
    nlohmann::ordered_json claims = c;
    util::RespondWithJSON(w, 200, nlohmann::ordered_json{{"Claims", claims}, {"token_string", *token}});
  };
}

}  // namespace jorv::controlagent::api
