// jorvmnt run the way the proxy's supervisor runs it: the program started
// from its own directory with thirteen flag pairs over a file of defaults,
// the passwords in a one-time mountstrap store, ready once the mount's root
// is inode 1, watched by heartbeats over mutual TLS, and ended by a lazy
// unmount and SIGKILL. A restart then needs nothing but the written
// configuration file. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mount-agent/jorvmnt/agent_process_test_util.h"
#include "mount-agent/jorvmnt/process_test_util.h"

namespace jorv::mountagent::jorvmnt {
namespace {

using namespace testing;
using logs::testing::ReadFile;
using namespace std::chrono_literals;

// ./name in dir with args, standard input empty, standard output and error
// into the one event file.
pid_t superviseStart(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
                     const std::string& eventPath) {
  int event = ::open(eventPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int empty = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<std::string> all{"./" + name};
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = event >= 0 && empty >= 0 ? spawnProgram(std::move(all), dir, empty, event, event) : -1;
  if (event >= 0) ::close(event);
  if (empty >= 0) ::close(empty);
  return pid;
}

class JorvmntSupervised : public JorvmntStart {
 protected:
  void SetUp() override {
    JorvmntStart::SetUp();
    if (HasFatalFailure()) return;
    const char* bin = std::getenv("JORVMNT");
    ASSERT_TRUE(bin && *bin) << "JORVMNT must name the jorvmnt program";
    agentDir_ = work_.path() + "/agent";
    logDir_ = work_.path() + "/logs/mnt";
    instrDir_ = logDir_ + "/instr";
    configFile_ = agentDir_ + "/.kuvo_jorv.json";
    std::filesystem::create_directories(agentDir_);
    std::filesystem::create_directories(instrDir_);
    std::filesystem::create_symlink(bin, agentDir_ + "/jorvmnt");
    // The file of defaults that the install bundle ships.
    std::ofstream(configFile_) << nlohmann::json{
        {"cachesize", 268435456}, {"readAheadCacheSize", 67108864}, {"cntrpoolpath", cntr_}}.dump(2);
  }

  // The one-time store, through the writer program that reads the two
  // passwords on standard input.
  void HandOverPasswords() {
    auto writer = runCommand({MOUNTSTRAP_WRITER_PROGRAM, "--secrets", secrets_, "--node", "node1"},
                             fmt::format("{}\n{}\n", kNodePassword, kAgentDbPassword));
    ASSERT_TRUE(writer.ok());
    ASSERT_EQ(writer->status, 0) << writer->err;
  }

  std::vector<std::string> FlagPairs() {
    return {"--kuvohost",     "127.0.0.1",
            "--kuvoport",     std::to_string(server_->nodePort()),
            "--kuvouserid",   "node1",
            "--targetPoolID", "1",
            "--agentport",    std::to_string(agentPort_),
            "--localmount",   mnt_,
            "--secrets",      secrets_,
            "--agenthost",    "localhost,127.0.0.1",
            "--logdir",       logDir_,
            "--instrpath",    instrDir_,
            "--dbhost",       "127.0.0.1",
            "--dbport",       std::to_string(db_.port),
            "--configfile",   configFile_};
  }

  // Started, ready, healthy over mutual TLS, then ended as the supervisor
  // ends it.
  void RunOnce(const std::vector<std::string>& args, int run) {
    const std::string event = logDir_ + fmt::format("/event{}.out", run);
    Agent a(superviseStart(agentDir_, "jorvmnt", args, event), event);
    ASSERT_TRUE(eventually([&] { return rootIsInodeOne(mnt_) || !a.Running(); }, 120s)) << a.Err();
    ASSERT_TRUE(a.Running()) << a.Err();
    EXPECT_FALSE(std::filesystem::exists(secrets_ + "/mountstrap.enc")) << "the hand-over store is consumed";
    EXPECT_EQ(Heartbeat(), R"({"Status":0})");
    // With an instrumentation path, every report ends with the caches' statistics.
    const std::string report = fmt::format("run{}.out", run);
    EXPECT_EQ(Rest("POST", "service/inst", fmt::format(R"({{"file":"{}"}})", report), "application/json").first, 200);
    EXPECT_EQ(Rest("DELETE", "service/inst").first, 200);
    const std::string text = ReadFile(instrDir_ + "/" + report);
    for (const char* cache : {"\nMetrics for cache InodeCache\n", "\nMetrics for cache JournalInodeCache\n"})
      EXPECT_NE(text.find(cache), std::string::npos) << text;

    auto unmount = runCommand({"fusermount3", "-uz", mnt_});
    ASSERT_TRUE(unmount.ok());
    EXPECT_EQ(unmount->status, 0) << unmount->err;
    a.Signal(SIGKILL);
    a.Wait(30s);
    EXPECT_FALSE(mountedAt(mnt_));
    EXPECT_TRUE(eventually([&] { return liveSessions() == 0; })) << "the killed agent's sessions end with it";
  }

  std::string agentDir_, logDir_, instrDir_, configFile_;
};

TEST_F(JorvmntSupervised, ThirteenFlagPairsThenARestartFromTheWrittenFileAlone) {
  HandOverPasswords();
  RunOnce(FlagPairs(), 1);
  if (HasFatalFailure()) return;

  // The defaults and twelve of the flags, not the configuration file's own.
  const std::string written = ReadFile(configFile_);
  auto j = nlohmann::json::parse(written);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agenthost", "agentport", "cachesize", "cntrpoolpath", "dbhost", "dbport",
                                            "instrpath", "kuvohost", "kuvoport", "kuvouserid", "localmount", "logdir",
                                            "readaheadcachesize", "secrets", "targetpoolid"}));
  EXPECT_EQ(j["agenthost"], (nlohmann::json{"localhost", "127.0.0.1"}));
  EXPECT_EQ(j["kuvoport"], server_->nodePort());

  HandOverPasswords();
  RunOnce({}, 2);
  EXPECT_EQ(ReadFile(configFile_), written);
  EXPECT_NE(ReadFile(logDir_ + "/ma.log").find("JORV Mount Agent starting"), std::string::npos);
}

TEST_F(JorvmntStart, TracesFromTheStartWithTheFlagsOfItsConfiguration) {
  WriteMountstrap(kNodePassword);
  Agent a(work_.path(), Args({"--logjorvdebug", "--traceflags=FSinit, nosuch"}));
  ASSERT_TRUE(eventually([&] { return rootIsInodeOne(mnt_) || !a.Running(); }, 120s)) << a.Err();
  ASSERT_TRUE(a.Running()) << a.Err();
  const std::string log = ReadFile(work_.path() + "/logs/ma.log");
  EXPECT_NE(log.find(R"("enabled flags": "fsinit", "invalid flags": "nosuch")"), std::string::npos) << log;
  EXPECT_NE(log.find("Final fs.readAheadBytes value"), std::string::npos) << "debug records of the class fsinit";
  auto [status, body] = Rest("GET", "service/trace");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find("fsinit"), std::string::npos) << body;
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(120s), 0) << a.Err();
}

}  // namespace
}  // namespace jorv::mountagent::jorvmnt
