// POST register through the primary's HTTPS server with registration keys:
// account pods started against the in-process stand-in over real TLS and the
// private MariaDB.
// These name jorv::api as "api" from inside jorv::controlagent, so they come
// before anything declares jorv::controlagent::api.
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/account_pod_test_util.h"
#include "control-agent/pod/standin_harness_test_util.h"

#include "control-agent/api/register_handlers.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>

#include "common/http/testing.h"
#include "control-agent/api/auth.h"
#include "control-agent/api/server.h"
#include "control-agent/db/testdb.h"
#include "control-agent/pod/core/pod_timings.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/credentials/secret_store.h"
#include "control-agent/pod/hux_pods.h"
#include "control-agent/util/names.h"
#include "hashmap/hashmap2.h"
#include "security/sec/agent_security.h"
#include "security/sec/base64.h"
#include "security/sec/ossl.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;
namespace ss = pod::testing::ss;

std::string API(const std::string& path) { return "/api/v1beta/" + path; }
std::string Basic(const std::string& user, const std::string& pwd) {
  return "Basic " + sec::Base64Encode(user + ":" + pwd);
}
// Parsing runs with exceptions off, so a malformed body gives a discarded value, which is not an
// object. An empty result therefore stands for a body that is not JSON, one without an error field
// or one whose error is not a string.
std::string ErrorText(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
}

// Runs the primary's HTTPS server on a thread of its own and talks to it as a client. The server's
// AuthEnv uses the same store_ and pods_ that the tests hold, so a test can compare three views of
// one registration: the reply, the state in memory and, through OnDisk, what a restart would find.
class RegisterTest : public db::testing::DbTest {
 protected:
  static void SetUpTestSuite() {
    ca_ = http::testing::MakeCA("agent CA");
    server_ = http::testing::MakeLeaf("agent", {"127.0.0.1"}, &ca_);
  }

  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    // Writing to a connection that the other side has closed would otherwise raise SIGPIPE and end
    // the whole test process; ignored, it comes back as an ordinary write error.
    signal(SIGPIPE, SIG_IGN);
    // Saved before the first change, so that TearDown can put the process-wide timings back for
    // later tests.
    saved_ = pod::FixedTimes();
    pod::FixedTimes().DBStart.PingInterval = 20ms;
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", dir_.path().c_str(), 1);
    ASSERT_TRUE(standin_.Start());

    // The store on disk, so every change is written through.
    std::filesystem::create_directories(dir_.path() + "/store");
    store_ = sec::NewAgentCommonConfiguration();
    // The store is bound to its folder before anything is added, so the entries below reach the
    // disk too. It is made global before the admin credential is protected, as that call is given
    // no store.
    store_->Encrypt().Bind(dir_.path() + "/store", "api").Globalize();
    ASSERT_FALSE(store_->Add("dbpw", osPassword_, sec::ExtendedType));
    ASSERT_FALSE(pod::ProtectAdminCredential(pod::testing::kAdmin, pod::testing::kAdminPw, jorv::util::Time::Now()));

    const std::string secret = dir_.path() + "/secret";
    pod::testing::MakeAgentIdentity(secret, standin_.trustPem());
    // MakeAgentIdentity can fail fatally, which returns only from the helper; the rest of the
    // set-up must not go on without the identity.
    if (HasFatalFailure()) return;

    Json stanza{{"kuvo_addr", "127.0.0.1"},    {"kuvo_port", standin_.port()},
                {"secret_path", secret},        {"log_path", dir_.path() + "/log"},
                {"bound_path", dir_.path() + "/bound"}, {"db_host", host_},
                {"db_port", port_}};
    const std::string config = dir_.path() + "/config_primary.json";
    std::ofstream(config) << Json{{"pod", stanza}}.dump();
    pod::CommonPod = *pod::NewPod("");
    pod::CommonPod->KuvoAdmin->Name = pod::testing::kAdmin;
    pod::CommonPod->ConfigPath = config;
    pod::CommonPod->StartTime = jorv::util::Time::Now();
    pod::CommonPod->adminCredSubscribers =
        std::make_shared<hashmap::ConcurrentMap<const pod::Pod*, pod::Pod::CredentialUpdate>>();

    auto env = std::make_shared<AuthEnv>();
    env->common = pod::CommonPod;
    // Both the look-up of account pods and the registry come from pods_, so an account made by one
    // request is found by the next.
    env->pods = AccountPodsOf(pods_);
    env->registry = &pods_;
    env->defender = &defender_;
    // The lambda holds its own shared_ptr, so the store lives at least as long as the environment.
    env->store = [s = store_] { return s; };
    env->tokenKey = [] { return Result<std::string>(std::string("a test key of the primary's tokens")); };
    env->hostName = [] { return std::string("agent-host"); };
    env_ = env;

    PrimaryServerOptions o;
    o.pod = pod::CommonPod;
    o.auth = env_;
    o.tls = http::testing::ServerContext(server_, {ca_.cert.get()});
    o.addresses = {"127.0.0.1"};
    // Port 0 lets the system choose a free port, which Call reads back through srv_->Port(); test
    // processes running side by side do not collide.
    o.port = 0;
    auto s = PrepareTLS(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv_ = std::move(*s);
    // The serving call blocks until the server is shut down, so it gets its own thread, and its
    // final Error stays in the future for TearDown to check. Waiting for the listener keeps a test
    // from connecting too early.
    serving_ = std::async(std::launch::async, [this] { return ListenAndStartTLSWithThrottler(*srv_, "", ""); });
    ASSERT_TRUE(srv_->WaitListening(60s));
  }

  void TearDown() override {
    // The order matters: the shutdown makes the serving call return, get() waits for that, and
    // only then is the server destroyed. Account pods are stopped after the last request has ended
    // and before the common pod is released. The checks on srv_ and serving_ are needed because
    // TearDown also runs when SetUp stopped early.
    if (srv_) srv_->Shutdown(0ms);
    if (serving_.valid()) {
      EXPECT_TRUE(IsServerClosed(serving_.get()));
    }
    srv_.reset();
    for (const auto& p : pods_.List()) pod::StopAccountPod(*p);
    pod::CommonPod.reset();
    pod::FixedTimes() = saved_;
    if (oldHome_) ::setenv("HOME", oldHome_->c_str(), 1);
    DbTest::TearDown();
  }

  // An identifier of n bytes unique to this process (n >= 8); its database
  // is dropped at tear-down.
  std::string Id(size_t n, char tag) {
    // The prefix is always eight characters: "r", the tag and six digits of the process id. With
    // tag 'n' and process id 1234567 it is "rn234567", and for n = 12 it is padded to
    // "rn234567xxxx". An n below 8 would cut digits off, and two calls with the same tag and
    // length give the same identifier.
    std::string id = fmt::format("r{}{:06d}", tag, ::getpid() % 1000000);
    id.resize(n, 'x');
    databases_.push_back(*db::DatabaseName(util::TranslateUserToSchema(id)));
    // Process ids come round again, so a run that was killed may have left a database of this name
    // behind.
    Sql(fmt::format("DROP DATABASE IF EXISTS `{}`", databases_.back()));
    return id;
  }
  std::string NewRegistrationKey(const std::string& key, const std::string& account = "") {
    // Without an account the key stays unbound and can only make a new account. The key is
    // returned so that the call can stand inside Register's argument list.
    EXPECT_FALSE(store_->Add(key, jorv::util::Time::Now(), sec::RegistrationKeyType));
    if (!account.empty()) {
      EXPECT_FALSE(pod::BindRegistrationKey(*store_, key, account));
    }
    return key;
  }
  // The store as the next start reads it.
  std::shared_ptr<sec::AgentCommonConfig> OnDisk() {
    // Reads the folder anew instead of asking store_, so a change that was made only in memory
    // shows up as missing.
    auto s = sec::ReadAgentCommonConfigurationFile(dir_.path() + "/store", "api");
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : sec::AgentCommonConfig::New();
  }
  std::vector<std::string> KeysOf(const std::string& identifier) {
    std::vector<std::string> out;
    for (const auto& [k, v] : OnDisk()->GetAllAPIKeys())
      if (v->Identifier == identifier) out.push_back(k);
    return out;
  }

  http::ClientResponse Call(const std::string& method, const std::string& path, Headers headers,
                            const std::string& body = "") const {
    http::ClientRequest req;
    req.method = method;
    req.url = "https://127.0.0.1:" + std::to_string(srv_->Port()) + path;
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    req.body = body;
    // Each call builds its own client, which trusts only the test CA and presents no certificate.
    // Nothing in the fixture is changed, so two threads may call at once. A failed transfer is
    // reported and yields a default response, so the caller has no error result to unpack.
    auto client = http::testing::ClientWith(http::testing::ClientContext(nullptr, {ca_.cert.get()}));
    auto r = client.Do(req);
    EXPECT_TRUE(r.ok()) << method << " " << path << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : http::ClientResponse{};
  }
  http::ClientResponse Register(const std::string& regKey, const Json& body) const {
    return Call("POST", API("register"), {{"X-Registry-Key", regKey}}, body.dump());
  }
  // A token for the key and secret, "" when refused.
  std::string Token(const std::string& key, const std::string& secret) const {
    auto r = Call("POST", API("auth"), {{"Authorization", Basic(key, secret)}});
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return r.status == 200 && j.contains("token_string") ? j["token_string"].get<std::string>() : "";
  }
  int ListPools(const std::string& token) const {
    return Call("GET", API("pool"), {{"Authorization", "Bearer " + token}}).status;
  }
  // Asks the store in memory; tests that care about a restart look in OnDisk as well.
  bool Unspent(const std::string& regKey) const { return store_->Exists(regKey, sec::RegistrationKeyType); }

  static inline http::testing::Identity ca_, server_;
  logs::testing::TempDir dir_;
  std::optional<std::string> oldHome_;
  pod::PodTimings saved_;
  pod::testing::StandinHarness standin_;
  user::Defender defender_;
  // Must stay declared after defender_, which its initialiser uses.
  pod::Pods pods_{defender_};
  std::shared_ptr<sec::AgentCommonConfig> store_;
  std::shared_ptr<const AuthEnv> env_;
  std::unique_ptr<PrimaryServer> srv_;
  // A future from std::async waits in its destructor until the task has ended, so the server must
  // have been shut down before the fixture is destroyed.
  std::future<Error> serving_;
};

// An empty string passes too, which is why the tests check the length beside it.
bool OfLetters(const std::string& s, std::string_view letters) {
  return s.find_first_not_of(letters) == std::string::npos;
}

TEST_F(RegisterTest, AKeyMakesAnAccountWhoseTokenOpensItsRoutesOnce) {
  const std::string id = Id(12, 'n');
  auto r = Register(NewRegistrationKey("reg-key-new"), {{"identifier", id}, {"hostname", "client.example.com"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  auto j = nlohmann::json::parse(r.body);
  ASSERT_EQ(j.size(), 3u) << r.body;
  EXPECT_EQ(j["identifier"], id);
  const std::string key = j["api_key"], secret = j["api_secret"];
  EXPECT_EQ(key.size(), 16u);
  EXPECT_TRUE(OfLetters(key, kAPIKeyLetters)) << key;
  EXPECT_EQ(secret.size(), 40u);
  EXPECT_TRUE(OfLetters(secret, kAPISecretLetters)) << secret;
  EXPECT_FALSE(Unspent("reg-key-new"));
  EXPECT_FALSE(OnDisk()->Exists("reg-key-new", sec::RegistrationKeyType));

  // The record as the next start finds it.
  auto stored = OnDisk()->GetAllAPIKeys();
  // Fatal on purpose: operator[] below would insert a null record for a missing key, and the next
  // line would dereference it.
  ASSERT_TRUE(stored.count(key));
  EXPECT_EQ(stored[key]->Identifier, id);
  EXPECT_EQ(stored[key]->Hostname, "client.example.com");
  EXPECT_FALSE(stored[key]->IsRevoked());
  // The pod runs and serves the account.
  auto [p, found] = pods_.GetHuxPodByKey(key);
  ASSERT_TRUE(found);
  EXPECT_EQ(p->PUser->Name, id);
  const std::string token = Token(key, secret);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(ListPools(token), 200);

  // The spent key is already refused by the authentication in front of the handler, hence 401 and
  // not one of the handler's own 400 replies.
  r = Register("reg-key-new", {{"identifier", Id(12, 'm')}});
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(pods_.Len(), 1);
}

TEST_F(RegisterTest, IdentifiersOutsideTheRulesSpendNoKey) {
  const std::string eight = Id(8, 'e'), twenty = Id(20, 't');
  ASSERT_EQ(Register(NewRegistrationKey("reg-8"), {{"identifier", eight}}).status, 200);
  ASSERT_EQ(Register(NewRegistrationKey("reg-20"), {{"identifier", twenty}}).status, 200);
  EXPECT_EQ(pods_.Len(), 2);

  // Differs from the registered identifier only in the case of its first letter. The handler
  // compares lower-cased names, so it must refuse this one as taken.
  std::string twin = eight;
  twin[0] = 'R';
  const std::string range = "Invalid range of identifier, must be no less than 8 and no more than 20 characters";
  struct Case {
    Json body;
    std::string text;  // "" : only the status counts
  };
  // The first two cases have 7 and 21 characters, one beyond each end of the range. The others are
  // within it, so the length check lets them through and a later rule must refuse them. One key
  // serves for the whole list, because each of these refusals comes before the key is spent.
  std::vector<Case> cases = {
      {{{"identifier", eight.substr(0, 7)}}, range},
      {{{"identifier", Id(20, 'u') + "x"}}, range},
      {{{"identifier", "with/slash"}}, ""},
      {{{"identifier", "with blank"}}, ""},
      {{{"identifier", "with.dot1"}}, ""},
      {{{"identifier", twin}}, ""},
      {{{"identifier", Id(9, 'h')}, {"hostname", "not a host"}}, ""},
  };
  NewRegistrationKey("reg-spare");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = Register("reg-spare", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(ErrorText(r.body), c.text);
    }
    EXPECT_FALSE(ErrorText(r.body).empty());
    EXPECT_TRUE(Unspent("reg-spare"));
  }
  auto bad = Call("POST", API("register"), {{"X-Registry-Key", "reg-spare"}}, "{\"identifier\": 7}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorText(bad.body), "JSON decoding failed");
  EXPECT_TRUE(Unspent("reg-spare"));
  EXPECT_EQ(pods_.Len(), 2);
  // Keys match without regard to case; an empty hostname is allowed.
  auto r = Call("POST", API("register"), {{"X-Registry-Key", "reg-spare"}},
                fmt::format("{{\"IDENTIFIER\": \"{}\", \"hostname\": \"\"}}", Id(9, 'k')));
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(RegisterTest, OnlyAKeyMadeForAnAccountReplacesItsKeys) {
  const std::string id = Id(10, 'a');
  auto r = Register(NewRegistrationKey("reg-first"), {{"identifier", id}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto first = nlohmann::json::parse(r.body);
  const std::string oldKey = first["api_key"], oldSecret = first["api_secret"];
  // Fetched while the old key still works, to show further down that tokens already handed out
  // stop working along with their key.
  const std::string oldToken = Token(oldKey, oldSecret);
  ASSERT_FALSE(oldToken.empty());

  // An unbound key, and a key made for another account.
  for (const std::string& k : {NewRegistrationKey("reg-unbound"), NewRegistrationKey("reg-other", Id(10, 'o'))}) {
    SCOPED_TRACE(k);
    // The unbound key has an empty account and the other key names a different one; neither equals
    // this identifier, so the handler refuses both before spending them.
    r = Register(k, {{"identifier", id}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(Unspent(k));
  }
  // A key made for an account makes no other.
  r = Register("reg-other", {{"identifier", Id(10, 'p')}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_TRUE(Unspent("reg-other"));
  EXPECT_EQ(KeysOf(id), std::vector<std::string>{oldKey});

  r = Register(NewRegistrationKey("reg-bound", id), {{"identifier", id}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto second = nlohmann::json::parse(r.body);
  const std::string newKey = second["api_key"], newSecret = second["api_secret"];
  EXPECT_FALSE(Unspent("reg-bound"));
  EXPECT_EQ(pod::RegistrationKeyAccount(*OnDisk(), "reg-bound"), "") << "the binding goes with the key";
  // Exactly one key remains: the handler collects the account's old keys before it adds the new
  // one, so removing them leaves the new one in place.
  EXPECT_EQ(KeysOf(id), std::vector<std::string>{newKey});
  EXPECT_EQ(pods_.Len(), 1);
  // Both look-ups must give the same pod object, since a takeover adds a key to the running pod
  // and does not start a second one.
  EXPECT_EQ(pods_.GetHuxPodByKey(newKey).first, pods_.GetHuxPodByIdentifier(id).first);

  EXPECT_EQ(Call("POST", API("auth"), {{"Authorization", Basic(oldKey, oldSecret)}}).status, 401);
  EXPECT_EQ(ListPools(oldToken), 401);
  const std::string token = Token(newKey, newSecret);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(ListPools(token), 200);
}

TEST_F(RegisterTest, AnEleventhAccountIsRefusedAndTheKeyKept) {
  // The registry is filled directly, with tags 'a' to 'j' for ten accounts, and no API key enters
  // the store. That is why the store can be expected to hold none after the refusal.
  for (int i = 0; i < pod::kMaxHuxPods; ++i)
    ASSERT_FALSE(pods_.AddToGlobalHuxPods(Id(9, static_cast<char>('a' + i)), "k" + std::to_string(i)));
  auto r = Register(NewRegistrationKey("reg-eleventh"), {{"identifier", Id(9, 'z')}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(ErrorText(r.body), "Amount of registered Storage Strivel Plus accounts exceeds the threshold 10");
  EXPECT_TRUE(Unspent("reg-eleventh"));
  EXPECT_TRUE(OnDisk()->GetAllAPIKeys().empty());
  EXPECT_EQ(pods_.Len(), pod::kMaxHuxPods);
}

TEST_F(RegisterTest, AFailedStartLeavesNoKeyAndTheAgentServes) {
  const std::string id = Id(11, 'f');
  // The fault hits one command of the pod's start and has a count of 1, so the first registration
  // fails and the second, for the same identifier, gets through.
  ss::Fault f;
  f.verb = jorv::api::VB_AdmCmd;
  f.command = "SELECT SERVER_NAME,VERSION,RELEASE,LEVEL,SUBLEVEL";
  f.drop = true;
  f.count = 1;
  standin_.server().faults().Add(std::move(f));
  auto r = Register(NewRegistrationKey("reg-fails"), {{"identifier", id}});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(ErrorText(r.body).empty());
  EXPECT_FALSE(Unspent("reg-fails")) << "spent whatever follows";
  // The API key was stored before the pod was started, so its absence shows that the handler's
  // undo step ran.
  EXPECT_TRUE(KeysOf(id).empty());
  EXPECT_EQ(pods_.Len(), 0);

  r = Register(NewRegistrationKey("reg-again"), {{"identifier", id}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(KeysOf(id).size(), 1u);
}

TEST_F(RegisterTest, AKeyThatCannotBeSpentOnDiskMakesNothing) {
  NewRegistrationKey("reg-unwritable");
  // A file where the store's folder was: no write can succeed, even as root.
  const std::string folder = dir_.path() + "/store";
  std::filesystem::rename(folder, folder + ".away");
  std::ofstream(folder) << "not a folder";
  auto r = Register("reg-unwritable", {{"identifier", Id(10, 'w')}});
  // The real folder has to be back before the checks, because OnDisk reads from it.
  std::filesystem::remove(folder);
  std::filesystem::rename(folder + ".away", folder);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(pods_.Len(), 0);
  EXPECT_TRUE(store_->GetAllAPIKeys().empty());
  EXPECT_TRUE(OnDisk()->GetAllAPIKeys().empty());
}

TEST_F(RegisterTest, TwoKeysAtOnceMakeOneAccount) {
  const std::string id = Id(10, 'c');
  NewRegistrationKey("reg-one");
  NewRegistrationKey("reg-two");
  // Registrations are serialised, so the second request finds the account the first one made. Its
  // key is unbound, which does not match a known account, and it gets 400. Either thread may win,
  // so the statuses are compared as a multiset.
  auto a = std::async(std::launch::async, [&] { return Register("reg-one", {{"identifier", id}}).status; });
  auto b = std::async(std::launch::async, [&] { return Register("reg-two", {{"identifier", id}}).status; });
  std::multiset<int> statuses = {a.get(), b.get()};
  EXPECT_EQ(statuses, (std::multiset<int>{200, 400}));
  EXPECT_EQ(pods_.Len(), 1);
  EXPECT_EQ(KeysOf(id).size(), 1u);
  EXPECT_NE(Unspent("reg-one"), Unspent("reg-two")) << "the refused one keeps its key";
}

}  // namespace
}  // namespace jorv::controlagent::api
