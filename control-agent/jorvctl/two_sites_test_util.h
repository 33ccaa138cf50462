// Tests' arrangement of two replication sites, each as an installed host
// has it: a storage server (kuvo-standin as a child process, named SRVA or
// SRVB, each in the other's SERVERS table), a MariaDB server of its own, a
// secret store and configuration of its own, and `jorvctl primary` as a
// process on a port of its own, run as the unprivileged test user. Each
// primary gets one account, registered with a key of its key command
// (`jorvctl service gen-key` while the primary is down, then POST
// register), and each storage server one DIRECTORY pool.
//
// Needs root, to run the agents as the test user (JORV_TEST_USER).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "control-agent/jorvctl/primary_test_util.h"

namespace jorv::controlagent::jorvctl::testing {

namespace ss = ::jorv::platform::storageserver;

// One site: its storage server, database, store and primary.
class Site {
 public:
  // name: "A" or "B"; the storage server is "SRV" + name, the pool
  // "POOL" + name with id poolId.
  Site(std::string name, const TestUser& user, int64_t poolId)
      : name_(std::move(name)), user_(user), poolId_(poolId) {}
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;
  ~Site() { StopPrimary(); }

  const std::string& Name() const { return name_; }
  std::string ServerName() const { return "SRV" + name_; }
  std::string PoolName() const { return "POOL" + name_; }
  int64_t PoolId() const { return poolId_; }
  const std::string& Dir() const { return dir_.path(); }
  std::string SecretDir() const { return Dir() + "/secret"; }
  std::string CALog() const { return ReadFile(Dir() + "/log/primary_ca/ca.log"); }
  uint16_t ApiPort() const { return apiPort_; }
  uint16_t KuvoPort() const { return standin_ ? standin_->nodePort() : 0; }
  uint16_t KuvoControlPort() const { return standin_ ? standin_->controlPort() : 0; }
  OwnDatabase& Database() { return db_; }
  Process* Primary() { return primary_.get(); }
  RunAs AsUser() const { return RunAs{&user_, {}}; }
  // Environment entries ("NAME=value") of the primary from its next start.
  void SetPrimaryEnv(std::vector<std::string> env) { primaryEnv_ = std::move(env); }

  // The storage server with its administrator, name and pool; the database;
  // the store (administrator and database passwords, the server's CA).
  ::testing::AssertionResult Prepare() {
    if (::chown(Dir().c_str(), user_.uid, user_.gid) != 0) return Fail("chown of the site's directory");
    standin_ = std::make_unique<ss::StandinProcess>(
        KUVO_STANDIN_PROGRAM,
        std::vector<std::string>{"--trust-out", Dir() + "/kuvo-trust.pem", "--cert-mode", "ca", "--one-port",
                                 // Object ids apart, as a replica keeps the source's.
                                 "--first-object-id", std::to_string(poolId_ * 1000000000000)});
    if (!standin_->ok()) return Fail("stand-in: " + standin_->error().Message());
    for (const auto& [target, body] : std::vector<std::pair<std::string, nlohmann::json>>{
             {std::string("/accounts/admin/") + kAdmin, {{"password", kAdminPw}}},
             {"/server", {{"serverName", ServerName()}}},
             {"/poolmodel/pools/" + PoolName(), {{"id", poolId_}}}}) {
      auto r = ss::testing::ControlRequest(KuvoControlPort(), verb::put, target, body);
      if (r.status >= 300) return Fail(target + ": " + r.body.dump());
    }
    if (!db_.Start(user_.name)) return Fail("MariaDB");
    // The key command reads the configuration before any primary ran.
    apiPort_ = unusedPort();
    WriteConfig();
    return WriteStore();
  }

  // Puts other's storage server into this one's SERVERS table, with the
  // control interface a replication run copies through.
  ::testing::AssertionResult KnowServer(const Site& other) {
    auto r = ss::testing::ControlRequest(
        KuvoControlPort(), verb::put, "/servers/" + other.ServerName(),
        {{"hlAddress", "127.0.0.1"},
         {"llAddress", std::to_string(other.KuvoPort())},
         {"controlUrl", "http://127.0.0.1:" + std::to_string(other.KuvoControlPort())}});
    if (r.status >= 300) return Fail("SERVERS: " + r.body.dump());
    return ::testing::AssertionSuccess();
  }

  // A registration key from the key command; the primary must be down
  // (the command leaves a running agent's store alone).
  Result<std::string> GenKey() {
    Ran k = runToEnd({jorvctl(), "service", "gen-key", "-c", ConfigPath()}, Dir(), AsUser());
    std::string key = k.out;
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    if (k.status != 0 || key.empty() || key.find_first_of(" \n") != std::string::npos)
      return errors::Errorf("gen-key exited {}: {} {}", k.status, k.out, k.err);
    return key;
  }

  // Starts the primary on a port nothing listens on now (another one when
  // a process took it meanwhile) and waits until it serves. samePort: on
  // the port it had, as a restarted site is reached where its partners
  // know it (retried while the old sockets close).
  ::testing::AssertionResult StartPrimary(bool samePort = false) {
    StopPrimary();
    for (int attempt = 0; attempt < (samePort ? 60 : 5); ++attempt) {
      if (!samePort || apiPort_ == 0) apiPort_ = unusedPort();
      if (samePort && attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
      WriteConfig();
      const std::string out = fmt::format("{}/jorvctl{}.out", Dir(), ++runs_);
      const std::string err = fmt::format("{}/jorvctl{}.err", Dir(), runs_);
      primary_ = std::make_unique<Process>(
          spawn({jorvctl(), "primary", "-c", ConfigPath()}, Dir(), out, err, AsUser(), primaryEnv_), out, err);
      eventually([&] { return !primary_->Running() || httpsGet(apiPort_, "/").has_value(); });
      if (primary_->Running() && httpsGet(apiPort_, "/").has_value()) return ::testing::AssertionSuccess();
      if (!contains(primary_->Out() + primary_->Err(), "ddress already in use")) break;
    }
    return Fail("primary did not serve:\n" + (primary_ ? primary_->Out() + primary_->Err() : std::string()));
  }

  // SIGTERM; the primary ends with status 3.
  ::testing::AssertionResult StopPrimary() {
    if (!primary_) return ::testing::AssertionSuccess();
    auto p = std::move(primary_);
    if (!p->Running()) return Fail("primary had ended: " + p->Out() + p->Err());
    p->Signal(SIGTERM);
    const int status = p->Wait(120s);
    if (status != 3) return Fail(fmt::format("primary ended with {}: {}{}", status, p->Out(), p->Err()));
    return ::testing::AssertionSuccess();
  }

  // One request to this site's primary.
  Reply Call(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
             const std::string& body = "") const {
    std::vector<std::string> h = headers;
    if (!body.empty()) h.push_back("Content-Type: application/json");
    return Parse(httpsRequest(apiPort_, method, "/api/v1beta/" + path, h, nullptr, nullptr, body));
  }

  // The account: registered with a new key of the key command (the
  // primary is stopped for the command and started again), then a token.
  struct Account {
    std::string identifier, apiKey, apiSecret, token;
  };
  Result<Account> Register(const std::string& identifier) {
    if (auto s = StopPrimary(); !s) return errors::New(s.message());
    auto key = GenKey();
    if (!key.ok()) return key.error();
    if (auto s = StartPrimary(); !s) return errors::New(s.message());
    Reply r = Call("POST", "register", {"X-Registry-Key: " + *key}, nlohmann::json{{"identifier", identifier}}.dump());
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status != 200 || !j.is_object() || !j.contains("api_key"))
      return errors::Errorf("register {}: {} {}", identifier, r.status, r.body);
    Account a{identifier, j["api_key"].get<std::string>(), j["api_secret"].get<std::string>(), ""};
    auto t = Token(a.apiKey, a.apiSecret);
    if (!t.ok()) return t.error();
    a.token = *t;
    return a;
  }
  Result<std::string> Token(const std::string& key, const std::string& secret) const {
    Reply r = Call("POST", "auth", {Basic(key, secret)});
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status != 200 || !j.is_object() || !j.contains("token_string"))
      return errors::Errorf("auth: {} {}", r.status, r.body);
    return j["token_string"].get<std::string>();
  }
  static std::string Bearer(const Account& a) { return "Authorization: Bearer " + a.token; }

 private:
  static ::testing::AssertionResult Fail(const std::string& why) { return ::testing::AssertionFailure() << why; }

  std::string ConfigPath() const { return Dir() + "/config_primary.json"; }

  ::testing::AssertionResult WriteStore() {
    const std::string writer = API_STORE_WRITER_PROGRAM;
    const std::string cas = SecretDir() + "/CAs";
    std::error_code ec;
    std::filesystem::create_directories(cas, ec);
    std::filesystem::copy_file(Dir() + "/kuvo-trust.pem", cas + "/kuvo-standin.pem", ec);
    if (ec) return Fail("the server's CA: " + ec.message());
    for (const std::string& p : {SecretDir(), cas, cas + "/kuvo-standin.pem"}) {
      ::chmod(p.c_str(), p.ends_with(".pem") ? 0600 : 0700);
      if (::chown(p.c_str(), user_.uid, user_.gid) != 0) return Fail("chown " + p);
    }
    Ran a = runToEnd({writer, "--secrets", SecretDir(), "admin"}, Dir(), AsUser(), {}, std::string(kAdminPw) + "\n");
    if (a.status != 0) return Fail("store, administrator: " + a.err);
    Ran d = runToEnd({writer, "--secrets", SecretDir(), "dbpw"}, Dir(), AsUser(), {}, std::string(kDbPw) + "\n");
    if (d.status != 0) return Fail("store, database password: " + d.err);
    return ::testing::AssertionSuccess();
  }

  void WriteConfig() {
    nlohmann::json pod = {{"kuvo_addr", "127.0.0.1"},   {"kuvo_port", KuvoPort()},
                          {"secret_path", SecretDir()}, {"log_path", Dir() + "/log"},
                          {"bound_path", Dir()},        {"db_host", "127.0.0.1"},
                          {"db_port", db_.port()},      {"api_port", apiPort_},
                          {"pwd_rotation_delay", 86400}};
    std::ofstream(ConfigPath()) << nlohmann::json{{"pod", pod}}.dump(2);
    ::chown(ConfigPath().c_str(), user_.uid, user_.gid);
  }

  using verb = boost::beast::http::verb;
  std::string name_;
  const TestUser& user_;
  int64_t poolId_;
  TempDir dir_;
  std::unique_ptr<ss::StandinProcess> standin_;
  OwnDatabase db_;
  std::unique_ptr<Process> primary_;
  std::vector<std::string> primaryEnv_;
  uint16_t apiPort_ = 0;
  int runs_ = 0;
};

// Sites A and B with one account each, each storage server knowing the
// other's. Use from SetUp: ASSERT_TRUE(sites.Start("acct...")); env: the
// primaries' extra environment entries.
class TwoSites {
 public:
  ::testing::AssertionResult Start(const std::string& identifier, const std::vector<std::string>& env = {}) {
    auto u = testUser();
    if (!u) return ::testing::AssertionFailure() << "no test user";
    user_ = *u;
    a_ = std::make_unique<Site>("A", user_, 3);
    b_ = std::make_unique<Site>("B", user_, 4);
    for (Site* s : {a_.get(), b_.get()}) s->SetPrimaryEnv(env);
    for (Site* s : {a_.get(), b_.get()})
      if (auto r = s->Prepare(); !r) return ::testing::AssertionFailure() << "site " << s->Name() << ": " << r.message();
    if (auto r = a_->KnowServer(*b_); !r) return r;
    if (auto r = b_->KnowServer(*a_); !r) return r;
    for (auto [s, acct] : {std::pair{a_.get(), &accountA_}, std::pair{b_.get(), &accountB_}}) {
      auto r = s->Register(identifier);
      if (!r.ok()) return ::testing::AssertionFailure() << "site " << s->Name() << ": " << r.error().Message();
      *acct = *r;
    }
    return ::testing::AssertionSuccess();
  }

  Site& A() { return *a_; }
  Site& B() { return *b_; }
  const Site::Account& AccountA() const { return accountA_; }
  const Site::Account& AccountB() const { return accountB_; }

  // A's POST partner toward B, with B's account key.
  Reply PartnerAWithB() {
    return a_->Call("POST", "partner?partner_type=jorv", {Site::Bearer(accountA_)},
                    nlohmann::json{{"remote_addr", "127.0.0.1"},
                                   {"remote_port", b_->ApiPort()},
                                   {"api_key", accountB_.apiKey},
                                   {"api_secret", accountB_.apiSecret}}
                        .dump());
  }

 private:
  TestUser user_;
  std::unique_ptr<Site> a_, b_;
  Site::Account accountA_, accountB_;
};

}  // namespace jorv::controlagent::jorvctl::testing
