// Test support of the tests that start account pods: the private MariaDB,
// the stand-in in process with its administrator, the agent's identity that
// trusts it, a configuration file and the common pod; accounts whose
// databases are dropped at tear-down.
#pragma once

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>

#include "control-agent/db/testdb.h"
#include "control-agent/pod/core/pod_timings.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/hux_pods.h"
#include "control-agent/pod/standin_harness_test_util.h"
#include "control-agent/util/names.h"
#include "hashmap/hashmap2.h"
#include "security/sec/agent_security.h"
#include "security/sec/ossl.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::pod::testing {

using Json = nlohmann::ordered_json;

// The DER of the first certificate of a PEM text.
inline std::string FirstDer(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!c) return "";
  std::string out = sec::X509Der(c);
  X509_free(c);
  return out;
}

// The agent's identity under secret, trusting the CA of trustPem, made the
// process's own; check HasFatalFailure after.
inline void MakeAgentIdentity(const std::string& secret, const std::string& trustPem) {
  std::filesystem::create_directories(secret);
  auto first = sec::AgentSecurityConfig::New(secret, "", {"127.0.0.1"}, false);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The second load reads the CA just written.
  ASSERT_FALSE((*first)->OutputCertToCAs(FirstDer(trustPem), "kuvo.pem"));
  auto identity = sec::AgentSecurityConfig::New(secret, "", {"127.0.0.1"}, false);
  ASSERT_TRUE(identity.ok()) << identity.error().Message();
  (*identity)->Globalize();
}

// An API key of the account (never revoked) in the process's secret store,
// as a registration leaves it.
inline Error AddAccountKey(const std::string& account, const std::string& key) {
  auto rec = std::make_shared<sec::APIKey>();
  rec->Identifier = account;
  rec->Key = key;
  rec->Secret = "a-secret-of-16b.";
  rec->Hostname = "agent-host";
  rec->Created = jorv::util::Time::Now();
  rec->Revoked = sec::PlusInfiniteTime;
  return sec::GlobalAgentCommonConfig()->Add(key, rec, sec::APIKeyType);
}

class AccountPodTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    signal(SIGPIPE, SIG_IGN);
    saved_ = FixedTimes();
    FixedTimes().DBStart.PingInterval = std::chrono::milliseconds(20);
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", (dir_.path()).c_str(), 1);

    ASSERT_TRUE(standin_.Start());
    ASSERT_FALSE(ProtectAdminCredential(kAdmin, kAdminPw, jorv::util::Time::Now()));

    const std::string secret = dir_.path() + "/secret";
    MakeAgentIdentity(secret, standin_.trustPem());
    if (HasFatalFailure()) return;

    Json stanza{{"kuvo_addr", "127.0.0.1"},
                {"kuvo_port", standin_.port()},
                {"secret_path", secret},
                {"log_path", dir_.path() + "/log"},
                {"bound_path", dir_.path() + "/bound"},
                {"db_host", host_},
                {"db_port", port_}};
    const std::string config = dir_.path() + "/config_primary.json";
    std::ofstream(config) << Json{{"pod", stanza}}.dump();

    CommonPod = *NewPod("");
    CommonPod->KuvoAdmin->Name = kAdmin;
    CommonPod->ConfigPath = config;
    CommonPod->StartTime = jorv::util::Time::Now();
    CommonPod->adminCredSubscribers = std::make_shared<hashmap::ConcurrentMap<const Pod*, Pod::CredentialUpdate>>();
  }
  void TearDown() override {
    for (const auto& p : pods_.List()) StopAccountPod(*p);
    for (auto& r : restarted_)
      for (const auto& p : r->List()) StopAccountPod(*p);
    CommonPod.reset();
    FixedTimes() = saved_;
    if (oldHome_) ::setenv("HOME", oldHome_->c_str(), 1);
    DbTest::TearDown();
  }

  // An account of this test process; its database is dropped at tear-down.
  std::string Account(const std::string& tag) {
    std::string id = fmt::format("acct{}_{}", ::getpid(), tag);
    databases_.push_back(*db::DatabaseName(util::TranslateUserToSchema(id)));
    Sql(fmt::format("DROP DATABASE IF EXISTS `{}`", databases_.back()));
    return id;
  }
  std::string Database(const std::string& id) { return *db::DatabaseName(util::TranslateUserToSchema(id)); }  // with an empty "db_schema"

  // The account's pod started anew under a new API key, the pods of earlier
  // starts stopped first; each start 2 s later than the one before, so that
  // the rows of the run before are older by more than a second.
  std::shared_ptr<Pod> StartAccountPod(const std::string& acct) {
    CommonPod->StartTime = jorv::util::Time::FromUnix(jorv::util::Time::Now().Unix() + 2 * starts_++);
    Pods* reg = &pods_;
    if (starts_ > 1) {
      for (const auto& p : pods_.List()) StopAccountPod(*p);
      for (auto& r : restarted_)
        for (const auto& p : r->List()) StopAccountPod(*p);
      restarted_.push_back(std::make_unique<Pods>(defender_));
      reg = restarted_.back().get();
    }
    const std::string apiKey = "key-" + std::to_string(starts_);
    if (Error added = AddAccountKey(acct, apiKey)) ADD_FAILURE() << added.Message();
    if (Error e = reg->AddToGlobalHuxPods(acct, apiKey)) {
      ADD_FAILURE() << e.Message();
      return nullptr;
    }
    return reg->GetHuxPodByIdentifier(acct).first;
  }

  logs::testing::TempDir dir_;
  std::optional<std::string> oldHome_;
  PodTimings saved_;
  StandinHarness standin_;
  user::Defender defender_;
  Pods pods_{defender_};
  int starts_ = 0;
  std::vector<std::unique_ptr<Pods>> restarted_;
};

}  // namespace jorv::controlagent::pod::testing
