/*
 * Checks FilloutDefaults in two ways. Defaults that depend on argv, the program's location or HOME
 * need a separate process, so runProbe forks, runs a copy of the probe program and parses its
 * "Field=value" output. The remaining tests call it in-process on a pod whose BoundPath and
 * ParentLogPath are preset, which bypasses the lookup of program and home. The umask and the
 * working directory belong to the whole process, so the tests that change them put them back.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors/errors.h"
#include "common/logs/logtest.h"
#include "control-agent/pod/core/defaults.h"
#include "control-agent/pod/core/pod.h"

namespace jorv::controlagent::pod {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  // The mask drops the file type and keeps the permission, set-id and sticky bits.
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process's file-creation mask for a scope.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The status is -1 when the child was ended by a signal; a key printed twice keeps its last value.
struct ProbeRun {
  int status = -1;
  std::map<std::string, std::string> out;  // "Field=value" lines
};

// Runs argv (no shell) in dir with the extra environment; a bare argv[0] is
// looked up along that environment's PATH.
ProbeRun runProbe(const std::vector<std::string>& argv, const std::string& dir,
                  const std::map<std::string, std::string>& env) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // Codes 126 and 127 tell a failed chdir and a failed exec from the probe's own exit codes 2
    // and 3.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // Must come before execvp, which searches the PATH set here for a bare name.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // The read reports end of file only once every write end is closed, hence the parent closes its
  // own copy first. Draining the pipe before waitpid keeps a child with much output from blocking
  // on a full pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ProbeRun r;
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  for (const std::string& line : logs::testing::Lines(text)) {
    // Only the first '=' splits, so a value may hold more of them: "error=a=b" gives "error" and
    // "a=b".
    size_t eq = line.find('=');
    if (eq != std::string::npos) r.out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return r;
}

class FilloutDefaultsTest : public ::testing::Test {
 protected:
  // With an empty temporary path, path("log") would name /log at the root; a fatal failure here
  // keeps the test body from running.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string path(const std::string& rel) const { return dir_.path() + "/" + rel; }
  std::shared_ptr<Pod> newPod() { return *NewPod(""); }

  logs::testing::TempDir dir_;
};

TEST_F(FilloutDefaultsTest, ProgramLocationGivesTheBoundPath) {
  // The program lies in D = <tmp>/opt/jorv; its home is <tmp>/home.
  std::string d = path("opt/jorv");
  fs::create_directories(d);
  std::string prog = d + "/jorvctl";
  // The probe is copied because the bound path follows from where the program file lies, so the
  // test has to choose that place.
  fs::copy_file(JORV_POD_FILLOUT_PROBE, prog);
  fs::permissions(prog, fs::perms::owner_all);
  std::string home = path("home");
  std::map<std::string, std::string> env{{"HOME", home}, {"PROBE_SECRET", path("secret")}, {"PATH", d}};

  // However the program is named, its directory must come out as D: "../jorv/./jorvctl" started in
  // D is D/jorvctl again. Only the first argument after the name changes the bound path.
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::string bound;
  } cases[] = {
      {{prog, "primary"}, dir_.path(), d + "/primary/volmaps"},
      {{prog}, dir_.path(), d + "/primary/volmaps"},  // no mode word
      {{prog, "proxy", "-c", "x.json"}, dir_.path(), d + "/proxy/volmaps"},
      {{"./opt/jorv/jorvctl", "primary"}, dir_.path(), d + "/primary/volmaps"},  // relative to the working dir
      {{"../jorv/./jorvctl", "primary"}, path("opt/jorv"), d + "/primary/volmaps"},
      {{"jorvctl", "primary"}, dir_.path(), d + "/primary/volmaps"},  // found along PATH
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0] + (c.argv.size() > 1 ? " " + c.argv[1] : ""));
    ProbeRun r = runProbe(c.argv, c.cwd, env);
    ASSERT_EQ(r.status, 0) << r.out["error"];
    EXPECT_EQ(r.out["BoundPath"], c.bound);
    EXPECT_EQ(r.out["ParentLogPath"], home + "/log/jorv");
    EXPECT_EQ(r.out["LogPath"], home + "/log/jorv/primary_ca");
    EXPECT_EQ(r.out["Secret"], path("secret"));
    EXPECT_EQ(r.out["AgentHost"], "localhost,jorv-primary");
    EXPECT_EQ(r.out["Traces"], "api");
    EXPECT_EQ(r.out["DBDriver"], "mysql");
  }
  // Only the log and secret directories are made; the bound path is not.
  EXPECT_TRUE(fs::is_directory(home + "/log/jorv"));
  EXPECT_FALSE(fs::exists(home + "/log/jorv/primary_ca"));
  EXPECT_TRUE(fs::is_directory(path("secret")));
  EXPECT_FALSE(fs::exists(d + "/primary"));
}

TEST_F(FilloutDefaultsTest, NoHomeForTheLogsIsASystemError) {
  fs::create_directories(path("bin"));
  std::string prog = path("bin/probe");
  fs::copy_file(JORV_POD_FILLOUT_PROBE, prog);
  fs::permissions(prog, fs::perms::owner_all);
  // A home under a regular file cannot be made.
  std::ofstream(path("file")) << "x";
  ProbeRun r = runProbe({prog}, dir_.path(), {{"HOME", path("file")}, {"PROBE_SECRET", path("secret")}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out["code"], "2");
  EXPECT_NE(r.out["error"].find(path("file")), std::string::npos) << r.out["error"];
}

TEST_F(FilloutDefaultsTest, DirectoriesAreMadeWithTheirModes) {
  // A mask of 077 would turn a requested 0750 into 0700; with 0 the directories show exactly the
  // bits that were asked for.
  Umask mask(0);  // the modes must not come from a lenient mask
  fs::create_directories(path("kept"));
  fs::permissions(path("kept"), fs::perms(0755));
  std::shared_ptr<Pod> p = newPod();
  p->BoundPath = path("bound");
  p->ParentLogPath = path("kept/logs/jorv");
  p->Secret = path("sec/a/b");
  ASSERT_FALSE(p->FilloutDefaults());
  EXPECT_EQ(modeOf(path("kept")), 0755u);  // existing: unchanged
  EXPECT_EQ(modeOf(path("kept/logs")), 0750u);
  EXPECT_EQ(modeOf(path("kept/logs/jorv")), 0750u);
  EXPECT_EQ(modeOf(path("sec")), 0700u);
  EXPECT_EQ(modeOf(path("sec/a/b")), 0700u);
  EXPECT_EQ(p->LogPath, path("kept/logs/jorv/primary_ca"));
  EXPECT_FALSE(fs::exists(path("bound")));
}

TEST_F(FilloutDefaultsTest, PathsAreMadeAbsoluteAndClean) {
  std::string cwd = fs::current_path().string();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  std::shared_ptr<Pod> p = newPod();
  // The directory "maps" does not exist, so this also shows that ".." is resolved without needing
  // the path on disk.
  p->BoundPath = "maps/../volmaps/";
  p->ParentLogPath = "./logs//jorv";
  p->Secret = "";  // the working directory
  Error err = p->FilloutDefaults();
  // Restored before err is examined, since a failing ASSERT returns from the test and would leave
  // later tests in the temporary directory.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_FALSE(err) << err.Message();
  // The expected base is normalised too, because the pod's paths come back cleaned.
  std::string here = fs::path(dir_.path()).lexically_normal().string();
  EXPECT_EQ(p->BoundPath, here + "/volmaps");
  EXPECT_EQ(p->ParentLogPath, here + "/logs/jorv");
  EXPECT_EQ(p->LogPath, here + "/logs/jorv/primary_ca");
  EXPECT_EQ(p->Secret, here);
}

// An empty input takes its default and a set one is kept. The alias spreads to the other names
// only with the "quarn" driver: in the last row schema "S" stays, while the instance and
// DBSchemaKuvo become "DB2". With "mysql" all four names stay empty.
TEST_F(FilloutDefaultsTest, ListsAndDriver) {
  struct Case {
    std::vector<std::string> hosts, traces;
    std::string driver, alias, schema;
    std::vector<std::string> wantHosts, wantTraces;
    std::string wantDriver, wantAlias, wantSchema, wantInstance, wantSchemaKuvo;
  } cases[] = {
      {{}, {}, "", "", "", DefaultAgentHost(), DefaultTraces(), "mysql", "", "", "", ""},
      {{"h1"}, {"lock"}, "mysql", "", "", {"h1"}, {"lock"}, "mysql", "", "", "", ""},
      // The storage server's own database driver: its names default to the alias.
      {{}, {}, "quarn", "", "", DefaultAgentHost(), DefaultTraces(), "quarn", "QUVDB1", "QUVDB1", "QUVDB1",
       "QUVDB1"},
      {{}, {}, "quarn", "DB2", "S", DefaultAgentHost(), DefaultTraces(), "quarn", "DB2", "S", "DB2", "DB2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver + "/" + c.alias);
    std::shared_ptr<Pod> p = newPod();
    p->BoundPath = path("bound");
    p->ParentLogPath = path("log");
    p->Secret = path("secret");
    p->AgentHost = c.hosts;
    p->Traces = c.traces;
    p->S.DBDriver = c.driver;
    p->S.DBAlias = c.alias;
    p->S.DBSchema = c.schema;
    ASSERT_FALSE(p->FilloutDefaults());
    EXPECT_EQ(p->AgentHost, c.wantHosts);
    EXPECT_EQ(p->Traces, c.wantTraces);
    EXPECT_EQ(p->S.DBDriver, c.wantDriver);
    EXPECT_EQ(p->S.DBAlias, c.wantAlias);
    EXPECT_EQ(p->S.DBSchema, c.wantSchema);
    EXPECT_EQ(p->S.DBInstance, c.wantInstance);
    EXPECT_EQ(p->S.DBSchemaKuvo, c.wantSchemaKuvo);
  }
}

TEST_F(FilloutDefaultsTest, UncreatableSecretDirectoryIsASystemError) {
  std::ofstream(path("plain")) << "x";
  std::shared_ptr<Pod> p = newPod();
  p->BoundPath = path("bound");
  p->ParentLogPath = path("log");
  // Its parent is a regular file, so creating the secret directory fails after the log directory
  // has been made, and nothing removes that one again.
  p->Secret = path("plain/secret");
  Error err = p->FilloutDefaults();
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::Code(err), errors::GRC_SYSTEM_ERROR);
  EXPECT_NE(err.Message().find(path("plain/secret")), std::string::npos) << err.Message();
  EXPECT_TRUE(fs::is_directory(path("log")));  // the log directory comes first
}

}  // namespace
}  // namespace jorv::controlagent::pod
