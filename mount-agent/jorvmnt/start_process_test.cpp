// jorvmnt as a real process over kuvo-standin, the test MariaDB and
// /dev/fuse: each start failure with its message and exit status and nothing
// left behind; a served mount; the orderly stop on SIGTERM; a restart after
// SIGKILL. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fuse/mount_table.h"
#include "mount-agent/jorvmnt/agent_process_test_util.h"
#include "mount-agent/jorvmnt/host.h"
#include "mount-agent/jorvmnt/start_guards.h"
#include "common/util/testing_tcp_relay.h"

namespace jorv::mountagent::jorvmnt {
namespace {

using namespace testing;
using logs::testing::ReadFile;
using namespace std::chrono_literals;

struct FailureCase {
  std::string name;
  std::function<void(JorvmntStart&, std::vector<std::string>&)> arrange;
  std::string message;
  // The failure comes before the start empties containers and tables.
  bool before_reset;
};

// The processes whose parent is pid.
std::set<pid_t> childrenOf(pid_t pid) {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(e.path().string() + "/stat");
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == pid) out.insert(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

TEST_F(JorvmntStart, EachStartFailureEndsWithItsMessageAndStatusOneLeavingNothing) {
  // What the agent starts and leaves behind becomes ours when it ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int heldPort = -1;
  MYSQL* other = nullptr;
  const std::vector<FailureCase> cases = {
      {"server down",
       [](JorvmntStart& t, std::vector<std::string>& a) {
         t.WriteMountstrap(kNodePassword);
         a.push_back(fmt::format("--kuvoport={}", freePort()));
       },
       "error while retrieving peer certificates", true},
      {"untrusted chain",
       [](JorvmntStart& t, std::vector<std::string>&) {
         t.WriteMountstrap(kNodePassword);
         std::filesystem::remove(t.secrets_ + "/CAs/kuvo-standin.pem");
       },
       "error establishing a session with server", false},
      {"no mountstrap, standard input closed", [](JorvmntStart&, std::vector<std::string>&) {},
       "error while prompting for node password", true},
      {"wrong password", [](JorvmntStart& t, std::vector<std::string>&) { t.WriteMountstrap("not-the-password"); },
       "error establishing a session with server", false},
      {"database down",
       [](JorvmntStart& t, std::vector<std::string>& a) {
         t.WriteMountstrap(kNodePassword);
         a.push_back(fmt::format("--dbport={}", freePort()));
       },
       "error getting new db connection", true},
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
       "error starting the REST server", false},
      {"missing mount point",
       [](JorvmntStart& t, std::vector<std::string>& a) {
         t.WriteMountstrap(kNodePassword);
         a.push_back("--localmount=" + t.work_.path() + "/nowhere");
       },
       "does not exist", true},
      {"live mount point",
       [](JorvmntStart& t, std::vector<std::string>&) {
         t.WriteMountstrap(kNodePassword);
         ASSERT_EQ(::mount("jorvtest", t.mnt_.c_str(), "tmpfs", 0, "size=1m"), 0);
       },
       "is in use", true},
      {"database held by another agent",
       [&other](JorvmntStart& t, std::vector<std::string>&) {
         t.WriteMountstrap(kNodePassword);
         auto c = db::testing::Connect(t.db_, "");
         ASSERT_TRUE(c.ok());
         other = *c;
         ASSERT_EQ(mysql_query(other, "SELECT GET_LOCK('jorvmnt.jorv', 0)"), 0);
         mysql_free_result(mysql_store_result(other));
       },
       "the database is in use by another mount agent", true},
  };
  const std::set<pid_t> ours = childrenOf(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(secrets_ + "/mountstrap.enc");
    std::filesystem::remove(secrets_ + "/mountstrap.pwd");
    if (!std::filesystem::exists(secrets_ + "/CAs/kuvo-standin.pem"))
      std::filesystem::copy_file(work_.path() + "/trust.pem", secrets_ + "/CAs/kuvo-standin.pem");
    // Another agent's store and container directory.
    Sql("DROP DATABASE IF EXISTS jorv");
    Sql("CREATE DATABASE jorv");
    Sql("CREATE TABLE jorv.uploadcache_marker (id INT)");
    Sql("INSERT INTO jorv.uploadcache_marker VALUES (7)");
    std::filesystem::create_directories(cntr_);
    std::ofstream(cntr_ + "/.jorv-cntrpool");
    std::ofstream(cntr_ + "/cntr-1") << "container data";
    std::vector<std::string> args = Args();
    c.arrange(*this, args);
    const int before = static_cast<int>(liveSessions());
    {
      Agent a(work_.path(), args);
      EXPECT_EQ(a.Wait(180s), 1) << a.Err();
      EXPECT_NE(a.Err().find(c.message), std::string::npos) << a.Err();
    }
    EXPECT_TRUE(eventually([&] { return childrenOf(::getpid()) == ours; }, 10s)) << "no process left behind";
    if (c.name == "live mount point") {
      EXPECT_TRUE(mountedAt(mnt_)) << "what was mounted stays";
      ::umount2(mnt_.c_str(), 0);
    } else {
      EXPECT_FALSE(mountedAt(mnt_));
    }
    EXPECT_TRUE(eventually([&] { return liveSessions() == std::max(before, 0); })) << "no session left open";
    if (c.before_reset) {
      EXPECT_EQ(SqlValue("SELECT id FROM jorv.uploadcache_marker"), "7");
      EXPECT_EQ(ReadFile(cntr_ + "/cntr-1"), "container data");
    }
    if (heldPort >= 0) {
      ::close(heldPort);
      heldPort = -1;
    }
    if (other) {
      mysql_close(other);
      other = nullptr;
    }
  }
  Sql("DROP DATABASE IF EXISTS jorv");
}

TEST_F(JorvmntStart, ServesTheMountAndStopsInOrderOnSigterm) {
  WriteMountstrap(kNodePassword);
  Agent a(work_.path(), Args({"--readahead=4096"}));
  ASSERT_TRUE(eventually([&] { return mountedAt(mnt_) || !a.Running(); }, 120s)) << a.Err();
  ASSERT_TRUE(a.Running()) << a.Err();
  EXPECT_EQ(fuse::currentMountAt(mnt_)->source, kFSName);
  const std::string readAhead = "/sys/devices/virtual/bdi/" + fuse::currentMountAt(mnt_)->device + "/read_ahead_kb";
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

// Requests a user's own call refuses (a directory not empty, links the
// file system does not make, a name too long) are answered with one info
// line each: no warning or error record, no stack trace.
TEST_F(JorvmntStart, RefusedRequestsAreLoggedAsOneLineOutcomes) {
  WriteMountstrap(kNodePassword);
  Agent a(work_.path(), Args());
  ASSERT_TRUE(eventually([&] { return rootIsInodeOne(mnt_) || !a.Running(); }, 120s)) << a.Err();
  ASSERT_TRUE(a.Running()) << a.Err();
  const std::string vol = mnt_ + "/vol";
  ASSERT_EQ(::mkdir(vol.c_str(), 0755), 0) << strerror(errno);
  for (const char* d : {"/d", "/d/x", "/e"}) ASSERT_EQ(::mkdir((vol + d).c_str(), 0755), 0) << d << ": " << strerror(errno);
  const int fd = ::open((vol + "/f").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ::close(fd);
  const std::string logPath = work_.path() + "/logs/ma.log";
  const size_t before = ReadFile(logPath).size();

  struct Case {
    const char* what;
    std::function<int()> call;
    std::vector<int> errs;  // what the kernel may make of the answer
    const char* line;       // the info record naming it
  };
  const std::string longName = vol + "/" + std::string(300, 'n');
  struct stat st {};
  const std::vector<Case> cases = {
      {"rmdir of a full directory", [&] { return ::rmdir((vol + "/d").c_str()); }, {ENOTEMPTY},
       "Directory won't be deleted - not empty"},
      {"rename onto a full directory", [&] { return ::rename((vol + "/e").c_str(), (vol + "/d").c_str()); },
       {ENOTEMPTY}, "Directory won't be replaced - not empty"},
      {"symlink", [&] { return ::symlink("target", (vol + "/s").c_str()); }, {ENOSYS, EPERM}, "CreateSymlink"},
      {"hard link", [&] { return ::link((vol + "/f").c_str(), (vol + "/l").c_str()); }, {ENOSYS, EPERM},
       "CreateLink"},
      {"a long name", [&] { return ::stat(longName.c_str(), &st); }, {ENAMETOOLONG}, "name too long: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_NE(c.call(), 0);
    EXPECT_TRUE(std::count(c.errs.begin(), c.errs.end(), errno)) << strerror(errno);
  }
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(120s), 0) << a.Err();

  const std::string log = ReadFile(logPath);
  ASSERT_GT(log.size(), before);
  std::istringstream in(log.substr(before));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto n = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(c.line) != std::string::npos && l.find("\tINFO") != std::string::npos;
    });
    EXPECT_EQ(n, 1) << "one info line";
  }
  for (const std::string& l : lines) {
    if (l.find("stop requested") != std::string::npos) break;  // the stop's own records follow
    EXPECT_EQ(l.find("\tWARN"), std::string::npos) << l;
    EXPECT_EQ(l.find("\tERROR"), std::string::npos) << l;
    EXPECT_TRUE(!l.empty() && std::isdigit(static_cast<unsigned char>(l[0]))) << "a stack trace line: " << l;
  }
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

// The lock of a killed agent's connection outlives the process until MariaDB
// notices the connection has gone: a start waits for it to be let go.
TEST_F(JorvmntStart, WaitsForTheDatabaseLockAnEndingConnectionStillHolds) {
  WriteMountstrap(kNodePassword);
  auto c = db::testing::Connect(db_, "");
  ASSERT_TRUE(c.ok());
  MYSQL* other = *c;
  ASSERT_EQ(mysql_query(other, "SELECT GET_LOCK('jorvmnt.jorv', 0)"), 0);
  mysql_free_result(mysql_store_result(other));
  Agent a(work_.path(), Args());
  const bool waiting = eventually(
      [&] {
        return !a.Running() ||
               SqlValue("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT GET_LOCK(%'") ==
                   "1";
      },
      120s);
  mysql_close(other);
  ASSERT_TRUE(waiting) << a.Err();
  ASSERT_TRUE(a.Running()) << a.Err();
  ASSERT_TRUE(eventually([&] { return mountedAt(mnt_) || !a.Running(); }, 120s)) << a.Err();
  ASSERT_TRUE(a.Running()) << a.Err();
  a.Signal(SIGINT);
  EXPECT_EQ(a.Wait(120s), 0) << a.Err();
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
  // Served, not only mounted: an unmount before the kernel's first request
  // is read ends the mount's start instead.
  ASSERT_TRUE(eventually([&] { return rootIsInodeOne(mnt_) || !a.Running(); }, 120s)) << a.Err();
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
  jorv::util::testing::TcpRelay relay(static_cast<uint16_t>(db_.port));
  WriteMountstrap(kNodePassword);
  Agent a(work_.path(), Args({fmt::format("--dbport={}", relay.port())}));
  ASSERT_TRUE(eventually([&] { return mountedAt(mnt_) || !a.Running(); }, 120s)) << a.Err();
  ASSERT_TRUE(a.Running()) << a.Err();
  auto heartbeat = [&] { return Heartbeat(); };
  EXPECT_EQ(heartbeat(), R"({"Status":0})");

  // The supervisor's calls reach the file system.
  using Reply = std::pair<int, std::string>;
  EXPECT_EQ(Rest("POST", "volume/flush", "f=4242"), (Reply{500, R"({"Error":"volume is not found"})"}));
  Reply clone = Rest("POST", "volume/clone", "f=4242&s=1");
  ASSERT_EQ(clone.first, 200) << clone.second;
  auto cj = nlohmann::json::parse(clone.second);
  EXPECT_EQ(cj["Path"], "");
  EXPECT_EQ(cj["InodeID"], 0);
  EXPECT_NE(cj["Err"], "") << "a failed mount is told in Err";
  EXPECT_EQ(Rest("POST", "credential/pause"), (Reply{200, ""}));
  EXPECT_EQ(Rest("DELETE", "credential/pause"), (Reply{200, ""}));
  EXPECT_EQ(Rest("POST", "credential", R"({"node":"NODE1","password":"rotated-secret-pw"})", "application/json"),
            (Reply{200, ""}));
  EXPECT_EQ(ReadFile(work_.path() + "/logs/ma.log").find("rotated-secret-pw"), std::string::npos);

  // A file-system operation's answer: 0 or its errno.
  auto lookup = [&](const std::string& name) {
    struct stat st {};
    return ::stat((mnt_ + "/" + name).c_str(), &st) == 0 ? 0 : errno;
  };
  EXPECT_EQ(lookup("before"), ENOENT);

  relay.Cut();
  EXPECT_TRUE(eventually([&] { return heartbeat() == R"({"Status":2})"; }, 120s)) << heartbeat();
  EXPECT_EQ(lookup("during"), EAGAIN);
  EXPECT_EQ(::mkdir((mnt_ + "/vol").c_str(), 0755) == 0 ? 0 : errno, EAGAIN);
  for (auto [method, route] : {std::pair{"POST", "volume/clone"}, {"POST", "volume/flush"}, {"DELETE", "volume/snapshot"}})
    EXPECT_EQ(Rest(method, route, "f=1&s=1"),
              (Reply{500, R"({"Error":"mount agent is pending for recovery, suspend all REST requests"})"}))
        << route;
  relay.Restore();
  // Two more beats with the database back: nothing brings the agent back.
  std::this_thread::sleep_for(25s);
  EXPECT_EQ(heartbeat(), R"({"Status":2})");
  EXPECT_EQ(lookup("after"), EAGAIN);
  a.Signal(SIGKILL);
  a.Wait(30s);
}

}  // namespace
}  // namespace jorv::mountagent::jorvmnt
