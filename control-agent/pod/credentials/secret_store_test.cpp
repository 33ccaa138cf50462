/*
 * Checks the store functions against real files in temporary directories. Most results are read
 * back from disk through MustRead or OpenedText, since an entry seen in memory would not prove
 * that it was written. The process's store is shared by the tests of one run, so tests that depend
 * on it set their own first. The last group runs a separate writer program through RunWriter, with
 * the secret on its standard input, and then opens the files it left with the same functions the
 * pod uses.
 */
#include "control-agent/pod/credentials/secret_store.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logs/logtest.h"
#include "common/util/file.h"
#include "common/util/testing_tz.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/credentials/secret_store_internal.h"
#include "control-agent/util/banner.h"
#include "security/sec/seal.h"

// POSIX leaves this declaration to the program; RunWriter passes it on so that the child gets the
// test's environment.
extern char** environ;

namespace jorv::controlagent::pod {
namespace {

namespace fs = std::filesystem;
using jorv::util::Time;
using logs::testing::TempDir;

// Mode 0600, expected of both the sealed store and its key file.
constexpr auto kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// A failed read marks the test as failed but still yields an empty store, so callers can
// dereference the result without a check.
std::shared_ptr<sec::AgentCommonConfig> MustRead(const std::string& dir) {
  auto r = sec::ReadAgentCommonConfigurationFile(dir, "api");
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : sec::NewAgentCommonConfiguration();
}

// The plain JSON text of the sealed store in dir.
std::string OpenedText(const std::string& dir) {
  auto sealed = jorv::util::ReadFile(dir + "/api.enc");
  auto key = jorv::util::ReadFile(dir + "/api.pwd");
  // The failure texts in angle brackets cannot equal a store's JSON, so a comparison fails and
  // shows the cause.
  if (!sealed.ok() || !key.ok()) return "<missing>";
  auto plain = sec::DecryptAESBytes(*sealed, *key);
  return plain.ok() ? *plain : "<" + plain.error().Message() + ">";
}

// Covers a plain line, a line whose version part comes second with extra spaces and lower case, a
// line without that part, and one with a blank version.
TEST(SecretStoreVersion, OutcomesOfTheVersionLine) {
  struct Case {
    const char* line;
    std::optional<std::string> stored;  // the "version" entry after, none when absent
    const char* logged;
  } cases[] = {
      {"Server Version: 8.1.22.100; Build: 100; Commit: abc", "8.1.22.100", "Set secret store version"},
      {"Build: 7;  Server Version:  8.1.23.0-rc1 ; Commit: x", "8.1.23.0-RC1", "Set secret store version"},
      {"Build: 100; Commit: abc", std::nullopt, "Invalid banner syntax, skipped setting secret store version"},
      {"Server Version:   ; Build: 100", std::nullopt,
       "Skipped setting secret store version for no server version is supplied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir logDir, dir;
    const std::string log = logs::testing::SetupFileLogger(logDir.path());
    auto store = sec::NewAgentCommonConfiguration();
    store->Encrypt().Bind(dir.path(), "api");
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means success. The
    // skipped lines have to succeed too.
    ASSERT_FALSE(internal::SetSecretStoreVersionFrom(*store, c.line));
    EXPECT_NE(logs::testing::ReadFile(log).find(c.logged), std::string::npos) << logs::testing::ReadFile(log);
    if (c.stored) {
      EXPECT_EQ(*MustRead(dir.path())->UnwrapString("version", sec::ExtendedType), *c.stored);  // written through
    } else {
      EXPECT_FALSE(store->Exists("version", sec::ExtendedType));
      // The store is bound, so the first Add would have created this file; its absence shows that
      // a skipped line writes nothing.
      EXPECT_FALSE(fs::exists(dir.path() + "/api.enc"));
    }
  }
}

TEST(SecretStoreVersionDeathTest, PartNotNameColonValueEndsTheProcess) {
  // The threadsafe style runs the test binary anew for the dying statement instead of only
  // forking, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Cut at ":", the first line's part gives three pieces and the second's one; exactly two are
  // accepted.
  for (const char* line : {"Server Version: 8:1; Build: 1", "Server Version 8.1.22; Build: 1"}) {
    auto store = sec::NewAgentCommonConfiguration();
    EXPECT_EXIT(
        {
          logs::SetupConsoleLogger();
          (void)internal::SetSecretStoreVersionFrom(*store, line);
        },
        ::testing::ExitedWithCode(1), "FATAL.*Invalid server version syntax.*server version")
        << line;
  }
}

TEST(SecretStoreVersion, ThisBuildRecordsItsOwnVersion) {
  auto store = sec::NewAgentCommonConfiguration();
  ASSERT_FALSE(SetSecretStoreVersion(*store));
  EXPECT_EQ(*store->UnwrapString("version", sec::ExtendedType), std::string(controlagent::util::AgentVersion()));
}

TEST(SecretStoreVersion, UnwritableStoreIsReported) {
  TempDir dir;
  auto store = sec::NewAgentCommonConfiguration();
  // Binding to a missing directory reports nothing by itself; the error comes from the write that
  // Add makes.
  store->Encrypt().Bind(dir.path() + "/missing", "api");
  EXPECT_TRUE(SetSecretStoreVersion(*store));
}

TEST(APIKeyStore, MissingStore) {
  TempDir dir;
  // Replaces whatever store an earlier test left as the process's own.
  sec::NewAgentCommonConfiguration()->Globalize();
  Error e = CreateOrReadAPIKeyStore("api.enc", dir.path(), true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "API store does not exist on this path");
  // With errOnNotExist set, the failed call must not create either file.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // Made empty, encrypted and written; later changes are written too.
  ASSERT_FALSE(CreateOrReadAPIKeyStore("api.enc", dir.path(), false));
  EXPECT_EQ(fs::status(dir.path() + "/api.enc").permissions(), kOwnerOnly);
  EXPECT_EQ(fs::status(dir.path() + "/api.pwd").permissions(), kOwnerOnly);
  auto store = sec::GlobalAgentCommonConfig();
  EXPECT_TRUE(store->IsEncrypt());
  EXPECT_TRUE(store->GetAllAPIKeys().empty());
  ASSERT_FALSE(store->Add("REGKEY1", Time::FromUnix(1700000000), sec::RegistrationKeyType));
  // Nothing wrote the store explicitly after Add, so finding the key in a fresh read proves that
  // the new store was bound to its files.
  EXPECT_EQ(MustRead(dir.path())->GetRegistrationKeyTime("REGKEY1"), Time::FromUnix(1700000000));

  // The name without extension is what comes before the first dot.
  TempDir other;
  ASSERT_FALSE(CreateOrReadAPIKeyStore("keys.enc.old", other.path(), false));
  EXPECT_TRUE(fs::exists(other.path() + "/keys.enc"));
  EXPECT_TRUE(fs::exists(other.path() + "/keys.pwd"));
}

TEST(APIKeyStore, ExistingAndBrokenStores) {
  TempDir dir;
  {
    // Written unbound through WriteFile, so the entry can reach the process's store only by being
    // read from disk.
    auto s = sec::NewAgentCommonConfiguration();
    ASSERT_FALSE(s->Encrypt().Add("NODE1", std::string("pw"), sec::NodeCredType));
    ASSERT_FALSE(s->WriteFile(dir.path(), "api"));
  }
  sec::NewAgentCommonConfiguration()->Globalize();
  ASSERT_FALSE(CreateOrReadAPIKeyStore("api.enc", dir.path(), true));
  EXPECT_EQ(*sec::GlobalAgentCommonConfig()->UnwrapString("NODE1", sec::NodeCredType), "pw");

  // The sealed file is still there, so stat succeeds and the read fails on the wrong key. Although
  // errOnNotExist is false, the call must report this and not start a new store.
  ASSERT_FALSE(jorv::util::WriteFile(dir.path() + "/api.pwd", "not the key", 0600));
  Error e = CreateOrReadAPIKeyStore("api.enc", dir.path(), false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("Encountered error while reading API store: ", 0), 0u) << e.Message();

  // A secret path that is a file cannot be searched.
  Error located = CreateOrReadAPIKeyStore("api.enc", dir.path() + "/api.pwd", false);
  // Here stat fails with ENOTDIR, which is not "does not exist", so no new store is tried and the
  // locating error comes back.
  ASSERT_TRUE(located);
  EXPECT_EQ(located.Message().rfind("Encountered error trying to locate API store: ", 0), 0u) << located.Message();
}

// Gives the pod a full version line as S.Version, a value unlike any recorded version here, so a
// test can tell whether a step replaced it.
std::shared_ptr<Pod> PodWithSecrets(const std::string& dir) {
  auto pod = NewPod("");
  EXPECT_TRUE(pod.ok());
  (*pod)->Secret = dir;
  (*pod)->S.Version = "Server Version: 0.0.0.1; Build: 1; Commit: c";  // as the program start sets it
  return *pod;
}

TEST(PodSecretStore, FirstStartLeavesTheVersionOnly) {
  TempDir dir;
  auto pod = PodWithSecrets(dir.path());
  ASSERT_FALSE(pod->PrepareSecretStore());
  EXPECT_EQ(fs::status(dir.path() + "/api.enc").permissions(), kOwnerOnly);
  EXPECT_EQ(fs::status(dir.path() + "/api.pwd").permissions(), kOwnerOnly);
  EXPECT_EQ(pod->S.Version, "Server Version: 0.0.0.1; Build: 1; Commit: c");  // not touched
  const std::string version(controlagent::util::AgentVersion());
  // The exact text is compared: a first start leaves each section empty except "Extended", which
  // holds the encrypt mark and the version.
  EXPECT_EQ(OpenedText(dir.path()),
            "{\n\t\"Admins\": {},\n\t\"Nodes\": {},\n\t\"Parameters\": {},\n\t\"RegistrationKeys\": {},\n"
            "\t\"APIKeys\": {},\n\t\"Extended\": {\n\t\t\"encrypt\": true,\n\t\t\"version\": \"" +
                version + "\"\n\t}\n}\n");
  // The process's store is that store, bound to its files.
  auto global = sec::GlobalAgentCommonConfig();
  EXPECT_EQ(global->Directory(), dir.path());
  // This call names no store, so the entry can arrive in the directory only through the process's
  // store and its binding.
  ASSERT_FALSE(ProtectNodeCredential("NODE1", "pw", Time::Now()));
  EXPECT_TRUE(MustRead(dir.path())->Exists("NODE1", sec::NodeCredType));
  // No administrator stored yet: the name stays empty.
  ASSERT_FALSE(pod->PrepareAdminPassword());
  EXPECT_EQ(pod->KuvoAdmin->Name, "");
}

TEST(PodSecretStore, LaterStartKeepsEntriesAndRecordsThisVersion) {
  TempDir dir;
  {
    auto s = sec::NewAgentCommonConfiguration();
    s->Encrypt();
    // An older version than this build's, so the check below sees it overwritten while the other
    // entries stay.
    ASSERT_FALSE(s->Add("version", std::string("8.1.15"), sec::ExtendedType));
    ASSERT_FALSE(s->Add(kManagedAdmin, std::string("adm"), sec::AdminCredType));
    ASSERT_FALSE(s->Add("dbpw", std::string("db"), sec::ExtendedType));
    ASSERT_FALSE(s->WriteFile(dir.path(), "api"));
  }
  auto pod = PodWithSecrets(dir.path());
  ASSERT_FALSE(pod->PrepareSecretStore());
  auto s = MustRead(dir.path());
  EXPECT_EQ(*s->UnwrapString("version", sec::ExtendedType), std::string(controlagent::util::AgentVersion()));
  EXPECT_EQ(*s->UnwrapString(kManagedAdmin, sec::AdminCredType), "adm");
  // Takes no store argument and so reads the process's store, which PrepareSecretStore has just
  // set.
  EXPECT_EQ(*sec::UnwrapDBPassword(), "db");
  ASSERT_FALSE(pod->PrepareAdminPassword());
  EXPECT_EQ(pod->KuvoAdmin->Name, kManagedAdmin);
}

TEST(PodSecretStore, OpenTakesTheRecordedVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> recorded;
    const char* want;
  } cases[] = {
      {"none recorded", std::nullopt, "8.1.15"},
      {"recorded", "8.1.22.100", "8.1.22.100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto s = sec::NewAgentCommonConfiguration();
    s->Encrypt();
    if (c.recorded) {
      ASSERT_FALSE(s->Add("version", *c.recorded, sec::ExtendedType));
    }
    ASSERT_FALSE(s->WriteFile(dir.path(), "api"));
    // Taken after the store is written and before it is opened, to show that opening leaves the
    // content unchanged, even when no version was recorded.
    const std::string before = OpenedText(dir.path());
    auto pod = PodWithSecrets(dir.path());
    ASSERT_FALSE(pod->OpenSecretStore());
    EXPECT_EQ(pod->S.Version, c.want);
    EXPECT_EQ(sec::GlobalAgentCommonConfig()->Directory(), dir.path());
    EXPECT_EQ(OpenedText(dir.path()), before);  // opening records nothing
  }
}

TEST(PodSecretStore, StoresThatCannotBeOpened) {
  TempDir dir;
  const std::string d = dir.path();
  ASSERT_FALSE(jorv::util::WriteFile(d + "/file", "", 0600));
  ASSERT_TRUE(fs::create_directory(d + "/broken"));
  // There is no api.pwd beside it, and the content is no JSON either; stat succeeds, so both
  // functions get as far as reading.
  ASSERT_FALSE(jorv::util::WriteFile(d + "/broken/api.enc", "{not json", 0600));
  struct Case {
    const char* name;
    std::string secret;
    bool open;  // OpenSecretStore, else PrepareSecretStore
    std::string prefix;
  } cases[] = {
      {"open, no store", d, true, "Encountered error while locating API store.: stat " + d + "/api.enc: "},
      {"open, secret is a file", d + "/file", true, "Encountered error while locating API store.: stat "},
      {"prepare, secret is a file", d + "/file", false, "Encountered error while locating API store.: stat "},
      {"open, broken", d + "/broken", true, "Encountered error while reading API store (" + d + "/broken).: "},
      {"prepare, broken", d + "/broken", false, "Encountered error while reading API store (" + d + "/broken).: "},
      {"prepare, no directory", d + "/missing", false,
       "Encountered error while writing API store (" + d + "/missing).: "},
  };
  // The last case differs from the others: a missing directory looks like a missing store to stat,
  // so a new store is begun and the failure shows only at its first write, hence the "writing"
  // prefix.
  for (const auto& c : cases) {
    auto pod = PodWithSecrets(c.secret);
    Error e = c.open ? pod->OpenSecretStore() : pod->PrepareSecretStore();
    ASSERT_TRUE(e) << c.name;
    // rfind from position 0 matches only at the start, so this is a prefix test; the system's own
    // error text after it stays open.
    EXPECT_EQ(e.Message().rfind(c.prefix, 0), 0u) << c.name << ": " << e.Message();
  }
  // Neither failed call may replace a store that it could not read.
  EXPECT_EQ(*jorv::util::ReadFile(d + "/broken/api.enc"), "{not json");
}

// ---- the stand-in writer, run as a process ----

struct Ran {
  // Stays -1 when the program was not started, and is -1 too when a signal ended it.
  int status = -1;
  std::string output;  // standard output and standard error
};

// Runs api-store-writer with args, input on its standard input.
Ran RunWriter(const std::vector<std::string>& args, const std::string& input) {
  // Feeds the input through one pipe and collects both output streams through another, then waits
  // for the exit status. Set-up failures are recorded as test failures and return the status -1.
  Ran ran;
  const char* bin = std::getenv("API_STORE_WRITER");
  EXPECT_NE(bin, nullptr) << "API_STORE_WRITER is not set (the test is run by ctest)";
  if (!bin) return ran;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return ran;
  }
  std::vector<std::string> words{bin};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not change until the spawn is done. The
  // closing null pointer marks the end of the list.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order they are added: the pipe ends are first copied to descriptors 0,
  // 1 and 2, then the originals are closed. If the child kept in[1], its own standard input would
  // not reach its end.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  pid_t pid;
  int rc = posix_spawn(&pid, bin, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends. With out[1] still open here, the read loop below would wait
  // for an end that does not come.
  close(in[0]);
  close(out[1]);
  if (rc == 0 && !input.empty()) {
    // A writer that refuses its arguments may exit before it reads: its
    // status then tells, not a broken pipe that would end the test.
    signal(SIGPIPE, SIG_IGN);
    // The whole input goes out before any output is read; that works because the inputs are single
    // short lines, which fit in the pipe.
    ssize_t n = write(in[1], input.data(), input.size());
    if (n < 0) {
      EXPECT_EQ(errno, EPIPE) << std::strerror(errno);
    }
  }
  // Closing gives the writer the end of its input; with an empty input this is all it sees.
  close(in[1]);
  char buf[4096];
  // Reading up to the end comes before waitpid, as a child with more output than the pipe holds
  // would otherwise block while the parent waits for it.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) ran.output.append(buf, size_t(n));
  close(out[0]);
  // Checked only after the descriptors are closed, so a failed spawn leaks none; there is no child
  // to wait for.
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << bin << ": " << std::strerror(rc);
    return ran;
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ran.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return ran;
}

// Each step is a process of its own, so every later one has to open the store of the one before
// and keep its entries. The first step starts in an empty directory.
TEST(APIStoreWriter, StoreItWritesOpensWhole) {
  TempDir dir;
  jorv::util::testing::ScopedTZ zone(jorv::util::testing::kZoneCentralEurope);
  const std::string d = dir.path();
  struct Step {
    std::vector<std::string> args;
    std::string input;
  } steps[] = {
      {{"--secrets", d, "admin", "--set-time", "2024-05-23T08:17:00Z"}, "Adm1n-Pw!x\n"},
      {{"dbpw", "--secrets", d}, "db-Pw-42\n"},
      {{"--secrets", d, "api-key", "--identifier", "acct1", "--key", "KEY-ONE", "--hostname", "hux1.example",
        "--created", "2024-01-02T03:04:05Z"},
       "SecretOfKey1----\n"},
      {{"--secrets", d, "api-key", "--identifier", "acct2", "--key", "KEY-TWO", "--hostname", "hux2.example"},
       "SecretOfKey2----\n"},
      {{"--secrets", d, "registration-key", "--created", "2024-02-03T04:05:06Z"}, "REG-KEY-0001\n"},
  };
  for (const auto& s : steps) {
    Ran r = RunWriter(s.args, s.input);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  EXPECT_EQ(fs::status(d + "/api.enc").permissions(), kOwnerOnly);
  EXPECT_EQ(fs::status(d + "/api.pwd").permissions(), kOwnerOnly);
  // Sealed on disk: the password shows only in the opened text.
  EXPECT_EQ(jorv::util::ReadFile(d + "/api.enc")->find("Adm1n-Pw!x"), std::string::npos);
  // Shows that the search in the sealed file looked for text which really is in the store.
  EXPECT_NE(OpenedText(d).find("\"VARNEL-JORV-ADMIN\": \"Adm1n-Pw!x\""), std::string::npos);

  auto pod = PodWithSecrets(d);
  ASSERT_FALSE(pod->OpenSecretStore());
  EXPECT_EQ(pod->S.Version, "8.1.15");  // the writer records no version
  ASSERT_FALSE(pod->PrepareAdminPassword());
  EXPECT_EQ(pod->KuvoAdmin->Name, kManagedAdmin);
  auto store = sec::GlobalAgentCommonConfig();
  StoredCredential admin = GetAdminCredential(kManagedAdmin);
  ASSERT_FALSE(admin.err) << admin.err.Message();
  EXPECT_EQ(admin.password, "Adm1n-Pw!x");
  EXPECT_EQ(admin.rotationTime, Time::Date(2024, 5, 23, 8, 17, 0));
  // The scoped zone is two hours ahead of UTC on that date, so 08:17Z is recorded as 10:17+02:00,
  // the same instant as the one compared above.
  EXPECT_EQ(*store->UnwrapString("VARNEL-JORV-ADMIN_rotation_time", sec::ExtendedType), "2024-05-23T10:17:00+02:00");
  EXPECT_EQ(*sec::UnwrapDBPassword(), "db-Pw-42");

  auto keys = store->GetAllAPIKeys();
  ASSERT_EQ(keys.size(), 2u);
  const sec::APIKey& k1 = *keys.at("KEY-ONE");
  EXPECT_EQ(k1.Identifier, "acct1");
  EXPECT_EQ(k1.Key, "KEY-ONE");
  EXPECT_EQ(k1.Hostname, "hux1.example");
  EXPECT_EQ(k1.Created, Time::Date(2024, 1, 2, 3, 4, 5));
  EXPECT_FALSE(k1.IsRevoked());
  // The record holds the secret scrambled, so it is turned back before comparing. Its 16
  // characters meet the writer's rule of a multiple of 8.
  EXPECT_EQ(*sec::SecUnObfuscateKey(k1.Secret), "SecretOfKey1----");
  const sec::APIKey& k2 = *keys.at("KEY-TWO");
  EXPECT_EQ(k2.Identifier, "acct2");
  // This key was given no --created, so the time of the run is expected; the 600 seconds leave
  // room for a slow machine.
  EXPECT_LE(Time::Now().Unix() - k2.Created.Unix(), 600);  // made now
  EXPECT_EQ(store->GetRegistrationKeyTime("REG-KEY-0001"), Time::Date(2024, 2, 3, 4, 5, 6));
}

TEST(APIStoreWriter, UpdatesAStoreInPlace) {
  TempDir dir;
  const std::string d = dir.path();
  // The store is made and filled in this process first, so the writer has to open files which it
  // did not make itself.
  ASSERT_FALSE(CreateOrReadAPIKeyStore("api.enc", d, false));
  ASSERT_FALSE(SetSecretStoreVersion(*sec::GlobalAgentCommonConfig()));
  ASSERT_FALSE(ProtectNodeCredential("NODE1", "node-pw", Time::Now()));

  ASSERT_EQ(RunWriter({"--secrets", d, "admin"}, "first-pw\n").status, 0);
  Ran again = RunWriter({"--secrets", d, "admin", "--name", "OTHER-ADMIN"}, "other-pw\n");
  ASSERT_EQ(again.status, 0) << again.output;
  // The same name again replaces the first password, while the run with --name in between adds a
  // second administrator beside it.
  ASSERT_EQ(RunWriter({"--secrets", d, "admin"}, "second-pw\n").status, 0);

  // The writer changed the files from another process, which the store held in memory does not
  // see, so it is read again. Globalize follows because the credential getters take no store.
  auto s = MustRead(d);
  s->Globalize();
  EXPECT_EQ(*s->UnwrapString("version", sec::ExtendedType), std::string(controlagent::util::AgentVersion()));
  EXPECT_EQ(GetNodeCredential("NODE1").password, "node-pw");
  EXPECT_EQ(GetAdminCredential("OTHER-ADMIN").password, "other-pw");
  StoredCredential admin = GetAdminCredential(kManagedAdmin);
  EXPECT_EQ(admin.password, "second-pw");
  EXPECT_FALSE(admin.err) << admin.err.Message();
  EXPECT_LE(Time::Now().Unix() - admin.rotationTime.Unix(), 600);
  EXPECT_TRUE(s->IsEncrypt());
}

TEST(APIStoreWriter, RefusesWhatItCannotStore) {
  TempDir dir;
  const std::string d = dir.path();
  // The text in "says" must appear somewhere in the output, so each case has to fail for its own
  // reason and not just fail.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* says;
  } cases[] = {
      {"no secret", {"--secrets", d, "dbpw"}, "", "no database password on standard input"},
      {"empty line", {"--secrets", d, "admin"}, "\n", "no administrator password on standard input"},
      {"bad time", {"--secrets", d, "admin", "--set-time", "yesterday"}, "pw\n", "--set-time"},
      {"odd secret", {"--secrets", d, "api-key", "--identifier", "a", "--key", "K", "--hostname", "h"},
       "seven77\n", "multiple of 8"},
      {"no command", {"--secrets", d}, "", "subcommand"},
      {"no directory", {"dbpw"}, "pw\n", "--secrets"},
  };
  for (const auto& c : cases) {
    Ran r = RunWriter(c.args, c.input);
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << ": " << r.output;
  }
  EXPECT_TRUE(fs::is_empty(d));  // nothing written for any of them

  // A store it cannot open is left as it is.
  ASSERT_FALSE(jorv::util::WriteFile(d + "/api.enc", "{not json", 0600));
  Ran r = RunWriter({"--secrets", d, "dbpw"}, "pw\n");
  // Here the arguments are fine and the store is not; the status must be 1, whereas the cases
  // above accept any status but 0.
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(*jorv::util::ReadFile(d + "/api.enc"), "{not json");
}

}  // namespace
}  // namespace jorv::controlagent::pod
