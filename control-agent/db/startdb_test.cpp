#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control-agent/db/fatal.h"
#include "control-agent/db/start_internal.h"
#include "control-agent/db/testdb.h"

namespace jorv::controlagent::db {
namespace {

using ::testing::HasSubstr;
using testing::DbTest;
namespace fs = std::filesystem;

using StartTest = DbTest;

// A port on the address that nothing listens on (taken, then let go).
int FreePort(const std::string& addr) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A script that writes its arguments, one a line, to `record` and exits
// with `status`, after a line on its standard error.
// The record appears whole (written aside, then renamed): a program started
// in the background may still be writing it when its caller returns.
void RecordingScript(const std::string& path, const std::string& record, int status) {
  std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record
                      << ".tmp' && mv '" << record << ".tmp' '" << record
                      << "'\necho 'refused by the script' >&2\nexit " << status << "\n";
  ::chmod(path.c_str(), 0755);
}

// Waits (at most 30 s) until path exists.
bool WaitForFile(const std::string& path) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(std::chrono::milliseconds(10)))
    if (fs::exists(path)) return true;
  return fs::exists(path);
}

std::vector<std::string> ReadLines(const std::string& path) {
  return logs::testing::Lines(logs::testing::ReadFile(path));
}

TEST(DirectStartTest, CommandAndEnvironment) {
  ASSERT_NE(::access("./.my.cnf", F_OK), 0) << "a .my.cnf in the working directory changes the default";
  Result<std::string> user = OSUserName();
  ASSERT_TRUE(user.ok());
  const std::string exeDir = fs::read_symlink("/proc/self/exe").parent_path().string();

  Result<DirectStart> given = directStartCommand("/opt/mdb/bin", "/srv/data");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->argv, (std::vector<std::string>{"/opt/mdb/bin/mysqld_safe", "--user=" + *user, "--datadir=/srv/data"}));
  std::string path = "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "");
  EXPECT_THAT(given->env, ::testing::Contains(path));

  Result<DirectStart> dflt = directStartCommand("", "");
  ASSERT_TRUE(dflt.ok());
  EXPECT_EQ(dflt->argv,
            (std::vector<std::string>{"mysqld_safe", "--user=" + *user, "--datadir=/home/jorv/mariadb/data"}));
  EXPECT_THAT(dflt->env, ::testing::Contains(path + ":" + exeDir + "/mariadb/bin"));
}

TEST_F(StartTest, ServiceStartRunsItsArgumentsWithoutAShell) {
  std::string dir = logDir_.path();
  RecordingScript(dir + "/ok", dir + "/ok.args", 0);
  // A word a shell would take apart or expand stays one argument.
  EXPECT_FALSE(startMariaDBService({dir + "/ok", "start", "jorv-db; touch " + dir + "/pwned", "$HOME"}));
  EXPECT_EQ(ReadLines(dir + "/ok.args"),
            (std::vector<std::string>{"start", "jorv-db; touch " + dir + "/pwned", "$HOME"}));
  EXPECT_FALSE(fs::exists(dir + "/pwned"));
  EXPECT_TRUE(Logged("The jorv-db service successfully started"));

  RecordingScript(dir + "/no", dir + "/no.args", 4);
  Error err = startMariaDBService({dir + "/no"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exit status 4");
  EXPECT_TRUE(Logged("Error starting the jorv-db service"));
  EXPECT_TRUE(Logged("\"stderr\": \"refused by the script\\n\""));
  EXPECT_TRUE(startMariaDBService({dir + "/no-such-program"}));
}

// MariaDB down on this host: the service start fails, the direct start gets
// exactly its arguments, and the connection is never verified.
TEST_F(StartTest, DownLocallyStartsMysqldSafeThenGivesUp) {
  ASSERT_NE(::access("./.my.cnf", F_OK), 0);
  std::string dir = logDir_.path();
  fs::create_directories(dir + "/bin");
  RecordingScript(dir + "/sudo", dir + "/sudo.args", 1);
  RecordingScript(dir + "/bin/mysqld_safe", dir + "/mysqld_safe.args", 0);
  struct Case {
    std::string dataDir, expected;
  };
  for (const Case& c : {Case{"", "/home/jorv/mariadb/data"}, Case{dir + "/data", dir + "/data"}}) {
    SCOPED_TRACE(c.expected);
    fs::remove(dir + "/mysqld_safe.args");
    DBHandleReq req = Req(NewSchema("down"));
    req.DBHost = "127.0.0.1";
    req.DBPort = FreePort("127.0.0.1");
    req.BinPath = dir + "/bin";
    req.DataPath = c.dataDir;
    req.Start.PingInterval = std::chrono::milliseconds(10);
    req.Start.ServiceStart = {dir + "/sudo", "-n", "systemctl", "start", "jorv-db"};
    Result<std::shared_ptr<DBHandle>> h = NewDBHanlde(req);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().Message(), "unable to verify the connection");
    ASSERT_NE(AsFatal(h.error()), nullptr);
    EXPECT_EQ(AsFatal(h.error())->Fields().at(0).key, "error");
    EXPECT_EQ(errors::Code(h.error()), errors::GRC_DB_ERROR);
    EXPECT_EQ(ReadLines(dir + "/sudo.args"), (std::vector<std::string>{"-n", "systemctl", "start", "jorv-db"}));
    // The direct start goes on in the background.
    ASSERT_TRUE(WaitForFile(dir + "/mysqld_safe.args"));
    EXPECT_EQ(ReadLines(dir + "/mysqld_safe.args"),
              (std::vector<std::string>{"--user=" + osUser_, "--datadir=" + c.expected}));
    EXPECT_TRUE(Logged("\"cmd\": \"" + dir + "/bin/mysqld_safe --user=" + osUser_ + " --datadir=" + c.expected));
  }
}

// The first non-loopback IPv4 address of this host: not local by its text,
// yet it answers at once.
std::string HostAddress() {
  ifaddrs* list = nullptr;
  std::string out;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i && out.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (std::string(buf).rfind("127.", 0) != 0) out = buf;
  }
  ::freeifaddrs(list);
  return out;
}

struct ProbeRun {
  int status = -1;
  std::string err;
};

ProbeRun RunProbe(const std::vector<std::string>& args, const std::string& errFile) {
  std::string cmd = JORV_DB_OPEN_PROBE;
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>'" + errFile + "'";
  ProbeRun r;
  r.status = std::system(cmd.c_str());
  r.err = logs::testing::ReadFile(errFile);
  return r;
}

TEST_F(StartTest, DownOnARemoteHostEndsTheProgram) {
  std::string addr = HostAddress();
  ASSERT_FALSE(addr.empty()) << "this host has no address but loopback";
  std::string schema = NewSchema("remote");
  ProbeRun r = RunProbe({addr, std::to_string(FreePort(addr)), osPassword_, schema}, logDir_.path() + "/probe.err");
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("FATAL"));
  EXPECT_THAT(r.err, HasSubstr("Start DB if it is not already running"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Starting DB")));

  // Reached, the same program opens its handle and ends well.
  ProbeRun ok = RunProbe({host_, std::to_string(port_), osPassword_, schema}, logDir_.path() + "/probe-ok.err");
  ASSERT_TRUE(WIFEXITED(ok.status));
  EXPECT_EQ(WEXITSTATUS(ok.status), 0) << ok.err;
}


// The common pod's database "jorv" on a server of this test alone (every
// other test of the shared server may use that name).
TEST_F(StartTest, CommonPodMakesJorvOnAFreshServer) {
  const std::string dir = logDir_.path() + "/mariadb";
  const std::string env = fmt::format("JORV_DB_DIR='{}' JORV_DB_TEMPLATE='{}' JORV_DB_OWNER_PID={} ", dir,
                                      JORV_MARIADB_TEMPLATE, ::getpid());
  ASSERT_EQ(std::system((env + JORV_MARIADB_SCRIPT + " start >/dev/null").c_str()), 0);
  const int port = std::atoi(logs::testing::ReadFile(dir + "/port").c_str());
  ASSERT_GT(port, 0);
  {
    DBHandleReq req = Req("");
    req.DBPort = port;
    Result<std::shared_ptr<DBHandle>> common = NewDBHanlde(req);
    ASSERT_TRUE(common.ok()) << common.error().Message();
    EXPECT_EQ((*common)->Schema, "jorv");
    EXPECT_TRUE(Logged("] Creating DB jorv"));
    req.AccountSchema = "ACCT1";
    Result<std::shared_ptr<DBHandle>> account = NewDBHanlde(req);
    ASSERT_TRUE(account.ok()) << account.error().Message();
    EXPECT_EQ((*account)->Schema, "jorv_ACCT1");
  }
  EXPECT_EQ(std::system((env + JORV_MARIADB_SCRIPT + " stop").c_str()), 0);
}

}  // namespace
}  // namespace jorv::controlagent::db
