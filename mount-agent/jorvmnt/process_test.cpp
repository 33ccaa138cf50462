// The jorvmnt program run as a process: exit statuses and what it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/logs/logtest.h"
#include "mount-agent/jorvmnt/banner.h"
#include "mount-agent/jorvmnt/process_test_util.h"

namespace jorv::mountagent::jorvmnt {
namespace {

using logs::testing::ReadFile;
using logs::testing::TempDir;

struct ProcessRun {
  // Stays -1 when the program could not be started or waited for, a value that no test here
  // expects.
  int status = -1;
  std::string out, err;
};

// Runs the program in dir with args (no shell), standard input closed.
ProcessRun runJorvmnt(const std::string& dir, const std::vector<std::string>& args) {
  const char* bin = std::getenv("JORVMNT");
  if (!bin || !*bin) {
    ADD_FAILURE() << "JORVMNT must name the jorvmnt program";
    return {};
  }
  const std::string outPath = dir + "/.stdout", errPath = dir + "/.stderr";
  pid_t pid = testing::startProgram(bin, args, dir, outPath, errPath);
  ProcessRun r;
  int st = 0;
  // The pid test comes first because waitpid(-1) would wait for any child of the test process.
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid) {
    ADD_FAILURE() << "cannot run " << bin;
    return r;
  }
  // Death by a signal becomes 128 plus its number, so SIGKILL (9) reads as 137 and cannot pass for
  // an expected 1 or 2. A failed chdir or exec in the child shows up as 127.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return r;
}

// The same six flags that the case without flags and file expects to see reported as missing.
const std::vector<std::string> kRequired = {"--agentport=7001",   "--localmount=/mnt/j",
                                            "--kuvohost=srv",     "--kuvoport=1500",
                                            "--kuvouserid=node1", "--targetPoolID=3"};

// The extras go last, so a case can repeat a required flag: "--agentport=65536" follows
// "--agentport=7001", and the case relies on the later value counting.
std::vector<std::string> required(std::vector<std::string> extra) {
  std::vector<std::string> a = kRequired;
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string fileText;  // written to .kuvo_jorv.json first when not empty
  int status;
  // An empty text is found at position 0 of any output, so such a case checks nothing here.
  std::string inStderr;  // a text the standard error must hold
};

TEST(JorvmntProcess, ExitStatusesAndMessages) {
  // Status 2 marks a command line that does not parse, status 1 a start refused or failed after
  // parsing. Several values sit just past their limit, such as port 65536 or tier 4. The huge
  // cachesize is the largest signed 64-bit number: not negative, so it gets as far as the
  // comparison with the host's memory.
  const std::vector<Case> cases = {
      {"unknown flag", {"--nosuchflag"}, "", 2, "nosuchflag"},
      {"stray argument", required({"extra"}), "", 2, "extra"},
      {"not a number", required({"--kuvoport=many"}), "", 2, "kuvoport"},
      {"negative unsigned", required({"--mountAgentReadAhead=-1"}), "", 2, "mountAgentReadAhead"},
      {"no flags, no file", {}, "", 1,
       "missing required flag(s)\t{\"flags\": \" agentport localmount kuvohost kuvoport kuvouserid "
       "targetPoolID\"}"},
      {"read cache percents", required({"--readcachepct=10", "--readcacheminpct=10"}), "", 1,
       "readcacheminpct (10) must be less than readcachepct (10)\n"},
      {"invalid json", required({}), "{\"kuvohost\": ", 1, "error opening configuration"},
      {"unsupported extension", required({"--configfile=agent.conf"}), "", 1, ""},
      {"port too high", required({"--agentport=65536"}), "", 1, "agentport must be from 1 to 65535"},
      {"port zero", required({"--dbport=0"}), "", 1, "dbport must be from 1 to 65535"},
      {"negative size", required({"--cachesize=-1"}), "", 1, "cachesize must not be negative"},
      {"negative size in file", required({}), "{\"logmaxsize\": -10}", 1, "logmaxsize must not be negative"},
      {"percent", required({"--cntrpoolpct=150"}), "", 1, "cntrpoolpct must be from 0 to 100"},
      {"ratio", required({"--tableRebuildDataFreeRatio=1.01"}), "", 1,
       "tableRebuildDataFreeRatio must be from 0 to 1"},
      {"rebuild interval", required({"--tableRebuildInterval=0"}), "", 1,
       "tableRebuildInterval must be at least 1"},
      {"dedup tier", required({"--minDedupTier=4"}), "", 1, "minDedupTier must be at most 3"},
      {"pools beyond memory", required({"--cachesize=9223372036854775807"}), "", 1,
       "page pools larger than the host memory"},
      {"valid start, server down", required({"--kuvohost=127.0.0.1", "--kuvoport=1"}), "", 1,
       "error while retrieving peer certificates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, since the program runs in it and would otherwise pick up
    // the configuration file of an earlier case.
    TempDir dir;
    if (!c.fileText.empty()) std::ofstream(dir.path() + "/.kuvo_jorv.json") << c.fileText;
    // The file has to exist, or the refusal could come from its absence instead of its extension.
    if (c.name == "unsupported extension") std::ofstream(dir.path() + "/agent.conf") << "x=1\n";
    ProcessRun r = runJorvmnt(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.inStderr), std::string::npos) << r.err;
    // The case with the server down is left out because its settings are valid: such a start saves
    // its configuration before it fails, so the file would be there.
    if (c.status == 1 && c.name != "valid start, server down") {
      EXPECT_EQ(r.out, getBannerText() + "\n");
      EXPECT_TRUE(c.fileText.empty() ? !std::filesystem::exists(dir.path() + "/.kuvo_jorv.json")
                                     : ReadFile(dir.path() + "/.kuvo_jorv.json") == c.fileText)
          << "a refused start leaves the configuration file as it was";
    }
    // This case has an empty text in the table, so its message is checked here.
    if (c.name == "unsupported extension") {
      EXPECT_NE(r.err.find("error opening configuration"), std::string::npos) << r.err;
    }
  }
}

TEST(JorvmntProcess, VersionAndHelp) {
  TempDir dir;
  ProcessRun v = runJorvmnt(dir.path(), {"--version"});
  EXPECT_EQ(v.status, 0);
  // The banner exactly as it is, whereas a start prints one more newline after it.
  EXPECT_EQ(v.out, getBannerText());
  EXPECT_EQ(v.err, "");

  ProcessRun h = runJorvmnt(dir.path(), {"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("--readAheadFreePageFactor"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/.kuvo_jorv.json"));
}

TEST(JorvmntProcess, FirstStartWritesTheGivenFlagsThenStartsFromTheFile) {
  TempDir dir;
  // The comma list must come out as a JSON array and targetPoolID as a lower-case key. The
  // resetcache flag is given too, yet the expected text has no key for it.
  ProcessRun first = runJorvmnt(dir.path(), required({"--dbhost=db1", "--dbport=3307", "--resetcache=false",
                                               "--agenthost=a,b"}));
  // The start itself still fails, but only after the file is written, which is what the checks
  // below look at.
  EXPECT_EQ(first.status, 1) << first.err;
  EXPECT_EQ(first.out, getBannerText() + "\n");
  EXPECT_NE(first.err.find("configuration saved"), std::string::npos) << first.err;
  const std::string written = R"({
  "agenthost": [
    "a",
    "b"
  ],
  "agentport": 7001,
  "dbhost": "db1",
  "dbport": 3307,
  "kuvohost": "srv",
  "kuvoport": 1500,
  "kuvouserid": "node1",
  "localmount": "/mnt/j",
  "targetpoolid": 3
})";
  // Compared byte for byte, so key order, the two-space indent and the lack of a final newline all
  // count.
  EXPECT_EQ(ReadFile(dir.path() + "/.kuvo_jorv.json"), written);

  // From the file alone: the required keys are found and the file stays the same.
  ProcessRun again = runJorvmnt(dir.path(), {});
  // Status 1 would also fit a refusal for missing flags; the two message checks below tell the
  // cases apart.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.find("missing required flag(s)"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("configuration saved"), std::string::npos) << again.err;
  // Saving what was loaded must give the same bytes, so numbers stay numbers and the host list
  // stays an array.
  EXPECT_EQ(ReadFile(dir.path() + "/.kuvo_jorv.json"), written);
}

}  // namespace
}  // namespace jorv::mountagent::jorvmnt
