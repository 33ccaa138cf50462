// Test fixture: the primary's HTTPS server with the whole route table in
// front of a started account pod (the private MariaDB, the in-process
// stand-in over real TLS), the account's bearer token for every call, and
// restarts of the pod in a registry of their own. For tests only.
// Include it first: it names jorv::api as "api" from inside
// jorv::controlagent, before anything declares jorv::controlagent::api.
#pragma once

#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/account_pod_test_util.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/api/auth_token.h"
#include "control-agent/api/testing_primary.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::api::testing {

// The primary's server of the route tests, on its own.
struct Primary : PrimaryFixture {
  void TestBody() override {}
  using PrimaryFixture::Basic;
  using PrimaryFixture::Call;
  using PrimaryFixture::ErrorText;
  using PrimaryFixture::SetUp;
  using PrimaryFixture::SetUpTestSuite;
  using PrimaryFixture::Start;
  using PrimaryFixture::TearDown;
  std::shared_ptr<TestPods>& Pods() { return pods_; }
  std::shared_ptr<AuthEnv>& Env() { return env_; }
};

class AccountRoutesTest : public pod::testing::AccountPodTest {
 protected:
  static void SetUpTestSuite() { Primary::SetUpTestSuite(); }

  void SetUp() override {
    // The primary's store first: the account pods' store (with the database
    // password) then becomes the process's, which the authenticators read.
    primary_.SetUp();
    AccountPodTest::SetUp();
  }
  void TearDown() override {
    primary_.TearDown();
    for (auto& r : restarted_)
      for (const auto& p : r->List()) pod::StopAccountPod(*p);
    AccountPodTest::TearDown();
  }

  // A start (again) of acct_'s pod, in a registry of its own after the
  // first, with a new key; a failure is kept in startErr_ (and fails the
  // test unless mayFail).
  bool StartPod(bool mayFail = false) {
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
    if (Error e = pod::testing::AddAccountKey(acct_, key_)) {
      ADD_FAILURE() << e.Message();
      return false;
    }
    startErr_ = reg->AddToGlobalHuxPods(acct_, key_);
    if (startErr_) {
      if (!mayFail) ADD_FAILURE() << startErr_.Message();
      return false;
    }
    pod_ = reg->GetHuxPodByIdentifier(acct_).first;
    primary_.Pods()->Add(key_, pod_);
    return true;
  }

  // The stand-in's pool P1 as pool 3, the account's pod started and
  // served, and its pool added; check HasFatalFailure after.
  void ServePool() {
    ASSERT_EQ(standin_.Control(boost::beast::http::verb::put, "/poolmodel/pools/P1", {{"id", 3}}).status, 200u);
    ASSERT_TRUE(StartPod());
    primary_.Start();
    ASSERT_EQ(Do("POST", "pool/3").status, 200);
  }
  // A new file-system volume of pool 3: its id, or 0.
  int64_t NewVolume(const std::string& name) {
    auto r = Do("POST", "volume", nlohmann::json{{"name", name}, {"volume_type", "filesystem"}, {"pool_id", 3}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("id", int64_t{0}) : 0;
  }

  // One call with the account's token.
  http::ClientResponse Do(const std::string& method, const std::string& path, const std::string& body = "") {
    const int64_t now = jorv::util::Time::Now().Unix();
    TokenClaims c{acct_, key_, "JORV Control Agent", now, now, now + 86400};
    auto token = SignToken(c, *primary_.Env()->tokenKey());
    return primary_.Call(method, PrimaryFixture::API(path), {{"Authorization", "Bearer " + *token}}, nullptr, body);
  }
  static std::string ErrorOf(const std::string& body) { return Primary::ErrorText(body); }
  static std::string ErrorOf(const http::ClientResponse& r) { return Primary::ErrorText(r.body); }

  Primary primary_;
  std::string acct_, key_;
  int starts_ = 0;
  Error startErr_;
  std::shared_ptr<pod::Pod> pod_;
  std::vector<std::unique_ptr<pod::Pods>> restarted_;
};

}  // namespace jorv::controlagent::api::testing
