// db-genpw as a jorvctl process against the tests' MariaDB server, with a
// dedicated account and a mysqladmin shim (in the -m directory) that logs
// what it was given before it runs the real mysqladmin for that account.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/logs/logtest.h"
#include "control-agent/pod/core/store_lock.h"
#include "control-agent/pod/credentials/secret_store.h"
#include "security/sec/password.h"
#include "security/sec/secret_store.h"

// posix_spawnp in run takes this, so a child starts with the environment of the test process
// itself.
extern char** environ;

namespace jorv::service {
namespace {

using logs::testing::ReadFile;
using logs::testing::TempDir;

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a program to its end and gives back its exit status and both output streams. The streams go
// to files in dir, so a child that writes a lot cannot block on a full pipe while this waits. args
// is taken by value because argv points into its strings. A program that cannot be spawned leaves
// status at -1.
Ran run(const std::string& dir, std::vector<std::string> args) {
  static std::atomic<int> n{0};
  const std::string out = dir + "/run" + std::to_string(++n) + ".out", err = out + ".err";
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A child that reads its standard input gets end of file at once instead of hanging the test.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Ran r;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // As in a shell, a child killed by a signal counts as 128 plus the signal number: SIGABRT (6)
    // gives 134.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// A missing or empty variable marks the test as failed but does not stop it; the caller goes on
// with an empty string.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) ADD_FAILURE() << name << " must be set (scripts/mariadb start)";
  return v ? v : "";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Keeps the permission, set-id and sticky bits and drops the file type. A path that cannot be
// examined gives 0, which never equals the 0600 the tests expect.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each test gets its own MariaDB account and a temporary directory with the secret store, the
// shim, the configuration and the captured output. admin works with the server's administrative
// login, while opens logs in as the account itself and so tells which password MariaDB really
// accepts.
class DBPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    // The process id keeps test processes running at the same time apart, and the counter keeps
    // the tests of one process apart, as in jorvpw_4711_2.
    account_ = "jorvpw_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    ASSERT_EQ(admin("CREATE USER '" + account_ + "'@'%' IDENTIFIED BY '" + oldPassword_ + "'; GRANT SUPER ON *.* TO '" +
                    account_ + "'@'%';"),
              0);
    secret_ = dir_.path() + "/secret";
    bin_ = dir_.path() + "/bin";
    ASSERT_EQ(::mkdir(secret_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(bin_.c_str(), 0700), 0);
    config_ = dir_.path() + "/config_primary.json";
    std::ofstream(config_) << R"({"pod": {"kuvo_addr": "127.0.0.1", "kuvo_port": 1500, "secret_path": ")" << secret_
                           << R"(", "log_path": ")" << dir_.path() << R"(/log"}})";
    writeShim(oldPassword_);
  }
  void TearDown() override { admin("DROP USER IF EXISTS '" + account_ + "'@'%';"); }

  // The shim logs its arguments and environment, then runs the real
  // mysqladmin logged in as the account with loginPassword (quoted: an
  // option file takes "#" and ";" for comments).
  void writeShim(const std::string& loginPassword) {
    const std::string cnf = dir_.path() + "/client.cnf";
    std::ofstream(cnf) << "[client]\nuser=" << account_ << "\nhost=" << env("JORV_TEST_DB_HOST")
                       << "\nport=" << env("JORV_TEST_DB_PORT") << "\npassword=\"" << loginPassword << "\"\n";
    ::chmod(cnf.c_str(), 0600);
    const std::string shim = bin_ + "/mysqladmin";
    // The log is appended to, so it gathers the calls of several runs. --defaults-extra-file
    // stands before the caller's arguments because MySQL clients accept it only in first place.
    // exec hands standard input and the exit status straight through.
    std::ofstream(shim) << "#!/bin/sh\n{ printf 'argv:'; printf ' %s' \"$0\" \"$@\"; printf '\\n'; env; } >> " << shimLog()
                        << "\nexec /usr/bin/mysqladmin --defaults-extra-file=" << cnf << " \"$@\"\n";
    ::chmod(shim.c_str(), 0700);
  }

  int admin(const std::string& sql) {
    // --no-defaults, also valid only as the first option, keeps the option files of the user and
    // the host out of the login.
    return run(dir_.path(), {"mysql", "--no-defaults", "-h" + env("JORV_TEST_DB_HOST"), "-P" + env("JORV_TEST_DB_PORT"),
                             "-u" + env("JORV_TEST_DB_USER"), "-p" + env("JORV_TEST_DB_PASSWORD"), "-e", sql})
        .status;
  }
  bool opens(const std::string& password) {
    return run(dir_.path(), {"mysql", "--no-defaults", "-h" + env("JORV_TEST_DB_HOST"), "-P" + env("JORV_TEST_DB_PORT"),
                             "-u" + account_, "-p" + password, "-e", "SELECT 1"})
               .status == 0;
  }
  Ran genpw(std::vector<std::string> extra) {
    std::vector<std::string> args{env("JORVCTL"), "service", "db-genpw", "-c", config_};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(dir_.path(), args);
  }
  // An unreadable store, a missing entry and a failed unwrap all give "", so a test can compare
  // with "" to show that no password was stored.
  std::string storedPassword() {
    auto s = sec::ReadAgentCommonConfigurationFile(secret_, controlagent::pod::kAPIStoreName);
    if (!s.ok()) return "";
    auto pw = (*s)->UnwrapString("dbpw", sec::ExtendedType);
    return pw.ok() ? *pw : "";
  }
  std::string shimLog() const { return dir_.path() + "/shim.log"; }

  TempDir dir_;
  std::string account_, secret_, bin_, config_;
  const std::string oldPassword_ = "old-Pass-1";
};

TEST_F(DBPassword, SetsTheStoredPasswordInMariaDB) {
  // Both spellings of the directory must reach the shim under the same path, without a doubled
  // slash. The second round also replaces a password that the first one stored.
  for (const std::string& m : {bin_, bin_ + "/"}) {
    Ran r = genpw({"-m", m});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string pw = storedPassword();
    // Checked before the searches below, since an empty string would be found in every text.
    ASSERT_EQ(pw.size(), 79u);
    for (char c : pw) EXPECT_NE(sec::kSafeSet.find(c), std::string_view::npos) << pw;
    EXPECT_TRUE(opens(pw)) << "the stored password opens the account";
    EXPECT_FALSE(opens(oldPassword_));

    const std::string log = ReadFile(shimLog());
    EXPECT_TRUE(contains(log, "argv: " + bin_ + "/mysqladmin password\n")) << log;
    EXPECT_FALSE(contains(log, pw)) << "the shim saw the password in its arguments or environment";
    EXPECT_FALSE(contains(r.out + r.err, pw));
    // Covers the store, the shim's log and the output files of run. The shim must get the new
    // password only after this scan, because client.cnf holds it in clear.
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (!f.is_regular_file()) continue;
      EXPECT_FALSE(contains(ReadFile(f.path()), pw)) << f.path() << " holds the password in clear";
    }
    EXPECT_EQ(modeOf(secret_ + "/api.enc"), 0600u);
    EXPECT_EQ(modeOf(secret_ + "/api.pwd"), 0600u);
    writeShim(pw);  // the next round logs in with this one
  }
}

TEST_F(DBPassword, FailuresExitOneAndKeepTheOldPassword) {
  // A missing -m directory fails before MariaDB or the store is touched.
  Ran missing = genpw({"-m", dir_.path() + "/nowhere"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(std::filesystem::exists(shimLog()));
  EXPECT_FALSE(std::filesystem::exists(secret_ + "/api.enc"));

  // MariaDB refuses the login: the store keeps no new password.
  writeShim("wrong-password");
  Ran refused = genpw({"-m", bin_});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_TRUE(std::filesystem::exists(shimLog()));
  EXPECT_EQ(storedPassword(), "");
  EXPECT_TRUE(opens(oldPassword_));

  // A store that holds the old password but cannot be written.
  writeShim(oldPassword_);
  {
    auto s = sec::AgentCommonConfig::New();
    s->Encrypt();
    // Add and WriteFile return an Error that converts to true when something failed, so
    // ASSERT_FALSE asks for success.
    ASSERT_FALSE(s->Add("dbpw", oldPassword_, sec::ExtendedType));
    ASSERT_FALSE(s->WriteFile(secret_, controlagent::pod::kAPIStoreName));
  }
  // A directory that is not empty can be neither opened for writing nor replaced by renaming a
  // file over it, so a write through this name fails even for root.
  ASSERT_EQ(::mkdir((secret_ + "/api.enc.tmp").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((secret_ + "/api.enc.tmp/x").c_str(), 0700), 0);
  std::filesystem::remove(shimLog());
  Ran unwritable = genpw({"-m", bin_});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(storedPassword(), oldPassword_);
  EXPECT_TRUE(opens(oldPassword_)) << "MariaDB keeps the password the store holds";
  // Cleared so that the lock is the only obstacle left in the last case.
  std::filesystem::remove_all(secret_ + "/api.enc.tmp");

  // A running agent's lock.
  auto lock = controlagent::pod::TryLockSecretStore(secret_);
  ASSERT_TRUE(lock.ok());
  Ran locked = genpw({"-m", bin_});
  EXPECT_EQ(locked.status, 1);
  EXPECT_EQ(storedPassword(), oldPassword_);
  EXPECT_TRUE(opens(oldPassword_));
}

}  // namespace
}  // namespace jorv::service
