/*
 * Runs whole command lines through RunCommandLine and checks the exit status, the two output
 * streams, the actions called and the fields written. The fixture gives each test a fresh pod and
 * fresh settings; within one test they persist from run to run, which the test of the defaults
 * relies on. run supplies the program name and actions that only note their own name and return a
 * chosen result.
 */
#include "service/command_tree.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "control-agent/pod/core/pod.h"
#include "control-agent/util/package_values.h"
#include "service/settings.h"

namespace jorv::service {
namespace {

constexpr const char* kBanner = "\tbanner line one\n\tServer Version: 8.1.22.100\n";

struct Outcome {
  int status;
  std::string out;
  std::string err;
  std::vector<std::string> ran;  // actions called
};

class CommandTreeTest : public ::testing::Test {
 protected:
  // Both must be in place before run, since the option table takes addresses inside CommonPod and
  // GlobalSettings().
  void SetUp() override {
    auto pod = controlagent::pod::NewPod("");
    ASSERT_TRUE(pod.ok());
    controlagent::pod::CommonPod = *pod;
    GlobalSettings() = Settings{};
  }

  // result is what each recorded action returns; the default Error means success. The actions
  // write into r by reference, which holds because they are called only while this function runs.
  Outcome run(std::vector<std::string> args, Error result = {}) {
    Outcome r;
    Actions a;
    auto record = [&r, result](std::string name) {
      return [&r, result, name] {
        r.ran.push_back(name);
        return result;
      };
    };
    // Five of the eleven actions are given. The others stay empty, and the last test counts on
    // that for its "not available yet" answers.
    a.StartServer = record("primary");
    a.StartProxy = record("proxy");
    a.ControlServiceInstall = record("install");
    a.GenerateRegistrationKey = record("gen-key");
    a.ListAllKeys = record("ls-keys");
    std::vector<const char*> argv{"jorvctl"};
    // The pointers stay valid because args is not changed before RunCommandLine returns.
    for (const std::string& s : args) argv.push_back(s.c_str());
    std::ostringstream out, err;
    r.status = RunCommandLine(static_cast<int>(argv.size()), argv.data(), a, kBanner, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
};

TEST_F(CommandTreeTest, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> outHas;
    std::vector<std::string> outLacks;
  };
  // No arguments at all show the root's help. The hidden proxy must be missing from that list yet
  // answer "proxy -h", and an unknown word after service shows the help of service rather than an
  // error.
  const std::vector<Case> cases = {
      {{}, {"jorvctl represents an orchestration service", "primary", "service", "repair-credentials"}, {"proxy"}},
      {{"--help"}, {"jorvctl represents an orchestration service", "--version"}, {"proxy"}},
      {{"service"}, {"Utility commands related to managing Jorv.", "cleanup", "install", "db-genpw"}, {}},
      {{"service", "db-setpw"}, {"Utility commands related to managing Jorv.", "ls-keys"}, {}},
      {{"primary", "--help"}, {"to run in primary mode", "--config-file", "--returnall"}, {"--disablecaching"}},
      {{"help", "service", "ls-keys"}, {"--omit-header", "Omit table header for key listing."}, {}},
      {{"proxy", "-h"}, {"to run in proxy mode", "./config_proxy.json"}, {}},
  };
  for (const Case& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_TRUE(r.ran.empty()) << name;
    EXPECT_EQ(r.err, "") << name;
    for (const std::string& s : c.outHas) EXPECT_NE(r.out.find(s), std::string::npos) << name << " lacks " << s;
    for (const std::string& s : c.outLacks) EXPECT_EQ(r.out.find(s), std::string::npos) << name << " has " << s;
  }
  // Equality and not a search: the banner must be the whole output, with no help around it.
  for (const char* flag : {"--version", "-v"}) {
    Outcome r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner) << flag;
  }
}

TEST_F(CommandTreeTest, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string errHas;
  };
  // Two stages are covered. The parser itself refuses missing required options and a -c without
  // its value, while bogus, primery and --bogus pass the parse and are refused after it. primery
  // is one edit away from primary, hence the suggestion.
  const std::vector<Case> cases = {
      {{"bogus"}, "Error: unknown command \"bogus\" for \"jorvctl\""},
      {{"primery"}, "Did you mean this?\n\tprimary\n"},
      {{"service", "ls-keys", "-c", "f"}, "--user"},
      {{"service", "rm-key", "-u", "x", "-c", "f"}, "--key"},
      {{"service", "install"}, "--config-file"},
      {{"primary", "--bogus"}, "Error: unknown flag: --bogus"},
      {{"primary", "-c"}, "Error: "},
  };
  for (const Case& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_TRUE(r.ran.empty()) << name;
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << name << ": " << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << name << ": the usage follows";
  }
}

TEST_F(CommandTreeTest, OptionsReachTheirFieldsWithEachCommandsDefaults) {
  auto& pod = *controlagent::pod::CommonPod;
  Outcome r = run({"primary"});
  EXPECT_EQ(r.ran, std::vector<std::string>{"primary"});
  EXPECT_EQ(pod.ConfigPath, "./config_primary.json");
  EXPECT_FALSE(pod.DisableCaching);

  // A leaf command ignores the stray word "extra", so the run still succeeds.
  r = run({"primary", "-c", "/etc/a.json", "--disablecaching", "--returnall", "extra"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(pod.ConfigPath, "/etc/a.json");
  EXPECT_TRUE(pod.DisableCaching);
  EXPECT_TRUE(pod.ReturnAllReplicaSnapshots);

  r = run({"proxy"});
  EXPECT_EQ(r.ran, std::vector<std::string>{"proxy"}) << "hidden, yet it runs";
  EXPECT_EQ(GlobalSettings().Proxy.ConfigPath, "./config_proxy.json");

  auto& svc = GlobalSettings().Service;
  r = run({"service", "install", "-c", "/x.json"});
  EXPECT_EQ(r.ran, std::vector<std::string>{"install"});
  EXPECT_EQ(svc.InstanceUser, "quvinst1");
  EXPECT_EQ(svc.ConfigPath, "/x.json");
  // The long option with an equals sign must work like the separate form. alice now stays in
  // InstanceUser for the next run.
  r = run({"service", "install", "--config-file=/y.json", "-i", "alice", "--primary"});
  EXPECT_EQ(svc.InstanceUser, "alice");
  EXPECT_TRUE(svc.PrimaryCA);
  // InstanceUser still holds alice at this point, so the empty value below shows that gen-key
  // wrote its own default over it.
  r = run({"service", "gen-key", "-c", "/x.json"});
  EXPECT_EQ(r.ran, std::vector<std::string>{"gen-key"});
  EXPECT_EQ(svc.InstanceUser, "") << "gen-key's own default, not install's";
  r = run({"service", "ls-keys", "-u", "bob", "-c", "/x.json", "-N"});
  EXPECT_EQ(svc.TableSep, "tab");
  EXPECT_TRUE(svc.OmitHeader);
  EXPECT_EQ(svc.InstanceUser, "bob");
}

TEST_F(CommandTreeTest, ActionOutcomesGiveTheExitStatus) {
  // ErrBadAuth alone maps to 9 and another error to 1; both still print their text.
  Outcome r = run({"service", "gen-key", "-c", "f"}, controlagent::util::ErrBadAuth);
  EXPECT_EQ(r.status, 9);
  EXPECT_NE(r.err.find("Error: authentication failed"), std::string::npos) << r.err;
  r = run({"service", "ls-keys", "-u", "u", "-c", "f"}, errors::New("no agent answers"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: no agent answers"), std::string::npos) << r.err;

  // These lines carry all their required options, so the parse passes and the empty action is what
  // fails. The message has the full path, not just the last word.
  const std::vector<std::pair<std::vector<std::string>, std::string>> later = {
      {{"repair-credentials"}, "repair-credentials"},
      {{"service", "cleanup", "-c", "f"}, "service cleanup"},
      {{"service", "uninstall"}, "service uninstall"},
      {{"service", "db-genpw", "-c", "f"}, "service db-genpw"},
  };
  for (const auto& [args, cmd] : later) {
    r = run(args);
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_NE(r.err.find("Error: " + cmd + " is not available yet\n"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace jorv::service
