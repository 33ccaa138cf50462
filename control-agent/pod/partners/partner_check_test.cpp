// The partnership check against a scripted partner over real mutual TLS:
// what it sends, how it reads each answer, and the version matrix with
// this side's version first.
#include "control-agent/pod/partners/partner_check.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/http/server.h"
#include "common/logs/logtest.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/util/names.h"
#include "security/https/https.h"
#include "security/sec/agent_security.h"
#include "security/sec/ossl.h"

namespace jorv::controlagent::pod {
namespace {

using Json = nlohmann::ordered_json;

// This side's version text in every fixture case, already in banner form because
// CheckPartnerVersions parses it.
constexpr const char* kThisVersion = "Server Version: 8.1.22.100; Build: 12; Commit: 0a1b2c";

std::string Banner(const std::string& v) { return "Server Version: " + v + "; Build: 3; Commit: ffee"; }

// An agent identity of its own directory, naming 127.0.0.1.
std::shared_ptr<sec::AgentSecurityConfig> Identity(const std::string& dir) {
  auto id = sec::NewAgentSecurityConfig(dir, "", {"127.0.0.1"}, false);
  EXPECT_TRUE(id.ok()) << id.error().Message();
  return id.ok() ? *id : nullptr;
}

// Files b's certificate among a's trusted ones and reloads a.
std::shared_ptr<sec::AgentSecurityConfig> Trusting(const std::string& dirA, const sec::AgentSecurityConfig& a,
                                                   const sec::AgentSecurityConfig& b, const std::string& name) {
  EXPECT_FALSE(a.OutputCertToCAs(sec::X509Der(b.GetX509Certificate()), name));
  // Loading from the same directory must bring back the same certificate: SetUp files a's
  // certificate with b before a is reloaded, and the partner would otherwise not know the reloaded
  // a.
  return Identity(dirA);
}

// Runs two identities in one process: a is the agent under test, b the partner behind a local
// server. Tests set the answer with Script and then call the check. The script and the last
// request are guarded by mu_, because the server's handler reads and writes them while the test
// runs.
class PartnerCheckTest : public ::testing::Test {
 protected:
  // The order matters. The partner must trust this agent before its server starts, since the
  // server takes its TLS configuration from that identity. The server must run before its
  // certificate is pinned, because the pin's file name contains the port. The reloaded identity is
  // made global last, as PartnerPin and PartnerClient look it up there.
  void SetUp() override {
    auto a = Identity(dirA_.path()), b = Identity(dirB_.path());
    ASSERT_TRUE(a && b);
    b = Trusting(dirB_.path(), *b, *a, "a.crt");
    ASSERT_TRUE(b);
    partnerServer_ = Serve(*b);
    ASSERT_TRUE(partnerServer_);
    // The partner's leaf, pinned for its address, port and the account.
    a = Trusting(dirA_.path(), *a, *b,
                 util::TranslatePartnerToCert("127.0.0.1", partnerServer_->port(), "acct1", true));
    ASSERT_TRUE(a);
    a->Globalize();

    auto p = NewPod("acct1");
    ASSERT_TRUE(p.ok());
    pod_ = *p;
    pod_->S.Version = kThisVersion;
    pod_->KuvoS.ServerName = "SRVA";
    per_.pod = pod_.get();
    per_.ID = 1;
    per_.Type = kPartnerTypeJorv;
    per_.RemoteAddr = "127.0.0.1";
    per_.RemotePort = partnerServer_->port();
  }

  // The scripted partner: answers every request with the current script.
  std::unique_ptr<http::Server> Serve(const sec::AgentSecurityConfig& id) {
    auto tls = id.ServerTLSConfig();
    EXPECT_TRUE(tls.ok());
    // Port 0 lets the system choose a free port; tests read the real one from port().
    auto so = https::ServerOptions(sec::AgentHTTPServerConfig("127.0.0.1:0", *tls));
    EXPECT_TRUE(so.ok());
    auto s = http::Server::Start(*so, [this](http::Request& r, http::Response& w) {
      std::lock_guard<std::mutex> l(mu_);
      // Only the latest request is kept, so the assertions on seen_ concern the last call made.
      seen_ = r;
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status_);
      w.Write(body_);
    });
    EXPECT_TRUE(s.ok()) << s.error().Message();
    // A failed start gives null, which callers assert on before they use the server.
    return s.ok() ? std::move(*s) : nullptr;
  }
  void Script(int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Serialises a real SysInfo instead of fixed text, so a success case also proves that to_json
  // and FromJSON agree on the keys. The names and the proxy count are the values the success
  // branch expects back.
  static std::string PartnerSys(const std::string& version) {
    SysInfo s;
    s.System.Version = version;
    s.KuvoServerName = "SRVB";
    s.HuxIdentifier = "acct1";
    s.NumProxies = 1;
    Json j;
    to_json(j, s);
    return j.dump();
  }

  logs::testing::TempDir dirA_, dirB_, dirC_;
  std::unique_ptr<http::Server> partnerServer_;
  std::shared_ptr<Pod> pod_;
  Partner per_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  http::Request seen_;
};

TEST_F(PartnerCheckTest, AnswersAndTheirOutcomes) {
  const std::string mismatched = std::string("Mismatched versions: source(") + kThisVersion + "), target(";
  const struct {
    std::string name;
    int status;
    std::string body;
    int64_t code;      // 0: success
    std::string text;  // part of the message
  } cases[] = {
      {"200", 200, PartnerSys(Banner("8.1.22.100")), 0, ""},
      {"201 is 200", 201, PartnerSys(Banner("8.1.22.7")), 0, ""},
      {"8.1.16 may partner", 200, PartnerSys(Banner("8.1.16.0")), 0, ""},
      {"8.1.15 may not", 200, PartnerSys(Banner("8.1.15.2")), errors::GRC_SYSTEM_ERROR,
       "other version 8.1.15.2 is less than the min requirement of matrix 8.1.16"},
      {"unreadable version", 200, PartnerSys("8.1.22"), errors::GRC_INTERNAL_ERROR, mismatched + "8.1.22)"},
      {"cross replication off", 501, R"({"error": "Cross replication not allowed"})", errors::GRC_NOT_SUPPORTED,
       "Cross replication not supported"},
      // Words of a reply are no certificate verdict.
      {"x509 in a reply", 500, R"({"error": "x509: certificate signed by unknown authority"})",
       errors::GRC_INTERNAL_ERROR, "statuscode(proxy) 500, response map[error:x509: certificate"},
      {"not a record", 200, "[1, 2]", errors::GRC_SYSTEM_ERROR, "JSON object"},
      {"not JSON", 200, "<html>", errors::GRC_SYSTEM_ERROR, "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.status, c.body);
    auto r = verifyPartnershipWithTarget(*pod_, per_);
    if (c.code == 0) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ((*r)->KuvoServerName, "SRVB");
      EXPECT_EQ((*r)->HuxIdentifier, "acct1");
      EXPECT_EQ((*r)->NumProxies, 1);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errors::Code(r.error()), c.code) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.text), std::string::npos) << r.error().Message();
    // The hint belongs to a refused TLS certificate alone; here each handshake succeeds, so even
    // the reply that mentions x509 must not produce it.
    EXPECT_EQ(r.error().Message().find("make sure the Storage Strivel target"), std::string::npos);
  }

  // What the partner was sent, over mutual TLS.
  std::lock_guard<std::mutex> l(mu_);
  // Each case sends the same request, so looking at the last one is enough.
  EXPECT_EQ(seen_.method, "POST");
  EXPECT_EQ(seen_.target, "/api/v1beta/internal/partner?identifier=acct1");
  EXPECT_EQ(Json::parse(seen_.body), (Json{{"server_name", "SRVA"}, {"jorv_version", kThisVersion}}));
  // The server side saw a client certificate, which shows that the connection was mutually
  // authenticated and not merely encrypted.
  EXPECT_TRUE(seen_.env.count(http::kEnvPeerCertificate)) << "this agent's certificate was presented";
}

// Covers two failures that must stay apart: a server that presents a leaf other than the pinned
// one, and a port where nothing answers.
TEST_F(PartnerCheckTest, AnUntrustedPartnerGetsTheCertificateHint) {
  auto c = Identity(dirC_.path());
  ASSERT_TRUE(c);
  auto stranger = Serve(*c);
  ASSERT_TRUE(stranger);
  // The scripted answer would pass the check, so a failure can come only from the TLS layer.
  Script(200, PartnerSys(Banner("8.1.22.100")));
  // What the exchange delivered for this address and port is not what
  // answers there now.
  auto a = sec::GlobalAgentSecurityConfig();
  // Files the first server's leaf under the stranger's port. Without a file for that port
  // PartnerPin would fail first and no handshake would be tried; with this one the pin exists but
  // differs from what the stranger presents.
  ASSERT_FALSE(a->OutputCertToCAs(*PartnerPin(*pod_, "127.0.0.1", partnerServer_->port()),
                                  util::TranslatePartnerToCert("127.0.0.1", stranger->port(), "acct1", true)));
  per_.RemotePort = stranger->port();
  auto r = verifyPartnershipWithTarget(*pod_, per_);
  ASSERT_FALSE(r.ok());
  // The hint is built as a fresh error without a code, so the code of the translated transport
  // error must not show through.
  EXPECT_EQ(errors::Code(r.error()), errors::GRC_NO_CODE_FOUND) << r.error().Message();
  EXPECT_NE(r.error().Message().find(": make sure the Storage Strivel target server has been added to the Storage "
                                     "Strivel Plus server with a proper certificate"),
            std::string::npos)
      << r.error().Message();

  // Nobody listening is a transport failure, not a certificate one.
  const uint16_t gone = stranger->port();
  // The port was read beforehand, because the server object is gone after the reset.
  stranger->Shutdown(std::chrono::milliseconds(0));
  stranger.reset();
  // The pin filed for this port is still there, so the call gets past PartnerPin and fails on
  // connecting.
  per_.RemotePort = gone;
  auto down = verifyPartnershipWithTarget(*pod_, per_);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(errors::Code(down.error()), errors::GRC_INTERNAL_ERROR) << down.error().Message();
  EXPECT_EQ(down.error().Message().find("make sure"), std::string::npos);
}

TEST(PartnerVersions, ThisVersionFirst) {
  const struct {
    std::string mine, theirs;
    int64_t code;
  } cases[] = {
      {Banner("8.1.22.100"), Banner("8.1.23.0"), 0},   // no upper bound
      {Banner("8.1.15.0"), Banner("8.1.15.9"), 0},
      {Banner("8.1.15.0"), Banner("8.1.16.0"), errors::GRC_SYSTEM_ERROR},  // 8.1.15 partners with 8.1.15 only
      {Banner("8.1.16.0"), Banner("8.1.15.0"), errors::GRC_SYSTEM_ERROR},
      {Banner("9.0.0.0"), Banner("8.1.22.0"), errors::GRC_SYSTEM_ERROR},   // no matrix record
      {"8.1.22.100", Banner("8.1.22.0"), errors::GRC_INTERNAL_ERROR},     // not a banner
      {Banner("8.1.22.100"), "", errors::GRC_INTERNAL_ERROR},
  };
  for (const auto& c : cases) {
    Error e = CheckPartnerVersions(c.mine, c.theirs);
    EXPECT_EQ(e ? errors::Code(e) : 0, c.code) << c.mine << " / " << c.theirs << ": " << e.Message();
    // Only an unreadable banner gives this code, and its message must repeat both texts exactly as
    // passed in, even an empty one. Matrix refusals carry the matrix's own message.
    if (c.code == errors::GRC_INTERNAL_ERROR) {
      EXPECT_EQ(e.Message(), "Mismatched versions: source(" + c.mine + "), target(" + c.theirs + ")");
    }
  }
}

// Shows both optional parts of the URL: an account adds the query, an empty one leaves it off, and
// only the IPv6 address gains brackets.
TEST(PartnerURLs, HostPortRouteAndAccount) {
  EXPECT_EQ(PartnerURL("siteb.example", 3337, "internal/partner", "acct1"),
            "https://siteb.example:3337/api/v1beta/internal/partner?identifier=acct1");
  EXPECT_EQ(PartnerURL("fd00::2", 3337, "internal/enccert", ""), "https://[fd00::2]:3337/api/v1beta/internal/enccert");
}

}  // namespace
}  // namespace jorv::controlagent::pod
