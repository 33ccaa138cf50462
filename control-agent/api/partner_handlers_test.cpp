// Partners between two primaries in process, over real TLS: site A (the
// source: its pod with MariaDB, the stand-in for its storage server, its
// own REST server) and site B (the partner: the whole route table of the
// fixture's server). A scripted front stands between them where a case
// needs a partner that misbehaves.
// Before anything that opens the api namespace of the control agent.
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/standin_harness_test_util.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/http/server.h"
#include "control-agent/api/auth_token.h"
#include "control-agent/api/partner_certs.h"
#include "control-agent/api/testing_db_primary.h"
#include "control-agent/db/resource_hwm.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/hux_pods.h"
#include "control-agent/pod/partner_create.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/partners/partner_check.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/replication/vg_target.h"
#include "control-agent/pod/volumes/snapshot_cache.h"
#include "control-agent/pod/volumes/volume_cache.h"
#include "control-agent/util/names.h"
#include "security/sec/agent_security.h"
#include "security/sec/ossl.h"
#include "security/sec/tls_pin.h"

namespace jorv::controlagent::api {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::DbPrimaryFixture;
using testing::TestPods;
namespace ht = ::jorv::http::testing;
namespace bv = boost::beast::http;
namespace ss = ::jorv::platform::storageserver;

constexpr const char* kAccount = "acct1";
constexpr const char* kKeyB = "bKey0123456789AB";
constexpr const char* kSecretB = "bSecret/0123456789+0123456789abcdefghijk";
constexpr const char* kVersion = "Server Version: 8.1.22.100; Build: 12; Commit: 0a1b2c";
// The port site A claims to serve. With the address and account it makes the name B files A's
// certificate under, which the relay case below rebuilds. A's server itself listens on a port the
// system picks.
constexpr int64_t kApiPortA = 4443;

std::string Banner(const std::string& v) { return "Server Version: " + v + "; Build: 3; Commit: ffee"; }

// A partner in front of B: forwards to B (as B itself, with B's certificate
// and A's client certificate toward B), or misbehaves as told.
class Front {
 public:
  // kForward passes requests on to B, kReplay answers an exchange with the last good reply
  // recorded from B, and kSilent holds an exchange until Release. The two misbehaving modes touch
  // the exchange only; other requests go on to B unless checkStatus_ is set.
  enum class Mode { kForward, kReplay, kSilent };
  // presents is the certificate the front shows to A: B's own makes it pass for B, another one
  // makes it a relay that A has to notice. bDer is what the front pins toward B.
  Front(const ht::Identity& presents, std::string bDer, uint16_t bPort) : bDer_(std::move(bDer)), bPort_(bPort) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(ctx.get(), presents.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), presents.key.get());
    http::ServerOptions o;
    o.addresses = {"127.0.0.1"};
    o.tls = ctx;
    auto s = http::Server::Start(o, [this](http::Request& r, http::Response& w) { Serve(r, w); });
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (s.ok()) srv_ = std::move(*s);
  }
  ~Front() {
    // A request held by kSilent must be let go first, or the server would be stopped with a
    // handler still waiting on cv_.
    Release();
    if (srv_) srv_->Shutdown(0ms);
  }
  uint16_t port() const { return srv_ ? srv_->port() : 0; }

  // checkStatus, when not 0, refuses the partnership check with that status; statusAs, when not 0,
  // replaces a 200 in any forwarded reply. Each call resets whichever is left out.
  void Set(Mode m, int checkStatus = 0, int statusAs = 0) {
    std::lock_guard l(mu_);
    mode_ = m;
    checkStatus_ = checkStatus;
    statusAs_ = statusAs;
  }
  // released_ is never set back, so after one Release an exchange in kSilent returns at once with
  // no reply written.
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void Serve(http::Request& r, http::Response& w) {
    std::unique_lock l(mu_);
    const bool exchange = std::string(r.Path()).ends_with("internal/enccert") && r.method == "POST";
    if (exchange && mode_ == Mode::kSilent) {
      cv_.wait(l, [&] { return released_; });
      return;
    }
    // recorded_ belongs to an earlier exchange, so it does not answer the nonce of this one.
    if (exchange && mode_ == Mode::kReplay) return Reply(w, 200, recorded_);
    if (!exchange && checkStatus_ && std::string(r.Path()).ends_with("internal/partner"))
      return Reply(w, checkStatus_, R"({"error": "Cross replication not allowed"})");
    // Copied under the lock, which is let go before the call to B; held, it would block Set and
    // Release for as long as B takes, up to 30 s.
    const int statusAs = statusAs_;
    l.unlock();
    // The exchange goes without a client certificate, the rest with A's.
    std::shared_ptr<SSL_CTX> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // The process-wide identity is site A's, so this is the client certificate B has filed for the
    // account; B's internal routes refuse others.
    if (!exchange) tls = *sec::GlobalAgentSecurityConfig()->PeerAgentTLSConfig();
    sec::PinPeerLeaves(tls.get(), {bDer_}, "");
    http::ClientOptions o;
    o.tls = std::move(tls);
    o.namePeer = [](SSL*, std::string_view) { return Error(); };
    o.timeout = 30s;
    http::ClientRequest fwd{r.method, "https://127.0.0.1:" + std::to_string(bPort_) + r.target, {}, r.body};
    fwd.headers.Set("Content-Type", "application/json");
    auto got = http::Client(o).Do(fwd);
    if (!got.ok()) return Reply(w, 502, json{{"error", got.error().Message()}}.dump());
    // Only a good reply is recorded, so kReplay needs one forwarded exchange first.
    if (exchange && got->status == 200) {
      std::lock_guard g(mu_);
      recorded_ = got->body;
    }
    Reply(w, statusAs && got->status == 200 ? statusAs : got->status, got->body);
  }
  static void Reply(http::Response& w, int status, const std::string& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body);
  }

  std::string bDer_;
  uint16_t bPort_;
  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::kForward;
  int checkStatus_ = 0, statusAs_ = 0;
  bool released_ = false;
  std::string recorded_;
  std::unique_ptr<http::Server> srv_;
};

// Runs both sites in one process: the base fixture's server, env_ and podB_ are site B, while
// srvA_, envA_, podsA_ and podA_ are site A. They share the token key and the server certificate
// but have separate partner sets and secret directories, so a certificate filed on one side does
// not show on the other.
class PartnerRoutesTest : public DbPrimaryFixture {
 protected:
  void SetUp() override {
    DbPrimaryFixture::SetUp();
    if (HasFatalFailure()) return;
    // Both calls return references that the tests write through, so the values are saved here and
    // put back in TearDown; otherwise the shortened waits would carry over into other tests.
    savedTimeout_ = pod::PartnerCallTimeout();
    savedDelays_ = pod::PartnerRemovalRetryDelays();
    pod::PartnerRemovalRetryDelays() = {10ms, 50ms, 250ms};

    // Site A's identity is the process's.
    auto idA = sec::NewAgentSecurityConfig(dirA_.path(), "", {"127.0.0.1"}, false);
    ASSERT_TRUE(idA.ok()) << idA.error().Message();
    (*idA)->Globalize();
    derA_ = sec::X509Der((*idA)->GetX509Certificate());

    // Site B: the fixture's server, its account and partner set.
    podB_ = AddAccount(kAccount, kKeyB, kSecretB);
    ASSERT_TRUE(podB_);
    podB_->S.Version = kVersion;
    podB_->KuvoS.ServerName = "SRVB";
    // A second account at B, to show that a certificate exchanged for acct1 opens nothing of
    // acct2.
    AddAccount("acct2", "otherKey01234567", "otherSecret01234567890123456789012345678");
    auto set = PartnerCertificates::Load(dirB_.path());
    ASSERT_TRUE(set.ok());
    env_->partners = *set;
    // The certificate B names as its own in the exchange. It has to be the one its server
    // presents, or A would refuse it, as the relay case shows.
    env_->ownCertificate = [] { return sec::X509Der(server_.cert.get()); };
    Start();
    derB_ = sec::X509Der(server_.cert.get());

    // Site A: its pod, database, storage server and REST server.
    ASSERT_TRUE(standin_.Start());
    standin_.server().state().Write([](ss::State& s) { s.server.serverName = "SRVA"; });
    // A creation looks the partner's storage server up among those defined at A's own server, so
    // SRVB must be known there before one can pass.
    KnowServer("SRVB");
    auto p = pod::NewPod(kAccount);
    ASSERT_TRUE(p.ok());
    podA_ = *p;
    ASSERT_TRUE(OpenSite(*podA_, db_.NewSchema("parta")));
    AddKey(kAccount, "aKey0123456789AB", "aSecret0123456789012345678901234567890AB");
    podA_->PUser->SetAPIKey("aKey0123456789AB");
    podsA_->Add("aKey0123456789AB", podA_);
    defender_.Add("aKey0123456789AB", user::HUX_ACC);
    StartA();
  }

  void TearDown() override {
    // Removals at the partner run on after a deletion returns and may still need both sites, so
    // they are waited for before either is taken down.
    pod::WaitForPartnerRemovals();
    if (srvA_) srvA_->Shutdown(0ms);
    // servingA_ is valid only when StartA got as far as starting the thread; get() waits for that
    // thread, which uses *srvA_, before the server is destroyed.
    if (servingA_.valid()) {
      EXPECT_TRUE(IsServerClosed(servingA_.get()));
    }
    srvA_.reset();
    podA_.reset();
    DbPrimaryFixture::TearDown();
    pod::PartnerCallTimeout() = savedTimeout_;
    pod::PartnerRemovalRetryDelays() = savedDelays_;
  }

  ::testing::AssertionResult OpenSite(pod::Pod& p, const std::string& schema,
                                      std::shared_ptr<db::DBHandle> handle = nullptr) {
    p.S.Version = kVersion;
    p.S.ApiPort = kApiPortA;
    p.KuvoS.ServerName = "SRVA";
    p.StartTime = jorv::util::Time::Now();
    // A given handle is shared and the schema is not opened again, which is how a restart of A on
    // the same rows is played.
    if (!handle) {
      auto h = db_.Open(schema);
      if (!h.ok()) return ::testing::AssertionFailure() << h.error().Message();
      handle = *h;
    }
    p.DbHandle = handle;
    p.resHWM = std::make_shared<db::ResourceHWM>(p.HWMOwner());
    if (Error e = p.resHWM->InitHWM()) return ::testing::AssertionFailure() << e.Message();
    auto tls = standin_.TLS();
    if (!tls.ok()) return ::testing::AssertionFailure() << tls.error().Message();
    auto c = kuvo::NewKuvoAdmc(pod::testing::kAdmin, pod::testing::kAdminPw, "127.0.0.1", standin_.port(), "", false,
                               {}, 1, *tls);
    if (!c.ok()) return ::testing::AssertionFailure() << c.error().Message();
    p.Admc = c->first;
    return ::testing::AssertionSuccess();
  }

  void StartA() {
    // Copied from B's environment for the token key and the rest, then given A's own pods and
    // partner set. ownCertificate is cleared; only the test in which A is a partner too sets it.
    envA_ = std::make_shared<AuthEnv>(*env_);
    envA_->pods = podsA_;
    auto set = PartnerCertificates::Load(dirA_.path());
    ASSERT_TRUE(set.ok());
    envA_->partners = *set;
    envA_->ownCertificate = {};
    PrimaryServerOptions o;
    o.pod = common_;
    o.auth = envA_;
    o.tls = ht::ServerContext(server_, {ca_.cert.get()});
    o.addresses = {"127.0.0.1"};
    o.port = 0;
    auto s = PrepareTLS(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srvA_ = std::move(*s);
    servingA_ = std::async(std::launch::async, [this] { return ListenAndStartTLSWithThrottler(*srvA_, "", ""); });
    // With port 0 the system picks the port, so srvA_->Port() is of use only once the server
    // listens.
    ASSERT_TRUE(srvA_->WaitListening(60s));
  }

  void KnowServer(const std::string& name) {
    auto r = standin_.Control(bv::verb::put, "/servers/" + name, {{"hlAddress", "127.0.0.1"}, {"llAddress", "1500"}});
    ASSERT_LT(r.status, 300u) << r.body.dump();
  }
  void ForgetServer(const std::string& name) { standin_.Control(bv::verb::delete_, "/servers/" + name); }

  // A call to A's REST API as its account, reaching A as host.
  http::ClientResponse CallA(const std::string& method, const std::string& path, const std::string& body = "",
                             const std::string& host = "127.0.0.1") const {
    const int64_t now = jorv::util::Time::Now().Unix();
    TokenClaims c{kAccount, "aKey0123456789AB", "JORV Control Agent", now, now, now + 86400};
    http::ClientRequest req;
    req.method = method;
    req.url = "https://" + host + ":" + std::to_string(srvA_->Port()) + API(path);
    req.body = body;
    req.headers.Add("Authorization", "Bearer " + *SignToken(c, *env_->tokenKey()));
    if (!body.empty()) req.headers.Add("Content-Type", "application/json");
    auto ctx = ht::ClientContext(nullptr, {ca_.cert.get()});
    // Verification is off so that the host can be varied, as with localhost in the first test;
    // these calls are about the routes, not A's certificate.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    http::ClientOptions o;
    o.tls = ctx;
    o.namePeer = [](SSL*, std::string_view) { return Error(); };
    auto r = http::Client(o).Do(req);
    // A failed call is reported here and gives an empty response, so the caller's checks run on
    // that instead of reading an error result.
    EXPECT_TRUE(r.ok()) << method << " " << path << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : http::ClientResponse{};
  }
  static std::string Body(uint16_t port, const std::string& key = kKeyB, const std::string& secret = kSecretB) {
    return json{{"remote_addr", "127.0.0.1"}, {"remote_port", port}, {"api_key", key}, {"api_secret", secret}}.dump();
  }

  // For tests that call pod::CreatePartner directly, past A's route, and so see the Error itself
  // and not only an HTTP status.
  std::shared_ptr<pod::Partner> NewPartner(uint16_t port, const std::string& key = kKeyB,
                                           const std::string& secret = kSecretB) {
    auto per = std::make_shared<pod::Partner>();
    per->Type = pod::kPartnerTypeJorv;
    per->RemoteAddr = "127.0.0.1";
    per->RemotePort = port;
    per->APIKey = key;
    per->APISecret = secret;
    return per;
  }

  // Where A keeps the pinned certificate of the partner at this port. The last argument is true
  // for A's file of the partner and false for the name B files A under.
  std::string PinPath(uint16_t port) const {
    return dirA_.path() + "/CAs/" + util::TranslatePartnerToCert("127.0.0.1", port, kAccount, true);
  }
  bool APinned(uint16_t port) const { return std::filesystem::exists(PinPath(port)); }
  bool BHoldsA() const { return env_->partners->Holds(derA_); }
  uint16_t PortB() const { return srv_->Port(); }

  logs::testing::TempDir dirA_, dirB_;
  pod::testing::StandinHarness standin_;
  std::shared_ptr<pod::Pod> podA_, podB_;
  std::shared_ptr<TestPods> podsA_ = std::make_shared<TestPods>();
  std::shared_ptr<AuthEnv> envA_;
  std::unique_ptr<PrimaryServer> srvA_;
  std::future<Error> servingA_;
  std::string derA_, derB_;
  std::chrono::milliseconds savedTimeout_;
  std::vector<std::chrono::milliseconds> savedDelays_;
};

// Follows one partnership through its life: created, created again, read, used after a restart of
// A and deleted. The later steps build on the id and the pin of the first.
TEST_F(PartnerRoutesTest, CreatedThroughTheRouteTrustedBothWaysAndRemovedThroughAnotherHost) {
  auto r = CallA("POST", "partner?partner_type=jorv", Body(PortB()));
  ASSERT_EQ(r.status, 200) << r.body;
  auto made = json::parse(r.body);
  EXPECT_EQ(made["api_secret"], "");
  EXPECT_EQ(made["api_key"], kKeyB);
  EXPECT_EQ(made["remote_port"], PortB());
  const int64_t id = made["id"].get<int64_t>();
  EXPECT_EQ(db_.Count(podA_->DbHandle->Schema, "partners"), 1);
  // The text columns are joined so that the secret is found in whichever of them it might have
  // ended up.
  EXPECT_EQ(db_.Count(podA_->DbHandle->Schema, "partners", "concat_ws('|', type, remoteaddr, apikey, sysinfo, hostname) like '%" + std::string(kSecretB) + "%'"), 0)
      << "no secret in the row";
  // The host by which A was reached is stored with the partner. The deletion at the end comes in
  // as localhost and must still remove what B filed under this one.
  EXPECT_EQ(db_.Sql("select hostname from `" + podA_->DbHandle->Schema + "`.partners"), "127.0.0.1");
  EXPECT_TRUE(APinned(PortB()));
  EXPECT_TRUE(env_->partners->Accepted(kAccount, derA_)) << "B holds A's certificate for the account";
  EXPECT_FALSE(env_->partners->Accepted("acct2", derA_));

  // The same address and port again: the registered partner, 201.
  auto again = CallA("POST", "partner?partner_type=jorv", Body(PortB()));
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(json::parse(again.body)["id"], id);
  EXPECT_EQ(CallA("POST", "partner?partner_type=JORV", Body(PortB())).status, 400);
  auto list = json::parse(CallA("GET", "partner/abc").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(json::parse(CallA("GET", "partner/" + std::to_string(id)).body)["remote_addr"], "127.0.0.1");
  EXPECT_EQ(CallA("GET", "partner/" + std::to_string(id + 7)).status, 404);
  EXPECT_EQ(json::parse(CallA("GET", "partner?partner_type=other").body).size(), 0u);

  // A partner's certificate is no trust root of A.
  auto reloaded = sec::AgentSecurityConfig::Open(dirA_.path(), "");
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().Message();
  for (const auto& c : (*reloaded)->TrustedCertificates()) EXPECT_NE(sec::X509Der(c.get()), derB_);

  // B's internal routes take A's certificate for the account it was
  // exchanged for only; a certificate B's pool trusts but never exchanged
  // opens nothing.
  auto pin = pod::PartnerPin(*podA_, "127.0.0.1", PortB());
  ASSERT_TRUE(pin.ok());
  auto asA = pod::PartnerClient(*pin);
  ASSERT_TRUE(asA.ok());
  const std::string check = json{{"server_name", "SRVA"}, {"jorv_version", kVersion}}.dump();
  for (const char* account : {"acct1", "acct2"}) {
    // The query names the account and the certificate has to match it: the same client gets 200
    // for acct1 and 400 for acct2.
    auto got = asA->Do({"POST", URL(API(std::string("internal/partner?identifier=") + account)), {}, check});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->status, std::string(account) == "acct1" ? 200 : 400) << account << ": " << got->body;
  }
  auto trusted = Call("POST", API("internal/partner?identifier=acct1"), {}, &partner_, check);
  EXPECT_EQ(trusted.status, 400) << trusted.body;

  // After a restart of A the pinned certificate still serves.
  auto p = pod::NewPod(kAccount);
  ASSERT_TRUE(p.ok());
  auto restarted = *p;
  // Same schema and handle but a fresh pod, so what it knows of the partner comes from
  // LoadPartners.
  ASSERT_TRUE(OpenSite(*restarted, podA_->DbHandle->Schema, podA_->DbHandle));
  ASSERT_EQ(db_.Count(restarted->DbHandle->Schema, "partners"), 1);
  ASSERT_FALSE(pod::LoadPartners(*restarted));
  auto loaded = pod::GetPartners(*restarted, id, "");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->HostName, "127.0.0.1");
  auto sys = pod::verifyPartnershipWithTarget(*restarted, *loaded[0]);
  ASSERT_TRUE(sys.ok()) << sys.error().Message();
  EXPECT_EQ((*sys)->KuvoServerName, "SRVB");
  EXPECT_EQ((*sys)->HuxAPIkey, "") << "B sends no key";

  // Deleted through another host name: B is asked under the creation's.
  auto del = CallA("DELETE", "partner/" + std::to_string(id), "", "localhost");
  EXPECT_EQ(del.status, 200) << del.body;
  // The body starts with null and may have a line end after it, hence find and not a comparison.
  EXPECT_EQ(del.body.find("null"), 0u);
  EXPECT_FALSE(APinned(PortB()));
  // A's pin is gone when the call returns, but B's copy is removed in the background.
  pod::WaitForPartnerRemovals();
  EXPECT_FALSE(BHoldsA());
  EXPECT_EQ(db_.Count(podA_->DbHandle->Schema, "partners"), 0);
  EXPECT_EQ(CallA("DELETE", "partner/" + std::to_string(id)).status, 404);
}

// Every refused creation leaves no row, no pin at A and, once the partner
// was asked, nothing of A at B; the in-progress key is free again.
TEST_F(PartnerRoutesTest, RefusedCreationsLeaveNothing) {
  // asB shows B's certificate and so passes for B; relay shows another one, while the exchange
  // reply it passes on still names B's.
  Front asB(server_, derB_, PortB());
  Front relay(otherPartner_, derB_, PortB());
  // Shorter than the 3 s after which the silent front is released, so that call has to end by its
  // own timeout.
  pod::PartnerCallTimeout() = 1500ms;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    uint16_t port;
    std::string key, secret;
    int64_t code;
    std::string text;
  };
  // The cases run in order and lean on one another: the step after a change to B's version, the
  // known servers or B's server name puts it back. For example, SRVB is forgotten in one case and
  // defined again in the next. asB keeps its mode until the next Set.
  const std::vector<Case> cases = {
      {"check answered 501", [&] { asB.Set(Front::Mode::kForward, 501); }, asB.port(), kKeyB, kSecretB,
       errors::GRC_NOT_SUPPORTED, "Cross replication not supported"},
      {"another secret", [&] { asB.Set(Front::Mode::kForward); }, PortB(), kKeyB, "not-the-secret",
       errors::GRC_INTERNAL_ERROR, "statuscode(proxy) 400"},
      {"a key of another account", [] {}, PortB(), "otherKey01234567", "otherSecret01234567890123456789012345678",
       errors::GRC_INTERNAL_ERROR, "No valid client certificate is attached"},
      {"a replayed reply", [&] { asB.Set(Front::Mode::kReplay); }, asB.port(), kKeyB, kSecretB,
       errors::GRC_SYSTEM_ERROR, "invalid nonce"},
      {"a relay with its own certificate", [] {}, relay.port(), kKeyB, kSecretB, errors::GRC_SYSTEM_ERROR,
       "is not the one"},
      {"a silent partner", [&] { asB.Set(Front::Mode::kSilent); }, asB.port(), kKeyB, kSecretB,
       errors::GRC_INTERNAL_ERROR, ""},
      {"B at 8.1.15", [&] { podB_->S.Version = Banner("8.1.15.3"); }, PortB(), kKeyB, kSecretB,
       errors::GRC_INTERNAL_ERROR, "statuscode(proxy) 500"},
      {"SRVB not in SERVERS", [&] {
         podB_->S.Version = kVersion;
         ForgetServer("SRVB");
       },
       PortB(), kKeyB, kSecretB, errors::GRC_TARGET_SERVER_NOT_FOUND, "Target server SRVB not found"},
      {"a quote in the server name", [&] {
         KnowServer("SRVB");
         // The quote would end a quoted name in a storage server command, so the name must be
         // refused before a command carries it; the count after the loop checks that.
         podB_->KuvoS.ServerName = "SRV'B";
       },
       PortB(), kKeyB, kSecretB, errors::GRC_INTERNAL_ERROR, "Invalid target server name"},
      {"an oversized system record", [&] {
         podB_->KuvoS.ServerName = "SRVB";
         // The 1100 characters of the pod name alone put the record above the limit of 1024 bytes.
         podB_->S.PodName = std::string(1100, 'p');
       },
       PortB(), kKeyB, kSecretB, errors::GRC_SYSTEM_ERROR, "exceeds the 1024 bytes"},
  };
  const int quotedBefore = standin_.Received("SRV'B");
  // A replay needs one genuine reply to replay.
  {
    // Goes through asB in its initial mode, kForward, so that recorded_ is filled; deleting the
    // partner again brings both sides back to holding nothing.
    auto [made, err] = pod::CreatePartner(*podA_, nullptr, NewPartner(asB.port()), "127.0.0.1");
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(pod::DeletePartner(*podA_, nullptr, made->ID, false, "127.0.0.1"));
    pod::WaitForPartnerRemovals();
    ASSERT_FALSE(BHoldsA());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::future<void> release;
    if (c.name == "a silent partner")
      release = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(3s);
        asB.Release();
      });
    auto [made, err] = pod::CreatePartner(*podA_, nullptr, NewPartner(c.port, c.key, c.secret), "127.0.0.1");
    ASSERT_TRUE(err);
    EXPECT_FALSE(made);
    EXPECT_EQ(errors::Code(err), c.code) << err.Message();
    EXPECT_NE(err.Message().find(c.text), std::string::npos) << err.Message();
    if (release.valid()) release.get();
    // A refused creation has B drop A's certificate in the background; without the wait BHoldsA
    // could still see it.
    pod::WaitForPartnerRemovals();
    EXPECT_FALSE(APinned(c.port));
    if (c.name == "a relay with its own certificate") {
      // B filed A's certificate before A saw the reply; no request can be
      // trusted to reach B now. What B keeps opens nothing but A's own
      // connections for the account.
      EXPECT_TRUE(BHoldsA());
      // Removed by hand so that the check below holds here too and the next case starts with
      // nothing at B. The name is built from A's address, its port 4443 and the account.
      ASSERT_FALSE(env_->partners->Remove(util::TranslatePartnerToCert("127.0.0.1", kApiPortA, kAccount, false)));
    }
    EXPECT_FALSE(BHoldsA());
    EXPECT_EQ(db_.Count(podA_->DbHandle->Schema, "partners"), 0);
    // Add returns false while the key is taken, so true shows that it was free; the key just taken
    // is given back at once.
    EXPECT_TRUE(podA_->ongoingRes.Add("/partner/127.0.0.1")) << "the in-progress key was released";
    podA_->ongoingRes.Delete("/partner/127.0.0.1");
  }
  EXPECT_EQ(standin_.Received("SRV'B"), quotedBefore) << "no command carries the partner's odd name";

  // A partner answering 201 is one answering 200; B at 8.1.16 may partner.
  podB_->S.PodName = "";
  podB_->S.Version = Banner("8.1.16.0");
  // The front turns B's 200 replies, to the exchange as well as to the check, into 201.
  asB.Set(Front::Mode::kForward, 0, 201);
  auto [made, err] = pod::CreatePartner(*podA_, nullptr, NewPartner(asB.port()), "127.0.0.1");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(APinned(asB.port()));
  EXPECT_TRUE(env_->partners->Accepted(kAccount, derA_));
}

// Two creations for one address: one registers it, the other is told
// 201 null while the first runs.
TEST_F(PartnerRoutesTest, TwoCreationsForOneAddress) {
  Front asB(server_, derB_, PortB());
  asB.Set(Front::Mode::kSilent);
  auto first = std::async(std::launch::async, [&] { return CallA("POST", "partner?partner_type=jorv", Body(asB.port())); });
  // The first holds the key while the silent exchange waits.
  ASSERT_TRUE(pod::testing::Eventually([&] {
    // Add succeeds while the key is free, so the probe gives it back and tries again; a refusal
    // shows that the first creation holds it.
    if (!podA_->ongoingRes.Add("/partner/127.0.0.1")) return true;
    podA_->ongoingRes.Delete("/partner/127.0.0.1");
    return false;
  }));
  // The second creation names another port than the first, B's own and not the front's, yet is
  // held off: the key carries the address only.
  auto second = CallA("POST", "partner?partner_type=jorv", Body(PortB()));
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body.find("null"), 0u) << second.body;
  // From now on the front forwards. The held request has already chosen to wait, so this does not
  // change its fate: Release makes it return without a reply.
  asB.Set(Front::Mode::kForward);
  asB.Release();
  // Released, the silent request gets no reply and the first fails; the
  // address is free for the next.
  auto r = first.get();
  EXPECT_NE(r.status, 200);
  pod::WaitForPartnerRemovals();
  auto third = CallA("POST", "partner?partner_type=jorv", Body(PortB()));
  EXPECT_EQ(third.status, 200) << third.body;
}

TEST_F(PartnerRoutesTest, UpdatesKeepThePartnershipUnlessTheyPass) {
  auto [made, err] = pod::CreatePartner(*podA_, nullptr, NewPartner(PortB()), "127.0.0.1");
  ASSERT_FALSE(err) << err.Message();
  const std::string path = "partner/" + std::to_string(made->ID);
  const std::string pinned = *pod::PartnerPin(*podA_, "127.0.0.1", PortB());

  // The whole body is compared: the validator's text is wrapped as "error" in JSON indented by two
  // spaces.
  EXPECT_EQ(CallA("PUT", path, R"({"api_key": "bKey0123456789AB", "api_secret": ""})").body,
            "{\n  \"error\": \"api_secret: non zero value required\"\n}");
  EXPECT_EQ(CallA("PUT", path, "null").status, 400);
  // A wrong secret changes nothing, here or at B.
  auto wrong = CallA("PUT", path, json{{"api_key", kKeyB}, {"api_secret", "wrong"}}.dump());
  EXPECT_EQ(wrong.status, 500) << wrong.body;
  EXPECT_EQ(*pod::PartnerPin(*podA_, "127.0.0.1", PortB()), pinned);
  EXPECT_TRUE(env_->partners->Accepted(kAccount, derA_));
  EXPECT_TRUE(pod::verifyPartnershipWithTarget(*podA_, *made).ok());
  EXPECT_EQ(CallA("PUT", "partner/99", json{{"api_key", kKeyB}, {"api_secret", kSecretB}}.dump()).status, 404);

  // A new key of B's account works.
  const std::string newKey = "bKey2222222222AB", newSecret = "bSecret2/2222222222222222222222222222222";
  // A second key for the same account, so the certificate B files stays paired with acct1.
  AddAccount(kAccount, newKey, newSecret);
  auto ok = CallA("PUT", path, json{{"api_key", newKey}, {"api_secret", newSecret}}.dump());
  EXPECT_EQ(ok.status, 200) << ok.body;
  // made is the object the pod itself holds, so the update shows in it.
  EXPECT_EQ(made->APIKey, newKey);
  EXPECT_EQ(db_.Sql("select apikey from `" + podA_->DbHandle->Schema + "`.partners"), newKey);
  EXPECT_TRUE(pod::verifyPartnershipWithTarget(*podA_, *made).ok());
}

TEST_F(PartnerRoutesTest, ADeletionWhileBIsDownEndsTrustHereAndLogsWhatBKeeps) {
  auto [made, err] = pod::CreatePartner(*podA_, nullptr, NewPartner(PortB()), "127.0.0.1");
  ASSERT_FALSE(err) << err.Message();
  // Counts the log lines that contain text, after a sync, since lines may still wait in the
  // logger. The checks use differences, so that lines written before the deletion do not count.
  auto logged = [&](const std::string& text) {
    logs::DefaultLogger().Sync();
    int n = 0;
    for (const auto& l : db_.LogLines()) n += l.find(text) != std::string::npos;
    return n;
  };
  const int triesBefore = logged("Removing this agent's certificate at the partner failed");
  const int keptBefore = logged("Partner keeps this agent's certificate");
  const uint16_t port = PortB();
  // B is shut down and its serving thread waited for, so the removal finds no server. The port was
  // read before, because srv_ is gone afterwards.
  srv_->Shutdown(0ms);
  EXPECT_TRUE(IsServerClosed(serving_.get()));
  srv_.reset();

  ASSERT_FALSE(pod::DeletePartner(*podA_, nullptr, made->ID, false, "127.0.0.1"));
  EXPECT_FALSE(APinned(port)) << "the local file goes at once";
  EXPECT_FALSE(podA_->PartnerHM.Contains(made->ID));
  pod::WaitForPartnerRemovals();
  EXPECT_EQ(logged("Removing this agent's certificate at the partner failed") - triesBefore, 4)
      << "at once, then after each of three waits";
  EXPECT_EQ(logged("Partner keeps this agent's certificate") - keptBefore, 1);
  // B could not be told, so its copy stays; this is the state that the one log line above reports.
  EXPECT_TRUE(BHoldsA());
}

// A and B each other's partners: made with cross replication on, then off
// on both, and both updated at the same moment. Each check is refused (the
// other already partners with it), and neither waits on the other's lock:
// both finish at once and keep the partnership.
TEST_F(PartnerRoutesTest, MutualUpdatesAtOnceBothFinish) {
  const std::string keyA = "aKey0123456789AB", secretA = "aSecret0123456789012345678901234567890AB";
  // A is a partner too in this test, so it needs a certificate to give in an exchange: the one its
  // server presents.
  envA_->ownCertificate = [] { return sec::X509Der(server_.cert.get()); };
  // B acts as a source here and needs its own database and storage server connection. OpenSite
  // sets A's port and server name, which the next lines replace with B's.
  ASSERT_TRUE(OpenSite(*podB_, db_.NewSchema("partbsrc")));
  podB_->S.ApiPort = PortB();
  podB_->KuvoS.ServerName = "SRVB";
  KnowServer("SRVA");
  podA_->KuvoS.ServerName = "SRVA";
  auto [ab, e1] = pod::CreatePartner(*podA_, nullptr, NewPartner(PortB()), "127.0.0.1");
  ASSERT_FALSE(e1) << e1.Message();
  auto [ba, e2] = pod::CreatePartner(*podB_, nullptr, NewPartner(srvA_->Port(), keyA, secretA), "127.0.0.1");
  ASSERT_FALSE(e2) << e2.Message();
  const std::string pinAB = *pod::PartnerPin(*podA_, "127.0.0.1", PortB());
  const std::string pinBA = *pod::PartnerPin(*podB_, "127.0.0.1", srvA_->Port());

  // Off first, when both updates must be refused, then on, when both must pass: the second round
  // also shows that the refusals left nothing locked.
  for (bool cross : {false, true}) {
    SCOPED_TRACE(cross ? "cross replication on" : "cross replication off");
    podA_->AllowCrossRepl = podB_->AllowCrossRepl = cross;
    const auto started = std::chrono::steady_clock::now();
    auto fromA = std::async(std::launch::async, [&] {
      // Both updates carry the key and secret already in use, so it is the check at the other side
      // that decides the result.
      return pod::UpdatePartner(*podA_, nullptr, {kKeyB, kSecretB}, ab->ID, "127.0.0.1");
    });
    auto fromB = std::async(std::launch::async, [&] {
      return pod::UpdatePartner(*podB_, nullptr, {keyA, secretA}, ba->ID, "127.0.0.1");
    });
    ASSERT_EQ(fromA.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(fromB.wait_for(30s), std::future_status::ready);
    Error a = fromA.get(), b = fromB.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    if (cross) {
      EXPECT_FALSE(a) << a.Message();
      EXPECT_FALSE(b) << b.Message();
    } else {
      EXPECT_EQ(errors::Code(a), errors::GRC_NOT_SUPPORTED) << a.Message();
      EXPECT_EQ(errors::Code(b), errors::GRC_NOT_SUPPORTED) << b.Message();
    }
    // Refused or not, the certificates in use stay on both sides.
    EXPECT_EQ(*pod::PartnerPin(*podA_, "127.0.0.1", PortB()), pinAB);
    EXPECT_EQ(*pod::PartnerPin(*podB_, "127.0.0.1", srvA_->Port()), pinBA);
    EXPECT_TRUE(env_->partners->Accepted(kAccount, derA_));
    EXPECT_TRUE(envA_->partners->Accepted(kAccount, derA_));
    EXPECT_TRUE(podA_->PartnerHM.Contains(ab->ID));
    EXPECT_TRUE(podB_->PartnerHM.Contains(ba->ID));
  }
}

// B as the target of A's volume groups, through its internal routes with
// A's exchanged certificate.
class InternalRoutesTest : public PartnerRoutesTest {
 protected:
  void SetUp() override {
    PartnerRoutesTest::SetUp();
    if (HasFatalFailure()) return;
    // B's storage server is the stand-in too; B's pool is POOLB.
    ASSERT_TRUE(OpenSite(*podB_, db_.NewSchema("partb")));
    podB_->S.Version = kVersion;
    podB_->KuvoS.ServerName = "SRVB";
    podB_->VolumesHM2 = pod::NewVolumeCache(*podB_);
    podB_->SnapshotsHM2 = pod::NewSnapshotCache(*podB_);
    // Id 4 is the pool that VG(4, ...) and Refresh(4, ...) name below.
    Put("/poolmodel/pools/POOLB", {{"id", 4}});
    auto [made, err] = pod::CreatePartner(*podA_, nullptr, NewPartner(PortB()), "127.0.0.1");
    ASSERT_FALSE(err) << err.Message();
    // This client presents A's certificate and pins B's, taken from the partnership just made, so
    // its requests pass as A's.
    auto c = pod::PartnerClient(*pod::PartnerPin(*podA_, "127.0.0.1", PortB()));
    ASSERT_TRUE(c.ok());
    asA_ = std::make_unique<http::Client>(*c);
  }
  void Put(const std::string& target, const json& body) {
    auto r = standin_.Control(bv::verb::put, target, body);
    ASSERT_LT(r.status, 300u) << target << ": " << r.body.dump();
  }
  // Mode RECEIVE makes the node a replica that B may take over; an empty mode makes it an ordinary
  // node, which B must leave alone.
  void Node(const std::string& name, const std::string& mode) {
    Put("/accounts/node/" + name, {{"password", "pw"}, {"domain", util::ConvertNodeToDomain(name)}, {"replMode", mode}});
  }
  std::string NodePassword(const std::string& name) {
    return standin_.server().state().Read([&](const ss::State& s) {
      auto* a = s.accounts.Find(ss::AccountKind::Node, name);
      return a ? a->password : std::string();
    });
  }
  // A call that does not get through gives status 0, which matches no expected status.
  std::pair<int, std::string> Post(const std::string& route, const json& body) {
    auto r = asA_->Do({"POST", URL(API(route + "?identifier=acct1")), {}, body.dump()});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    if (!r.ok()) return {0, ""};
    return {r->status, r->body};
  }
  static json VG(int64_t pool, const std::string& node, const std::string& server = "SRVA") {
    return {{"remote_pool_id", pool}, {"node_name", node}, {"server_name", server}};
  }
  static json Refresh(int64_t pool, const std::string& node) {
    return {{"pool_id", pool}, {"node_name", node}, {"benchmark_time", "2026-05-23T08:17:00Z"}};
  }

  std::unique_ptr<http::Client> asA_;
};

TEST_F(InternalRoutesTest, VolumeGroupPreparation) {
  const std::string replica = "JORV.ACCT1.3.A1B2C3", ordinary = "JORV.ACCT1.3.D4E5F6";
  Node(replica, "RECEIVE");
  Node(ordinary, "");
  const int defined = standin_.Received("define jorvdomain");
  // The refused requests come first and the accepted one twice, so the single domain definition
  // counted after the loop shows both that the refused ones defined none and that the repeat did
  // not define it again.
  const struct {
    std::string name;
    json body;
    int status;
    std::string text;
  } cases[] = {
      {"unknown pool", VG(99, replica), 500, "Pool 99 is not defined on target Storage Strivel server SRVB"},
      {"an ordinary node", VG(4, ordinary), 500, "is already defined on target"},
      {"another account's node", VG(4, "JORV.ACCT2.3.A1B2C3"), 400, "is not a node name of this account"},
      {"not a node name", VG(4, "JORV.ACCT1.3"), 400, "is not a node name of this account"},
      {"a quote in the server", VG(4, replica, "SRV'A"), 400, "does not validate as a server name"},
      {"a replica", VG(4, replica), 200, "POOLB"},
      {"the replica again", VG(4, replica), 200, "POOLB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = Post("internal/volumegroup", c.body);
    EXPECT_EQ(status, c.status) << body;
    EXPECT_NE(body.find(c.text), std::string::npos) << body;
  }
  EXPECT_EQ(standin_.Received("define jorvdomain") - defined, 1) << "the domain is defined once";
  EXPECT_EQ(pod::ReturnSourceSeverName(*podB_, replica, false), "SRVA");
  EXPECT_EQ(standin_.Received("SRV'A"), 0);
}

TEST_F(InternalRoutesTest, RefreshTakesOverTheAccountsReplicaOnly) {
  const std::string replica = "JORV.ACCT1.3.A1B2C3", ordinary = "JORV.ACCT1.3.D4E5F6";
  EXPECT_EQ(Post("internal/refresh", Refresh(99, replica)).second, "{\n  \"error\": \"pool 99 not found\"\n}");
  // The pool is known to B after the volume group's preparation.
  Node(ordinary, "");
  // Prepared before the replica exists, as the source does.
  ASSERT_EQ(Post("internal/volumegroup", VG(4, replica)).first, 200);
  auto early = Post("internal/refresh", Refresh(4, replica));
  // 425 is HTTP's Too Early, kept apart from the 400 replies below: the name is right, but the
  // node does not exist yet.
  EXPECT_EQ(early.first, 425) << early.second;
  EXPECT_NE(early.second.find("Node " + replica + " not created, setting status to 425"), std::string::npos);

  Node(replica, "RECEIVE");
  ASSERT_EQ(Post("internal/volumegroup", VG(4, replica)).first, 200);
  const int updates = standin_.Received("UPDATE NODE");
  // An ordinary node of the account, a node of another account and a name in the wrong form. The
  // checks after the loop show that no password was changed on the way to the refusals.
  for (const std::string& node : {ordinary, std::string("JORV.ACCT2.3.A1B2C3"), std::string("JORV.acct1.x")}) {
    auto r = Post("internal/refresh", Refresh(4, node));
    EXPECT_EQ(r.first, 400) << node << ": " << r.second;
  }
  EXPECT_EQ(standin_.Received("UPDATE NODE"), updates) << "no password changed";
  EXPECT_EQ(NodePassword(ordinary), "pw");

  // The replica: taken over with a new password, its file spaces B's volumes.
  auto fs = standin_.Control(bv::verb::post, "/filespaces", {{"node", replica}, {"name", "repvol"}});
  ASSERT_LT(fs.status, 300u) << fs.body.dump();
  auto ok = Post("internal/refresh", Refresh(4, replica));
  EXPECT_EQ(ok.first, 200) << ok.second;
  EXPECT_EQ(ok.second.find("null"), 0u);
  // Taking over sets a new password, and B must store the same one the server has, or it could not
  // sign on as the node.
  EXPECT_NE(NodePassword(replica), "pw");
  EXPECT_EQ(pod::GetNodeCredential(replica).password, NodePassword(replica));
  auto pool = podB_->PoolsHM.Load(4);
  ASSERT_TRUE(pool);
  std::shared_ptr<pod::PoolCredential> cred;
  (*pool)->Credentials.Range([&](const int32_t&, const std::shared_ptr<pod::PoolCredential>& c) {
    if (c->User == replica) cred = c;
    return !cred;
  });
  ASSERT_TRUE(cred);
  EXPECT_TRUE(cred->IsReplica);
  EXPECT_GT(pod::VolNameNodeToId(*podB_, "repvol", cred->ID), 0);
  // Taken over once: the next refresh changes no password.
  const std::string pw = NodePassword(replica);
  EXPECT_EQ(Post("internal/refresh", Refresh(4, replica)).first, 200);
  EXPECT_EQ(NodePassword(replica), pw);
}

// What A asks of B after a run: the id of its volume's copy, and the
// copy's snapshots replicated since a time.
TEST_F(InternalRoutesTest, VolumeIdsAndReplicatedSnapshotsOfTheAccount) {
  const std::string replica = "JORV.ACCT1.3.A1B2C3";
  Node(replica, "RECEIVE");
  ASSERT_EQ(Post("internal/volumegroup", VG(4, replica)).first, 200);
  auto fs = standin_.Control(bv::verb::post, "/filespaces", {{"node", replica}, {"name", "repvol"}});
  ASSERT_LT(fs.status, 300u) << fs.body.dump();
  const uint32_t fsid = fs.body["id"].get<uint32_t>();
  ASSERT_EQ(Post("internal/refresh", Refresh(4, replica)).first, 200);
  const int64_t id = pod::ReturnVolId(*podB_, replica, "repvol");
  ASSERT_GT(id, 0);
  // These routes are GET requests with a JSON body. A reply that does not parse gives a discarded
  // value instead of an exception, so the comparison fails and the test goes on.
  auto get = [&](const std::string& route, const std::string& body, const std::string& account = "acct1") {
    auto r = asA_->Do({"GET", URL(API(route + "?identifier=" + account)), {}, body});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    return r.ok() ? std::make_pair(r->status, json::parse(r->body, nullptr, false)) : std::make_pair(0, json());
  };
  auto vol = [](const std::string& name, const std::string& node) {
    return json{{"volume_name", name}, {"node_name", node}}.dump();
  };
  EXPECT_EQ(get("internal/volume", vol("repvol", replica)), std::make_pair(200, json{{"repvol", id}}));
  // An unknown volume, or a known one asked for under another node, is answered with 200 and id 0,
  // not with 404.
  EXPECT_EQ(get("internal/volume", vol("nope", replica)), std::make_pair(200, json{{"nope", 0}}));
  EXPECT_EQ(get("internal/volume", vol("repvol", "JORV.ACCT1.3.FFFFFF")), std::make_pair(200, json{{"repvol", 0}}));
  EXPECT_EQ(get("internal/volume", "{").first, 400);
  EXPECT_EQ(get("internal/volume", vol("repvol", replica), "acct2").first, 400) << "only for its own account";

  // Two snapshots with the same creation date, replicated a day apart, so that only the
  // replication time can tell them apart.
  for (auto [snap, name, repl] : {std::tuple{1, "early", "2026-01-02 00:00:00"}, std::tuple{2, "late", "2026-01-03 00:00:00"}})
    ASSERT_EQ(standin_.Control(bv::verb::put, fmt::format("/filespaces/{}/snapshots/{}", fsid, snap),
                               {{"desc", name}, {"size", "10"}, {"crtDate", "2026-01-01 00:00:00"}, {"replDate", repl}})
                  .status,
              200u);
  const std::string snaps = fmt::format("internal/volume/{}/snapshot", id);
  auto since = [](const std::string& t) { return json{{"last_repl_time", t}}.dump(); };
  // Half a second after "early" was replicated and almost a day before "late", so only "late" may
  // come back; it also covers a time with a fraction.
  auto [status, later] = get(snaps, since("2026-01-02T00:00:00.5Z"));
  EXPECT_EQ(status, 200) << later;
  ASSERT_TRUE(later.is_object()) << later;
  ASSERT_EQ(later.size(), 1u) << later;
  ASSERT_TRUE(later.contains("late")) << later;
  EXPECT_GT(later["late"]["id"].get<int64_t>(), 0);
  EXPECT_EQ(*jorv::util::Time::ParseRFC3339(later["late"]["repl_time"].get<std::string>()), jorv::util::Time::Date(2026, 1, 3, 0, 0, 0));
  EXPECT_EQ(get(snaps, since("2026-01-01T00:00:00Z")).second.size(), 2u);
  // A default Time is the zero time, which lies before both replications.
  EXPECT_EQ(get(snaps, since(jorv::util::Time().FormatRFC3339Nano())).second.size(), 2u) << "the zero time: all";
  // No snapshot since the given time is a 404 with a null body, unlike the 404 with an error text
  // for an unknown volume below.
  EXPECT_EQ(get(snaps, since("2026-02-01T00:00:00Z")), std::make_pair(404, json(nullptr)));
  EXPECT_EQ(get(snaps, since("yesterday")).first, 400);
  EXPECT_EQ(get("internal/volume/999999/snapshot", since("2026-01-01T00:00:00Z")),
            std::make_pair(404, json{{"error", "Volume 999999 not found"}}));
  // abc is no number and is looked up as volume 0, hence the 0 in the text.
  EXPECT_EQ(get("internal/volume/abc/snapshot", since("2026-01-01T00:00:00Z")),
            std::make_pair(404, json{{"error", "Volume 0 not found"}}));
}

}  // namespace
}  // namespace jorv::controlagent::api
