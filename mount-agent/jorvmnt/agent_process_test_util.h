// Tests' arrangement for jorvmnt as a real process: kuvo-standin as a child
// process (TLS on loopback) with the node NODE1, a MariaDB server of the
// test's own with an account for the operating-system user, a mount point
// and the agent's secrets directory in a temporary directory; the agent
// started with standard input closed. Needs root and /dev/fuse.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>

#include "common/logs/logtest.h"
#include "fuse/mount_table.h"
#include "mount-agent/db/testdb.h"
#include "mount-agent/jorvmnt/host.h"
#include "mount-agent/jorvmnt/process_test_util.h"
#include "mount-agent/jorvmnt/start_guards.h"
#include "common/util/testing_tcp_relay.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/standin_process.h"
#include "security/https/https.h"
#include "security/sec/agent_security.h"
#include "security/sec/secret_store.h"

namespace jorv::mountagent::jorvmnt::testing {

namespace ss = ::jorv::platform::storageserver;
using logs::testing::ReadFile;
using logs::testing::TempDir;
using namespace std::chrono_literals;
using http = boost::beast::http::verb;

inline constexpr const char* kNodePassword = "node-pw-1";
inline constexpr const char* kAgentDbPassword = "jorvmnt-test-pw";

inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Block i of a test file: bytes that no other block repeats (nothing
// dedups), so a block read back at the wrong offset shows.
inline void fillBlock(uint64_t i, std::vector<char>& b) {
  uint64_t x = 0x9e3779b97f4a7c15 * (i + 1);
  for (size_t off = 0; off + 8 <= b.size(); off += 8) {
    x += 0x9e3779b97f4a7c15;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    std::memcpy(b.data() + off, &z, 8);
  }
}

// A port nothing listens on (bound, then released).
inline int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool mountedAt(const std::string& dir) { return fuse::currentMountAt(dir).has_value(); }
// The supervisor's readiness test: the mount's root answers as inode 1.
inline bool rootIsInodeOne(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && st.st_ino == 1;
}

// A MariaDB server of the test's own, run by scripts/mariadb in a directory
// of its own, its data copied from the build tree's template: an agent's
// database "jorv" and its lock are its server's, so with a server each these
// tests run side by side. Stopped with the object, or once the test's
// process has ended.
class OwnDatabaseServer {
 public:
  OwnDatabaseServer() = default;
  OwnDatabaseServer(const OwnDatabaseServer&) = delete;
  OwnDatabaseServer& operator=(const OwnDatabaseServer&) = delete;
  // Killed, not shut down: its data goes with its directory.
  ~OwnDatabaseServer() {
    const pid_t pid = static_cast<pid_t>(std::atoi(ReadFile(dir_.path() + "/mysqld.pid").c_str()));
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  }

  // The server's address and account in out; false with the failure added.
  bool Start(db::testing::Server& out) {
    auto r = runCommand(Command("start"));
    if (!r.ok() || r->status != 0) {
      ADD_FAILURE() << "the test's MariaDB server did not start: " << (r.ok() ? r->err : r.error().Message());
      return false;
    }
    const unsigned port = static_cast<unsigned>(std::atoi(ReadFile(dir_.path() + "/port").c_str()));
    if (port == 0) {
      ADD_FAILURE() << "the test's MariaDB server wrote no port";
      return false;
    }
    out = db::testing::Server{"127.0.0.1", kUser, kPassword, port};
    return true;
  }

 private:
  static constexpr const char* kUser = "jorvtest";
  static constexpr const char* kPassword = "jorvtest-pw";

  std::vector<std::string> Command(const char* verb) const {
    return {"env",
            "JORV_DB_DIR=" + dir_.path(),
            std::string("JORV_DB_TEMPLATE=") + JORV_MARIADB_TEMPLATE,
            fmt::format("JORV_DB_OWNER_PID={}", ::getpid()),
            std::string("JORV_TEST_DB_USER=") + kUser,
            std::string("JORV_TEST_DB_PASSWORD=") + kPassword,
            JORV_MARIADB_SCRIPT,
            verb};
  }

  TempDir dir_;
};

// One jorvmnt process: standard input closed, output to files in dir.
class Agent {
 public:
  Agent(const std::string& dir, const std::vector<std::string>& args) : dir_(dir) {
    const char* bin = std::getenv("JORVMNT");
    if (!bin || !*bin) {
      ADD_FAILURE() << "JORVMNT must name the jorvmnt program";
      return;
    }
    out_ = dir + fmt::format("/agent{}.out", ++runs_);
    err_ = dir + fmt::format("/agent{}.err", runs_);
    pid_ = startProgram(bin, args, dir, out_, err_);
  }
  // A process started otherwise; err names the file of its output.
  Agent(pid_t pid, std::string err) : err_(std::move(err)), pid_(pid) {}
  ~Agent() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait(30s);
    }
  }
  // The exit status once it ended (128 + signal when killed); -1 when it
  // still runs after limit.
  int Wait(std::chrono::seconds limit) {
    if (status_ >= 0 || pid_ <= 0) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  bool Running() { return Wait(0s) < 0; }
  std::string Err() const { return ReadFile(err_); }

 private:
  std::string dir_, out_, err_;
  static inline int runs_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
};

class JorvmntStart : public ::testing::Test {
 public:  // the case tables' arrangers reach in
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "mounting needs root and /dev/fuse";
    ::signal(SIGPIPE, SIG_IGN);
    secrets_ = work_.path() + "/secrets";
    mnt_ = work_.path() + "/mnt";
    cntr_ = work_.path() + "/cntr";
    std::filesystem::create_directories(secrets_ + "/CAs");
    std::filesystem::create_directories(mnt_);
    // The database server starts while the stand-in is set up.
    auto dbStarted = std::async(std::launch::async, [this] { return dbServer_.Start(db_); });
    server_ = std::make_unique<ss::StandinProcess>(KUVO_STANDIN_PROGRAM,
                                                   std::vector<std::string>{"--trust-out", work_.path() + "/trust.pem"});
    ASSERT_TRUE(server_->ok()) << server_->error().Message();
    auto r = ss::testing::ControlRequest(server_->controlPort(), http::put, "/accounts/node/NODE1",
                                         {{"password", kNodePassword}});
    ASSERT_EQ(r.status, 201u) << r.body.dump();
    // The node's policy domain and the target pool, open for writing.
    r = ss::testing::ControlRequest(server_->controlPort(), http::put, "/policy", nlohmann::json::parse(R"({
        "domain": "JORVTEST", "domainType": 1, "defaultClass": "STANDARD",
        "classes": [{"name": "STANDARD", "id": 2,
                     "copyGroup": {"id": 3, "name": "STANDARD", "destination": "DEDUPPOOL", "containerStg": true}}]})"));
    ASSERT_LT(r.status, 300u) << r.body.dump();
    r = ss::testing::ControlRequest(server_->controlPort(), http::put, "/stgpools/1",
                                    {{"numFiles", 0}, {"capacity", 1048576}, {"occupancy", 0}, {"free", 1048576},
                                     {"access", 0}, {"compress", 1}});
    ASSERT_LT(r.status, 300u) << r.body.dump();
    std::filesystem::copy_file(work_.path() + "/trust.pem", secrets_ + "/CAs/kuvo-standin.pem");

    ASSERT_TRUE(dbStarted.get());
    auto admin = db::testing::Connect(db_, "");
    ASSERT_TRUE(admin.ok()) << admin.error().Message();
    admin_ = *admin;
    // The agent signs on to the database as the operating-system user.
    passwd* pw = ::getpwuid(::geteuid());
    ASSERT_NE(pw, nullptr);
    const std::string user = pw->pw_name;
    Sql(fmt::format("CREATE USER IF NOT EXISTS '{}'@'127.0.0.1' IDENTIFIED BY '{}'", user, kAgentDbPassword));
    Sql(fmt::format("ALTER USER '{}'@'127.0.0.1' IDENTIFIED BY '{}'", user, kAgentDbPassword));
    Sql(fmt::format("GRANT ALL PRIVILEGES ON *.* TO '{}'@'127.0.0.1'", user));
    Sql("DROP DATABASE IF EXISTS jorv");
    agentPort_ = freePort();
  }
  void TearDown() override {
    if (mountedAt(mnt_)) ::umount2(mnt_.c_str(), MNT_DETACH);
    if (admin_) mysql_close(admin_);
    if (server_) server_->Stop();
  }

  void Sql(const std::string& q) { ASSERT_EQ(mysql_query(admin_, q.c_str()), 0) << mysql_error(admin_) << ": " << q; }
  std::string SqlValue(const std::string& q) {
    if (mysql_query(admin_, q.c_str()) != 0) return "error: " + std::string(mysql_error(admin_));
    MYSQL_RES* res = mysql_store_result(admin_);
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    std::string v = row && row[0] ? row[0] : "";
    if (res) mysql_free_result(res);
    return v;
  }

  // The hand-over store the supervisor leaves for one start.
  void WriteMountstrap(const std::string& nodePassword) {
    auto store = sec::NewAgentCommonConfiguration();
    ASSERT_FALSE(store->Add("NODE1", nodePassword, sec::NodeCredType));
    ASSERT_FALSE(store->Add("dbpw", std::string(kAgentDbPassword), sec::ExtendedType));
    store->Temp();
    ASSERT_FALSE(store->WriteFile(secrets_, "mountstrap"));
  }

  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {
        fmt::format("--agentport={}", agentPort_),
        "--localmount=" + mnt_,
        "--kuvohost=127.0.0.1",
        fmt::format("--kuvoport={}", server_->nodePort()),
        "--kuvouserid=node1",
        "--targetPoolID=1",
        "--secrets=" + secrets_,
        "--dbhost=127.0.0.1",
        fmt::format("--dbport={}", db_.port),
        "--cntrpoolpath=" + cntr_,
        "--cachesize=268435456",
        "--readAheadCacheSize=67108864",
        "--logdir=" + work_.path() + "/logs",
    };
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The heartbeat's reply body over mutual TLS with the agent's own
  // identity, as its supervisor asks; the failure's text when none came.
  std::string Heartbeat() {
    auto [status, body] = Rest("GET", "heartbeat");
    return status == 200 ? body : status ? fmt::format("status {}: {}", status, body) : body;
  }
  // One call of the REST API as the supervisor makes it: status 0 and the
  // failure's text when no reply came.
  std::pair<int, std::string> Rest(const char* method, const std::string& route, const std::string& body = "",
                                   const char* contentType = "application/x-www-form-urlencoded") {
    auto identity = sec::NewAgentSecurityConfig(secrets_, "", {"localhost"}, true);
    if (!identity.ok()) return {0, identity.error().Message()};
    auto tls = (*identity)->PeerAgentTLSConfig();
    if (!tls.ok()) return {0, tls.error().Message()};
    auto options = https::ClientOptions(sec::AgentHTTPClientConfig(*tls));
    if (!options.ok()) return {0, options.error().Message()};
    ::jorv::http::Client client(*options);
    ::jorv::http::ClientRequest req{method, fmt::format("https://localhost:{}/api/v1beta/{}", agentPort_, route), {},
                                    body};
    req.headers.Set("Content-Type", contentType);
    auto r = client.Do(req);
    if (!r.ok()) return {0, r.error().Message()};
    return {r->status, r->body};
  }

  int64_t liveSessions() {
    auto r = ss::testing::ControlRequest(server_->controlPort(), http::get, "/status");
    return r.status == 200 ? r.body.value("liveSessions", int64_t{-1}) : -1;
  }

  TempDir work_;
  std::string secrets_, mnt_, cntr_;
  int agentPort_ = 0;
  std::unique_ptr<ss::StandinProcess> server_;
  OwnDatabaseServer dbServer_;
  db::testing::Server db_;
  MYSQL* admin_ = nullptr;
};

}  // namespace jorv::mountagent::jorvmnt::testing
