// The texts of a bundle: config_proxy.json byte for byte, the firewall
// lines, run.sh through sh -n and under logging shims, the checks of a
// request and the hosts of the proxy certificate.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/logs/logtest.h"
#include "control-agent/pod/bundles/bundle.h"

namespace jorv::controlagent::pod::bundles {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log or output shows up as a
// failed comparison and not as an error of its own.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the file is flushed and closed at the end of that statement. This
// matters because Linux refuses to execute a file that is still open for writing.
void WriteExec(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0755);
}

// Runs argv through /bin/sh in dir with env; the exit status.
int Shell(const std::string& dir, const std::string& command) {
  // The single quotes allow a directory with spaces, but not one with a quote in its name.
  // WEXITSTATUS extracts the exit code from the wait status that system returns.
  return WEXITSTATUS(std::system(("cd '" + dir + "' && " + command).c_str()));
}

// The newline at the end of the text does not produce an extra empty line, so size() is the number
// of lines and back() is the last command.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Compares the whole document, so a change in key order, indentation or the type of a port fails
// here.
TEST(BundleText, ConfigOfAnEmptyRequestTakesThePodsStorageServer) {
  BundleReq r;
  ProxyConfig c = ProxyConfigDefaults("secrets", r, 3338, 443, "kuvo.example.com");
  // The default package is written into the request itself, which is where RunScript's caller
  // takes it from.
  EXPECT_EQ(r.DBPkg, kDefaultDBPackage);
  EXPECT_EQ(ProxyConfigJSON(c),
            "{\n\t\"pod\": {\n\t\t\"kuvo_addr\": \"kuvo.example.com\",\n\t\t\"kuvo_port\": 443,\n"
            "\t\t\"secret_path\": \"secrets\",\n\t\t\"log_path\": \"log\",\n\t\t\"pod_user\": \"jorv\",\n"
            "\t\t\"api_port\": \"3338\"\n\t},\n\t\"mount_agent\": {\n\t\t\"agent_path\": \".\",\n"
            "\t\t\"agent_name\": \"jorvmnt\",\n\t\t\"mount_point\": \"mount\"\n\t}\n}\n");
}

TEST(BundleText, ConfigTakesTheRequestsValuesAndEscapesAsThePeersRead) {
  // Positional values: user, log path, mount point, package, CA name, custom hosts, package type.
  // Reordering the fields of BundleReq would silently change what this and the table in
  // ChecksOfARequest test.
  BundleReq r{"ops", "logs/proxy", "/mnt/jorv", "db.tar.gz", "ca.example.com", "", 0};
  ProxyConfig c = ProxyConfigDefaults("secrets", r, 4000, 8443, "kuvo.example.com");
  EXPECT_EQ(r.DBPkg, "db.tar.gz");
  const std::string j = ProxyConfigJSON(c);
  // The address comes from the request while the port is still the argument, 8443.
  EXPECT_NE(j.find("\t\t\"kuvo_addr\": \"ca.example.com\",\n\t\t\"kuvo_port\": 8443,\n"), std::string::npos) << j;
  EXPECT_NE(j.find("\"log_path\": \"logs/proxy\",\n\t\t\"pod_user\": \"ops\",\n\t\t\"api_port\": \"4000\"\n"),
            std::string::npos);
  EXPECT_NE(j.find("\"mount_point\": \"/mnt/jorv\"\n"), std::string::npos);
  c.KuvoAddr = "a<b>&c";
  EXPECT_NE(ProxyConfigJSON(c).find("\"a\\u003cb\\u003e\\u0026c\""), std::string::npos);
}

TEST(BundleText, FirewallLines) {
  // No ports means no text at all, not a block with an empty loop.
  EXPECT_EQ(GenerateOpenFirewallPortsScript({}), "");
  EXPECT_EQ(GenerateOpenFirewallPortsScript({111}),
            "firewallup=0\nreload=0\nif sudo firewall-cmd --version > /dev/null 2>&1; then firewallup=1; fi\n"
            "if [ $firewallup -eq 1 ]; then\n"
            "  if !(sudo firewall-cmd --list-ports | grep -q 111/tcp); then\n"
            "    echo \"Opening port 111/tcp\"\n"
            "    sudo firewall-cmd --zone=public --permanent --add-port=111/tcp > /dev/null\n"
            "    reload=1\n  fi\n"
            "  if [ $reload -eq 1 ]; then sudo firewall-cmd --reload > /dev/null; fi\nfi");
  // Comparing the first position of each port shows that the blocks follow the order of the
  // argument.
  const std::string four = GenerateOpenFirewallPortsScript({111, 2049, 3338, 20048});
  EXPECT_LT(four.find("111/tcp"), four.find("2049/tcp"));
  EXPECT_LT(four.find("2049/tcp"), four.find("3338/tcp"));
  EXPECT_LT(four.find("3338/tcp"), four.find("20048/tcp"));
}

TEST(BundleText, ShellWordsKeepEveryCharacter) {
  EXPECT_EQ(ShellWord("plain"), "'plain'");
  EXPECT_EQ(ShellWord("it's"), "'it'\\''s'");
  // An empty value must still become a word, otherwise the arguments after it would move up by
  // one.
  EXPECT_EQ(ShellWord(""), "''");
}

TEST(BundleText, ChecksOfARequest) {
  // Trailing fields left out of an initializer keep their defaults, so each failing case sets just
  // the field under test and leaves the others empty, which passes.
  struct Case {
    BundleReq req;
    bool ok;
  };
  // The accepted cases cover an empty request, plain names and the less common forms: a leading
  // underscore, an absolute path and an IPv6 host. The refused ones cover shell characters,
  // leading dashes, ".." segments, and hosts with a port, a space or an empty part.
  const Case cases[] = {
      {{}, true},
      {{"jorv", "log", "mount", "pkg.tar.gz", "kuvo.example.com", "10.0.0.5,proxy.example.com", 0}, true},
      {{"_svc.1-a", "/var/log/jorv", "a/b/c", "db-1.2_x.tgz", "10.1.2.3", "::1", 0}, true},
      {{"jo'rv"}, false},
      {{"jo rv"}, false},
      {{"-jorv"}, false},
      {{"1jorv"}, false},
      {{"jorv;ls"}, false},
      {{"", "../log"}, false},
      {{"", "log/../../x"}, false},
      {{"", "-log"}, false},
      {{"", "lo g"}, false},
      {{"", "", "mnt/.."}, false},
      {{"", "", "$(id)"}, false},
      {{"", "", "mnt", "a/b"}, false},
      {{"", "", "mnt", ".."}, false},
      {{"", "", "mnt", "."}, false},
      {{"", "", "mnt", "-x"}, false},
      {{"", "", "mnt", "p'kg"}, false},
      {{"", "", "", "", "kuvo.example.com:443"}, false},
      {{"", "", "", "", "bad host"}, false},
      {{"", "", "", "", "", "a.example.com,"}, false},
      {{"", "", "", "", "", "a.example.com, b.example.com"}, false},
      {{"", "", "", "", "", "host:22"}, false},
  };
  // On failure the message prints all text fields and the complaint, because the cases have no
  // names.
  for (const auto& c : cases) {
    auto bad = ValidateBundleReq(c.req);
    EXPECT_EQ(!bad.has_value(), c.ok) << c.req.User << "|" << c.req.LogPath << "|" << c.req.MountPointPath << "|"
                                      << c.req.DBPkg << "|" << c.req.CentralCADNSName << "|" << c.req.CustomHosts
                                      << " -> " << bad.value_or("");
  }
  // Two bad fields at once show the separator and the sorting: user is checked first but log_path
  // is reported first.
  auto two = ValidateBundleReq({"a b", "../x"});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, "log_path: ../x does not validate as a path;user: a b does not validate as a user name");
}

// Covers types only: "a,b" is stored as one string here and split later by SplitHosts.
TEST(BundleText, DecodingARequest) {
  auto empty = DecodeBundleReq("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->User, "");
  EXPECT_EQ(empty->PkgType, 0);
  // The key "other" is unknown and must not make the request fail.
  auto full = DecodeBundleReq(R"({"user":"ops","custom_hosts":"a,b","pkg_type":2,"other":1})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->User, "ops");
  EXPECT_EQ(full->CustomHosts, "a,b");
  EXPECT_EQ(full->PkgType, 2);
  // In order: broken JSON, a document that is not an object, a number for a text, a text for a
  // number, and a fraction for an integer.
  for (const char* bad : {"{", "[]", R"({"user":1})", R"({"pkg_type":"1"})", R"({"pkg_type":1.5})"})
    EXPECT_FALSE(DecodeBundleReq(bad).ok()) << bad;
}

// The order is part of the check. The last case already holds both added names, so neither may
// appear twice.
TEST(BundleText, HostsOfTheProxyCertificate) {
  struct Case {
    std::string custom;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"", {"10.0.0.5", "localhost"}},
      {"a,b", {"a", "b", "10.0.0.5", "localhost"}},
      {"a,localhost", {"a", "localhost", "10.0.0.5"}},
      {"10.0.0.5,localhost", {"10.0.0.5", "localhost"}},
  };
  for (const auto& c : cases) {
    BundleReq r;
    r.CustomHosts = c.custom;
    EXPECT_EQ(CertificateHosts(r, "10.0.0.5"), c.hosts) << c.custom;
  }
}

// The two scripts may differ by exactly three lines: the two db-deploy calls and db-genpw.
TEST(BundleText, RunScriptsParseAndDifferOnlyInTheDatabaseSteps) {
  logs::testing::TempDir dir;
  BundleReq r;
  ProxyConfig c = ProxyConfigDefaults("secrets", r, 3338, 443, "kuvo");
  const std::string full = RunScript(c, "/srv/jorv/bound", r.DBPkg, 3338, true);
  const std::string slim = RunScript(c, "/srv/jorv/bound", r.DBPkg, 3338, false);
  for (const auto* s : {&full, &slim}) {
    std::ofstream(dir.path() + "/run.sh") << *s;
    // With -n the shell reads the script without running any of it, so the host is left untouched.
    EXPECT_EQ(Shell(dir.path(), "sh -n run.sh"), 0) << *s;
    // bash is tried as well where it is installed; its absence does not fail the test.
    if (fs::exists("/bin/bash")) {
      EXPECT_EQ(Shell(dir.path(), "bash -n run.sh"), 0);
    }
  }
  // 60 lines, the firewall block being one of them.
  const std::string firewall = GenerateOpenFirewallPortsScript({111, 2049, 3338, 20048});
  // The firewall block has 4 opening lines, 5 for each of the 4 ports and 2 closing ones, 26 in
  // all. The full script therefore has 60 + 26 - 1 = 85 lines and the slim one 82.
  EXPECT_EQ(Lines(full).size(), 60u + Lines(firewall).size() - 1);
  EXPECT_EQ(Lines(slim).size(), Lines(full).size() - 3);
  EXPECT_EQ(Lines(full)[0], "#!/bin/sh -e");
  EXPECT_EQ(Lines(full).back(), "sudo systemctl start jorv || :");
  EXPECT_NE(full.find("./wexil db-deploy -db-pkg '" + std::string(kDefaultDBPackage) + "' -undo -instance-user 'jorv'\n"),
            std::string::npos);
  EXPECT_EQ(slim.find("db-deploy"), std::string::npos);
  EXPECT_EQ(slim.find("db-genpw"), std::string::npos);
}

// run.sh in a directory of its own, with every command it runs on the host
// replaced by a shim logging its argv, one line per call, words in brackets.
class RunScriptShims : public ::testing::Test {
 protected:
  // Lays out a host on which the script can run to its end: a filled hostname file, a fuse.conf,
  // the bundle's tools, and shims for the commands that would reach the real system.
  void SetUp() override {
    root_ = dir_.path();
    // The space in the directory name makes an unquoted $(pwd) in the script show up as two
    // bracketed words in the log.
    work_ = root_ + "/bundle dir";
    shims_ = root_ + "/shims";
    log_ = root_ + "/argv.log";
    fs::create_directories(work_ + "/mariadb/bin");
    fs::create_directories(shims_);
    // It must not be empty, as the script exits with 2 when the hostname file is missing or has no
    // content.
    std::ofstream(root_ + "/hostname") << "proxy1\n";
    // The option is present but commented out, which leads the script past the append and into the
    // sed.
    std::ofstream(root_ + "/fuse.conf") << "# mount_max = 1000\n#user_allow_other\n";
    // Names the shim by the base name of $0 and puts brackets around each argument, so a word
    // split at a space is visible as two. The log's path comes from ARGV_LOG, which Run sets in
    // the environment.
    const std::string logLine = "printf '%s' \"$(basename \"$0\")\" >> \"$ARGV_LOG\"; for a in \"$@\"; do printf ' [%s]' \"$a\" >> \"$ARGV_LOG\"; done; echo >> \"$ARGV_LOG\"\n";
    const std::string head = "#!/bin/sh\n" + logLine;
    // Any answer other than "Enforcing" lets the script go on.
    WriteExec(shims_ + "/getenforce", head + "echo Permissive\n");
    WriteExec(shims_ + "/systemctl", head);
    // Reports 111 as open, so that one port takes the skipping branch and the other three are
    // added.
    WriteExec(shims_ + "/firewall-cmd", head + "if [ \"$1\" = --list-ports ]; then echo 111/tcp; fi\n");
    // Naming nfs-utils makes the script take the branch that enables the NFS services.
    WriteExec(shims_ + "/yum", head + "echo nfs-utils.x86_64\n");
    // sudo logs, then runs the rest unless it would change the host's owners.
    WriteExec(shims_ + "/sudo", head + "case \"$1\" in chown|chmod) exit 0;; esac\nexec \"$@\"\n");
    // Exits with 0, so the first ping succeeds and the waiting loop ends without a sleep.
    WriteExec(work_ + "/mariadb/bin/mysqladmin", head);
    WriteExec(work_ + "/wexil", head);
    WriteExec(work_ + "/jorvctl", head);
    // Present so that the script's renaming step runs; the test looks for the new name afterwards.
    std::ofstream(work_ + "/.kuvo_jorv.defaults.json") << "{}";
  }

  // The script with the host's files pointed into the test's directory.
  std::string Run(const std::string& script) {
    std::string s = script;
    for (auto [from, to] : {std::pair<std::string, std::string>{"/etc/hostname", root_ + "/hostname"},
                            {"/etc/fuse.conf", root_ + "/fuse.conf"}}) {
      // Searches from the start after each replacement. This ends because the new path does not
      // contain the old one; a test root ending in "/etc" would make it loop forever.
      for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
    }
    std::ofstream(work_ + "/run.sh") << s;
    ::chmod((work_ + "/run.sh").c_str(), 0700);
    // The shims come first in PATH and hide the host's commands, while sed, grep, mkdir and the
    // like are still found behind them. Output goes to out.txt, which the tests print when the
    // status is wrong.
    status_ = Shell(work_, "ARGV_LOG='" + log_ + "' PATH='" + shims_ + "':\"$PATH\" ./run.sh > '" + root_ +
                               "/out.txt' 2>&1");
    return ReadAll(log_);
  }

  logs::testing::TempDir dir_;
  std::string root_, work_, shims_, log_;
  // Stays at -1 until Run has been called, a value that no exit status can have.
  int status_ = -1;
};

TEST_F(RunScriptShims, TheFullScriptRunsItsCommandsInOrderWithEveryWordWhole) {
  BundleReq r;
  r.User = "svc_jorv";
  r.MountPointPath = "mnt/pool";
  ProxyConfig c = ProxyConfigDefaults("secrets", r, 3338, 443, "kuvo");
  // A space and a single quote together: the path survives only if ShellWord quoted it correctly
  // at every use.
  const std::string bound = root_ + "/bound 'path";
  const std::string log = Run(RunScript(c, bound, r.DBPkg, 3338, true));
  ASSERT_EQ(status_, 0) << ReadAll(root_ + "/out.txt") << log;
  const std::string pkg(kDefaultDBPackage);
  // The start of the log. A command under sudo gives two lines if it has a shim, one from sudo and
  // one from itself. sed is not a shim, and chown and chmod are stopped by the sudo shim, so these
  // leave one line.
  const std::vector<std::string> want = {
      "getenforce",
      "sudo [systemctl] [stop] [jorv]",
      "systemctl [stop] [jorv]",
      "sudo [systemctl] [stop] [jorv-db]",
      "systemctl [stop] [jorv-db]",
      "sudo [sed] [-i] [s/^#[[:space:]]*user_allow_other/user_allow_other/] [" + root_ + "/fuse.conf]",
      "sudo [chown] [root:root] [" + root_ + "/fuse.conf]",
      "sudo [chmod] [644] [" + root_ + "/fuse.conf]",
      "yum [list] [installed]",
      "sudo [systemctl] [enable] [--now] [nfs-server] [rpcbind]",
      "systemctl [enable] [--now] [nfs-server] [rpcbind]",
  };
  const auto lines = Lines(log);
  // Stops the test before the loop could read past the end of a short log.
  ASSERT_GE(lines.size(), want.size()) << log;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << i;
  // The option already there behind a comment mark: uncommented, not added.
  EXPECT_EQ(ReadAll(root_ + "/fuse.conf"), "# mount_max = 1000\nuser_allow_other\n");
  // Port 111 is open; the three others are opened, then the firewall reloaded.
  for (const char* p : {"2049", "3338", "20048"})
    EXPECT_NE(log.find(std::string("firewall-cmd [--zone=public] [--permanent] [--add-port=") + p + "/tcp]\n"),
              std::string::npos) << p;
  // The shim listed 111 as open, so adding it again would mean that the check in the script was
  // ignored.
  EXPECT_EQ(log.find("--add-port=111/tcp"), std::string::npos);
  EXPECT_NE(log.find("firewall-cmd [--reload]"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(work_ + "/mnt/pool"));
  EXPECT_TRUE(fs::is_directory(bound));
  EXPECT_TRUE(fs::exists(work_ + "/.kuvo_jorv.json"));
  // The end of the log, from the bound directory on. The mount directory is made without sudo and
  // leaves no line. The systemctl shim prints no service, so grep finds nothing and no uninstall
  // line appears.
  const std::vector<std::string> tail = {
      "sudo [mkdir] [-p] [" + bound + "]",
      "sudo [chown] [svc_jorv:root] [" + bound + "]",
      "sudo [chmod] [700] [" + bound + "]",
      "wexil [db-deploy] [-db-pkg] [" + pkg + "] [-undo] [-instance-user] [svc_jorv]",
      "wexil [db-deploy] [-db-pkg] [" + pkg + "] [-instance-user] [svc_jorv]",
      "sudo [systemctl] [--all] [--type] [service]",
      "systemctl [--all] [--type] [service]",
      "sudo [./jorvctl] [service] [install] [-c] [" + work_ + "/config_proxy.json] [-d] [" + work_ +
          "/.my.cnf] [-i] [svc_jorv] [-m] [" + work_ + "/mariadb/bin]",
      "jorvctl [service] [install] [-c] [" + work_ + "/config_proxy.json] [-d] [" + work_ + "/.my.cnf] [-i] [svc_jorv] [-m] [" +
          work_ + "/mariadb/bin]",
      "sudo [systemctl] [daemon-reload]",
      "systemctl [daemon-reload]",
      "sudo [systemctl] [start] [jorv-db]",
      "systemctl [start] [jorv-db]",
      "sudo [" + work_ + "/mariadb/bin/mysqladmin] [ping]",
      "mysqladmin [ping]",
      "jorvctl [service] [db-genpw] [-c] [config_proxy.json]",
      "sudo [systemctl] [start] [jorv]",
      "systemctl [start] [jorv]",
  };
  ASSERT_GE(lines.size(), tail.size());
  // Lines up the last entries of the log with the list, so the firewall lines in the middle need
  // not be counted.
  for (size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(lines[lines.size() - tail.size() + i], tail[i]) << i;
}

// Without the full flag the service is still installed and started, but neither wexil nor db-genpw
// may run.
TEST_F(RunScriptShims, TheSlimScriptKeepsTheDatabaseAndTheStore) {
  BundleReq r;
  ProxyConfig c = ProxyConfigDefaults("secrets", r, 3338, 443, "kuvo");
  const std::string log = Run(RunScript(c, root_ + "/bound", r.DBPkg, 3338, false));
  ASSERT_EQ(status_, 0) << ReadAll(root_ + "/out.txt") << log;
  EXPECT_EQ(log.find("wexil"), std::string::npos) << log;
  EXPECT_EQ(log.find("db-genpw"), std::string::npos);
  EXPECT_NE(log.find("jorvctl [service] [install]"), std::string::npos);
  EXPECT_NE(log.find("systemctl [start] [jorv]\n"), std::string::npos);
}

TEST_F(RunScriptShims, AMissingFuseConfigurationStopsTheScript) {
  // Removed after SetUp, so everything before the fuse check still succeeds and exit status 1
  // comes from that check.
  fs::remove(root_ + "/fuse.conf");
  BundleReq r;
  ProxyConfig c = ProxyConfigDefaults("secrets", r, 3338, 443, "kuvo");
  const std::string log = Run(RunScript(c, root_ + "/bound", r.DBPkg, 3338, true));
  EXPECT_EQ(status_, 1);
  EXPECT_NE(ReadAll(root_ + "/out.txt").find("fuse.conf doesn't exist."), std::string::npos);
  // The script must have stopped before the deployment, leaving the database alone.
  EXPECT_EQ(log.find("wexil"), std::string::npos);
}

}  // namespace
}  // namespace jorv::controlagent::pod::bundles
