// Test fixture of the command clients: the in-process stand-in serving
// every session type on one port (as the pod's clients use it) over real
// TLS in either certificate mode, with an administrator and a node.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "api/testing_tls.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/kuvo/kuvo_nodec.h"
#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/standin_test_fixture.h"
#include "security/sec/cert.h"

namespace jorv::platform::storageserver {
// How test names show the parameter.
inline void PrintTo(CertMode m, std::ostream* os) { *os << (m == CertMode::SelfSigned ? "self-signed" : "ca"); }
}  // namespace jorv::platform::storageserver

namespace jorv::controlagent::kuvo::testing {

namespace ss = jorv::platform::storageserver;

inline constexpr const char* kAdmin = "VARNEL-JORV-ADMIN";
inline constexpr const char* kAdminPw = "adm-Pw_1";

// The certificate mode is the test parameter. It decides both the server's certificate in Options
// and the client's TLS configuration in SetUp, so the two sides agree.
class KuvoStandinTest : public ss::StandinTest, public ::testing::WithParamInterface<ss::CertMode> {
 protected:
  ss::ServerOptions Options() override {
    ss::ServerOptions o;
    o.onePort = true;
    o.certMode = GetParam();
    return o;
  }
  void SetUp() override {
    ss::StandinTest::SetUp();
    // The account is added before any client can be made, because Admc may only be called after
    // SetUp.
    server_->state().Write([](ss::State& s) { s.accounts.Put({kAdmin, ss::AccountKind::Admin, kAdminPw}); });
    const bool self = GetParam() == ss::CertMode::SelfSigned;
    auto tls = api::testing::TrustingTLS(server_->identity().trustPem, self ? sec::kQuvSelfSignedName : "");
    ASSERT_TRUE(tls.ok()) << tls.error().Message();
    // Kept for the whole test, as Admc and Nodec hand it to each client they make.
    tls_ = *tls;
  }

  // Assertions that return cannot be used in a function with a result, so a failure is recorded
  // with EXPECT and answered with null; callers assert on the pointer. Each successful call
  // replaces update_ with that of the newest client.
  std::shared_ptr<KuvoAdmc> Admc(int servers = 1, const std::string& pw = kAdminPw) {
    auto c = NewKuvoAdmc(kAdmin, pw, "127.0.0.1", server_->nodePort(), "", false, {}, servers, tls_);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return nullptr;
    update_ = c->second;
    return c->first;
  }
  // A wrong password still gives a client here, so tests can provoke a failed sign-on with their
  // first request.
  std::unique_ptr<KuvoNodec> Nodec(const std::string& node, const std::string& pw, int32_t pool) {
    auto c = NewKuvoNodec(node, pw, "127.0.0.1", server_->nodePort(), "", false, {}, pool, tls_);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Arms a fault on the administrator commands that begin with `lead`.
  void CommandFault(const std::string& lead, ss::Fault f) {
    // Only the verb and the command text are set here; the effect, such as result, drop or count,
    // stays as the caller filled it in.
    f.verb = api::VB_AdmCmd;
    f.command = lead;
    server_->faults().Add(std::move(f));
  }

  std::vector<ss::AdminLogEntry> CommandLog() { return ss::DefaultAdminEngine().CommandLog(); }

  sec::SSLCtxPtr tls_;
  KuvoAdmc::CredentialUpdate update_;
};

// GoogleTest allows only letters, digits and underscores in these names, so the hyphenated text of
// PrintTo cannot serve.
inline std::string CertModeName(const ::testing::TestParamInfo<ss::CertMode>& p) {
  return p.param == ss::CertMode::SelfSigned ? "SelfSigned" : "CaSigned";
}

// Each test of the suite runs once per mode. The names start at the global namespace, so the macro
// works from any namespace.
#define JORV_KUVO_CERT_MODES(suite)                                                                     \
  INSTANTIATE_TEST_SUITE_P(CertModes, suite,                                                            \
                           ::testing::Values(::jorv::platform::storageserver::CertMode::CaSigned,       \
                                             ::jorv::platform::storageserver::CertMode::SelfSigned),    \
                           ::jorv::controlagent::kuvo::testing::CertModeName)

}  // namespace jorv::controlagent::kuvo::testing
