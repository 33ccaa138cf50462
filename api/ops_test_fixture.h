// Fixture of the session-operation tests: a signed-on agent session of
// NODE1 on the in-process stand-in over real TLS, and views of what the
// stand-in stored.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/filespace_ops.h"
#include "api/session_test_fixture.h"

namespace jorv::api::testing {

class OpsTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    Reopen();
  }
  // A new session in place of the current one (which may be out of step).
  void Reopen() {
    if (s_) s_->Close(bg_);
    auto s = NewSession(Client("NODE1", "node-pw-1"), bg_, JorvAgentSessionType, tls_.get(), SimpleAuthentication,
                        true, 1, nullptr);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    s_ = *s;
  }
  void TearDown() override {
    if (s_) s_->Close(bg_);
    SessionTest::TearDown();
  }

  // A new file space of NODE1 as the agents make them.
  Filespace MakeFS(const std::string& name) {
    auto fs = NewFilespace(*s_, bg_, name, std::string(JorvFSType), "");
    EXPECT_TRUE(fs.ok()) << fs.error().Message();
    return fs.ok() ? *fs : Filespace{};
  }

  template <class F>
  auto Stored(F&& f) {
    return server_->state().Read([&](const ss::State& st) { return f(st.objects); });
  }
  size_t ObjectCount() {
    return Stored([](const ss::ObjectStore& o) { return o.objects().size(); });
  }
  void SetPolicy(const std::string& json) {
    Error e = server_->state().Write(
        [&](ss::State& st) { return st.policy.SetPolicyJSON(nlohmann::json::parse(json)); });
    ASSERT_FALSE(e) << e.Message();
  }
  void Arm(ss::Fault f) { server_->faults().Add(std::move(f)); }
  static ss::Fault AbortOn(uint32_t verb, uint16_t reason) {
    ss::Fault f;
    f.verb = verb;
    f.count = 1;
    f.abortReason = reason;
    return f;
  }

  SessionPtr s_;
};

}  // namespace jorv::api::testing

namespace jorv::api {
namespace ss = jorv::platform::storageserver;
}  // namespace jorv::api
