// jorvctl as a process: the command line's answers, and `jorvctl primary`
// against kuvo-standin and a MariaDB server of the test's own, run as the
// unprivileged test user.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/util/testing_tcp_relay.h"
#include "control-agent/jorvctl/primary_test_util.h"
#include "control-agent/kuvo/tracer.h"
#include "control-agent/pod/core/store_lock.h"
#include "control-agent/pod/credentials/admin_rotation.h"
#include "control-agent/user/testing_password_check.h"
#include "control-agent/util/banner.h"
#include "control-agent/util/names.h"
#include "platform/partner-standin/partner_standin.h"
#include "security/sec/cert.h"
#include "security/sec/ossl.h"
#include "security/sec/pem.h"
#include "security/sec/seal.h"
#include "security/sec/secret_store.h"
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace jorv::controlagent::jorvctl::testing {
namespace {

namespace ss = ::jorv::platform::storageserver;
namespace fs = std::filesystem;
using verb = boost::beast::http::verb;

// Runs jorvctl once per row to its end and checks the exit status and a fragment of each output
// stream. An empty outHas or errHas sets no expectation for that stream.
TEST(JorvctlCommandLine, AnswersAndStatuses) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outHas, errHas;
  };
  // The last two rows name a configuration file that does not exist, yet the expected complaints
  // are about the user option and the command, so a failure to read the file must not hide them.
  const std::vector<Case> cases = {
      {{}, 0, "jorvctl represents an orchestration service", ""},
      {{"service"}, 0, "Utility commands related to managing Jorv.", ""},
      {{"bogus"}, 1, "", "Error: unknown command \"bogus\" for \"jorvctl\""},
      {{"service", "ls-keys", "-c", "/nonexistent.json"}, 1, "", "--user is required"},
      {{"service", "install", "-c", "/nonexistent.json"}, 1, "", "Error: service install is not available yet"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{jorvctl()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Ran r = runToEnd(argv, dir.path());
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << name << r.err;
    EXPECT_TRUE(contains(r.out, c.outHas)) << name << ": " << r.out;
    EXPECT_TRUE(contains(r.err, c.errHas)) << name << ": " << r.err;
  }
  Ran v = runToEnd({jorvctl(), "--version"}, dir.path());
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, util::GetBannerText()) << "the banner alone, no line end added";
  EXPECT_EQ(v.err, "");
}

class PrimaryProcess : public ::testing::TestWithParam<ss::CertMode> {
 protected:
  void SetUp() override {
    auto u = testUser();
    ASSERT_TRUE(u);
    user_ = *u;
    // Giving a directory to another user needs root on Linux, so the test program has to run
    // privileged. The agent runs as the test user and must be able to create its log directory and
    // files in here.
    ASSERT_EQ(::chown(dir_.path().c_str(), user_.uid, user_.gid), 0);
    const bool self = GetParam() == ss::CertMode::SelfSigned;
    standin_ = std::make_unique<ss::StandinProcess>(
        KUVO_STANDIN_PROGRAM, std::vector<std::string>{"--trust-out", dir_.path() + "/kuvo-trust.pem", "--cert-mode",
                                                       self ? "self-signed" : "ca", "--one-port"});
    ASSERT_TRUE(standin_->ok()) << standin_->error().Message();
    // Registers the administrator with kAdminPw, the password WriteStore stores by default. A test
    // that stores another one gets an agent whose login the server refuses.
    auto r = ss::testing::ControlRequest(standin_->controlPort(), verb::put,
                                         std::string("/accounts/admin/") + kAdmin, {{"password", kAdminPw}});
    ASSERT_EQ(r.status, 201u) << r.body.dump();
    ASSERT_TRUE(db_.Start(user_.name));
    // Only the starting value: tests that put a relay before the server overwrite it, and
    // WriteConfig reads it at each start.
    kuvoPort_ = standin_->nodePort();
  }

  std::string secretDir() const { return dir_.path() + "/secret"; }
  std::string logDir() const { return dir_.path() + "/log/primary_ca"; }
  std::string caLog() const { return ReadFile(logDir() + "/ca.log"); }
  // The result points at the fixture's user_, so it must not outlive the fixture.
  RunAs asUser() const { return RunAs{&user_, {}}; }

  // The store as an installed host has it: the administrator's password
  // and the database password (written as the test user), and the server's
  // certificate trusted.
  void WriteStore(bool withAdmin = true, const std::string& adminPw = kAdminPw, const std::string& tmpPw = "") {
    const std::string writer = API_STORE_WRITER_PROGRAM;
    // An existing directory is accepted, because a test may already have made it and had a key
    // command create a store in it. The CAs directory below must be new, so this helper works once
    // for each fresh secret directory.
    ASSERT_TRUE(::mkdir(secretDir().c_str(), 0700) == 0 || errno == EEXIST);
    ASSERT_EQ(::chown(secretDir().c_str(), user_.uid, user_.gid), 0);
    // The storage server's CA (or its self-signed certificate) among the
    // agent's trusted certificates, as on an installed host.
    const std::string cas = secretDir() + "/CAs";
    ASSERT_EQ(::mkdir(cas.c_str(), 0700), 0);
    fs::copy_file(dir_.path() + "/kuvo-trust.pem", cas + "/kuvo-standin.pem");
    // The directory and the copied file were made by the privileged test process. With mode 0700
    // the agent could not even list the directory unless it belonged to the test user.
    ASSERT_EQ(::chown(cas.c_str(), user_.uid, user_.gid), 0);
    ASSERT_EQ(::chown((cas + "/kuvo-standin.pem").c_str(), user_.uid, user_.gid), 0);
    if (withAdmin) {
      // The password goes in on standard input, ended by a newline. The writer runs as the test
      // user, so the store files it creates belong to the user that the agent runs as.
      Ran a = runToEnd({writer, "--secrets", secretDir(), "admin"}, dir_.path(), asUser(), {}, adminPw + "\n");
      ASSERT_EQ(a.status, 0) << a.err;
    }
    // The entry with the "_tmp" suffix stands for a password rotation that was cut short; it is
    // written only when a test asks for one.
    if (!tmpPw.empty()) {
      Ran t = runToEnd({writer, "--secrets", secretDir(), "admin", "--name", std::string(kAdmin) + "_tmp"},
                       dir_.path(), asUser(), {}, tmpPw + "\n");
      ASSERT_EQ(t.status, 0) << t.err;
    }
    // Written in every case, even without an administrator entry, so that a start refused for the
    // missing administrator is not refused for a missing database password instead.
    Ran d = runToEnd({writer, "--secrets", secretDir(), "dbpw"}, dir_.path(), asUser(), {}, std::string(kDbPw) + "\n");
    ASSERT_EQ(d.status, 0) << d.err;
  }

  // Takes kuvoPort_, the database port and extraConfig_ as they are at the call, so a relay's port
  // or an extra setting must be in place before. Each call overwrites the same
  // config_primary.json, which other helpers name by its path.
  std::string WriteConfig(uint16_t apiPort) {
    nlohmann::json pod = {{"kuvo_addr", "127.0.0.1"},     {"kuvo_port", kuvoPort_},
                          {"secret_path", secretDir()},   {"log_path", dir_.path() + "/log"},
                          {"bound_path", dir_.path()},    {"db_host", "127.0.0.1"},
                          {"db_port", db_.port()},        {"api_port", apiPort},
                          {"pwd_rotation_delay", 86400}};
    // Keys in extraConfig_ replace those of the same name above and add the others.
    pod.update(extraConfig_);
    const std::string path = dir_.path() + "/config_primary.json";
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before its owner changes and the agent reads it.
    std::ofstream(path) << nlohmann::json{{"pod", pod}}.dump(2);
    ::chown(path.c_str(), user_.uid, user_.gid);
    return path;
  }

  // Starts `jorvctl primary` on a port nothing listens on now.
  std::unique_ptr<Process> Spawn(const RunAs& as, const std::vector<std::string>& env = {}) {
    // The port is only found free, not reserved: another process can take it before the agent
    // binds it. Launch exists to try again in that case; a caller that uses Spawn directly has to
    // deal with it itself.
    apiPort_ = unusedPort();
    const std::string config = WriteConfig(apiPort_);
    // The counter goes up here and is reused for the error file, so the first start writes
    // jorvctl1.out and jorvctl1.err. A restart within a test then never reads the output of the
    // run before.
    const std::string out = fmt::format("{}/jorvctl{}.out", dir_.path(), ++runs_);
    const std::string err = fmt::format("{}/jorvctl{}.err", dir_.path(), runs_);
    return std::make_unique<Process>(spawn({jorvctl(), "primary", "-c", config}, dir_.path(), out, err, as, env), out,
                                     err);
  }

  // Whether the agent ended because another process took its port between
  // the choice and its start: then the start is tried again on another.
  static bool LostThePort(Process& p) { return !p.Running() && contains(p.Out() + p.Err(), "ddress already in use"); }

  // Spawn, tried again while the port is lost, up to the end of the start.
  std::unique_ptr<Process> Launch(const RunAs& as, const std::vector<std::string>& env = {}) {
    // The loop has no condition of its own and ends by returning. Attempts 0 to 4 are watched and
    // repeated when the port was lost; attempt 5, the sixth start, is handed back unwatched.
    for (int attempt = 0;; ++attempt) {
      auto p = Spawn(as, env);
      if (attempt >= 5) return p;
      // Waits first for the log line that announces the server, then briefly for a real answer,
      // since the line may come before the port is bound. Both waits end early when the process
      // exits.
      eventually([&] { return !p->Running() || contains(p->Out(), "Starting REST server over HTTPS"); });
      eventually([&] { return !p->Running() || httpsGet(apiPort_, "/").has_value(); }, 10s);
      // An agent that died for another reason is returned too, so the caller can report its
      // output. When the port was lost, the next Spawn picks a new one and rewrites the
      // configuration.
      if (!LostThePort(*p)) return p;
    }
  }

  // Starts the agent as the test user and waits until it serves.
  std::unique_ptr<Process> StartServing(const std::vector<std::string>& env = {}) {
    // The wait also ends when the agent dies, so its success alone does not mean the agent serves;
    // that is why Running is asked again. The check is an EXPECT, so callers still assert Running
    // before they go on.
    auto p = Launch(asUser(), env);
    bool up = eventually([&] { return !p->Running() || httpsGet(apiPort_, "/").has_value(); });
    EXPECT_TRUE(up && p->Running()) << "jorvctl did not serve:\n" << p->Out() << p->Err();
    return p;
  }

  // Counts the tables of the common database "jorv" alone; account databases, named "jorv_...",
  // are not included.
  int64_t JorvTables() {
    return std::atoll(
        db_.Query("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'jorv'").c_str());
  }

  TestUser user_;
  TempDir dir_;
  std::unique_ptr<ss::StandinProcess> standin_;
  OwnDatabase db_;
  uint16_t kuvoPort_ = 0;
  uint16_t apiPort_ = 0;
  int runs_ = 0;
  nlohmann::json extraConfig_ = nlohmann::json::object();  // more of the "pod" stanza
};

TEST_P(PrimaryProcess, ServesUntilSigtermThenKeepsLogsAndTables) {
  // An ASSERT inside a helper only returns from that helper. The wrapper carries the failure on
  // and ends the test before an agent starts on a half-written store.
  ASSERT_NO_FATAL_FAILURE(WriteStore());
  auto agent = StartServing();
  ASSERT_TRUE(agent->Running());

  EXPECT_TRUE(contains(agent->Out(), util::GetBannerText() + "\n")) << agent->Out();
  const std::string log = caLog();
  for (const char* line : {"Trace classes enabled", "JORV Control Agent starting", "Writing to log directory"})
    EXPECT_TRUE(contains(log, line)) << line << " in\n" << log;
  EXPECT_TRUE(contains(log, util::VersionLine()));
  EXPECT_GT(JorvTables(), 0) << "the control agent's tables in \"jorv\"";
  // The credential check reached the server marked to stay out of its
  // activity log (the stand-in's verb log shows a command by its length).
  const size_t marked = std::string(pod::kAdminCredentialProbe).size() + kuvo::kNoLogCmdMarker.size();
  auto verbs = ss::testing::ControlRequest(standin_->controlPort(), verb::get, "/verbs?since=0");
  bool probed = false;
  for (const auto& v : verbs.body["verbs"])
    probed = probed || (v["verb"] == "VB_AdmCmd" && v["account"] == kAdmin &&
                        v["fields"]["command"]["Length"] == marked);
  EXPECT_TRUE(probed) << verbs.body.dump();

  // Any path is unknown; a client without a certificate is served.
  auto reply = httpsGet(apiPort_, "/api/v1beta/no/such/route");
  // The reply is asserted to be there before it is dereferenced; a server that closed the
  // connection would leave the optional empty.
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 404")) << *reply;
  EXPECT_TRUE(contains(*reply, "404 page not found")) << *reply;
  // A certificate no trusted CA issued is refused.
  auto foreign = sec::generateAgentCertificate({"127.0.0.1"});
  ASSERT_TRUE(foreign.ok());
  auto cert = sec::ParseX509Der(foreign->der);
  ASSERT_TRUE(cert.ok());
  auto refused = httpsGet(apiPort_, "/api/v1beta/no/such/route", cert->get(), foreign->key.get());
  // Passes when there is no reply or when the reply is not the 404 that a served client would get.
  // The dereference in the message is evaluated only on failure, which requires a reply.
  EXPECT_FALSE(refused.has_value() && contains(*refused, "404")) << *refused;

  // A stop by signal ends with status 3, which sets it apart from the 1 of a refused start. The
  // log is read again only after the process has ended, so its last lines are in it.
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(120s), 3) << agent->Out() << agent->Err();
  const std::string after = caLog();
  EXPECT_TRUE(contains(after, "Terminate signal received")) << after;
  EXPECT_TRUE(contains(after, "\"signal\": \"terminated\"")) << after;
  EXPECT_TRUE(contains(after, "Service quiesced")) << after;
  EXPECT_TRUE(contains(after, "Halting HTTP server")) << after;
  EXPECT_TRUE(contains(after, "JORV Control Agent starting")) << "the log is kept";
  EXPECT_GT(JorvTables(), 0) << "the tables are kept";
}

// Runs key and password commands beside a live agent that owns the store. Each must end with
// status 1, leave api.enc the same byte for byte and not bring the agent down.
TEST_P(PrimaryProcess, KeyAndPasswordCommandsLeaveARunningAgentsStoreAlone) {
  ASSERT_NO_FATAL_FAILURE(WriteStore());
  auto agent = StartServing();
  ASSERT_TRUE(agent->Running());
  const std::string config = dir_.path() + "/config_primary.json";
  // Taken once the agent serves, because a start may itself rewrite the store, as when it finishes
  // an interrupted rotation.
  const std::string before = ReadFile(secretDir() + "/api.enc");
  const std::vector<std::vector<std::string>> commands = {
      {jorvctl(), "service", "gen-key", "-c", config},
      {jorvctl(), "service", "rm-key", "-u", "someone", "-k", "anykey", "-c", config},
      {jorvctl(), "service", "db-genpw", "-c", config, "-m", dir_.path()},
  };
  for (const auto& c : commands) {
    Ran r = runToEnd(c, dir_.path());
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c) << r.out << r.err;
  }
  EXPECT_EQ(ReadFile(secretDir() + "/api.enc"), before);
  EXPECT_TRUE(agent->Running());
}

TEST_P(PrimaryProcess, AnInterruptedRotationsPasswordBecomesTheMainEntry) {
  // The main entry holds a password the server no longer takes; the
  // in-progress entry holds the one it does.
  ASSERT_NO_FATAL_FAILURE(WriteStore(true, "an-old-password", kAdminPw));
  auto agent = StartServing();
  ASSERT_TRUE(agent->Running());
  // Read from disk while the agent is still running, so this shows that the repaired entry was
  // saved and not just held in memory. The "_tmp" entry must be gone as well.
  auto store = sec::ReadAgentCommonConfigurationFile(secretDir(), "api");
  ASSERT_TRUE(store.ok()) << store.error().Message();
  auto main = (*store)->UnwrapString(kAdmin, sec::AdminCredType);
  ASSERT_TRUE(main.ok()) << main.error().Message();
  EXPECT_EQ(*main, kAdminPw);
  EXPECT_FALSE((*store)->Exists(std::string(kAdmin) + "_tmp", sec::AdminCredType));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(120s), 3);
}

TEST_P(PrimaryProcess, StartsAnAccountPodPerStoredAccount) {
  ASSERT_NO_FATAL_FAILURE(WriteStore());
  // Both keys carry the identifier acct1 and the same secret. They must end up in one pod with one
  // database, not in a pod for each key.
  for (const char* key : {"key-one-of-acct1", "key-two-of-acct1"}) {
    Ran k = runToEnd({API_STORE_WRITER_PROGRAM, "--secrets", secretDir(), "api-key", "--identifier", "acct1", "--key",
                      key, "--hostname", "hux.example"},
                     dir_.path(), asUser(), {}, "secret-8\n");
    ASSERT_EQ(k.status, 0) << k.err;
  }
  auto agent = StartServing();
  ASSERT_TRUE(agent->Running());
  // In LIKE an underscore matches any one character, so it is escaped; the doubled backslash is
  // C++ and SQL receives one. The common database "jorv" has no underscore and is not counted.
  const int64_t accountDbs = std::atoll(
      db_.Query("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name LIKE 'jorv\\_%'").c_str());
  EXPECT_EQ(accountDbs, 1) << "one account, one pod and its database\n" << caLog();
  EXPECT_TRUE(contains(caLog(), "(acct1) Pod for Storage Strivel Plus account initialized")) << caLog();
  EXPECT_TRUE(contains(caLog(), "(acct1) Pod associated with a new API key")) << "the second key joins the pod";
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(120s), 3) << caLog();
  EXPECT_TRUE(contains(caLog(), "Service quiesced"));
}

TEST_P(PrimaryProcess, AwaitsAStorageServerThatAnswersLate) {
  ASSERT_NO_FATAL_FAILURE(WriteStore());
  const uint16_t server = kuvoPort_;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Starts closed, dropping connections until Open is called. The agent's configuration must
    // name the relay, so kuvoPort_ is set before Spawn; Launch would not do here, since it waits
    // for an agent that serves.
    jorv::util::testing::TcpRelay relay(server, false);
    kuvoPort_ = relay.port();
    // Probes every 200 ms instead of every minute: three fail, then the
    // server answers.
    auto agent = Spawn(asUser(), {"JORVCTL_TEST_LIVENESS_INTERVAL_MS=200"});
    // Three dropped connections prove that the agent goes on probing after a failure. Its death
    // ends the wait too, hence the separate Running check.
    ASSERT_TRUE(eventually([&] { return relay.Dropped() >= 3 || !agent->Running(); }));
    ASSERT_TRUE(agent->Running()) << agent->Out() << agent->Err();
    relay.Open();
    ASSERT_TRUE(eventually([&] { return !agent->Running() || httpsGet(apiPort_, "/").has_value(); }));
    // Here the port is bound only after the liveness check succeeds, so losing it shows up this
    // late. The whole scene is then played again with a new relay and a new port.
    if (LostThePort(*agent)) continue;
    ASSERT_TRUE(agent->Running()) << agent->Out() << agent->Err();
    // Before the file log exists, the start logs to standard error.
    const std::string out = agent->Out() + agent->Err();
    EXPECT_TRUE(contains(out, "Checking server liveness.")) << out;
    EXPECT_TRUE(contains(out, "Failed server liveness check, waiting for next check.")) << out;
    EXPECT_TRUE(contains(out, "Server liveness check succeeded. Proceeding.")) << out;
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(120s), 3);
    // The first attempt that keeps its port ends the test; the FAIL below is reached only when all
    // five lost theirs.
    return;
  }
  FAIL() << "every start lost its API port";
}

TEST_P(PrimaryProcess, SignalDuringTheLivenessWaitEndsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(WriteStore());
  // This relay is never opened, so the agent stays in its liveness wait for the whole test and no
  // probe can succeed.
  jorv::util::testing::TcpRelay relay(kuvoPort_, false);
  kuvoPort_ = relay.port();
  // The default minute between probes: the signal must not wait for it.
  auto agent = Spawn(asUser());
  // The signal is sent only after a first probe has failed, when the agent is waiting for the next
  // one.
  ASSERT_TRUE(eventually([&] { return contains(agent->Err(), "Failed server liveness check") || !agent->Running(); }));
  ASSERT_TRUE(agent->Running()) << agent->Out() << agent->Err();
  agent->Signal(SIGTERM);
  // Thirty seconds is less than the minute between probes, so an agent that slept the interval out
  // before looking at the signal would miss this limit.
  EXPECT_EQ(agent->Wait(30s), 3) << "ended by the signal, not by a later probe";
  EXPECT_TRUE(contains(agent->Out() + agent->Err(), "Terminate signal received"));
}

// Each test of the fixture runs twice, and the generator puts the mode in the name, as in
// "CertModes/PrimaryProcess.<test>/SelfSigned".
INSTANTIATE_TEST_SUITE_P(CertModes, PrimaryProcess, ::testing::Values(ss::CertMode::CaSigned, ss::CertMode::SelfSigned),
                         [](const ::testing::TestParamInfo<ss::CertMode>& p) {
                           return p.param == ss::CertMode::SelfSigned ? "SelfSigned" : "CaSigned";
                         });

// The instance owner's routes through the process: the password-check
// service plays the instance's, as the test user, at its home.
class PrimaryOwner : public PrimaryProcess {
 protected:
  // Must run before a request that carries the owner's login. It starts the service at a socket in
  // the test user's home and tells it one user and password; "ok" is its answer to an accepted
  // command.
  void StartPasswordCheck() {
    const std::string socket = user_.home + "/QUVDB1/quvdbauth";
    check_ = std::make_unique<user::testing::PasswordCheckService>(
        PASSWORD_CHECK_PROGRAM, socket, user::testing::Account{user_.name, user_.uid, user_.gid});
    ASSERT_TRUE(check_->ok()) << "the password-check service did not start at " << socket;
    ASSERT_EQ(check_->Send("user " + user_.name + " " + kOwnerPw), "ok");
  }
  std::string Owner() const;
  static constexpr const char* kOwnerPw = "owner-pw-of-the-test";
  std::unique_ptr<user::testing::PasswordCheckService> check_;
};

// A store of three accounts (the first with two keys), played by
// hux-standin against the agent's own certificate.
class PrimaryAccounts : public PrimaryProcess {
 protected:
  // One stored account: its keys share the one secret, and each key can log in.
  struct Account {
    std::string identifier;
    std::vector<std::string> keys;
    std::string secret;
  };
  // acct1 has two keys so that a test can remove one and see the account live on through the
  // other.
  const std::vector<Account> accounts_ = {
      {"acct1", {"key-one-of-acct1", "key-two-of-acct1"}, "secret-of-acct-1"},
      {"acct2", {"key-of-acct2"}, "secret-of-acct-2"},
      {"acct3", {"key-of-acct3"}, "secret-of-acct-3"},
  };

  // Goes after WriteStore, which makes the secret directory, and before the agent starts, which
  // creates its pods from the stored keys. A key's secret is passed on standard input.
  void WriteAccounts() {
    for (const Account& a : accounts_)
      for (const std::string& key : a.keys) {
        Ran k = runToEnd({API_STORE_WRITER_PROGRAM, "--secrets", secretDir(), "api-key", "--identifier", a.identifier,
                          "--key", key, "--hostname", "hux.example"},
                         dir_.path(), asUser(), {}, a.secret + "\n");
        ASSERT_EQ(k.status, 0) << k.err;
      }
  }

  // hux-standin's answers to the lines of script, one per line; the agent's
  // certificate names "localhost" by default.
  std::vector<std::string> Hux(const std::string& script) {
    // The address says localhost to match the name in the agent's certificate, and apiPort_ is the
    // port of the latest start. Each call is a new process without a token, so a script has to
    // begin with its own "auth" or "token" line.
    Ran r = runToEnd({HUX_STANDIN_PROGRAM, "--url", fmt::format("https://localhost:{}", apiPort_), "--ca",
                      secretDir() + "/certificate.pem"},
                     dir_.path(), {}, {}, script);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    // Answers keep the order of the script, so an answer's index is its line's position: after
    // "auth ..." and "call GET pool", index 0 is the login and index 1 the pool list.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // The account databases by name.
  std::vector<std::string> AccountSchemas() {
    // Joins the names into a single value, since the query helper returns one string, and then
    // splits them at the spaces. The order is by name.
    std::string names = db_.Query(
        "SELECT GROUP_CONCAT(schema_name ORDER BY schema_name SEPARATOR ' ') FROM information_schema.schemata "
        "WHERE schema_name LIKE 'jorv\\_%'");
    std::vector<std::string> out;
    std::istringstream in(names);
    for (std::string n; in >> n;) out.push_back(n);
    return out;
  }

  // The normal end of an agent in these tests: SIGTERM, up to two minutes for it to wind down,
  // status 3, and the line in the log that says it finished its work.
  void Stop(Process& agent) {
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(120s), 3) << agent.Out() << agent.Err();
    EXPECT_TRUE(contains(caLog(), "Service quiesced")) << caLog();
  }
};

// Follows three accounts through one agent, a key removed while it is down, and a second agent on
// the same store. Tokens issued by the first are then tried on the second, so the signing must
// outlast the process.
TEST_P(PrimaryAccounts, PodsRoutesAndTokensAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(WriteStore());
  ASSERT_NO_FATAL_FAILURE(WriteAccounts());
  auto agent = StartServing();
  ASSERT_TRUE(agent->Running());

  // A pod and a database per account, each with its id marks.
  const std::vector<std::string> schemas = AccountSchemas();
  EXPECT_EQ(schemas.size(), accounts_.size()) << caLog();
  for (const std::string& schema : schemas)
    EXPECT_EQ(db_.Query(fmt::format("SELECT COUNT(*) FROM `{}`.resourcehwm", schema)), "8") << schema;
  for (const Account& a : accounts_)
    EXPECT_TRUE(contains(caLog(), "(" + a.identifier + ") Pod for Storage Strivel Plus account initialized"))
        << a.identifier << "\n" << caLog();

  // The route table through the process: method and path are judged
  // before any credential.
  struct RouteCase {
    // The headers are complete header lines, sent in addition to the request line.
    std::string method, target;
    std::vector<std::string> headers;
    int status;
    std::string body;  // the whole body when exact, else a part of it
    bool exact;
  };
  const std::string acct2 = Basic("key-of-acct2", "secret-of-acct-2");
  // A wrong method gives 405 with or without a login, and a trailing slash makes the path unknown.
  // Without a login the pool route answers 401, as it wants a token, while the status route
  // answers 400, as it wants a basic login. A valid account login there gets 401, since only the
  // system administrator is let in.
  const std::vector<RouteCase> routes = {
      {"HEAD", "/api/v1beta/pool", {}, 405, "", true},
      {"PUT", "/api/v1beta/pool", {acct2}, 405, "", true},
      {"GET", "/api/v1beta/pool/", {}, 404, "404 page not found", false},
      {"GET", "/api/v1beta/nothing", {}, 404, "404 page not found", false},
      {"GET", "/api/v1beta/pool", {}, 401, "Unreconginized JWT token", false},
      {"GET", "/api/v1beta/status", {}, 400, "Invalid basic authentication", false},
      {"GET", "/api/v1beta/status", {Basic("key-of-acct2", "wrong-secret-000")}, 401,
       "Failed attempt to login as account key-of-acct2", false},
      {"GET", "/api/v1beta/status", {acct2}, 401, "System admin credential required", false},
      {"GET", "/debug/pprof/cmdline", {acct2}, 401, "System admin credential required", false},
      {"GET", "/debug/pprof/cmdline", {}, 400, "Invalid basic authentication", false},
      {"POST", "/api/v1beta/internal/volume", {acct2}, 405, "", true},
  };
  for (const RouteCase& c : routes) {
    const std::string name = c.method + " " + c.target;
    Reply r = Parse(httpsRequest(apiPort_, c.method, c.target, c.headers));
    EXPECT_EQ(r.status, c.status) << name << "\n" << r.headers << "\n" << r.body;
    if (c.exact)
      EXPECT_EQ(r.body, c.body) << name;
    else
      EXPECT_TRUE(contains(r.body, c.body)) << name << ": " << r.body;
  }

  // A token per account opens the JWT routes (the pool list asks the
  // storage server, which holds no pool; the path route finds no volume); a
  // bearer call of a Basic route is refused.
  std::map<std::string, std::string> tokens, subjects;
  for (const Account& a : accounts_) {
    // Five script lines, so five answers: the login, the token's claims, then three calls made
    // with that token.
    auto lines = Hux("auth " + a.keys.front() + " " + a.secret +
                     "\nclaims\ncall GET pool\ncall DELETE volume/7/path\ncall GET status\n");
    ASSERT_EQ(lines.size(), 5u) << a.identifier << ::testing::PrintToString(lines);
    ASSERT_TRUE(lines[0].starts_with("200 {")) << lines[0];
    // Skips the four characters of "200 " to reach the JSON; the claims line below starts with "ok
    // ", so three are skipped there.
    tokens[a.identifier] = nlohmann::json::parse(lines[0].substr(4))["token_string"].get<std::string>();
    ASSERT_TRUE(lines[1].starts_with("ok ")) << lines[1];
    auto claims = nlohmann::json::parse(lines[1].substr(3));
    EXPECT_EQ(claims["aud"], a.identifier);
    // Both claims are in seconds, so a token lasts 86400 s, one day: issued at 1000, it expires at
    // 87400.
    EXPECT_EQ(claims["exp"].get<int64_t>(), claims["iat"].get<int64_t>() + 86400) << claims.dump();
    subjects[a.identifier] = claims["sub"].get<std::string>();
    // For acct1 the subject may be either of its two keys, whichever was used to log in. The
    // restart below therefore removes the key found in the token instead of assuming the first
    // one.
    EXPECT_NE(std::find(a.keys.begin(), a.keys.end(), subjects[a.identifier]), a.keys.end()) << claims.dump();
    EXPECT_EQ(lines[2], "200 []") << a.identifier;
    EXPECT_EQ(lines[3], R"(404 {  "error": "no volume is found for id 7"})") << a.identifier;
    EXPECT_EQ(lines[4], R"(400 {  "error": "Invalid basic authentication"})") << a.identifier;
  }
  ASSERT_NO_FATAL_FAILURE(Stop(*agent));

  // The key acct1's token names is removed while the agent is down; the
  // files stay the test user's.
  const std::string removed = subjects["acct1"];
  {
    // The store is edited by the test process between the two runs. The block lets go of it before
    // the second agent starts.
    auto store = sec::ReadAgentCommonConfigurationFile(secretDir(), "api");
    ASSERT_TRUE(store.ok()) << store.error().Message();
    // Remove returns an Error that is true on failure, and it takes the entry's type along with
    // its name.
    ASSERT_FALSE((*store)->Remove(removed, sec::APIKeyType));
  }
  // The edit above ran as the test process, so files it rewrote may belong to that user and be
  // unreadable to the agent. lchown gives back each entry without following symbolic links; the
  // secret directory itself keeps the owner it has.
  for (const auto& e : fs::recursive_directory_iterator(secretDir()))
    ASSERT_EQ(::lchown(e.path().c_str(), user_.uid, user_.gid), 0) << e.path();

  agent = StartServing();
  ASSERT_TRUE(agent->Running());
  EXPECT_EQ(AccountSchemas().size(), accounts_.size()) << "acct1 keeps its pod by its other key\n" << caLog();
  // The other one of acct1's two keys, which must still open the account.
  const std::string kept = removed == accounts_[0].keys[0] ? accounts_[0].keys[1] : accounts_[0].keys[0];
  // Nine lines give nine answers. The "token" lines are answered at 0, 2 and 4, and the calls made
  // with those tokens at 1, 3 and 5; the login with the removed key is 6, the login with the kept
  // key 7 and its pool list 8.
  auto lines = Hux("token " + tokens["acct1"] + "\ncall GET pool\ntoken " + tokens["acct2"] + "\ncall GET pool\n" +
                   "token " + tokens["acct3"] + "\ncall GET volume\nauth " + removed + " secret-of-acct-1\n" + "auth " +
                   kept + " secret-of-acct-1\ncall GET pool\n");
  ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], R"(401 {  "error": "Unreconginized JWT token"})") << "the removed key's token";
  EXPECT_EQ(lines[3], "200 []") << "another account's token outlives the restart";
  EXPECT_EQ(lines[5], "200 []") << "the account's volumes: none yet";
  EXPECT_EQ(lines[6], R"(401 {  "error": "Invalid key"})") << "the removed key logs in no more";
  EXPECT_TRUE(lines[7].starts_with("200 {")) << lines[7];
  EXPECT_EQ(lines[8], "200 []");
  ASSERT_NO_FATAL_FAILURE(Stop(*agent));
  EXPECT_TRUE(contains(caLog(), "Halting HTTP server")) << caLog();
}

// A proxy agent through the process: registered by the account, its
// certificate pinned, brought alive by a listing that waits for a round,
// unresponsive after a restart of the primary, removed.
TEST_P(PrimaryAccounts, ProxyAgentsRegisterComeAliveAndOutliveARestart) {
  // The proxy's status is followed all the way: 0 when registered, 1 once a round has reached it,
  // 2 when it stays silent, 1 again when it answers, and at last no entry at all.
  ASSERT_NO_FATAL_FAILURE(WriteStore());
  ASSERT_NO_FATAL_FAILURE(WriteAccounts());
  auto agent = StartServing();
  ASSERT_TRUE(agent->Running());

  // The proxy: a peer with a certificate of its own, trusting the agent's.
  auto made = sec::generateAgentCertificate({"127.0.0.1"});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::string keyPem;
  ASSERT_TRUE(sec::PEMEncodeStrivelPrivateKey(made->key.get(), keyPem, false).ok());
  const std::string certPem = sec::PEMEncode("CERTIFICATE", made->der);
  // Both streams are temporaries, so the files are complete on disk before the peer that reads
  // them is started.
  std::ofstream(dir_.path() + "/proxy.pem") << certPem;
  std::ofstream(dir_.path() + "/proxy.key") << keyPem;
  // The peer accepts the agent as a client because it trusts the certificate.pem in the agent's
  // secret directory; the agent is already serving at this point.
  Process peer(spawn({PROXY_PEER_PROGRAM, "--cert", dir_.path() + "/proxy.pem", "--key", dir_.path() + "/proxy.key",
                      "--client-ca", secretDir() + "/certificate.pem"},
                     dir_.path(), dir_.path() + "/peer.out", dir_.path() + "/peer.err", {}),
               dir_.path() + "/peer.out", dir_.path() + "/peer.err");
  // The peer reports its ports in one line of JSON. Waiting for the line end keeps the parser from
  // seeing half of it.
  ASSERT_TRUE(eventually([&] { return contains(peer.Out(), "\n"); })) << peer.Err();
  const auto ready = nlohmann::json::parse(peer.Out());
  // The first port takes the agent's traffic. The second belongs to the test, which uses it to
  // silence, wake and question the peer.
  const int port = ready["port"], control = ready["controlPort"];

  const std::string auth = "auth " + accounts_[0].keys.front() + " " + accounts_[0].secret + "\n";
  // The port goes in as a JSON string, so port 40001 is sent as "port": "40001".
  auto lines = Hux(auth + R"(call POST proxy {"name": "p1", "addr": "127.0.0.1", "port": ")" + std::to_string(port) +
                   "\"}\n");
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  ASSERT_TRUE(lines[1].starts_with("200 {")) << lines[1];
  const auto registered = nlohmann::json::parse(lines[1].substr(4));
  EXPECT_EQ(registered["status"], 0);
  const int64_t id = registered["id"];
  // Pinned as an operator pins a hand-installed proxy.
  fs::path pin = fs::path(secretDir()) / "proxies" / "acct1" / std::to_string(id);
  fs::create_directories(pin);
  std::ofstream(pin / "proxy.pem") << certPem;
  // Walks up from proxy.pem over the id, "acct1" and "proxies" directories and stops before the
  // secret directory, which already belongs to the test user. A directory missed on the way would
  // shut the agent out of the pin.
  for (fs::path p = pin / "proxy.pem"; p != fs::path(secretDir()); p = p.parent_path())
    ASSERT_EQ(::chown(p.c_str(), user_.uid, user_.gid), 0) << p;

  // With async=n the listing waits for a round, so the status checked next is a fresh one and
  // needs no polling.
  lines = Hux(auth + "call GET proxy?async=n\n");
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines[1].starts_with("200 [")) << lines[1];
  auto listed = nlohmann::json::parse(lines[1].substr(4));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], 1) << caLog();
  EXPECT_EQ(listed[0]["out_of_sync"], false);
  // The same fact seen from the other side: the peer was really told to run, not merely marked
  // alive in the agent's table.
  EXPECT_EQ(ss::testing::ControlRequest(control, verb::get, "/status").body["pod_status"], "running");
  // Silent across the restart, so the new pod's first round finds it so.
  ASSERT_EQ(ss::testing::ControlRequest(control, verb::post, "/stop").status, 200u);
  ASSERT_NO_FATAL_FAILURE(Stop(*agent));

  agent = StartServing();
  ASSERT_TRUE(agent->Running());
  lines = Hux(auth + "call GET proxy\n");
  ASSERT_EQ(lines.size(), 2u);
  listed = nlohmann::json::parse(lines[1].substr(4));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], 2) << "alive before the restart";
  EXPECT_EQ(listed[0]["out_of_sync"], true);
  // Nineteen characters cover a time to the second, as in 2024-05-01T10:20:30. Fractions are left
  // out, since a value read back from the table may hold fewer digits than the first reply.
  EXPECT_EQ(listed[0]["created_time"].get<std::string>().substr(0, 19),
            registered["created_time"].get<std::string>().substr(0, 19));
  ASSERT_EQ(ss::testing::ControlRequest(control, verb::post, "/start").status, 200u);
  lines = Hux(auth + "call GET proxy?async=n\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[1].substr(4))[0]["status"], 1) << lines[1];

  lines = Hux(auth + "call DELETE proxy/" + std::to_string(id) + "\ncall GET proxy?async=n\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "200 null");
  EXPECT_EQ(lines[2], "200 []");
  // The peer may hear of the shutdown after the DELETE has been answered, so its count is polled.
  // It must be exactly 1.
  EXPECT_TRUE(eventually([&] {
    return ss::testing::ControlRequest(control, verb::get, "/model").body["shutdowns"] == 1;
  }));
  // Removing a proxy takes its pinned certificate along, directory included.
  EXPECT_FALSE(fs::exists(pin));
  ASSERT_NO_FATAL_FAILURE(Stop(*agent));
}

// The install road: a bundle for a registered proxy, unpacked, and a peer
// started from what it holds (port from config_proxy.json, identity and
// trust from secrets/) comes alive at the next round; no secret of the
// primary is in the archive.
TEST_P(PrimaryAccounts, AProxyStartedFromItsBundleComesAlive) {
  ASSERT_NO_FATAL_FAILURE(WriteStore());
  ASSERT_NO_FATAL_FAILURE(WriteAccounts());
  // The files the build does not lay out beside jorvctl, small ones.
  const fs::path bundleDir = fs::path(jorvctl()).parent_path() / "../bundle/linux/x86_64";
  // Only files that are absent are filled in, so real ones laid out by a build stay untouched. The
  // bundle directory itself must exist already.
  for (const char* f : {"wexil", "com.morvath.quesk.jorv.mariadb.linux.x86_64.tar.gz", "libncurses.so.5",
                        "libtinfo.so.5"})
    if (!fs::exists(bundleDir / f)) std::ofstream(bundleDir / f) << "stand-in " << f << "\n";
  auto agent = StartServing();
  ASSERT_TRUE(agent->Running());

  // Nothing listens here until the peer is started from the bundle, so the registration has to
  // succeed for a proxy that is not up yet.
  const uint16_t proxyPort = unusedPort();
  const std::string auth = "auth " + accounts_[0].keys.front() + " " + accounts_[0].secret + "\n";
  auto lines = Hux(auth + R"(call POST proxy {"name": "p1", "addr": "127.0.0.1", "port": ")" +
                   std::to_string(proxyPort) + "\"}\n");
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  ASSERT_TRUE(lines[1].starts_with("200 {")) << lines[1];
  const int64_t id = nlohmann::json::parse(lines[1].substr(4))["id"];
  const std::string token = nlohmann::json::parse(lines[0].substr(4))["token_string"];

  auto raw = httpsRequest(apiPort_, "POST", "/api/v1beta/proxy/" + std::to_string(id) + "/bundle",
                          {"Authorization: Bearer " + token, "Content-Length: 0"});
  ASSERT_TRUE(raw.has_value());
  // The body starts right after the blank line that ends the headers, hence the 4 added to skip
  // the "\r\n\r\n" itself.
  const size_t end = raw->find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  ASSERT_TRUE(raw->starts_with("HTTP/1.1 200")) << raw->substr(0, 400);
  const std::string archive = raw->substr(end + 4);
  // Compares the announced length with the bytes that arrived, so an archive cut short is noticed
  // here and not as a puzzling tar error.
  EXPECT_TRUE(contains(raw->substr(0, end), "Content-Length: " + std::to_string(archive.size())));
  const std::string unpacked = dir_.path() + "/proxy";
  fs::create_directories(unpacked);
  std::ofstream(unpacked + "/bundle.tar.gz", std::ios::binary) << archive;
  Ran x = runToEnd({"/usr/bin/tar", "-xzf", "bundle.tar.gz"}, unpacked);
  ASSERT_EQ(x.status, 0) << x.err;
  // The archive goes before the walk, so that only unpacked files are searched.
  fs::remove(unpacked + "/bundle.tar.gz");
  std::string all;
  std::vector<std::string> cas;
  // Gathers the contents of all regular files into one string to search for the primary's
  // passwords, and notes each file in a "CAs" directory for the peer's command line.
  for (const auto& e : fs::recursive_directory_iterator(unpacked)) {
    if (!e.is_regular_file()) continue;
    all += ReadFile(e.path());
    if (e.path().parent_path().filename() == "CAs") cas.push_back(e.path());
  }
  for (const std::string& secret : {std::string(kAdminPw), std::string(kDbPw), accounts_[0].secret})
    EXPECT_FALSE(contains(all, secret)) << secret;
  EXPECT_FALSE(fs::exists(unpacked + "/secrets/api.enc"));
  EXPECT_FALSE(fs::exists(unpacked + "/secrets/api.pwd"));
  EXPECT_EQ(cas.size(), 2u) << "the agent's own certificate and the storage server's";

  const auto cfg = nlohmann::json::parse(ReadFile(unpacked + "/config_proxy.json"));
  EXPECT_EQ(cfg["pod"]["kuvo_addr"], "127.0.0.1");
  EXPECT_EQ(cfg["pod"]["kuvo_port"], kuvoPort_);
  // Everything the peer needs comes from the unpacked files and nothing from the test's own
  // variables, so a wrong key, password file or port in the bundle would show. The api_port is a
  // string in this configuration, not a number.
  std::vector<std::string> argv = {PROXY_PEER_PROGRAM, "--cert", unpacked + "/secrets/certificate.pem", "--key",
                                   unpacked + "/secrets/private.pem", "--key-password-file",
                                   unpacked + "/secrets/private.pwd", "--port",
                                   cfg["pod"]["api_port"].get<std::string>()};
  // Each bundled CA becomes its own --client-ca option; the agent's own certificate among them is
  // what lets the agent in.
  for (const auto& c : cas) argv.insert(argv.end(), {"--client-ca", c});
  Process peer(spawn(argv, dir_.path(), dir_.path() + "/peer.out", dir_.path() + "/peer.err", {}),
               dir_.path() + "/peer.out", dir_.path() + "/peer.err");
  ASSERT_TRUE(eventually([&] { return contains(peer.Out(), "\n"); })) << peer.Err();
  // Ties the bundle to the registration: the port the peer took from the file is the one given
  // when the proxy was registered.
  EXPECT_EQ(nlohmann::json::parse(peer.Out())["port"], proxyPort);

  lines = Hux(auth + "call GET proxy?async=n\n");
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_TRUE(lines[1].starts_with("200 [")) << lines[1];
  EXPECT_EQ(nlohmann::json::parse(lines[1].substr(4))[0]["status"], 1) << caLog();
  ASSERT_NO_FATAL_FAILURE(Stop(*agent));
}

// One mode is enough here, as the PrimaryProcess tests themselves already run under both. A
// parameterised suite that is not instantiated runs no test.
INSTANTIATE_TEST_SUITE_P(CaSigned, PrimaryAccounts, ::testing::Values(ss::CertMode::CaSigned));

// Adds nothing to its base; as a suite of its own it can be run in one certificate mode instead of
// two.
class PrimaryRefusals : public PrimaryProcess {};

// Goes through starts that must fail, one reason per row, in the same fixture. Each has to end
// with status 1 and a FATAL line, on either output stream.
TEST_P(PrimaryRefusals, StartsThatEndWithStatusOne) {
  // Rows leave out storedPw and get the working password; only the last row gives another. An
  // empty "says" matches any output, which suits the taken port, whose message is checked
  // separately.
  struct Case {
    std::string name;
    bool root = false;
    std::vector<gid_t> extraGroups;
    bool withAdmin = true;
    bool holdPort = false;
    std::string says;
    bool leavesNothing = false;  // no directory, store or certificate made
    std::string storedPw = kAdminPw;
  };
  const std::vector<Case> cases = {
      {"root", true, {}, true, false, "User running this program cannot be root", true},
      {"group 0", false, {0}, true, false, "running this program cannot belong to root group", true},
      {"no administrator", false, {}, false, false, "Encountered error unwrapping control agent managed admin password",
       false},
      {"port taken", false, {}, true, true, "", false},
      {"no password working", false, {}, true, false, "No valid stored credentials, please run service sync-admin",
       false, "not-the-servers-password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from nothing: WriteStore needs a secret directory without CAs, and the rows
    // that must leave nothing are judged by the absence of these two directories.
    fs::remove_all(secretDir());
    fs::remove_all(dir_.path() + "/log");
    // Rows that must leave nothing get no store either, since one made here could not be told from
    // one made by the agent.
    if (!c.leavesNothing) {
      ASSERT_NO_FATAL_FAILURE(WriteStore(c.withAdmin, c.storedPw));
    }
    // Without a user the program keeps the identity of the test process, which is root; the other
    // rows switch to the test user, one of them with group 0 added.
    RunAs as = c.root ? RunAs{} : RunAs{&user_, c.extraGroups};
    std::unique_ptr<Process> agent;
    int holder = -1;
    if (c.holdPort) {
      // The API port is held by another listener for the whole start.
      holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Address and port stay zero, so the kernel picks a free port and holds it on every local
      // IPv4 address. Whatever address the agent binds, it collides.
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(holder, 8), 0);
      socklen_t n = sizeof a;
      ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &n);
      apiPort_ = ntohs(a.sin_port);
      // Written here by hand because Spawn would choose a free port of its own and put that in the
      // configuration instead of the held one.
      const std::string config = WriteConfig(apiPort_);
      const std::string out = dir_.path() + "/held.out", err = dir_.path() + "/held.err";
      agent = std::make_unique<Process>(spawn({jorvctl(), "primary", "-c", config}, dir_.path(), out, err, as), out, err);
    } else {
      agent = Spawn(as);
    }
    EXPECT_EQ(agent->Wait(120s), 1) << agent->Out() << agent->Err();
    // Closed only after the agent has ended. If it were closed sooner, the port could come free
    // during the start and the agent would serve.
    if (holder >= 0) ::close(holder);
    const std::string said = agent->Out() + agent->Err();
    EXPECT_TRUE(contains(said, "FATAL")) << said;
    EXPECT_TRUE(contains(said, c.says)) << said;
    if (c.holdPort) {
      EXPECT_TRUE(contains(said, "ddress already in use")) << said;
    }
    if (c.leavesNothing) {
      EXPECT_FALSE(fs::exists(secretDir())) << "no store nor certificate for a refused user";
      EXPECT_FALSE(fs::exists(dir_.path() + "/log")) << "no log directory for a refused user";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CaSigned, PrimaryRefusals, ::testing::Values(ss::CertMode::CaSigned));

}  // namespace
}  // namespace jorv::controlagent::jorvctl::testing

namespace jorv::controlagent::jorvctl::testing {
namespace {

// The basic login of the test user with the password that StartPasswordCheck registers, so that
// service must be running for it to be accepted.
std::string PrimaryOwner::Owner() const { return Basic(user_.name, kOwnerPw); }

// Ends the agent through its own route, with the instance owner's login, and checks that the two
// query options are taken separately: the logs go and the tables stay.
TEST_P(PrimaryOwner, ShutdownRouteEndsWithStatusThreeRemovingTheLogsAndKeepingTheTables) {
  ASSERT_NO_FATAL_FAILURE(StartPasswordCheck());
  ASSERT_NO_FATAL_FAILURE(WriteStore());
  auto agent = StartServing();
  ASSERT_TRUE(agent->Running());

  Reply status = Parse(httpsRequest(apiPort_, "GET", "/api/v1beta/status", {Owner()}));
  ASSERT_EQ(status.status, 200) << status.body;
  // Parsed without exceptions: a body that is not JSON yields a discarded value, which the next
  // check reports together with the text.
  auto j = nlohmann::json::parse(status.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << status.body;
  EXPECT_EQ(j.size(), 1u) << "the common pod alone: " << status.body;
  EXPECT_EQ(j["common"]["api_port"], apiPort_);
  Reply trace = Parse(httpsRequest(apiPort_, "GET", "/api/v1beta/trace", {Owner()}));
  ASSERT_EQ(trace.status, 200) << trace.body;
  j = nlohmann::json::parse(trace.body, nullptr, false);
  ASSERT_EQ(j.size(), 1u) << "the agent alone: " << trace.body;
  EXPECT_EQ(j[0]["type"], "centra_ca");
  EXPECT_EQ(j[0]["log_path"], logDir());
  // Makes sure the log is there beforehand; otherwise its absence after the shutdown would prove
  // nothing.
  ASSERT_TRUE(fs::exists(logDir() + "/ca.log"));

  // The halt ends the process before any reply.
  auto reply = httpsRequest(apiPort_, "POST", "/api/v1beta/shutdown?logs=yes&droptables=Yes", {Owner()});
  // No reply at all is the expected outcome. The message dereferences the optional only when the
  // check fails, and then it holds a reply.
  EXPECT_FALSE(reply.has_value() && reply->starts_with("HTTP/")) << *reply;
  EXPECT_EQ(agent->Wait(120s), 3) << agent->Out() << agent->Err();
  EXPECT_FALSE(fs::exists(logDir())) << "logs=yes removes the log directory";
  EXPECT_GT(JorvTables(), 0) << "droptables=Yes is not yes: the tables are kept";
}

INSTANTIATE_TEST_SUITE_P(CaSigned, PrimaryOwner, ::testing::Values(ss::CertMode::CaSigned));

// Contains spaces and an apostrophe, so it has to come through the service's command line and
// jorvctl's standard input in one piece.
constexpr const char* kOSPassword = "the instance owner's password";

// The key commands, registration and the certificate exchange against a
// running primary: the instance owner's password checked by the
// password-check service under the agent's $HOME, the agent's certificate
// naming this host.
class PrimaryKeys : public PrimaryAccounts {
 protected:
  void SetUp() override {
    PrimaryAccounts::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be asked for
    // here before building on the base's state.
    if (HasFatalFailure()) return;
    // The agent and the commands look for the password-check socket under $HOME, so both must be
    // given Env(). This home lies in the temporary directory, and the test user's real one is left
    // alone.
    home_ = dir_.path() + "/home";
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home_.c_str(), user_.uid, user_.gid), 0);
    // The array is zeroed and one byte is held back, so the name stays terminated even where
    // gethostname cuts a long one without ending it.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    // A list with one name, merged into the "pod" stanza by each later WriteConfig.
    extraConfig_["agent_host"] = {host};
    pwcheck_ = std::make_unique<user::testing::PasswordCheckService>(
        PASSWORD_CHECK_PROGRAM, home_ + "/QUVDB1/quvdbauth", user::testing::Account{user_.name, user_.uid, user_.gid});
    ASSERT_TRUE(pwcheck_->ok());
    ASSERT_EQ(pwcheck_->Send("user " + user_.name + " " + kOSPassword), "ok");
  }

  std::vector<std::string> Env() const { return {"HOME=" + home_}; }
  // jorvctl service <args> -c <config> as the test user.
  Ran Service(std::vector<std::string> args, const std::string& input = "") {
    // For {"gen-key"} the command becomes jorvctl service gen-key -c <dir>/config_primary.json.
    // The configuration must have been written before; its port tells the command where an agent
    // would be.
    args.insert(args.begin(), {jorvctl(), "service"});
    args.insert(args.end(), {"-c", dir_.path() + "/config_primary.json"});
    return runToEnd(args, dir_.path(), asUser(), Env(), input);
  }
  Ran Online(std::vector<std::string> args, const std::string& password = kOSPassword) {
    // Puts the user right after the command's name: {"rm-key", "-k", "x"} becomes rm-key -u <user>
    // -k x. The list must therefore not be empty. The password follows on standard input.
    args.insert(args.begin() + 1, {"-u", user_.name});
    return Service(args, password + "\n");
  }
  Reply Api(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {},
            const std::string& body = "") {
    return Parse(httpsRequest(apiPort_, method, "/api/v1beta/" + path, headers, nullptr, nullptr, body));
  }
  // key and secret of a registration, or empty ones.
  std::pair<std::string, std::string> Register(const std::string& regKey, const std::string& identifier) {
    Reply r = Api("POST", "register", {"X-Registry-Key: " + regKey},
                  nlohmann::json{{"identifier", identifier}, {"hostname", "hux.example"}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    // A refused registration is recorded above and gives two empty strings, so callers assert that
    // the key is not empty before using it.
    if (r.status != 200 || !j.is_object()) return {};
    return {j["api_key"], j["api_secret"]};
  }
  std::string Token(const std::string& key, const std::string& secret) {
    Reply r = Api("POST", "auth", {Basic(key, secret)});
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    // An empty string stands for a refused login; it does not fail the test by itself.
    return r.status == 200 && j.is_object() ? j["token_string"].get<std::string>() : "";
  }
  int Pools(const std::string& token) { return Api("GET", "pool", {"Authorization: Bearer " + token}).status; }
  // Reads the file anew at each call, so checks see what was really saved. If that fails, an empty
  // store is returned and the caller can dereference it without a check of its own.
  std::shared_ptr<sec::AgentCommonConfig> Stored() {
    auto s = sec::ReadAgentCommonConfigurationFile(secretDir(), "api");
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : sec::AgentCommonConfig::New();
  }
  static constexpr std::string_view kPrompt = "Enter OS password Varnel Ombrel Strivel is running under: \n";
  // The output past the password prompt, when there was one.
  static std::string Printed(const Ran& r) { return r.out.starts_with(kPrompt) ? r.out.substr(kPrompt.size()) : r.out; }
  // The key printed alone on its line.
  static std::string KeyOf(const Ran& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string out = Printed(r);
    // A key is 40 characters and a line end makes 41. Anything else, such as an extra message,
    // fails the check and yields an empty string.
    EXPECT_EQ(out.size(), 41u) << r.out;
    return out.size() == 41 && out.back() == '\n' ? out.substr(0, 40) : "";
  }

  std::string home_;
  std::unique_ptr<user::testing::PasswordCheckService> pwcheck_;
};

TEST_P(PrimaryKeys, KeysRegistrationAndPartnersThroughTheRunningAgent) {
  // No agent, no store: the key alone in a new encrypted store.
  ASSERT_EQ(::mkdir(secretDir().c_str(), 0700), 0);
  ASSERT_EQ(::chown(secretDir().c_str(), user_.uid, user_.gid), 0);
  // There is no agent yet and nothing listens on this port. The command finds no one to ask and
  // has to create the store itself.
  WriteConfig(unusedPort());
  const std::string offline = KeyOf(Service({"gen-key"}));
  ASSERT_FALSE(offline.empty());
  {
    // The block drops this copy of the store before WriteStore and the agent change the file.
    auto s = Stored();
    EXPECT_TRUE(s->IsEncrypt());
    ASSERT_EQ(s->GetAllRegistrationKeys().size(), 1u);
    EXPECT_EQ(s->GetAllRegistrationKeys().begin()->first, offline);
    EXPECT_TRUE(s->GetAllAPIKeys().empty());
  }
  // WriteStore adds the passwords to the store that gen-key created, and the key already in it has
  // to survive that. StartServing then writes the configuration again with a new port.
  ASSERT_NO_FATAL_FAILURE(WriteStore());
  auto agent = StartServing(Env());
  ASSERT_TRUE(agent->Running());

  // The offline key registers once; its key and secret open the resources.
  const std::string acct = "keysacct01", other = "keysacct02";
  auto [key, secret] = Register(offline, acct);
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(Pools(Token(key, secret)), 200);
  // The same registration key a second time, for another account, is refused: registering has used
  // it up.
  EXPECT_EQ(Api("POST", "register", {"X-Registry-Key: " + offline}, R"({"identifier": "keysacct03"})").status, 401);

  // Online: a wrong password 9 with no key and the file untouched.
  const std::string before = ReadFile(secretDir() + "/api.enc");
  Ran wrong = Online({"gen-key"}, "not the password");
  EXPECT_EQ(wrong.status, 9) << wrong.out << wrong.err;
  EXPECT_EQ(wrong.out, kPrompt) << "no key";
  EXPECT_EQ(ReadFile(secretDir() + "/api.enc"), before);
  const std::string forOther = KeyOf(Online({"gen-key"}));
  EXPECT_TRUE(Stored()->Exists(forOther, sec::RegistrationKeyType)) << "the agent stored it";
  // Tied to an account that exists already: registering with it gives that account a new key and
  // secret, and the old pair stops working, as checked below.
  const std::string rekey = KeyOf(Online({"gen-key", "--account", acct}));
  auto [otherKey, otherSecret] = Register(forOther, other);
  // Obtained while the key is still valid, so that it can be tried again after the key is revoked.
  const std::string otherToken = Token(otherKey, otherSecret);
  auto [newKey, newSecret] = Register(rekey, acct);
  ASSERT_FALSE(newKey.empty());
  EXPECT_EQ(Api("POST", "auth", {Basic(key, secret)}).status, 401) << "the old key went with the re-keying";
  const std::string token = Token(newKey, newSecret);
  EXPECT_EQ(Pools(token), 200);

  // The option sets the separator, so a key is listed as hux.example,keysacct01,API Key,<key>, and
  // more. Secrets must not be in the listing.
  Ran ls = Online({"ls-keys", "-d", ","});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_TRUE(contains(ls.out, "hux.example," + acct + ",API Key," + newKey + ",")) << ls.out;
  EXPECT_FALSE(contains(ls.out, newSecret) || contains(ls.out, otherSecret)) << ls.out;
  EXPECT_EQ(Online({"ls-keys"}, "not the password").status, 9);

  // A partner files its certificate for the account and is admitted.
  auto p = platform::partner::PartnerStandin::New();
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The port changes with each start.
  auto base = [&] { return fmt::format("https://127.0.0.1:{}", apiPort_); };
  platform::partner::ExchangeOptions xo;
  xo.apiKey = newKey;
  xo.secret = newSecret;
  auto x = (*p)->Exchange(base(), xo);
  ASSERT_TRUE(x.ok()) << x.error().Message();
  ASSERT_EQ(x->reply.status, 200) << x->reply.body;
  EXPECT_TRUE(x->leafMatched);
  auto own = sec::CertificatesFromPEM(ReadFile(secretDir() + "/certificate.pem"));
  ASSERT_EQ(own.size(), 1u);
  // Compares DER bytes, so differences in PEM layout do not matter.
  EXPECT_EQ(x->primaryCert, sec::X509Der(own[0].get())) << "the agent's own certificate";
  const std::string filed = secretDir() + "/CAs/" + util::TranslatePartnerToCert(xo.host, 3337, acct, false);
  EXPECT_TRUE(fs::exists(filed));
  // Returns the HTTP status, or 0 when the call gets no answer, as when the handshake is refused.
  // 404 means the partner was admitted for the account and only volume 7 is missing; 400 is the
  // answer for an account it has no certificate filed for.
  auto routeStatus = [&](const std::string& account) {
    auto r = (*p)->Call("GET", base() + "/api/v1beta/internal/volume/7/snapshot?identifier=" + account, "{}");
    return r.ok() ? r->status : 0;
  };
  EXPECT_EQ(routeStatus(acct), 404);
  EXPECT_EQ(routeStatus(other), 400);

  // rm-key online: an API key (its basic login and tokens refused), a
  // registration key, a value that is no key; a wrong password 1.
  EXPECT_EQ(Online({"rm-key", "-k", otherKey}).status, 0);
  // The refusal must name the revocation, so a revoked key is told apart from one that never
  // existed. The token issued earlier for it has to fail as well.
  Reply revoked = Api("POST", "auth", {Basic(otherKey, otherSecret)});
  EXPECT_EQ(revoked.status, 401);
  EXPECT_TRUE(contains(revoked.body, "Revoked API key")) << revoked.body;
  EXPECT_EQ(Pools(otherToken), 401);
  const std::string spare = KeyOf(Online({"gen-key"}));
  EXPECT_EQ(Online({"rm-key", "-k", spare}).status, 0);
  EXPECT_FALSE(Stored()->Exists(spare, sec::RegistrationKeyType));
  EXPECT_EQ(Online({"rm-key", "-k", "no-such-key"}).status, 0);
  EXPECT_EQ(Online({"rm-key", "-k", "no-such-key"}, "not the password").status, 1);
  Stop(*agent);

  // The lock held without an agent to answer: 1, nothing changed.
  const std::string late = KeyOf(Service({"gen-key"}));
  {
    // Held until the end of the block. The command can then neither reach an agent nor change the
    // store itself, so it must give up with status 1.
    auto lock = pod::TryLockSecretStore(secretDir());
    ASSERT_TRUE(lock.ok()) << lock.error().Message();
    EXPECT_EQ(Online({"rm-key", "-k", late}).status, 1);
  }
  // Checked after the lock is released: the failed command must not have removed the key.
  EXPECT_TRUE(Stored()->Exists(late, sec::RegistrationKeyType));
  // Offline revocation, seen at the next start.
  EXPECT_EQ(Service({"rm-key", "-u", user_.name, "-k", late}).status, 0);
  // A new process on the same store: both revocations, the one made through the first agent and
  // the one made without any, must still hold.
  agent = StartServing(Env());
  ASSERT_TRUE(agent->Running());
  EXPECT_EQ(Api("POST", "register", {"X-Registry-Key: " + late}, R"({"identifier": "keysacct03"})").status, 401);
  EXPECT_EQ(Api("POST", "auth", {Basic(otherKey, otherSecret)}).status, 401);

  // The pairing held across the restart; the partner withdraws, then it is
  // refused at the handshake.
  EXPECT_EQ(routeStatus(acct), 404);
  // Uses the same host and port as the exchange, which together with the account name the filed
  // certificate.
  auto w = (*p)->Withdraw(base(), acct, xo.host, xo.port);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->status, 200) << w->body;
  EXPECT_FALSE(fs::exists(filed));
  // With its certificate no longer filed, the partner does not get as far as an HTTP status, hence
  // 0 and not the 404 of before.
  EXPECT_EQ(routeStatus(acct), 0);
  Stop(*agent);
}

INSTANTIATE_TEST_SUITE_P(CaSigned, PrimaryKeys, ::testing::Values(ss::CertMode::CaSigned));

}  // namespace
}  // namespace jorv::controlagent::jorvctl::testing
