#include "control-agent/api/auth.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/api/auth_token.h"
#include "control-agent/api/gate.h"
#include "control-agent/api/partner_certs.h"
#include "control-agent/api/testing_primary.h"
#include "control-agent/pod/credentials/secret_store.h"
#include "control-agent/user/testing_password_check.h"
#include "security/sec/agent_security.h"

namespace jorv::controlagent::api {
namespace {

using testing::PrimaryFixture;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kOSPassword = "instance owner's password";

// Leaves Start() to the tests, so that they can first change env_, the store or the service. The
// accounts "acme" and "beta" exist in all of them, which lets a test show that what happens to one
// leaves the other alone.
class AuthTest : public PrimaryFixture {
 protected:
  void SetUp() override {
    PrimaryFixture::SetUp();
    auto me = user::testing::CurrentAccount();
    ASSERT_TRUE(me);
    osUser_ = me->name;
    socket_ = dir_.path() + "/quvdbauth";
    // A real service process on a socket in the temporary directory, so the tests do not depend on
    // the machine's own passwords; the name is the account that runs the test, which is the one
    // taken for the instance owner.
    service_ = std::make_unique<user::testing::PasswordCheckService>(JORV_PASSWORD_CHECK, socket_);
    ASSERT_TRUE(service_->ok());
    ASSERT_EQ(service_->Send("user " + osUser_ + " " + kOSPassword), "ok");
    env_->passwordCheckSocket = socket_;
    acme_ = AddAccount("acme", "acme-key", "acme-secret-0016");
    beta_ = AddAccount("beta", "beta-key", "beta-secret-0016");
    // Runs on the server's threads inside the gate, after the authenticator, and so sees exactly
    // what a handler would find in the request.
    env_->holdLaterHandlers = [this](http::Request& r) {
      std::lock_guard g(seenMu_);
      seenHost_ = RequestValue(r, kCtxHost);
      seenPod_ = RequestPod(r);
    };
  }

  // A failed login is reported by the EXPECT and yields "". Parsing has exceptions switched off,
  // so a body that is not JSON does not end the test with a throw.
  std::string Token(const std::string& key, const std::string& secret) {
    auto r = Call("POST", API("auth"), {{"Authorization", Basic(key, secret)}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("token_string") ? j["token_string"].get<std::string>() : "";
  }
  static Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  logs::testing::TempDir dir_;
  std::string osUser_, socket_;
  std::unique_ptr<user::testing::PasswordCheckService> service_;
  std::shared_ptr<pod::Pod> acme_, beta_;
  // Guards the two fields below, which server threads write and the test reads.
  std::mutex seenMu_;
  std::string seenHost_;
  std::shared_ptr<pod::Pod> seenPod_;
};

TEST_F(AuthTest, ATokenPerAccountOpensItsJWTRoutes) {
  Start();
  for (auto& [key, secret, account] : std::vector<std::tuple<std::string, std::string, std::shared_ptr<pod::Pod>>>{
           {"acme-key", "acme-secret-0016", acme_}, {"beta-key", "beta-secret-0016", beta_}}) {
    auto r = Call("POST", API("auth"), {{"Authorization", Basic(key, secret)}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    auto j = nlohmann::json::parse(r.body);
    const auto& c = j["Claims"];
    EXPECT_EQ(c["aud"], account->PUser->Name);
    EXPECT_EQ(c["sub"], key);
    // The issuer is the pod's name and is the same for both accounts; audience and subject tell
    // them apart.
    EXPECT_EQ(c["iss"], "JORV Control Agent");
    EXPECT_EQ(c["exp"].get<int64_t>(), c["iat"].get<int64_t>() + 86400);
    EXPECT_EQ(c["nbf"], c["iat"]);
    EXPECT_FALSE(c.contains("jti"));
    // An empty list with 200 shows that the token was accepted and that the account's pod has no
    // sessions.
    auto open = Call("GET", API("session"), Bearer(j["token_string"]));
    EXPECT_EQ(open.status, 200);
    EXPECT_EQ(open.body, "[]");
    std::lock_guard g(seenMu_);
    EXPECT_EQ(seenPod_, account);
    EXPECT_EQ(seenHost_, "127.0.0.1");
  }
}

TEST_F(AuthTest, TheHostNameFallsBackToTheOSName) {
  Start();
  std::string token = Token("acme-key", "acme-secret-0016");
  auto ctx = http::testing::ClientContext(nullptr, {ca_.cert.get()});
  for (const char* host : {"localhost:3337", "localhost", "", "192.0.2.10:3337"}) {
    // A raw connection, so that the test writes the Host line itself, including an empty one.
    http::testing::RawTLS raw(ctx.get(), srv_->Port());
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(raw.Send("GET " + API("session") + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token +
                         "\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(raw.ReadToEnd().find(" 200 "), std::string::npos) << host;
    std::lock_guard g(seenMu_);
    // The first three values name no usable host and give the OS name of the test environment; the
    // address is kept without its port.
    EXPECT_EQ(seenHost_, std::string(host).starts_with("192") ? "192.0.2.10" : "agent-host") << host;
  }
}

TEST_F(AuthTest, BasicAuthRefusals) {
  AddKey("gone", "orphan-key", "orphan-secret-16");   // in the store, no pod
  // The last argument marks the key as revoked. Its secret is sent correctly below, which shows
  // that revocation alone refuses it.
  AddKey("acme", "revoked-key", "revoked-secr-016", true);
  ASSERT_FALSE(store_->Add("the-registration-key", jorv::util::Time::Now(), sec::RegistrationKeyType));
  // A pod whose current key is gone from the store, reached by an older key.
  auto stale = AddAccount("stale", "stale-key", "stale-secret-016");
  // The pod stays registered under "stale-key", while its user now points at a key the store does
  // not have. The secret then reads as empty, and an empty password must still not match it.
  stale->PUser->SetAPIKey("stale-new-key");
  Start();
  struct Case {
    const char* what;
    Headers headers;
    int status;
    std::string text;
  };
  // Malformed credentials and a key without a pod give 400, failed ones 401. The cases share one
  // defender, so their number matters: two wrong registration keys come before the right one,
  // short of the five that would lock it.
  std::vector<Case> cases = {
      {"no credential", {}, 400, "Invalid basic authentication"},
      {"not basic", {{"Authorization", "Bearer x"}}, 400, "Invalid basic authentication"},
      {"no colon", {{"Authorization", "Basic " + sec::Base64Encode("acme-key")}}, 400, "Invalid basic authentication"},
      {"bad base64", {{"Authorization", "Basic ***"}}, 400, "Invalid basic authentication"},
      {"unknown name", {{"Authorization", Basic("nobody", "x")}}, 401, "Invalid key"},
      {"revoked key", {{"Authorization", Basic("revoked-key", "revoked-secr-016")}}, 401, "Revoked API key"},
      {"key without pod", {{"Authorization", Basic("orphan-key", "x")}}, 400, "Pod missing for API key"},
      {"wrong secret", {{"Authorization", Basic("acme-key", "beta-secret-0016")}}, 401,
       "Failed attempt to login as account acme-key"},
      // The pod's current key has no record: its secret reads as empty.
      {"empty secret unreadable", {{"Authorization", Basic("stale-key", "")}}, 401,
       "Failed attempt to login as account stale-key"},
      {"unknown registration key", {{"X-Registry-Key", "guess"}}, 401,
       "Failed attempt to login as account X-Registry-Key"},
      // The registration key alone decides, whatever else comes with it.
      {"registration key before basic",
       {{"X-Registry-Key", "guess"}, {"Authorization", Basic("acme-key", "acme-secret-0016")}}, 401,
       "Failed attempt to login as account X-Registry-Key"},
      {"OS user's wrong password", {{"Authorization", Basic(osUser_, "wrong")}}, 401,
       "invalid username or password, status code 1"},
      // The gate refuses what the authenticator let through for another class.
      {"registration key on auth", {{"X-Registry-Key", "the-registration-key"}}, 401,
       "Authenication provided is not compatibile with request"},
      {"OS user on auth", {{"Authorization", Basic(osUser_, kOSPassword)}}, 401,
       "Authenication provided is not compatibile with request"},
  };
  for (const Case& c : cases) {
    auto r = Call("POST", API("auth"), c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(ErrorText(r.body), c.text) << c.what;
  }
  EXPECT_EQ(defender_.Find("nobody"), nullptr) << "an unknown name is not counted";
  auto failed = defender_.Find("acme-key");
  ASSERT_NE(failed, nullptr);
  // One failure from the "wrong secret" case. The case that sends a wrong registration key along
  // with this key's correct secret adds nothing here, because basic authentication was not
  // reached.
  EXPECT_EQ(failed->Copy().Fails.size(), 1u);
  EXPECT_EQ(defender_.Find("stale-key")->Copy().Fails.size(), 1u);
}

// Sends three valid credentials to routes of different classes. The 401s here thus come from the
// gate and not from a failed login.
TEST_F(AuthTest, EachClassWantsItsOwnCredential) {
  ASSERT_FALSE(store_->Add("the-registration-key", jorv::util::Time::Now(), sec::RegistrationKeyType));
  Start();
  const Headers os = {{"Authorization", Basic(osUser_, kOSPassword)}};
  const Headers key = {{"Authorization", Basic("acme-key", "acme-secret-0016")}};
  const Headers reg = {{"X-Registry-Key", "the-registration-key"}};
  struct Case {
    const char* method;
    std::string path;
    Headers headers;
    int status;
    std::string text;
  };
  // An empty text means no error was reported. For register with the registration key, "JSON
  // decoding failed" is the good outcome: the request reached its handler, which found no body.
  std::vector<Case> cases = {
      {"GET", API("status"), os, 200, ""},
      {"GET", API("status"), key, 401, "System admin credential required"},
      {"GET", API("status"), reg, 401, "System admin credential required"},
      {"POST", API("register"), reg, 400, "JSON decoding failed"},
      {"POST", API("register"), os, 401, "Registry key required"},
      {"POST", API("register"), key, 401, "Registry key required"},
      {"GET", API("internal/registration/key"), os, 200, ""},
      {"GET", API("internal/registration/key"), key, 401, "System admin credential required"},
      {"GET", "/debug/pprof/heap", key, 401, "System admin credential required"},
      {"POST", API("auth"), key, 200, ""},
  };
  for (const Case& c : cases) {
    auto r = Call(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(ErrorText(r.body), c.text) << c.method << " " << c.path;
  }
  auto cmdline = Call("GET", "/debug/pprof/cmdline", os);
  EXPECT_EQ(cmdline.status, 200);
  // The route returns the command line of the running process, so this expects the name of the
  // test binary and has to follow if the build target is renamed.
  EXPECT_NE(cmdline.body.find("control_agent_api_gate_test"), std::string::npos) << cmdline.body;
}

TEST_F(AuthTest, TheOSUserActsForAnAPIKeyWithoutItsSecret) {
  Start();
  Headers as = {{"Authorization", Basic(osUser_, kOSPassword)}, {"X-As-User", "beta-key"}};
  auto r = Call("POST", API("auth"), as);
  ASSERT_EQ(r.status, 200) << r.body;
  // The audience is the account that was named, not the OS user who logged in.
  EXPECT_EQ(nlohmann::json::parse(r.body)["Claims"]["aud"], "beta");
  // A revoked key stays refused, impersonated or not.
  AddKey("beta", "beta-old", "beta-old-sec-016", true);
  // Changes the X-As-User value, which has to stay the last entry of the list.
  as.back().second = "beta-old";
  r = Call("POST", API("auth"), as);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(ErrorText(r.body), "Revoked API key");
}

TEST_F(AuthTest, AMissingPasswordCheckServiceIsABadRequest) {
  // With the service gone the password cannot be checked at all, which is answered with 400 and
  // not with the 401 of a wrong one.
  service_.reset();
  Start();
  auto r = Call("GET", API("status"), {{"Authorization", Basic(osUser_, kOSPassword)}});
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(ErrorText(r.body).empty());
}

TEST_F(AuthTest, FiveWrongRegistrationKeysLockTheRightOneOut) {
  ASSERT_FALSE(store_->Add("the-registration-key", jorv::util::Time::Now(), sec::RegistrationKeyType));
  Start();
  for (int i = 0; i < 5; ++i) {
    // Five different values, yet all count against the one record that the header's name stands
    // for.
    auto r = Call("POST", API("register"), {{"X-Registry-Key", "guess " + std::to_string(i)}});
    EXPECT_EQ(r.status, 401);
  }
  auto r = Call("POST", API("register"), {{"X-Registry-Key", "the-registration-key"}});
  EXPECT_EQ(r.status, 401);
  // The text goes on with a local date such as 2026-03-01, hence the "20".
  EXPECT_TRUE(ErrorText(r.body).starts_with("Account locked until 20")) << r.body;
  // The lock counts no further failures.
  EXPECT_EQ(defender_.Find("X-Registry-Key")->Copy().Fails.size(), 5u);
}

TEST_F(AuthTest, TenWrongSecretsLockTheAPIKey) {
  Start();
  // An API key takes ten failures, where the registration key takes five.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Call("POST", API("auth"), {{"Authorization", Basic("acme-key", "no")}}).status, 401);
  auto r = Call("POST", API("auth"), {{"Authorization", Basic("acme-key", "acme-secret-0016")}});
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(ErrorText(r.body).starts_with("Account locked until ")) << r.body;
  // The lock belongs to one key; the other account still logs in.
  EXPECT_EQ(Call("POST", API("auth"), {{"Authorization", Basic("beta-key", "beta-secret-0016")}}).status, 200);
}

// Builds tokens that differ from a good one in a single respect and expects 401 for all, with the
// text of the stage that refuses.
TEST_F(AuthTest, JWTRefusals) {
  Start();
  std::string good = Token("acme-key", "acme-secret-0016");
  const std::string key = *env_->tokenKey();
  auto signedWith = [&](TokenClaims c, const std::string& k) { return *SignToken(c, k); };
  const int64_t now = jorv::util::Time::Now().Unix();
  // The fields start with aud, sub and iss and end with exp. The variants below are copies of this
  // one with a single aspect changed.
  TokenClaims fresh{"acme", "acme-key", "JORV Control Agent", now, now, now + 86400};
  TokenClaims old = fresh;
  // Issued 86401 seconds ago with the usual 86400 of lifetime, so it ran out one second ago.
  old.iat = old.nbf = now - 86401;
  old.exp = now - 1;
  TokenClaims noExp = fresh;
  // Must be refused, and not be taken for a token without an end.
  noExp.exp = 0;
  TokenClaims early = fresh;
  early.nbf = now + 3600;
  TokenClaims stranger = fresh;
  stranger.sub = "nobody-key";
  TokenClaims noSub = fresh;
  noSub.sub = "";
  // The same claims under another method: "HS384" and "none".
  std::string claimsPart = good.substr(good.find('.') + 1, good.rfind('.') - good.find('.') - 1);
  // Swaps the header and keeps the claims and signature of the good token. The claims are cut out
  // between the first and last dot: in "aa.bbb.cc" these are at 2 and 6, so three characters from
  // position 3.
  auto withHeader = [&](const std::string& header) {
    return Base64URLEncode(header) + "." + claimsPart + "." + good.substr(good.rfind('.') + 1);
  };
  struct Case {
    const char* what;
    std::string header;
    std::string text;
  };
  // "JWT" in the text means that the header's form or the account behind the subject was refused,
  // "HWT" that the token itself failed verification. The last two cases are correctly signed and
  // in date, so they get as far as the account look-up.
  std::vector<Case> cases = {
      {"no header", "", "Unreconginized JWT token"},
      {"two bearers", "Bearer " + good + "Bearer " + good, "Unreconginized JWT token"},
      {"basic", Basic("acme-key", "acme-secret-0016"), "Unreconginized JWT token"},
      {"garbage", "Bearer not.a.token", "Unreconginized HWT token"},
      {"another key", "Bearer " + signedWith(fresh, "another key"), "Unreconginized HWT token"},
      {"HS384", "Bearer " + withHeader(R"({"alg":"HS384","typ":"JWT"})"), "Unreconginized HWT token"},
      {"RS256", "Bearer " + withHeader(R"({"alg":"RS256","typ":"JWT"})"), "Unreconginized HWT token"},
      {"none", "Bearer " + withHeader(R"({"alg":"none","typ":"JWT"})"), "Unreconginized HWT token"},
      {"expired", "Bearer " + signedWith(old, key), "Unreconginized HWT token"},
      {"no exp", "Bearer " + signedWith(noExp, key), "Unreconginized HWT token"},
      {"not yet", "Bearer " + signedWith(early, key), "Unreconginized HWT token"},
      {"unknown subject", "Bearer " + signedWith(stranger, key), "Unreconginized JWT token"},
      {"no subject", "Bearer " + signedWith(noSub, key), "Unreconginized JWT token"},
  };
  for (const Case& c : cases) {
    Headers h;
    // An empty entry means that no Authorization header is sent, rather than one with an empty
    // value.
    if (!c.header.empty()) h.emplace_back("Authorization", c.header);
    auto r = Call("GET", API("volume"), h);
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_EQ(ErrorText(r.body), c.text) << c.what;
  }
  // The counter-check: the same route accepts the good token, so the refusals above were due to
  // the tokens.
  EXPECT_EQ(Call("GET", API("volume"), Bearer(good)).status, 200) << "the handler answers from the empty pod";
}

TEST_F(AuthTest, ARemovedOrRevokedKeyStopsItsTokensAtOnce) {
  Start();
  std::string acme = Token("acme-key", "acme-secret-0016");
  std::string beta = Token("beta-key", "beta-secret-0016");
  ASSERT_EQ(Call("GET", API("session"), Bearer(acme)).status, 200);
  // Takes away the store's record alone. The pod is still registered and the token has nearly 24
  // hours left, so the refusal can only come from the store being asked on each request.
  ASSERT_FALSE(store_->Remove("acme-key", sec::APIKeyType));
  auto r = Call("GET", API("session"), Bearer(acme));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(ErrorText(r.body), "Unreconginized JWT token");
  // Adds the same key again, this time revoked; a token issued before that must stop as well.
  AddKey("beta", "beta-key", "beta-secret-0016", true);
  r = Call("GET", API("session"), Bearer(beta));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(ErrorText(r.body), "Unreconginized JWT token");
}

// Files one certificate per account and tries them with matching, crossed, missing and unknown
// identifiers.
TEST_F(AuthTest, APartnerCertificateOpensOnlyItsOwnAccount) {
  logs::testing::TempDir secrets;
  auto set = PartnerCertificates::Load(secrets.path());
  ASSERT_TRUE(set.ok()) << set.error().Message();
  ASSERT_FALSE((*set)->File("a1b2_source.crt", sec::X509Der(partner_.cert.get()), "acme"));
  ASSERT_FALSE((*set)->File("c3d4_source.crt", sec::X509Der(otherPartner_.cert.get()), "beta"));
  // Set before Start(), so the server works on the same set object that the test changes later on.
  env_->partners = *set;
  Start();
  const std::string path = API("internal/volume/7/snapshot");
  struct Case {
    const char* what;
    std::string query;
    const http::testing::Identity* cert;
    int status;
    std::string text;
  };
  // 404 is the success here: the request got through to the handler, and the account has no volume
  // 7. The 400s come from the authenticator. The two spaces in one text are the place of the empty
  // identifier.
  std::vector<Case> cases = {
      {"own account", "?identifier=acme", &partner_, 404, "Volume 7 not found"},
      {"other's certificate", "?identifier=acme", &otherPartner_, 400,
       "No valid client certificate is attached for " + path},
      {"no certificate", "?identifier=acme", nullptr, 400, "No valid client certificate is attached for " + path},
      {"no identifier", "", &partner_, 400, "Storage Strivel Plus with identifier  not found"},
      {"unknown identifier", "?identifier=zeta", &partner_, 400, "Storage Strivel Plus with identifier zeta not found"},
      {"other account", "?identifier=beta", &otherPartner_, 404, "Volume 7 not found"},
  };
  for (const Case& c : cases) {
    auto r = Call("GET", path + c.query, {}, c.cert, "{}");
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(ErrorText(r.body), c.text) << c.what;
  }
  // Unpaired, the certificate is refused even for its account.
  ASSERT_FALSE((*set)->Remove("a1b2_source.crt"));
  // The server was not restarted, so removing a certificate works on the next request.
  EXPECT_EQ(Call("GET", path + "?identifier=acme", {}, &partner_).status, 400);
  // DELETE internal/enccert is an account route; POST is insecure: both
  // reach their handlers, which find no body.
  using Call3 = std::tuple<const char*, const char*, const http::testing::Identity*>;
  // The DELETE brings a partner's certificate and its account, the POST neither; the same decoding
  // error shows that both were admitted.
  for (auto [method, query, cert] : {Call3{"DELETE", "?identifier=beta", &otherPartner_}, Call3{"POST", "", nullptr}}) {
    auto r = Call(method, API("internal/enccert") + query, {}, cert);
    EXPECT_EQ(r.status, 400) << method;
    EXPECT_EQ(ErrorText(r.body), "JSON decoding failed") << method;
  }
}

// What no authenticator of the table hands on, the gate refuses all the same.
TEST_F(AuthTest, TheGateRefusesWhatNoRouteSendsIt) {
  bool ran = false;
  // Calls the gate directly, without server or authenticator, to present combinations that the
  // routes would not produce.
  http::Handler gate = GainPass([&](http::Request&, http::Response&) { ran = true; }, env_);
  struct Case {
    const char* method;
    const char* target;
    std::shared_ptr<pod::Pod> pod;
    const char* auth;
    int status;
    const char* text;
  };
  // Covers a request without a pod, an account or "sys" request on the insecure route, an account
  // on a status route, and an account route reached with the common pod or with the "sys" mark.
  std::vector<Case> cases = {
      {"GET", "/api/v1beta/pool", nullptr, "", 500, "Pod not found"},
      {"POST", "/api/v1beta/internal/enccert", acme_, "", 401, "Invalid insecure request"},
      {"POST", "/api/v1beta/internal/enccert", common_, "sys", 401, "Invalid insecure request"},
      {"GET", "/api/v1beta/x/status/y", acme_, "", 401, "System admin credential required"},
      {"GET", "/api/v1beta/pool", common_, "", 401, "Authenication provided is not compatibile with request"},
      {"GET", "/api/v1beta/pool", acme_, "sys", 401, "Authenication provided is not compatibile with request"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.method = c.method;
    r.target = c.target;
    // Entries are left out and not stored empty, just as when no authenticator has run.
    if (c.pod) r.env[kCtxPod] = c.pod;
    // Has to be a std::string; RequestValue reads any other type as "".
    if (*c.auth) r.env[kCtxAuth] = std::string(c.auth);
    http::Response w;
    gate(r, w);
    EXPECT_EQ(w.Status(), c.status) << c.target;
    EXPECT_EQ(ErrorText(w.Body()), c.text) << c.target;
  }
  // Besides the right error, the wrapped handler must not have run in any of the cases.
  EXPECT_FALSE(ran);
}

TEST_F(AuthTest, QuiescedPodsAndAnAbsentServerRefuseAccountRequests) {
  Start();
  std::string token = Token("acme-key", "acme-secret-0016");
  const Headers os = {{"Authorization", Basic(osUser_, kOSPassword)}};
  {
    // The lock is given back at the end of the block, before the request is sent, because the
    // server's threads look at the same state.
    std::lock_guard g(acme_->KuvoS.Mutex);
    acme_->KuvoS.Status = 1;
  }
  auto r = Call("GET", API("session"), Bearer(token));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ErrorText(r.body), "Storage Strivel server is unavailable, please try again later");
  // The status route is served by the common pod and is not affected by the state of one account.
  EXPECT_EQ(Call("GET", API("status"), os).status, 200);
  {
    std::lock_guard g(acme_->KuvoS.Mutex);
    acme_->KuvoS.Status = 0;
  }
  // A second way to be unavailable, with its own text: the pod itself is quiesced while its server
  // is up again.
  acme_->S.Quiesce();
  r = Call("GET", API("session"), Bearer(token));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ErrorText(r.body), "Service not available, please try again later");
  EXPECT_EQ(Call("GET", API("status"), os).status, 200);
  acme_->S.Unquiesce();
  EXPECT_EQ(Call("GET", API("session"), Bearer(token)).status, 200);
  // Quiescing the common pod closes account routes and system routes alike, unlike quiescing one
  // account.
  common_->S.Quiesce();
  for (const auto& [path, h] : std::vector<std::pair<std::string, Headers>>{{API("session"), Bearer(token)}, {API("status"), os}}) {
    r = Call("GET", path, h);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(ErrorText(r.body), "Service not available, please try again later") << path;
  }
  common_->S.Unquiesce();
}

}  // namespace
}  // namespace jorv::controlagent::api

namespace jorv::controlagent::api {
namespace {

// The store writer's partner certificates are the ones the authenticator
// admits, each for its own account.
TEST_F(AuthTest, TheStoreWriterPairsPartnerCertificates) {
  logs::testing::TempDir secrets;
  std::string pem = secrets.path() + "/partner.pem";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // another process reads it.
  std::ofstream(pem) << http::testing::PEM(partner_.cert.get());
  auto run = [&](const std::string& args) {
    // Gives the raw result of std::system, of which the test uses just zero for success.
    return std::system((std::string(JORV_API_STORE_WRITER) + " --secrets " + secrets.path() + " " + args).c_str());
  };
  ASSERT_EQ(run("partner-cert --name p1_source.crt --cert " + pem + " --identifier acme"), 0);
  EXPECT_NE(run("partner-cert --name p2_source.crt --cert " + secrets.path() + "/none.pem --identifier acme"), 0);
  // A name that leads out of the certificate directory must make the writer fail, as must the
  // missing file above.
  EXPECT_NE(run("partner-cert --name ../p3 --cert " + pem + " --identifier acme"), 0);
  auto set = PartnerCertificates::Load(secrets.path());
  ASSERT_TRUE(set.ok()) << set.error().Message();
  env_->partners = *set;
  Start();
  // 404 means admitted: the set loaded here read what the other process had written. The same
  // certificate gets 400 for "beta", which it was not paired with.
  EXPECT_EQ(Call("GET", API("internal/volume/7/snapshot?identifier=acme"), {}, &partner_, "{}").status, 404);
  EXPECT_EQ(Call("GET", API("internal/volume/7/snapshot?identifier=beta"), {}, &partner_).status, 400);
  ASSERT_EQ(run("partner-cert --name p1_source.crt --remove"), 0);
  EXPECT_FALSE(std::filesystem::exists(secrets.path() + "/CAs/p1_source.crt"));
  // Loaded again, because the removal was done by another process and the question is what it left
  // on disk.
  auto after = PartnerCertificates::Load(secrets.path());
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE((*after)->Accepted("acme", sec::X509Der(partner_.cert.get())));
}

}  // namespace
}  // namespace jorv::controlagent::api

namespace jorv::controlagent::api {
namespace {

// The Hux stand-in, one process per account, gets its token and opens a
// JWT route with it; through the OS user it acts for its key.
TEST_F(AuthTest, TheHuxStandInPlaysEachAccount) {
  Start();
  logs::testing::TempDir dir;
  std::string caFile = dir.path() + "/ca.pem";
  std::ofstream(caFile) << http::testing::PEM(ca_.cert.get());
  auto play = [&](const std::string& name, const std::string& script) {
    std::string in = dir.path() + "/" + name + ".in", out = dir.path() + "/" + name + ".out";
    std::ofstream(in) << script;
    std::string cmd = std::string(JORV_HUX_STANDIN) + " --url https://127.0.0.1:" + std::to_string(srv_->Port()) +
                      " --ca " + caFile + " < " + in + " > " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << name;
    std::ifstream o(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(o, l);) lines.push_back(l);
    return lines;
  };
  for (auto [identifier, key, secret] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"acme", "acme-key", "acme-secret-0016"}, {"beta", "beta-key", "beta-secret-0016"}}) {
    // Five commands, hence five lines. The wrong secret has 16 characters like the right one, so
    // it is refused by its bytes and not by its length.
    auto lines = play(identifier, "auth " + key + " " + secret + "\nclaims\ncall GET session\ncall GET system\n" +
                                      "auth " + key + " wrong-secret-016\n");
    ASSERT_EQ(lines.size(), 5u) << identifier;
    EXPECT_TRUE(lines[0].starts_with("200 {")) << lines[0];
    ASSERT_TRUE(lines[1].starts_with("ok ")) << lines[1];
    // Skips the leading "ok ".
    auto claims = nlohmann::json::parse(lines[1].substr(3));
    EXPECT_EQ(claims["aud"], identifier);
    EXPECT_EQ(claims["sub"], key);
    EXPECT_EQ(claims["exp"].get<int64_t>(), claims["iat"].get<int64_t>() + 86400);
    EXPECT_EQ(lines[2], "200 []");
    EXPECT_TRUE(lines[3].starts_with(R"(200 {  "pod_name": "JORV Control Agent",)")) << lines[3];
    EXPECT_EQ(lines[4], "401 {  \"error\": \"Failed attempt to login as account " + key + "\"}");
  }
  auto lines = play("as-user", "as-user " + osUser_ + " " + std::string("instance-pw") + " beta-key\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("401 ")) << "a wrong OS password: " << lines[0];
  // Gives the service a new password while the agent is running; the script that failed a moment
  // ago now works, so the password is asked for anew on each login.
  ASSERT_EQ(service_->Send("user " + osUser_ + " instance-pw"), "ok");
  lines = play("as-user2", "as-user " + osUser_ + " instance-pw beta-key\nclaims\ncall DELETE volume/3\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("200 ")) << lines[0];
  EXPECT_EQ(nlohmann::json::parse(lines[1].substr(3))["aud"], "beta");
  // The prefix in the error names the account whose pod handled the DELETE, which is the
  // impersonated one.
  EXPECT_EQ(lines[2], R"(404 {  "error": "(beta) Invalid volume 3"})");
}

}  // namespace
}  // namespace jorv::controlagent::api

namespace jorv::controlagent::api {
namespace {

// The agent's tokens are keyed by its private scalar; a new key pair makes
// the old tokens worthless.
TEST(AgentTokenKeyTest, TheScalarOfTheAgentsKeyAndANewPairANewKey) {
  logs::testing::TempDir one, two;
  auto first = sec::AgentSecurityConfig::New(one.path(), "", {"127.0.0.1"}, false);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  (*first)->Globalize();
  auto key = AgentTokenKey();
  ASSERT_TRUE(key.ok()) << key.error().Message();
  // The scalar has at most 48 bytes and is shorter if it starts with zero bytes; the lower bound
  // of 40 allows for eight of them, so the test does not fail on an unlucky key.
  EXPECT_LE(key->size(), 48u);
  EXPECT_GE(key->size(), 40u);
  EXPECT_NE((*key)[0], '\0') << "no leading zero bytes";
  // Asks again under the same identity, which is the path through the cache.
  EXPECT_EQ(*AgentTokenKey(), *key);
  const int64_t now = jorv::util::Time::Now().Unix();
  auto token = SignToken({"acme", "acme-key", "JORV Control Agent", now, now, now + 86400}, *key);
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(VerifyToken(*token, *AgentTokenKey(), now).ok());

  auto second = sec::AgentSecurityConfig::New(two.path(), "", {"127.0.0.1"}, false);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  (*second)->Globalize();
  // Another identity is now the process's one, so the cached key must not be returned.
  EXPECT_NE(*AgentTokenKey(), *key);
  // The token is still within its lifetime; the changed key alone makes it fail.
  EXPECT_FALSE(VerifyToken(*token, *AgentTokenKey(), now).ok());
}

TEST(BearerTokenTest, TimesHoldWithoutLeeway) {
  const std::string key = "k";
  auto token = *SignToken({"a", "s", "i", 1000, 1000, 1000 + 86400}, key);
  EXPECT_TRUE(VerifyToken(token, key, 1000).ok());
  // Both ends belong to the lifetime: 1000 and 87400 pass, 999 and 87401 do not.
  EXPECT_TRUE(VerifyToken(token, key, 1000 + 86400).ok());
  EXPECT_FALSE(VerifyToken(token, key, 1000 + 86401).ok()) << "24 hours and a second later";
  EXPECT_FALSE(VerifyToken(token, key, 999).ok()) << "before it was issued";
  auto claims = VerifyToken(token, key, 2000);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->aud, "a");
  EXPECT_EQ(claims->sub, "s");
  // A flipped signature byte.
  std::string bad = token;
  // Picks whichever of the two letters is not there already, so the character really changes.
  bad.back() = bad.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(VerifyToken(bad, key, 2000).ok());
}

}  // namespace
}  // namespace jorv::controlagent::api

namespace jorv::controlagent::api {
namespace {

// The key routes that the key commands call on a running primary, with the
// instance owner's OS credentials.
TEST_F(AuthTest, TheKeyRoutesMakeListAndRevokeKeys) {
  Start();
  const Headers os = {{"Authorization", Basic(osUser_, kOSPassword)}};
  const std::string route = API("internal/registration/key");
  const std::string acmeToken = Token("acme-key", "acme-secret-0016");
  ASSERT_FALSE(acmeToken.empty());

  // A request that gets no answer fails the EXPECT and returns a default response, so the caller's
  // own checks fail too instead of reading a missing result.
  auto post = [&](const std::string& body, const Headers& h) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = URL(route);
    for (auto& [k, v] : h) req.headers.Add(k, v);
    req.body = body;
    auto r = http::testing::ClientWith(http::testing::ClientContext(nullptr, {ca_.cert.get()})).Do(req);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : http::ClientResponse{};
  };
  // An empty body is allowed here and makes a key that is bound to no account.
  auto made = post("", os);
  ASSERT_EQ(made.status, 200) << made.body;
  auto j = nlohmann::json::parse(made.body);
  ASSERT_EQ(j.size(), 2u) << made.body;
  const std::string open = j["key"];
  // 40 characters from letters and digits, so the key needs no escaping when it is put in the
  // DELETE path below.
  EXPECT_EQ(open.size(), 40u);
  EXPECT_EQ(open.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
            std::string::npos);
  EXPECT_TRUE(jorv::util::Time::ParseRFC3339(j["creation_time"].get<std::string>()).ok()) << made.body;
  EXPECT_TRUE(store_->Exists(open, sec::RegistrationKeyType));
  EXPECT_EQ(pod::RegistrationKeyAccount(*store_, open), "");

  auto bound = post(R"({"Identifier": "acme-account"})", os);
  ASSERT_EQ(bound.status, 200) << bound.body;
  const std::string forAcme = nlohmann::json::parse(bound.body)["key"];
  EXPECT_EQ(pod::RegistrationKeyAccount(*store_, forAcme), "acme-account");

  // Counted before the refused requests and compared after them, since an error status alone would
  // not show that no key had been made.
  const size_t keys = store_->GetAllRegistrationKeys().size();
  for (const std::string& body : {std::string(R"({"identifier": "with.dot1"})"), std::string("not json")}) {
    auto r = post(body, os);
    EXPECT_EQ(r.status, 400) << body << r.body;
  }
  EXPECT_EQ(post("", {{"Authorization", Basic(osUser_, "a wrong password")}}).status, 401);
  EXPECT_EQ(store_->GetAllRegistrationKeys().size(), keys);

  auto list = Call("GET", route, os);
  ASSERT_EQ(list.status, 200) << list.body;
  auto all = nlohmann::json::parse(list.body);
  EXPECT_TRUE(all["registration_keys"].contains(open));
  EXPECT_TRUE(all["registration_keys"].contains(forAcme));
  ASSERT_TRUE(all["api_keys"].contains("acme-key")) << list.body;
  EXPECT_EQ(all["api_keys"]["acme-key"]["identifier"], "acme");
  // Pins the number of fields, so adding one to the listing makes whoever does it look here first.
  EXPECT_EQ(all["api_keys"]["acme-key"].size(), 5u) << "no secret";
  // Searches the whole body. The secrets of both accounts contain this word, so the search would
  // find a leaked value as well as a field of that name.
  EXPECT_EQ(list.body.find("secret"), std::string::npos) << list.body;

  // A registration key goes with its binding; an API key stays, revoked.
  EXPECT_EQ(Call("DELETE", route + "/" + forAcme, os).status, 200);
  EXPECT_FALSE(store_->Exists(forAcme, sec::RegistrationKeyType));
  EXPECT_EQ(pod::RegistrationKeyAccount(*store_, forAcme), "");
  auto revoked = Call("DELETE", route + "/acme-key", os);
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, "");
  auto basic = Call("POST", API("auth"), {{"Authorization", Basic("acme-key", "acme-secret-0016")}});
  // Revoking stops the password login and also, two lines down, the token that was issued before.
  EXPECT_EQ(basic.status, 401);
  EXPECT_EQ(ErrorText(basic.body), "Revoked API key");
  EXPECT_EQ(Call("GET", API("session"), Bearer(acmeToken)).status, 401);
  auto after = nlohmann::json::parse(Call("GET", route, os).body);
  // The revoked key is still listed, and its time must be a real moment before PlusInfiniteTime.
  EXPECT_TRUE(jorv::util::Time::ParseRFC3339(after["api_keys"]["acme-key"]["revoked"].get<std::string>())->Unix() <
              sec::PlusInfiniteTime.Unix());
  EXPECT_FALSE(after["registration_keys"].contains(forAcme));
  // A value that is no key changes nothing; the route wants the OS user.
  EXPECT_EQ(Call("DELETE", route + "/no-such-key", os).status, 200);
  // An account's credentials pass authentication but not the gate, and the key they tried to
  // delete is still there afterwards.
  EXPECT_EQ(Call("DELETE", route + "/" + open, {{"Authorization", Basic("beta-key", "beta-secret-0016")}}).status, 401);
  EXPECT_TRUE(store_->Exists(open, sec::RegistrationKeyType));
  EXPECT_EQ(Call("GET", API("session"), Bearer(Token("beta-key", "beta-secret-0016"))).status, 200);
}

// A store that cannot be written fails the key routes with 500: a
// revocation stays in memory, as the running agent holds it; a new key is
// neither handed out nor kept for a later write.
TEST_F(AuthTest, AnUnwritableStoreFailsTheKeyRoutes) {
  const std::string folder = dir_.path() + "/store";
  std::filesystem::create_directories(folder);
  // Ties the store to a folder on disk, so that changes made through the routes have to be written
  // there.
  store_->Bind(folder, "api");
  Start();
  // A file where the store's folder was: no write can succeed, even as root.
  std::filesystem::rename(folder, folder + ".away");
  std::ofstream(folder) << "not a folder";
  const Headers os = {{"Authorization", Basic(osUser_, kOSPassword)}};
  // Both requests are made while a plain file stands in the folder's place; the folder is put back
  // right after them.
  auto made = Call("POST", API("internal/registration/key"), os);
  auto revoked = Call("DELETE", API("internal/registration/key/beta-key"), os);
  std::filesystem::remove(folder);
  std::filesystem::rename(folder + ".away", folder);
  EXPECT_EQ(made.status, 500);
  EXPECT_FALSE(ErrorText(made.body).empty()) << made.body;
  // The new key must be gone from memory too, or the next successful write would store a key that
  // nobody was given.
  EXPECT_TRUE(store_->GetAllRegistrationKeys().empty()) << "a key that was not stored is not handed out";
  EXPECT_EQ(revoked.status, 500);
  EXPECT_EQ(revoked.body, "");
  // The opposite holds for a revocation: the caller is told 500, yet the key stays refused in the
  // running agent.
  EXPECT_TRUE(store_->GetAllAPIKeys()["beta-key"]->IsRevoked());
}

}  // namespace
}  // namespace jorv::controlagent::api
