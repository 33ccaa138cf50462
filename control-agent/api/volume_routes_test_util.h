// Test fixture of the volume and snapshot route tests: the primary's HTTPS
// server with an account token, against a started account pod on the
// private MariaDB and the in-process stand-in over real TLS. For tests only.
// It names jorv::api as "api" from inside jorv::controlagent, so it comes
// before anything declares jorv::controlagent::api.
#pragma once

#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/account_pod_test_util.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/api/auth_token.h"
#include "control-agent/api/testing_primary.h"
#include "control-agent/pod/pool.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::api::testing {

namespace http_verb = boost::beast::http;
namespace ss = pod::testing::ss;
using Json = nlohmann::ordered_json;


// The primary's server of the route tests, on its own.
struct Primary : PrimaryFixture {
  void TestBody() override {}
  using PrimaryFixture::Call;
  using PrimaryFixture::ErrorText;
  using PrimaryFixture::SetUp;
  using PrimaryFixture::SetUpTestSuite;
  using PrimaryFixture::Start;
  using PrimaryFixture::TearDown;
  std::shared_ptr<TestPods>& Pods() { return pods_; }
  std::shared_ptr<AuthEnv>& Env() { return env_; }
};

class VolumeRoutesTest : public pod::testing::AccountPodTest {
 protected:
  static void SetUpTestSuite() { Primary::SetUpTestSuite(); }

  void SetUp() override {
    // The primary's store first: the account pods' store (with the database
    // password) then becomes the process's, which the authenticators read.
    primary_.SetUp();
    AccountPodTest::SetUp();
    if (HasFatalFailure()) return;
    acct_ = Account("rest");
    ASSERT_EQ(standin_.Control(http_verb::verb::put, "/poolmodel/pools/P1", {{"id", 3}}).status, 200u);
    ASSERT_EQ(standin_.Control(http_verb::verb::put, "/poolmodel/pools/P2", {{"id", 4}}).status, 200u);
    ASSERT_TRUE(StartPod());
    primary_.Start();
  }
  void TearDown() override {
    primary_.TearDown();
    for (auto& r : restarted_)
      for (const auto& p : r->List()) pod::StopAccountPod(*p);
    AccountPodTest::TearDown();
  }

  bool StartPod() {
    ++starts_;
    pod::CommonPod->StartTime = jorv::util::Time::FromUnix(jorv::util::Time::Now().Unix() + 2 * starts_);
    pod::Pods* reg = &pods_;
    if (starts_ > 1) {
      for (const auto& p : pods_.List()) pod::StopAccountPod(*p);
      for (auto& r : restarted_)
        for (const auto& p : r->List()) pod::StopAccountPod(*p);
      restarted_.push_back(std::make_unique<pod::Pods>(defender_));
      reg = restarted_.back().get();
    }
    key_ = "key-" + std::to_string(starts_);
    auto rec = std::make_shared<sec::APIKey>();
    rec->Identifier = acct_;
    rec->Key = key_;
    rec->Secret = "a-secret-of-16b.";
    rec->Hostname = "agent-host";
    rec->Created = jorv::util::Time::Now();
    rec->Revoked = sec::PlusInfiniteTime;
    if (Error e = sec::GlobalAgentCommonConfig()->Add(key_, rec, sec::APIKeyType)) {
      ADD_FAILURE() << e.Message();
      return false;
    }
    Error e = reg->AddToGlobalHuxPods(acct_, key_);
    if (e) {
      ADD_FAILURE() << e.Message();
      return false;
    }
    pod_ = reg->GetHuxPodByIdentifier(acct_).first;
    primary_.Pods()->Add(key_, pod_);
    return true;
  }

  http::ClientResponse Do(const std::string& method, const std::string& path, const std::string& body = "") {
    const int64_t now = jorv::util::Time::Now().Unix();
    TokenClaims c{acct_, key_, "JORV Control Agent", now, now, now + 86400};
    auto token = SignToken(c, *primary_.Env()->tokenKey());
    return primary_.Call(method, PrimaryFixture::API(path), {{"Authorization", "Bearer " + *token}}, nullptr,
                         body);
  }
  http::ClientResponse PostVolume(const Json& body) { return Do("POST", "volume", body.dump()); }

  std::map<std::string, uint32_t> Filespaces(const std::string& node) {
    return standin_.server().state().Read([&](const ss::State& s) {
      std::map<std::string, uint32_t> out;
      for (const auto& [id, fs] : s.objects.filespaces())
        if (fs.node == node) out[fs.name] = id;
      return out;
    });
  }
  std::string PrimaryNode() {
    auto pool = pod_->PoolsHM.Load(3);
    return pool ? (*pool)->PrimaryCredential->User : "";
  }

  std::string ErrorOf(const std::string& body) { return Primary::ErrorText(body); }

  Primary primary_;
  std::string acct_, key_;
  int starts_ = 0;
  std::shared_ptr<pod::Pod> pod_;
  std::vector<std::unique_ptr<pod::Pods>> restarted_;
};

}  // namespace jorv::controlagent::api::testing
