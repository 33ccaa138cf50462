// jorvmnt as a real process over kuvo-standin (a child process, TLS on
// loopback), the test MariaDB and /dev/fuse: each start failure with its
// message and exit status and nothing left behind; a served mount; the
// orderly stop on SIGTERM; a restart after SIGKILL. Needs root.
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
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>

#include "common/logs/logtest.h"
#include "mount-agent/db/testdb.h"
#include "mount-agent/jorvmnt/host.h"
#include "mount-agent/jorvmnt/process_test_util.h"
#include "mount-agent/jorvmnt/start_guards.h"
#include "mount-agent/jorvmnt/tcp_relay_test_util.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/standin_process.h"
#include "security/https/https.h"
#include "security/sec/agent_security.h"
#include "security/sec/secret_store.h"

namespace jorv::mountagent::jorvmnt {
namespace {

namespace ss = ::jorv::platform::storageserver;
using logs::testing::ReadFile;
using logs::testing::TempDir;
using namespace std::chrono_literals;
using http = boost::beast::http::verb;

constexpr const char* kNodePassword = "node-pw-1";
constexpr const char* kAgentDbPassword = "jorvmnt-test-pw";

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// A port nothing listens on (bound, then released).
int freePort() {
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

bool mountedAt(const std::string& dir) { return currentMountAt(dir).has_value(); }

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
    pid_ = testing::startProgram(bin, args, dir, out_, err_);
  }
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
    server_ = std::make_unique<ss::StandinProcess>(KUVO_STANDIN_PROGRAM,
                                                   std::vector<std::string>{"--trust-out", work_.path() + "/trust.pem"});
    ASSERT_TRUE(server_->ok()) << server_->error().Message();
    auto r = ss::testing::ControlRequest(server_->controlPort(), http::put, "/accounts/node/NODE1",
                                         {{"password", kNodePassword}});
    ASSERT_EQ(r.status, 201u) << r.body.dump();
    std::filesystem::copy_file(work_.path() + "/trust.pem", secrets_ + "/CAs/kuvo-standin.pem");

    ASSERT_TRUE(db::testing::ServerFromEnv(db_));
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
    auto identity = sec::NewAgentSecurityConfig(secrets_, "", {"localhost"}, true);
    if (!identity.ok()) return identity.error().Message();
    auto tls = (*identity)->PeerAgentTLSConfig();
    if (!tls.ok()) return tls.error().Message();
    auto options = https::ClientOptions(sec::AgentHTTPClientConfig(*tls));
    if (!options.ok()) return options.error().Message();
    ::jorv::http::Client client(*options);
    auto r = client.Get(fmt::format("https://localhost:{}/api/v1beta/heartbeat", agentPort_));
    if (!r.ok()) return r.error().Message();
    return r->status == 200 ? r->body : fmt::format("status {}: {}", r->status, r->body);
  }

  int64_t liveSessions() {
    auto r = ss::testing::ControlRequest(server_->controlPort(), http::get, "/status");
    return r.status == 200 ? r.body.value("liveSessions", int64_t{-1}) : -1;
  }

  TempDir work_;
  std::string secrets_, mnt_, cntr_;
  int agentPort_ = 0;
  std::unique_ptr<ss::StandinProcess> server_;
  db::testing::Server db_;
  MYSQL* admin_ = nullptr;
};

struct FailureCase {
  std::string name;
  std::function<void(JorvmntStart&, std::vector<std::string>&)> arrange;
  std::string message;
};

TEST_F(JorvmntStart, EachStartFailureEndsWithItsMessageAndStatusOneLeavingNothing) {
  int heldPort = -1;
  MYSQL* other = nullptr;
  const std::vector<FailureCase> cases = {
      {"server down",
       [](JorvmntStart& t, std::vector<std::string>& a) {
         t.WriteMountstrap(kNodePassword);
         a.push_back(fmt::format("--kuvoport={}", freePort()));
       },
       "error while retrieving peer certificates"},
      {"untrusted chain",
       [](JorvmntStart& t, std::vector<std::string>&) {
         t.WriteMountstrap(kNodePassword);
         std::filesystem::remove(t.secrets_ + "/CAs/kuvo-standin.pem");
       },
       "error establishing a session with server"},
      {"no mountstrap, standard input closed", [](JorvmntStart&, std::vector<std::string>&) {},
       "error while prompting for node password"},
      {"wrong password", [](JorvmntStart& t, std::vector<std::string>&) { t.WriteMountstrap("not-the-password"); },
       "error establishing a session with server"},
      {"database down",
       [](JorvmntStart& t, std::vector<std::string>& a) {
         t.WriteMountstrap(kNodePassword);
         a.push_back(fmt::format("--dbport={}", freePort()));
       },
       "error getting new db connection"},
      {"agent port taken",
       [&heldPort](JorvmntStart& t, std::vector<std::string>&) {
         t.WriteMountstrap(kNodePassword);
         heldPort = ::socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in addr{};
         addr.sin_family = AF_INET;
         addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         addr.sin_port = htons(static_cast<uint16_t>(t.agentPort_));
         ASSERT_EQ(::bind(heldPort, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ASSERT_EQ(::listen(heldPort, 1), 0);
       },
       "error starting the REST server"},
      {"missing mount point",
       [](JorvmntStart& t, std::vector<std::string>& a) {
         t.WriteMountstrap(kNodePassword);
         a.push_back("--localmount=" + t.work_.path() + "/nowhere");
       },
       "does not exist"},
      {"live mount point",
       [](JorvmntStart& t, std::vector<std::string>&) {
         t.WriteMountstrap(kNodePassword);
         ASSERT_EQ(::mount("jorvtest", t.mnt_.c_str(), "tmpfs", 0, "size=1m"), 0);
       },
       "is in use"},
      {"database held by another agent",
       [&other](JorvmntStart& t, std::vector<std::string>&) {
         t.WriteMountstrap(kNodePassword);
         // The other agent's store and container directory, which must stay.
         t.Sql("DROP DATABASE IF EXISTS jorv");
         t.Sql("CREATE DATABASE jorv");
         t.Sql("CREATE TABLE jorv.uploadcache_marker (id INT)");
         t.Sql("INSERT INTO jorv.uploadcache_marker VALUES (7)");
         std::filesystem::create_directories(t.cntr_);
         std::ofstream(t.cntr_ + "/.jorv-cntrpool");
         std::ofstream(t.cntr_ + "/cntr-1") << "container data";
         auto c = db::testing::Connect(t.db_, "");
         ASSERT_TRUE(c.ok());
         other = *c;
         ASSERT_EQ(mysql_query(other, "SELECT GET_LOCK('jorvmnt.jorv', 0)"), 0);
         mysql_free_result(mysql_store_result(other));
       },
       "the database is in use by another mount agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(secrets_ + "/mountstrap.enc");
    std::filesystem::remove(secrets_ + "/mountstrap.pwd");
    if (!std::filesystem::exists(secrets_ + "/CAs/kuvo-standin.pem"))
      std::filesystem::copy_file(work_.path() + "/trust.pem", secrets_ + "/CAs/kuvo-standin.pem");
    std::vector<std::string> args = Args();
    c.arrange(*this, args);
    const int before = static_cast<int>(liveSessions());
    {
      Agent a(work_.path(), args);
      EXPECT_EQ(a.Wait(180s), 1) << a.Err();
      EXPECT_NE(a.Err().find(c.message), std::string::npos) << a.Err();
    }
    if (c.name == "live mount point") {
      EXPECT_TRUE(mountedAt(mnt_)) << "what was mounted stays";
      ::umount2(mnt_.c_str(), 0);
    } else {
      EXPECT_FALSE(mountedAt(mnt_));
    }
    EXPECT_TRUE(eventually([&] { return liveSessions() == std::max(before, 0); })) << "no session left open";
    if (heldPort >= 0) {
      ::close(heldPort);
      heldPort = -1;
    }
    if (other) {
      EXPECT_EQ(SqlValue("SELECT id FROM jorv.uploadcache_marker"), "7");
      EXPECT_EQ(ReadFile(cntr_ + "/cntr-1"), "container data");
      mysql_close(other);
      other = nullptr;
      Sql("DROP DATABASE IF EXISTS jorv");
    }
  }
}

TEST_F(JorvmntStart, ServesTheMountAndStopsInOrderOnSigterm) {
  WriteMountstrap(kNodePassword);
  Agent a(work_.path(), Args({"--readahead=4096"}));
  ASSERT_TRUE(eventually([&] { return mountedAt(mnt_) || !a.Running(); }, 120s)) << a.Err();
  ASSERT_TRUE(a.Running()) << a.Err();
  EXPECT_EQ(currentMountAt(mnt_)->source, kFSName);
  const std::string readAhead = "/sys/devices/virtual/bdi/" + currentMountAt(mnt_)->device + "/read_ahead_kb";
  EXPECT_TRUE(eventually([&] { return ReadFile(readAhead) == "4096\n"; })) << ReadFile(readAhead);
  EXPECT_FALSE(std::filesystem::exists(secrets_ + "/mountstrap.enc")) << "the hand-over store is consumed";
  // The root answers as inode 1 once the attribute operations are served;
  // until then the refusal comes from the agent's own file system.
  struct stat st {};
  if (::stat(mnt_.c_str(), &st) == 0) {
    EXPECT_EQ(st.st_ino, 1u);
  } else {
    EXPECT_EQ(errno, ENOSYS);
  }

  // The supervisor's view over mutual TLS: with the agent's own identity,
  // the heartbeat reports a healthy file system.
  EXPECT_EQ(Heartbeat(), R"({"Status":0})");

  // A second agent on the same configuration is refused and changes nothing.
  const std::string config = ReadFile(work_.path() + "/.kuvo_jorv.json");
  {
    Agent second(work_.path(), Args({"--maxSessions=7"}));
    EXPECT_EQ(second.Wait(60s), 1);
    EXPECT_NE(second.Err().find("another mount agent runs with the configuration"), std::string::npos)
        << second.Err();
  }
  EXPECT_EQ(ReadFile(work_.path() + "/.kuvo_jorv.json"), config);
  EXPECT_TRUE(mountedAt(mnt_));

  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(120s), 0) << a.Err();
  EXPECT_FALSE(mountedAt(mnt_));
  EXPECT_TRUE(eventually([&] { return liveSessions() == 0; })) << "every session signed off";
  const std::string log = ReadFile(work_.path() + "/logs/ma.log");
  EXPECT_NE(log.find("stop requested"), std::string::npos);
  EXPECT_NE(log.find("mount agent stopped"), std::string::npos);
}

TEST_F(JorvmntStart, RestartsFromTheWrittenFileAfterSigkillDetachingTheDeadMount) {
  WriteMountstrap(kNodePassword);
  {
    Agent a(work_.path(), Args());
    ASSERT_TRUE(eventually([&] { return mountedAt(mnt_) || !a.Running(); }, 120s)) << a.Err();
    a.Signal(SIGKILL);
    EXPECT_EQ(a.Wait(30s), 128 + SIGKILL);
  }
  struct stat st {};
  EXPECT_NE(::stat(mnt_.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN) << "the killed agent's mount is dead";

  // From the configuration file alone, with the next hand-over store left
  // by the writer program, which reads the passwords on standard input.
  auto writer = runCommand({MOUNTSTRAP_WRITER_PROGRAM, "--secrets", secrets_, "--node", "node1"},
                           fmt::format("{}\n{}\n", kNodePassword, kAgentDbPassword));
  ASSERT_TRUE(writer.ok());
  ASSERT_EQ(writer->status, 0) << writer->err;
  EXPECT_TRUE(std::filesystem::exists(secrets_ + "/mountstrap.enc"));
  Agent b(work_.path(), {});
  ASSERT_TRUE(eventually([&] { return (mountedAt(mnt_) && ::stat(mnt_.c_str(), &st) != 0 && errno != ENOTCONN) ||
                                      (mountedAt(mnt_) && ::stat(mnt_.c_str(), &st) == 0) || !b.Running(); },
                         120s))
      << b.Err();
  ASSERT_TRUE(b.Running()) << b.Err();
  EXPECT_NE(ReadFile(work_.path() + "/logs/ma.log").find("detaching a dead mount"), std::string::npos);
  b.Signal(SIGINT);
  EXPECT_EQ(b.Wait(120s), 0) << b.Err();
  EXPECT_FALSE(mountedAt(mnt_));
}

}  // namespace
}  // namespace jorv::mountagent::jorvmnt

namespace jorv::mountagent::jorvmnt {
namespace {

TEST_F(JorvmntStart, StopWithDataTheServerLacksEndsWithStatusThree) {
  WriteMountstrap(kNodePassword);
  Agent a(work_.path(), Args());
  ASSERT_TRUE(eventually([&] { return mountedAt(mnt_) || !a.Running(); }, 120s)) << a.Err();
  ASSERT_TRUE(a.Running()) << a.Err();
  // A megablock waiting for its upload that can never go: a damaged row.
  Sql("INSERT INTO jorv.uploadcache (fsid, inodeid, mbseq, hl, ll, filesize, objinfo, retries, retrytime, damaged) "
      "VALUES (5, 4097, 0, '/d', '/f', 10, '{}', 3, UTC_TIMESTAMP(), 1)");
  a.Signal(SIGTERM);
  // The stop waits a minute without progress before it gives up.
  EXPECT_EQ(a.Wait(300s), 3) << a.Err();
  EXPECT_FALSE(mountedAt(mnt_));
  EXPECT_TRUE(eventually([&] { return liveSessions() == 0; }));
  const std::string log = ReadFile(work_.path() + "/logs/ma.log");
  EXPECT_NE(log.find("giving up waiting for uploads before the stop"), std::string::npos);
  EXPECT_NE(log.find("\"upload cache rows\": 1"), std::string::npos);
}

}  // namespace
}  // namespace jorv::mountagent::jorvmnt

namespace jorv::mountagent::jorvmnt {
namespace {

TEST_F(JorvmntStart, AnOutsideUnmountEndsTheAgentInOrder) {
  WriteMountstrap(kNodePassword);
  Agent a(work_.path(), Args());
  ASSERT_TRUE(eventually([&] { return mountedAt(mnt_) || !a.Running(); }, 120s)) << a.Err();
  ASSERT_TRUE(a.Running()) << a.Err();
  ASSERT_EQ(::umount2(mnt_.c_str(), 0), 0) << std::strerror(errno);
  EXPECT_EQ(a.Wait(120s), 0) << a.Err();
  EXPECT_TRUE(eventually([&] { return liveSessions() == 0; })) << "every session signed off";
  EXPECT_NE(ReadFile(work_.path() + "/logs/ma.log").find("mount agent stopped"), std::string::npos);
}

TEST_F(JorvmntStart, ABusyMountIsDetachedOnSigtermAndItsConnectionAborted) {
  WriteMountstrap(kNodePassword);
  Agent a(work_.path(), Args());
  ASSERT_TRUE(eventually([&] { return mountedAt(mnt_) || !a.Running(); }, 120s)) << a.Err();
  ASSERT_TRUE(a.Running()) << a.Err();
  // A reference into the mount that asks the file system nothing.
  int busy = ::open(mnt_.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(busy, 0) << std::strerror(errno);
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(120s), 0) << a.Err();
  EXPECT_FALSE(mountedAt(mnt_)) << "detached although still referenced";
  ::close(busy);
  const std::string log = ReadFile(work_.path() + "/logs/ma.log");
  EXPECT_NE(log.find("the file system is busy: detaching it"), std::string::npos) << log;
  EXPECT_NE(log.find("aborting the FUSE connection"), std::string::npos) << log;
  EXPECT_TRUE(eventually([&] { return liveSessions() == 0; }));
}

}  // namespace
}  // namespace jorv::mountagent::jorvmnt

namespace jorv::mountagent::jorvmnt {
namespace {

TEST_F(JorvmntStart, ALostDatabasePutsTheAgentIntoRecoveryForGood) {
  testing::TcpRelay relay(static_cast<uint16_t>(db_.port));
  WriteMountstrap(kNodePassword);
  Agent a(work_.path(), Args({fmt::format("--dbport={}", relay.port())}));
  ASSERT_TRUE(eventually([&] { return mountedAt(mnt_) || !a.Running(); }, 120s)) << a.Err();
  ASSERT_TRUE(a.Running()) << a.Err();
  auto heartbeat = [&] { return Heartbeat(); };
  EXPECT_EQ(heartbeat(), R"({"Status":0})");

  relay.Cut();
  EXPECT_TRUE(eventually([&] { return heartbeat() == R"({"Status":2})"; }, 120s)) << heartbeat();
  relay.Restore();
  // Two more beats with the database back: nothing brings the agent back.
  std::this_thread::sleep_for(25s);
  EXPECT_EQ(heartbeat(), R"({"Status":2})");
  a.Signal(SIGKILL);
  a.Wait(30s);
}

}  // namespace
}  // namespace jorv::mountagent::jorvmnt
