// Sign-on against the stand-in over real TLS, with a client built from the
// api codec: every session type and authentication mode, the refusals and
// their exact texts, the capability check and both certificate modes.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "api/proto_errors.h"
#include "api/txn_verbs.h"
#include "platform/storage-server/standin_test_fixture.h"

namespace jorv::platform::storageserver {
namespace {

using api::SessionType;

struct SignOnCase {
  const char* name;
  SessionType type;
  unsigned mode;
  bool admin;  // dials the administrator endpoint
  const char* node;
  const char* password;
  bool enhanced;
};

TEST_F(StandinTest, SignsOnWithEverySessionTypeAndMode) {
  const SignOnCase cases[] = {
      {"node", api::NodeGenSessionType, api::SimpleAuthentication, false, "NODE1", "node-pw-1", false},
      {"agent enhanced", api::JorvAgentSessionType, api::SimpleAuthentication, false, "NODE1", "node-pw-1", true},
      {"agent plain", api::JorvAgentSessionType, api::SimpleAuthentication, false, "NODE2", "node-pw-2", false},
      {"admin", api::AdminGenSessionType, api::SimpleAuthentication, true, "ADMIN1", "admin-pw", false},
      {"server-to-server simple", api::ObjectAgentSessionType, api::SimpleAuthentication, true, "REPLNODE",
       "repl-pw", false},
      {"server-to-server external", api::ObjectAgentSessionType, api::ExternalAuthentication, true, "ignored", "",
       false},
  };
  uint64_t signOns = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Dial(tc.admin);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->tlsVersion(), "TLSv1.2");
    auto limit = c->SignOn(Identity(tc.node, tc.password), {tc.type, tc.mode, tc.enhanced});
    ASSERT_TRUE(limit.ok()) << limit.error().Message();
    EXPECT_EQ(*limit, 4096);
    ++signOns;
    EXPECT_EQ(server_->counters().signOns, signOns);

    uint32_t sessNum = 0;
    if (tc.type != api::AdminGenSessionType) {
      auto n = c->PaPing(42);
      ASSERT_TRUE(n.ok()) << n.error().Message();
      sessNum = *n;
      EXPECT_GT(sessNum, 0u);
    }
    EXPECT_FALSE(c->Ping());
    auto sessions = server_->sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const auto& s = sessions[0];
    EXPECT_TRUE(s.signedOn);
    EXPECT_EQ(s.sessionType, tc.type);
    EXPECT_EQ(s.enhanced, tc.enhanced);
    EXPECT_EQ(s.authMethod, tc.mode);
    EXPECT_EQ(s.endpoint, tc.admin ? "admin" : "node");
    if (tc.type == api::ObjectAgentSessionType) {
      EXPECT_EQ(s.signOnID, "PARTNER");
    }
    if (sessNum) {
      EXPECT_EQ(s.srvSessNum, sessNum);
      EXPECT_EQ(s.destPool, 42);
    }
    EXPECT_EQ(server_->counters().liveSessions, 1u);

    EXPECT_FALSE(c->SignOff());
    c.reset();
    EXPECT_TRUE(Eventually([&] { return server_->counters().liveConnections == 0; }));
  }
}

TEST_F(StandinTest, EnhancedPairRelatesQuerySessionToDataSession) {
  auto id = Identity("NODE1", "node-pw-1");
  auto data = Dial();
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->SignOn(id, {api::JorvAgentSessionType, api::SimpleAuthentication, true, 0}).ok());
  auto dataNum = data->PaPing(0);
  ASSERT_TRUE(dataNum.ok());
  auto query = Dial();
  ASSERT_TRUE(query);
  ASSERT_TRUE(query->SignOn(id, {api::JorvAgentSessionType, api::SimpleAuthentication, true, *dataNum}).ok());
  auto queryNum = query->PaPing(0);
  ASSERT_TRUE(queryNum.ok());
  EXPECT_NE(*queryNum, *dataNum);
  bool found = false;
  for (auto& s : server_->sessions()) {
    if (s.srvSessNum == *queryNum) {
      found = true;
      EXPECT_EQ(s.parentAffinityID, *dataNum);
      EXPECT_TRUE(s.enhanced);
    }
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(server_->counters().liveSessions, 2u);
}

// The peak of live sessions counts a session whose client has hung up no
// more, also while this side's thread for it has not yet seen the end; two
// sessions signed on at once both count.
TEST_F(StandinTest, PeakOfLiveSessionsLeavesOutSessionsTheClientHungUp) {
  using namespace std::chrono_literals;
  auto id = Identity("NODE1", "node-pw-1");
  auto first = Dial();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->SignOn(id, {}).ok());
  // Its thread sleeps over this ping while the client goes away.
  Fault f;
  f.verb = api::VB_Ping;
  f.delay = 10s;
  f.count = 1;
  server_->faults().Add(f);
  ASSERT_FALSE(first->channel().writeVerb(first->ctx(), api::NewPingVerb()));
  ASSERT_TRUE(Eventually([&] { return server_->faults().List().empty(); }));
  first.reset();

  auto second = Dial();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->SignOn(id, {}).ok());
  ASSERT_FALSE(second->Ping());  // its state is shown once a later answer came
  EXPECT_EQ(server_->counters().liveSessions, 2u) << "the first one's end is not read yet";
  EXPECT_EQ(server_->counters().peakLiveSessions, 1u);
  auto third = Dial();
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->SignOn(id, {}).ok());
  ASSERT_FALSE(third->Ping());
  EXPECT_EQ(server_->counters().peakLiveSessions, 2u);
}

std::string Refusal(const std::string& endpoint, const std::string& node, const std::string& reason) {
  return "Unable to connect to server at " + endpoint + " as " + node + " because " + reason + ".";
}
const std::string kBadCredentials = "of an authentication failure. Check the id and password of the object agent";

TEST_F(StandinTest, RefusedCredentialsGiveSessionErrors) {
  server_->state().Write([](State& s) {
    s.accounts.Put({"LOCKED", AccountKind::Node, "pw", /*locked=*/true});
    s.accounts.Put({"EXPIRED", AccountKind::Node, "pw", false, /*passwordExpired=*/true});
  });
  struct Case {
    const char* name;
    const char* node;
    const char* password;
    SessionType type;
    unsigned mode;
    bool admin;
    const char* server;
    uint16_t code;
    std::string reason;
  } cases[] = {
      {"wrong password", "NODE1", "nope", api::JorvAgentSessionType, 1, false, "PARTNER", 2, kBadCredentials},
      {"unknown node", "NOBODY", "pw", api::JorvAgentSessionType, 1, false, "PARTNER", 2, kBadCredentials},
      {"locked", "LOCKED", "pw", api::NodeGenSessionType, 1, false, "PARTNER", 8, "the id is locked"},
      {"expired", "EXPIRED", "pw", api::NodeGenSessionType, 1, false, "PARTNER", 4, "the password expired"},
      {"node password for the admin", "ADMIN1", "node-pw-1", api::AdminGenSessionType, 1, true, "PARTNER", 2,
       kBadCredentials},
      {"admin on the node endpoint", "ADMIN1", "admin-pw", api::AdminGenSessionType, 1, false, "PARTNER", 2,
       kBadCredentials},
      {"agent on the admin endpoint", "NODE1", "node-pw-1", api::JorvAgentSessionType, 1, true, "PARTNER", 2,
       kBadCredentials},
      {"unknown partner server", "x", "", api::ObjectAgentSessionType, 2, true, "STRANGER", 2, kBadCredentials},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Dial(tc.admin);
    ASSERT_TRUE(c);
    auto r = c->SignOn(Identity(tc.node, tc.password, tc.server), {tc.type, tc.mode});
    ASSERT_FALSE(r.ok());
    const auto* se = r.error().As<api::SessionError>();
    ASSERT_NE(se, nullptr) << r.error().Message();
    EXPECT_EQ(se->ResultCode, tc.code);
    EXPECT_EQ(r.error().Message(), Refusal(NodeEndpoint(), tc.node, tc.reason));
  }
  EXPECT_EQ(server_->counters().signOns, 0u);
}

TEST_F(StandinTest, InjectedAuthResultsGiveTheirTexts) {
  struct Case {
    uint32_t verb;
    uint16_t code;
    std::string reason;
  } cases[] = {
      {api::VB_Authenticate, 2, kBadCredentials},
      {api::VB_Authenticate, 4, "the password expired"},
      {api::VB_Authenticate, 8, "the id is locked"},
      {api::VB_Authenticate, 16, "of authLockedLDAP"},
      {api::VB_Authenticate, 32, "the password is about to expire"},
      {api::VB_Authenticate, 64, "of authExpiredLDAP"},
      {api::VB_Authenticate, 3, "of AuthResultCode(3)"},
      {api::VB_Negotiate, 2, kBadCredentials},
      {api::VB_Negotiate, 16, "of authLockedLDAP"},
      {api::VB_Negotiate, 64, "of authExpiredLDAP"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(api::VerbName(tc.verb) + " " + std::to_string(tc.code));
    Fault f;
    f.verb = tc.verb;
    f.result = tc.code;
    f.count = 1;
    server_->faults().Add(f);
    auto c = Dial();
    ASSERT_TRUE(c);
    auto r = c->SignOn(Identity("NODE1", "node-pw-1"), {});
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().Is<api::SessionError>()) << r.error().Message();
    EXPECT_EQ(r.error().Message(), Refusal(NodeEndpoint(), "NODE1", tc.reason));
    EXPECT_TRUE(server_->faults().List().empty()) << "a fault of count 1 fires once";
  }
  // Once the faults are spent the same credentials sign on.
  auto c = Dial();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->SignOn(Identity("NODE1", "node-pw-1"), {}).ok());
}

TEST_F(StandinTest, InjectedSuccessNeverSignsOnABadPassword) {
  Fault f;
  f.verb = api::VB_Authenticate;
  f.result = 1;
  server_->faults().Add(f);
  auto c = Dial();
  ASSERT_TRUE(c);
  auto r = c->SignOn(Identity("NODE1", "wrong"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is<api::LostConnectionError>()) << r.error().Message();
  EXPECT_EQ(server_->counters().signOns, 0u);
}

TEST_F(StandinTest, MissingCapabilityIsDownLevel) {
  server_->state().Write([](State& s) { SetCapability(s.server.capabilities, kCapJorvTP1, false); });
  auto c = Dial();
  ASSERT_TRUE(c);
  uint64_t before = server_->verbLog().LastSeq();
  auto r = c->SignOn(Identity("NODE1", "node-pw-1"), {});
  ASSERT_FALSE(r.ok());
  const auto* d = r.error().As<api::DownlevelServer>();
  ASSERT_NE(d, nullptr) << r.error().Message();
  EXPECT_EQ(d->MissingCapability, 71u);
  EXPECT_EQ(r.error().Message(),
            "Server is down-level (missing capability 71) and doesn't support this client's protocol.");
  auto seen = server_->verbLog().Since(before);
  ASSERT_EQ(seen.size(), 1u) << "no credential may follow the identification";
  EXPECT_EQ(seen[0].name, "VB_Identify");
}

TEST_F(StandinTest, PasswordChangesTakeEffectAtOnce) {
  auto id = Identity("NODE1", "node-pw-1");
  server_->state().Write([](State& s) { s.accounts.Find(AccountKind::Node, "NODE1")->password = "rotated"; });
  auto c = Dial();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->SignOn(id, {}).error().Is<api::SessionError>());
  c = Dial();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->SignOn(Identity("NODE1", "rotated"), {}).ok());
  EXPECT_EQ(server_->state().Read([](const State& s) { return s.accounts.Find(AccountKind::Node, "NODE1")->signOns; }),
            1u);
}

TEST_F(StandinTest, VerbsOutOfOrderEndTheConnection) {
  auto signOn = api::NewSignOnVerb("NODE1", api::nodeProtocolVersion, api::JorvAgentSessionType, api::nodeIDType, false);
  ASSERT_TRUE(signOn.ok());
  auto auth = api::NewAuthenticateVerb("node-pw-1");
  ASSERT_TRUE(auth.ok());
  const std::pair<const char*, api::VerbWrapper> cases[] = {
      {"sign-on before authentication", *signOn},
      {"authentication before negotiation", *auth},
      {"agent ping before sign-on", api::NewPaPingVerb(1)},
      {"transaction before sign-on", api::NewBeginTxnVerb()},
      {"a verb only servers send", *api::MakeVerb(api::VB_PaPingResp, api::PaPingRespVerb{})},
  };
  for (const auto& [name, verb] : cases) {
    SCOPED_TRACE(name);
    auto c = Dial();
    ASSERT_TRUE(c);
    auto r = c->Exchange(verb);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is<api::LostConnectionError>()) << r.error().Message();
    auto logged = server_->verbLog().Since(server_->verbLog().LastSeq() - 1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].verb, verb.VerbIDType()) << "even a refused verb is logged";
  }
  EXPECT_EQ(server_->counters().signOns, 0u);
}

// ---- certificates ----

struct Cert {
  explicit Cert(const std::string& der) {
    auto* p = reinterpret_cast<const unsigned char*>(der.data());
    x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  }
  ~Cert() { X509_free(x); }
  std::string CommonName() const {
    char buf[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    return buf;
  }
  bool HasSans() const { return X509_get_ext_by_NID(x, NID_subject_alt_name, -1) >= 0; }
  bool SelfIssued() const { return X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0; }
  X509* x;
};

TEST_F(StandinTest, CaSignedChainCoversLoopbackNames) {
  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->peerChain().size(), 2u);
  Cert leaf(c->peerChain()[0]), ca(c->peerChain()[1]);
  ASSERT_TRUE(leaf.x && ca.x);
  EXPECT_FALSE(leaf.SelfIssued());
  EXPECT_TRUE(ca.SelfIssued());
  EXPECT_EQ(X509_check_ip_asc(leaf.x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(leaf.x, "localhost", 0, 0, nullptr), 1);
  // The host name is checked: a name the certificate does not carry fails.
  auto wrong = StandinClient::Connect(server_->nodePort(), {server_->identity().trustPem, "example.org"});
  EXPECT_FALSE(wrong.ok());
  // Another stand-in's CA is not trusted.
  auto other = MakeTlsIdentity(CertMode::CaSigned);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(StandinClient::Connect(server_->nodePort(), {other->trustPem}).ok());
}

class SelfSignedTest : public StandinTest {
  ServerOptions Options() override {
    ServerOptions o;
    o.certMode = CertMode::SelfSigned;
    return o;
  }
};

TEST_F(SelfSignedTest, PresentsOneSelfSignedCertificateWithoutNames) {
  // The agents' self-signed check verifies the chain but not the host name.
  auto c = StandinClient::Connect(server_->adminPort(), {server_->identity().trustPem, ""});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_EQ((*c)->peerChain().size(), 1u);
  Cert cert((*c)->peerChain()[0]);
  ASSERT_TRUE(cert.x);
  EXPECT_EQ(cert.CommonName(), "Quv Self-Signed Certificate");
  EXPECT_TRUE(cert.SelfIssued());
  EXPECT_FALSE(cert.HasSans());
  EXPECT_TRUE((*c)->SignOn(Identity("ADMIN1", "admin-pw"), {api::AdminGenSessionType}).ok());
  // Without names, a client that checks the host refuses it.
  EXPECT_FALSE(StandinClient::Connect(server_->nodePort(), {server_->identity().trustPem}).ok());
}

}  // namespace
}  // namespace jorv::platform::storageserver
