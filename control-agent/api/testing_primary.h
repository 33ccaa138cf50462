// Test fixture: the primary's HTTPS server with the whole route table on a
// loopback port, a secret store of its own (made the process's store), a
// registry of account pods, its own login defender and a token key. For
// tests only.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/http/testing.h"
#include "common/logs/logtest.h"
#include "control-agent/api/auth.h"
#include "control-agent/api/server.h"
#include "control-agent/api/testing_pods.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/user/defender.h"
#include "control-agent/user/pod_user.h"
#include "security/sec/base64.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::api::testing {

using namespace std::chrono_literals;

// Runs the primary's HTTPS server inside the test process and calls it as a client would. SetUp
// makes the common pod, the secret store, the registry and the AuthEnv that joins them; a test may
// then adjust env_ or tune_ before Start builds the server and serves it on a thread of its own.
// AddAccount puts a key into store, registry and defender, and works before or after Start.
// TearDown stops the server and checks how it ended. Certificates and the log directory are static
// and shared between tests.
class PrimaryFixture : public ::testing::Test {
 public:
  static std::string API(const std::string& path) { return "/api/v1beta/" + path; }

 protected:
  static void SetUpTestSuite() {
    logs::testing::SetupFileLogger(logDir_.path());
    ca_ = http::testing::MakeCA("agent CA");
    server_ = http::testing::MakeLeaf("agent", {"127.0.0.1"}, &ca_);
    // Both partners are signed by the server's CA, so they differ in identity and not in their
    // issuer.
    partner_ = http::testing::MakeLeaf("partner", {}, &ca_);
    otherPartner_ = http::testing::MakeLeaf("other partner", {}, &ca_);
  }

  void SetUp() override {
    auto p = pod::NewPod("");
    ASSERT_TRUE(p.ok());
    common_ = *p;
    store_ = sec::AgentCommonConfig::New();
    store_->Globalize();
    pods_ = std::make_shared<TestPods>();
    env_ = std::make_shared<AuthEnv>();
    env_->common = common_;
    env_->pods = pods_;
    // A plain pointer: defender_ is a member and outlives the server, which TearDown destroys.
    env_->defender = &defender_;
    // A fixed key, so a test can sign tokens that the server accepts.
    env_->tokenKey = [] { return Result<std::string>(std::string("a test key of the primary's tokens")); };
    env_->hostName = [] { return std::string("agent-host"); };
  }

  void TearDown() override {
    // srv_ is null if Start was not called or failed, and teardown still has to work then.
    if (srv_) srv_->Shutdown(0ms);
    if (serving_.valid()) {
      // get() waits until the serving thread has returned. That must happen before the reset
      // below, because the thread uses *srv_.
      EXPECT_TRUE(IsServerClosed(serving_.get()));
    }
    srv_.reset();
  }

  // An account pod with its key (never revoked) and secret (8n bytes).
  std::shared_ptr<pod::Pod> AddAccount(const std::string& identifier, const std::string& key,
                                       const std::string& secret) {
    // A known identifier gets a further key on its existing pod, not a second pod; the user's API
    // key becomes the newest one.
    auto found = pods_->ByIdentifier(identifier);
    std::shared_ptr<pod::Pod> p = found;
    if (!p) {
      auto made = pod::NewPod(identifier);
      if (!made.ok()) {
        ADD_FAILURE() << made.error().Message();
        return nullptr;
      }
      p = *made;
    }
    AddKey(identifier, key, secret);
    p->PUser->SetAPIKey(key);
    pods_->Add(key, p);
    defender_.Add(key, user::HUX_ACC);
    return p;
  }
  void AddKey(const std::string& identifier, const std::string& key, const std::string& secret,
              bool revoked = false) {
    auto rec = std::make_shared<sec::APIKey>();
    rec->Identifier = identifier;
    rec->Key = key;
    rec->Secret = secret;
    rec->Created = jorv::util::Time::Now();
    // Revocation is a point in time, so a key that is never revoked carries the infinite one.
    rec->Revoked = revoked ? jorv::util::Time::Now() : sec::PlusInfiniteTime;
    rec->Hostname = "agent-host";
    ASSERT_FALSE(store_->Add(key, rec, sec::APIKeyType));
  }

  void Start() {
    PrimaryServerOptions o;
    o.pod = common_;
    o.auth = env_;
    o.tls = http::testing::ServerContext(server_, {ca_.cert.get()});
    o.addresses = {"127.0.0.1"};
    // The system picks a free port, which URL reads back, so parallel test runs do not collide.
    o.port = 0;
    // Comes after the defaults, so it can replace any of them.
    if (tune_) tune_(o);
    auto s = PrepareTLS(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv_ = std::move(*s);
    // Serving blocks until the server is closed, hence the separate thread; its result is kept for
    // TearDown.
    serving_ = std::async(std::launch::async, [this] { return ListenAndStartTLSWithThrottler(*srv_, "", ""); });
    // Returns once the server is listening, so the first call cannot come too early.
    ASSERT_TRUE(srv_->WaitListening(60s));
  }

  std::string URL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(srv_->Port()) + path;
  }
  static std::string Basic(const std::string& user, const std::string& pwd) {
    return "Basic " + sec::Base64Encode(user + ":" + pwd);
  }

  // One call; a failed exchange fails the test and gives status 0.
  http::ClientResponse Call(const std::string& method, const std::string& path,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            const http::testing::Identity* cert = nullptr, std::string body = "") const {
    http::ClientRequest req;
    req.method = method;
    req.url = URL(path);
    req.body = std::move(body);
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    auto client = http::testing::ClientWith(http::testing::ClientContext(cert, {ca_.cert.get()}));
    auto r = client.Do(req);
    EXPECT_TRUE(r.ok()) << method << " " << path << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : http::ClientResponse{};
  }
  static std::string ErrorText(const std::string& body) {
    // A body that is no JSON object, or has no error string, gives an empty text instead of an
    // exception.
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }

  static inline logs::testing::TempDir logDir_;
  static inline http::testing::Identity ca_, server_, partner_, otherPartner_;
  std::function<void(PrimaryServerOptions&)> tune_;  // before Start
  user::Defender defender_;
  std::shared_ptr<pod::Pod> common_;
  std::shared_ptr<sec::AgentCommonConfig> store_;
  std::shared_ptr<TestPods> pods_;
  std::shared_ptr<AuthEnv> env_;
  std::unique_ptr<PrimaryServer> srv_;
  std::future<Error> serving_;
};

}  // namespace jorv::controlagent::api::testing
