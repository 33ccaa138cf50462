// The certificate exchange through the primary's HTTPS server over real TLS,
// with the partner stand-in playing the partner primary.
#include "control-agent/api/enccert_handlers.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "control-agent/api/partner_certs.h"
#include "control-agent/api/testing_primary.h"
#include "control-agent/util/names.h"
#include "platform/partner-standin/partner_standin.h"
#include "security/sec/agent_security.h"
#include "security/sec/base64.h"
#include "security/sec/ossl.h"
#include "security/sec/pem.h"
#include "security/sec/seal.h"

namespace jorv::controlagent::api {
namespace {

namespace partner = jorv::platform::partner;
using testing::PrimaryFixture;

// The two accounts have different secrets and so different keys K; what is sealed for one does not
// open for the other.
constexpr const char* kSecret = "acme-secret-of-forty-characters-01234567";
constexpr const char* kBetaSecret = "beta-secret-of-forty-characters-01234567";

// Gives each test a primary with two accounts, a partner set kept in a temporary directory and one
// partner. The server is not started in SetUp: each test calls Start itself, which leaves room to
// change env_ first, as the restart test does.
class EncCertTest : public PrimaryFixture {
 protected:
  void SetUp() override {
    PrimaryFixture::SetUp();
    // The agent's own identity in the secret directory, so that the CA pool
    // it loads can be looked at beside the partner set.
    auto identity = sec::AgentSecurityConfig::New(secrets_.path(), "", {"127.0.0.1"}, false);
    ASSERT_TRUE(identity.ok()) << identity.error().Message();
    auto set = PartnerCertificates::Load(secrets_.path());
    ASSERT_TRUE(set.ok()) << set.error().Message();
    // The handlers and the tests share this one object, so set_ shows at once what an exchange or
    // a withdrawal changed.
    set_ = *set;
    env_->partners = set_;
    // The exchange must hand out the certificate the TLS server presents, or leafMatched could not
    // hold. Without this hook OwnCertificate would ask for the global identity instead.
    env_->ownCertificate = [] { return sec::X509Der(server_.cert.get()); };
    AddAccount("acme", "acme-key", kSecret);
    AddAccount("beta", "beta-key", kBetaSecret);
    auto p = partner::PartnerStandin::New();
    ASSERT_TRUE(p.ok()) << p.error().Message();
    partner_ = *p;
  }

  std::string Base() const { return "https://127.0.0.1:" + std::to_string(srv_->Port()); }
  partner::ExchangeOptions Acme(const std::string& host = "partner.example.com") const {
    partner::ExchangeOptions o;
    o.apiKey = "acme-key";
    o.secret = kSecret;
    o.host = host;
    return o;
  }
  // Uses the same naming function as the handlers, so a test finds the file without fixing the
  // format of its name.
  std::string FileOf(const std::string& host, int port, const std::string& account) const {
    return secrets_.path() + "/CAs/" + util::TranslatePartnerToCert(host, port, account, false);
  }
  // The partner's call of an account route with its certificate: the
  // status, or 0 when the handshake refused the certificate.
  int PartnerRoute(const partner::PartnerStandin& p, const std::string& account) const {
    // The status tells how far the call got: 0 means no connection, 400 a known certificate that
    // is not paired with this account, and 404 that the certificate was admitted for the account.
    auto r = p.Call("GET", Base() + API("internal/volume/7/snapshot?identifier=" + account), "{}");
    return r.ok() ? r->status : 0;
  }
  size_t FilesInCAs() const {
    size_t n = 0;
    // Adding the bool counts regular files only, so subdirectories do not disturb the before and
    // after comparison.
    for (const auto& e : std::filesystem::directory_iterator(secrets_.path() + "/CAs")) n += e.is_regular_file();
    return n;
  }

  logs::testing::TempDir secrets_;
  std::shared_ptr<PartnerCertificates> set_;
  std::shared_ptr<partner::PartnerStandin> partner_;
};

TEST_F(EncCertTest, AnExchangeFilesThePartnerForItsAccountUntilItWithdraws) {
  Start();
  EXPECT_EQ(PartnerRoute(*partner_, "acme"), 0) << "unknown before the exchange";
  auto x = partner_->Exchange(Base(), Acme());
  ASSERT_TRUE(x.ok()) << x.error().Message();
  ASSERT_EQ(x->reply.status, 200) << x->reply.body;
  EXPECT_TRUE(x->opened);
  EXPECT_TRUE(x->challengeMatched);
  EXPECT_TRUE(x->leafMatched) << "the reply carries the leaf of the handshake";
  EXPECT_EQ(x->primaryCert, sec::X509Der(server_.cert.get()));

  const std::string file = FileOf("partner.example.com", 3337, "acme");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the filed certificate.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(logs::testing::ReadFile(file), sec::PEMEncode("CERTIFICATE", partner_->Der()));
  // The pairing lives in a second directory, under the certificate's own file name, with the
  // account name as its whole content.
  EXPECT_EQ(
      logs::testing::ReadFile(secrets_.path() + "/CAs.accounts/" + std::filesystem::path(file).filename().string()),
      "acme");

  // Admitted from the next connection on, for its own account only.
  EXPECT_EQ(PartnerRoute(*partner_, "acme"), 404);
  // The handshake lets the certificate in, since it is in the set; it is the account check behind
  // it that refuses beta.
  EXPECT_EQ(PartnerRoute(*partner_, "beta"), 400);

  // Another host's file withdraws nothing.
  auto wrongHost = partner_->Withdraw(Base(), "acme", "elsewhere.example.com", 3337);
  ASSERT_TRUE(wrongHost.ok());
  // The name is built from elsewhere.example.com, where nothing is filed. The search through other
  // accounts does not help, because the only paired account is acme, the one already tried.
  EXPECT_EQ(wrongHost->status, 500);
  EXPECT_EQ(wrongHost->error, "Removing certificate error");
  EXPECT_TRUE(std::filesystem::exists(file));

  // Naming another account, the partner still takes back its own
  // certificate where it was filed (a source whose creation failed because
  // it used this account's key cannot name this account).
  auto w = partner_->Withdraw(Base(), "beta", "partner.example.com", 3337);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // Traced through the handler: no file exists for beta, so the first Withdraw fails; AccountsOf
  // then names acme, and the second Withdraw, under acme's file name, succeeds.
  EXPECT_EQ(w->status, 200) << w->body;
  EXPECT_EQ(w->body, "null");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(set_->Accepted("acme", partner_->Der()));
  EXPECT_EQ(PartnerRoute(*partner_, "acme"), 0) << "refused at the handshake";
  auto again = partner_->Withdraw(Base(), "acme", "partner.example.com", 3337);
  // Either refusal will do: the handshake may turn the certificate away, or WithdrawAuth may
  // answer that it is not held.
  EXPECT_FALSE(again.ok() && again->status == 200);
}

// Each refusal stores nothing and leaves the partner unknown.
TEST_F(EncCertTest, RefusedExchangesStoreNothing) {
  Start();
  // Each of these three breaks one rule of CheckPartnerCertificate: the first is a CA, the second
  // is self-signed but past its time, and the third has an issuer other than itself.
  const auto ca = http::testing::MakeCA("a partner CA");
  const auto expired = http::testing::MakeExpired("an expired partner", nullptr);
  const auto issued = http::testing::MakeLeaf("an issued partner", {}, &ca_);
  auto der = [](const http::testing::Identity& id) { return sec::X509Der(id.cert.get()); };
  // One spoiled exchange: fault changes the options of a good one, and status and text are what
  // the primary must answer.
  struct Case {
    const char* what;
    std::function<void(partner::ExchangeOptions&)> fault;
    int status;
    std::string text;  // "" : any text
  };
  // The rows follow the handler's stages: opening the token, comparing the challenge, judging the
  // certificate, then key, host and port. Each row spoils one thing, so its answer can be traced
  // to one check.
  const std::vector<Case> cases = {
      {"other secret", [](auto& o) { o.sealSecret = "another secret of forty characters 00000"; }, 400,
       "cipher: message authentication failed"},
      {"short token", [](auto& o) { o.token = sec::Base64Encode("short"); }, 400,
       "cipher text must be more than 12 bytes"},
      {"token not base64", [](auto& o) { o.token = "%%%"; }, 400, ""},
      {"mismatched challenge", [](auto& o) { o.mismatchChallenge = true; }, 400, ""},
      {"a CA certificate", [&](auto& o) { o.payloadCert = der(ca); }, 400, ""},
      {"an expired certificate", [&](auto& o) { o.payloadCert = der(expired); }, 400, ""},
      {"a certificate a CA issued", [&](auto& o) { o.payloadCert = der(issued); }, 400, ""},
      {"no certificate", [](auto& o) { o.payloadCert = "these bytes are no certificate"; }, 500, ""},
      {"unknown key", [](auto& o) { o.apiKey = "nobody-key"; }, 400, "Invalid API key"},
      {"no host", [](auto& o) { o.host = ""; }, 400, "host: non zero value required"},
      {"bad host", [](auto& o) { o.host = "a host/with a path"; }, 400,
       "host: a host/with a path does not validate as host"},
      {"port 0", [](auto& o) { o.port = 0; }, 400, "port: non zero value required"},
      {"port 65536", [](auto& o) { o.port = 65536; }, 400, "port: 65536 does not validate as port"},
  };
  // The agent's identity shares this directory, so the count need not start at zero; only a change
  // matters.
  const size_t before = FilesInCAs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh options for each case, so no fault carries over into the next.
    auto o = Acme();
    c.fault(o);
    auto x = partner_->Exchange(Base(), o);
    // A refusal is still a completed call: ok() covers the transport, and the refusal itself is in
    // reply.
    ASSERT_TRUE(x.ok()) << x.error().Message();
    EXPECT_EQ(x->reply.status, c.status) << x->reply.body;
    EXPECT_FALSE(x->reply.error.empty());
    if (!c.text.empty()) {
      EXPECT_EQ(x->reply.error, c.text);
    }
    EXPECT_EQ(FilesInCAs(), before);
    EXPECT_FALSE(set_->Holds(partner_->Der()));
  }
  auto mismatch = Acme();
  mismatch.mismatchChallenge = true;
  auto x = partner_->Exchange(Base(), mismatch);
  ASSERT_TRUE(x.ok());
  EXPECT_TRUE(x->reply.error.starts_with("mismatched nonce [")) << x->reply.error;
  // Counts the spaces to prove that both byte lists are complete: 2 in "mismatched nonce [", 7
  // between the 8 bytes of the first list, 1 after the comma and 7 in the second list, 17 in all.
  EXPECT_EQ(std::count(x->reply.error.begin(), x->reply.error.end(), ' '), 2 + 7 + 1 + 7) << x->reply.error;
  // An array is valid JSON but has no named fields, so Decode fails before host, port or key are
  // looked at.
  auto bad = partner_->Call("POST", Base() + API("internal/enccert"), "[1, 2]", false);
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->error, "JSON decoding failed");
  // A revoked key opens nothing.
  AddKey("acme", "acme-key", kSecret, true);
  // The options are those of a good exchange, so only the revocation can cause this refusal. It
  // comes last because the key stays revoked for the rest of the test.
  auto revoked = partner_->Exchange(Base(), Acme());
  ASSERT_TRUE(revoked.ok());
  EXPECT_EQ(revoked->reply.status, 400);
  EXPECT_EQ(revoked->reply.error, "Invalid API key");
  EXPECT_EQ(FilesInCAs(), before);
}

// Host, port and account make the file name. The second partner repeats all three and so takes the
// first one's place, while the partner on the other host has a file of its own.
TEST_F(EncCertTest, ARepeatedExchangeReplacesTheFileAndAnotherPartnersStays) {
  Start();
  auto second = partner::PartnerStandin::New();
  auto elsewhere = partner::PartnerStandin::New();
  ASSERT_TRUE(second.ok() && elsewhere.ok());
  ASSERT_EQ(partner_->Exchange(Base(), Acme())->reply.status, 200);
  ASSERT_EQ((*elsewhere)->Exchange(Base(), Acme("other.example.com"))->reply.status, 200);
  auto x = (*second)->Exchange(Base(), Acme());
  ASSERT_TRUE(x.ok());
  ASSERT_EQ(x->reply.status, 200) << x->reply.body;
  EXPECT_EQ(logs::testing::ReadFile(FileOf("partner.example.com", 3337, "acme")),
            sec::PEMEncode("CERTIFICATE", (*second)->Der()));
  // Replacing the file also removes the old certificate from the set in memory, so the next
  // handshake already refuses it.
  EXPECT_EQ(PartnerRoute(*partner_, "acme"), 0) << "the replaced certificate is no longer taken";
  EXPECT_EQ(PartnerRoute(**second, "acme"), 404);
  EXPECT_EQ(PartnerRoute(**elsewhere, "acme"), 404);

  // A partner withdraws only its own file.
  auto w = (*second)->Withdraw(Base(), "acme", "other.example.com", 3337);
  ASSERT_TRUE(w.ok());
  // The file named here exists but holds another partner's certificate. Withdraw is given the
  // caller's certificate too, so a matching name is not enough.
  EXPECT_EQ(w->status, 500);
  EXPECT_EQ(w->error, "Removing certificate error");
  EXPECT_EQ(PartnerRoute(**elsewhere, "acme"), 404);
}

TEST_F(EncCertTest, PairingsHoldAfterARestartAndNeverEnterTheCAPool) {
  Start();
  ASSERT_EQ(partner_->Exchange(Base(), Acme())->reply.status, 200);
  // The old server must have stopped serving and be gone before Start builds the next one;
  // serving_.get() waits for that end.
  srv_->Shutdown(std::chrono::milliseconds(0));
  ASSERT_TRUE(IsServerClosed(serving_.get()));
  srv_.reset();

  // What the next start loads.
  auto identity = sec::AgentSecurityConfig::New(secrets_.path(), "", {"127.0.0.1"}, false);
  ASSERT_TRUE(identity.ok()) << identity.error().Message();
  // The partner's file lies in the CAs directory this identity was loaded from. Were it taken as a
  // root, the partner could vouch for other certificates.
  for (const auto& c : (*identity)->TrustedCertificates())
    EXPECT_NE(sec::X509Der(c.get()), partner_->Der()) << "a partner's certificate is no trust root";
  // A new set read from disk, not set_, so the pairing can only come from the files.
  auto set = PartnerCertificates::Load(secrets_.path());
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE((*set)->Accepted("acme", partner_->Der()));
  EXPECT_FALSE((*set)->Accepted("beta", partner_->Der()));
  // Start must find the new set in env_, or the restarted server would still use the one from
  // before.
  env_->partners = *set;
  Start();
  EXPECT_EQ(PartnerRoute(*partner_, "acme"), 404);
  auto w = partner_->Withdraw(Base(), "acme", "partner.example.com", 3337);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->status, 200);
}

// Handshakes read the set while exchanges change it.
TEST_F(EncCertTest, ExchangesBesideHandshakes) {
  Start();
  std::vector<std::shared_ptr<partner::PartnerStandin>> partners;
  for (int i = 0; i < 4; ++i) partners.push_back(*partner::PartnerStandin::New());
  std::vector<std::future<bool>> runs;
  // Each task takes its own copy of i, because the loop changes the original while tasks run. The
  // partners vector is complete before the first task starts and is not changed afterwards, so
  // tasks may read it by reference.
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      // A host for each partner means a file for each; with a shared host the exchanges would
      // replace one another and the 404 check would fail.
      auto o = Acme("p" + std::to_string(i) + ".example.com");
      for (int round = 0; round < 3; ++round) {
        auto x = partners[i]->Exchange(Base(), o);
        // Failures are returned as false, since the ASSERT macros return without a value and do
        // not compile in a lambda that returns bool.
        if (!x.ok() || x->reply.status != 200 || PartnerRoute(*partners[i], "acme") != 404) return false;
        auto w = partners[i]->Withdraw(Base(), "acme", o.host, o.port);
        if (!w.ok() || w->status != 200) return false;
      }
      return true;
    }));
  // get() waits for its task, so the check after the loop sees the set with all withdrawals done.
  for (auto& r : runs) EXPECT_TRUE(r.get());
  EXPECT_FALSE(set_->Holds(partners[0]->Der()));
}

}  // namespace
}  // namespace jorv::controlagent::api
