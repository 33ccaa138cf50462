// gen-key, ls-keys and rm-key as jorvctl processes over real store files,
// with no agent running, and refused while the store's lock is held.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/logs/logtest.h"
#include "common/util/scramble.h"
#include "control-agent/pod/core/store_lock.h"
#include "control-agent/pod/credentials/secret_store.h"
#include "security/sec/secret_store.h"

// Each test runs the program named by JORVCTL as a child process on a temporary directory, then
// judges it by its exit status, its captured output and the files it leaves. The fixture writes a
// configuration naming the secret directory; a test may seed a store there with writeStore, launch
// commands through run, and reopen the store with readStore. Test and child share no memory, so
// state passes between them on disk, and a seeded store must be written before the run that needs
// it. Where a test takes the store's lock, this process holds it while the child tries.
extern char** environ;

namespace jorv::service {
namespace {

using logs::testing::ReadFile;
using logs::testing::TempDir;

// The status stays -1 if the process never started, so it can't be taken for an exit code.
struct Ran {
  int status = -1;
  std::string out, err;
};

Ran run(const std::string& dir, std::vector<std::string> args, const std::string& input = "") {
  const char* bin = std::getenv("JORVCTL");
  if (!bin || !*bin) {
    ADD_FAILURE() << "JORVCTL must name the jorvctl program";
    return {};
  }
  args.insert(args.begin(), bin);
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must not grow or change from here until
  // the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = dir + "/run.out", err = dir + "/run.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string in = dir + "/run.in";
  // The temporary stream closes, and so flushes, at the end of this statement, before the child
  // opens the file. With no input the file is empty, and a child that reads it meets end of file
  // at once instead of waiting on a terminal.
  std::ofstream(in) << input;
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Ran r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    // A signal can interrupt the wait before the child ends, so only that error is retried.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal is reported the way a shell does it: signal 11 gives 139, which
    // can't be mistaken for the 0 or 1 the tests expect.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// The mask drops the file type and keeps the permission and set-id bits: a regular file's 0100600
// becomes 0600. A missing file gives 0, which fails a comparison with 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class KeyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    secret_ = dir_.path() + "/secret";
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_EQ(::mkdir(secret_.c_str(), 0700), 0);
    config_ = dir_.path() + "/config_primary.json";
    // The paths go into the JSON unescaped, so the temporary directory's name must hold no quote
    // or backslash.
    std::ofstream(config_) << R"({"pod": {"kuvo_addr": "127.0.0.1", "kuvo_port": 1500, "secret_path": ")" << secret_
                           << R"(", "log_path": ")" << dir_.path() << R"(/log"}})";
  }

  // A failed read is recorded as a test failure, yet a fresh store is returned, so callers can
  // dereference the result without a null check.
  std::shared_ptr<sec::AgentCommonConfig> readStore() {
    auto s = sec::ReadAgentCommonConfigurationFile(secret_, controlagent::pod::kAPIStoreName);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : sec::AgentCommonConfig::New();
  }

  // A store holding an API key in use, a revoked one and a registration key.
  void writeStore() {
    auto s = sec::AgentCommonConfig::New();
    s->Encrypt();
    // The fatal assertion inside returns from this lambda alone, so writeStore carries on after a
    // failed add; the test is still marked failed.
    auto add = [&](const std::string& key, const std::string& secret, util::Time revoked) {
      auto k = std::make_shared<sec::APIKey>();
      k->Identifier = "acct-" + key.substr(0, 3);
      k->Key = key;
      k->Secret = secret;
      // The final 890 is finer than a second; the listings are expected to drop it and show
      // 2026-03-04T05:06:07Z.
      k->Created = util::Time::Date(2026, 3, 4, 5, 6, 7, 890);
      k->Revoked = revoked;
      k->Hostname = "host-" + key.substr(0, 3);
      ASSERT_FALSE(s->Add(key, k, sec::APIKeyType));
    };
    // An infinite revocation time stands for a key still in use, which the listing shows as an
    // empty field. The secret is one repeated letter, so that even a piece of it is easy to find
    // in output.
    add(liveKey_, std::string(40, 'S'), sec::PlusInfiniteTime);
    add(revokedKey_, std::string(40, 'T'), util::Time::Date(2026, 5, 6, 7, 8, 9, 123));
    ASSERT_FALSE(s->Add(regKey_, util::Time::Date(2026, 1, 2, 3, 4, 5), sec::RegistrationKeyType));
    ASSERT_FALSE(s->WriteFile(secret_, controlagent::pod::kAPIStoreName));
  }

  TempDir dir_;
  std::string secret_, config_;
  // The first three letters feed the expected names, such as host-LIV and acct-REV, so changing a
  // key here means changing the tables below.
  const std::string liveKey_ = "LIVEkey000000001", revokedKey_ = "REVkey0000000002";
  const std::string regKey_ = "REGkey0000000000000000000000000000000003";
};

TEST_F(KeyCommands, GenKeyWithoutStoreMakesEncryptedStoreOfThatKey) {
  Ran r = run(dir_.path(), {"service", "gen-key", "-c", config_});
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output must be the 40 characters of the key and a newline, nothing else, so that a
  // script can take it as it is.
  ASSERT_EQ(r.out.size(), 41u) << r.out;
  const std::string key = r.out.substr(0, 40);
  EXPECT_EQ(r.out.back(), '\n');
  // The cast matters because isalnum is undefined for negative values, which a plain char may
  // hold.
  for (char c : key) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << key;

  const std::string enc = secret_ + "/api.enc", pwd = secret_ + "/api.pwd";
  EXPECT_EQ(modeOf(enc), 0600u);
  EXPECT_EQ(modeOf(pwd), 0600u);
  EXPECT_FALSE(contains(ReadFile(enc), key)) << "the store file is sealed";
  auto store = readStore();
  EXPECT_TRUE(store->IsEncrypt());
  auto regs = store->GetAllRegistrationKeys();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs.begin()->first, key);
  EXPECT_TRUE(store->GetAllAPIKeys().empty());

  // A second key joins the first in the same store.
  Ran again = run(dir_.path(), {"service", "gen-key", "-c", config_});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(readStore()->GetAllRegistrationKeys().size(), 2u);
}

TEST_F(KeyCommands, ListsEveryLayoutWithoutSecrets) {
  writeStore();
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
  };
  // A key in use keeps its empty revocation field in the layouts without labels: a blank line
  // under -N, before the blank line that ends the block, and a trailing separator under -d. A
  // registration key's row opens with two empty fields, for host and identifier. The default
  // layout's revocation label has no colon, unlike the others.
  const std::vector<Case> cases = {
      {{},
       {"Hostname:", "host-LIV", "Type:", "API Key", "Key:", liveKey_, "Creation Time:", "2026-03-04T05:06:07Z",
        "Revocation Time", "2026-05-06T07:08:09Z", "Open Registration Key", regKey_, "2026-01-02T03:04:05Z"},
       {"Revocation Time:"}},
      {{"-N"},
       {"host-LIV\nacct-LIV\nAPI Key\n" + liveKey_ + "\n2026-03-04T05:06:07Z\n\n\n",
        "host-REV\nacct-REV\nAPI Key\n" + revokedKey_ + "\n2026-03-04T05:06:07Z\n2026-05-06T07:08:09Z\n\n",
        "Open Registration Key\n" + regKey_ + "\n2026-01-02T03:04:05Z\n\n"},
       {"Hostname", "Type:"}},
      {{"-d", ","},
       {"Hostname,Identifier,Type,Key,Creation Time,Revocation Time\n",
        "host-LIV,acct-LIV,API Key," + liveKey_ + ",2026-03-04T05:06:07Z,\n",
        "host-REV,acct-REV,API Key," + revokedKey_ + ",2026-03-04T05:06:07Z,2026-05-06T07:08:09Z\n",
        ",,Open Registration Key," + regKey_ + ",2026-01-02T03:04:05Z,\n"},
       {}},
      {{"-d", ";", "-N"}, {"host-LIV;acct-LIV;API Key;" + liveKey_ + ";2026-03-04T05:06:07Z;\n"}, {"Hostname"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"service", "ls-keys", "-u", "someone", "-c", config_};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Ran r = run(dir_.path(), args);
    const std::string name = ::testing::PrintToString(c.extra);
    ASSERT_EQ(r.status, 0) << name << r.err;
    for (const std::string& h : c.has) EXPECT_TRUE(contains(r.out, h)) << name << " lacks " << h << ":\n" << r.out;
    for (const std::string& h : c.hasNot) EXPECT_FALSE(contains(r.out, h)) << name << " has " << h << ":\n" << r.out;
    // Eight letters in a row are enough to catch a secret printed only in part.
    EXPECT_FALSE(contains(r.out, "SSSSSSSS") || contains(r.out, "TTTTTTTT")) << name << ": a secret shown";
  }

  // Aligned: the labels of one block share the widest label's column (10
  // blanks after it), so a revoked key's block is one wider.
  Ran aligned = run(dir_.path(), {"service", "ls-keys", "-u", "someone", "-c", config_});
  // Creation Time: is 14 wide, so values start after 24 columns and Key: is followed by 20 blanks.
  // In the revoked block Revocation Time is 15 wide, which makes it 25.
  EXPECT_TRUE(contains(aligned.out, "Key:                    " + liveKey_ + "\n")) << aligned.out;
  EXPECT_TRUE(contains(aligned.out, "Revocation Time          2026-05-06T07:08:09Z\n")) << aligned.out;

  const std::string file = dir_.path() + "/keys.txt";
  Ran toFile = run(dir_.path(), {"service", "ls-keys", "-u", "someone", "-c", config_, "-o", file});
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  EXPECT_FALSE(contains(toFile.out, liveKey_)) << "the listing goes to the file alone";
  EXPECT_EQ(modeOf(file), 0600u);
  // Standard output may carry text ahead of the listing, so the comparison starts at the first
  // label.
  EXPECT_EQ(ReadFile(file), aligned.out.substr(aligned.out.find("Hostname:")));
}

TEST_F(KeyCommands, RevokesOffline) {
  writeStore();
  auto rm = [&](const std::string& key) { return run(dir_.path(), {"service", "rm-key", "-u", "someone", "-k", key, "-c", config_}); };

  Ran api = rm(liveKey_);
  ASSERT_EQ(api.status, 0) << api.err;
  auto keys = readStore()->GetAllAPIKeys();
  ASSERT_EQ(keys.count(liveKey_), 1u) << "the record stays";
  // Revoking an API key marks its record and keeps it, while a registration key, below, is removed
  // outright.
  EXPECT_TRUE(keys[liveKey_]->IsRevoked());
  EXPECT_EQ(keys[liveKey_]->Identifier, "acct-LIV");
  // The store holds the secret in scrambled form, so it is unscrambled before comparing.
  EXPECT_EQ(*util::SecUnObfuscateKey(keys[liveKey_]->Secret), std::string(40, 'S')) << "the secret kept intact";

  Ran reg = rm(regKey_);
  ASSERT_EQ(reg.status, 0) << reg.err;
  EXPECT_TRUE(readStore()->GetAllRegistrationKeys().empty());

  // Taken after both revocations, so the comparison covers the unknown key's run alone.
  const std::string before = ReadFile(secret_ + "/api.enc");
  Ran unknown = rm("no-such-key");
  EXPECT_EQ(unknown.status, 0) << unknown.err;
  EXPECT_EQ(ReadFile(secret_ + "/api.enc"), before) << "nothing changed";

  // The revocation shows in the listing.
  Ran ls = run(dir_.path(), {"service", "ls-keys", "-u", "someone", "-c", config_, "-d", ","});
  // The revocation time comes from the clock at the run, so only the start of its year is matched.
  // A key still in use would have a newline straight after that comma and fail here.
  EXPECT_TRUE(contains(ls.out, "API Key," + liveKey_ + ",2026-03-04T05:06:07Z,20")) << ls.out;
}

TEST_F(KeyCommands, FailuresExitOne) {
  // No store to revoke in.
  Ran none = run(dir_.path(), {"service", "rm-key", "-u", "someone", "-k", regKey_, "-c", config_});
  EXPECT_EQ(none.status, 1) << none.err;
  Ran noConfig = run(dir_.path(), {"service", "gen-key", "-c", dir_.path() + "/missing.json"});
  EXPECT_EQ(noConfig.status, 1);
  // Neither failed command may leave a new store behind.
  EXPECT_FALSE(std::filesystem::exists(secret_ + "/api.enc"));

  writeStore();
  const std::string before = ReadFile(secret_ + "/api.enc");
  {
    // A holder of the store's lock, as a running primary is.
    auto lock = controlagent::pod::TryLockSecretStore(secret_);
    ASSERT_TRUE(lock.ok()) << lock.error().Message();
    const std::vector<std::vector<std::string>> cases = {
        {"service", "gen-key", "-c", config_},
        {"service", "rm-key", "-u", "someone", "-k", regKey_, "-c", config_},
        {"service", "ls-keys", "-u", "someone", "-c", config_},
    };
    for (const auto& c : cases) {
      Ran r = run(dir_.path(), c);
      EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c) << r.out << r.err;
      EXPECT_FALSE(contains(r.out, regKey_));
    }
    EXPECT_EQ(ReadFile(secret_ + "/api.enc"), before) << "the store is left to its holder";
  }
  // The lock ended with the block above. The same rm-key that was refused now succeeds, which
  // shows that the lock was the reason.
  Ran freed = run(dir_.path(), {"service", "rm-key", "-u", "someone", "-k", regKey_, "-c", config_});
  EXPECT_EQ(freed.status, 0) << freed.err;
  EXPECT_TRUE(readStore()->GetAllRegistrationKeys().empty());
}

// Beside a running agent the commands use its identity as it is: they ask
// no server for its certificate and make no file when there is none.
TEST_F(KeyCommands, ThroughARunningAgentTheIdentityIsOnlyRead) {
  // A storage server that would see any contact.
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The port is left at zero, so bind picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Once listening, the kernel completes connections by itself, so a contact would wait in the
  // queue until the accept at the end finds it.
  ASSERT_EQ(::listen(server, 8), 0);
  socklen_t n = sizeof a;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &n);
  // Replaces the configuration from SetUp, since the port is known only after the bind.
  std::ofstream(config_) << R"({"pod": {"kuvo_addr": "127.0.0.1", "kuvo_port": )" << ntohs(a.sin_port)
                         << R"(, "secret_path": ")" << secret_ << R"(", "log_path": ")" << dir_.path() << R"(/log"}})";
  writeStore();
  const std::string before = ReadFile(secret_ + "/api.enc");
  // Held until the test ends, so each command below finds the store taken.
  auto lock = controlagent::pod::TryLockSecretStore(secret_);
  ASSERT_TRUE(lock.ok()) << lock.error().Message();
  const std::vector<std::vector<std::string>> cases = {
      {"service", "gen-key", "-u", "someone", "-c", config_},
      {"service", "ls-keys", "-u", "someone", "-c", config_},
      {"service", "rm-key", "-u", "someone", "-k", regKey_, "-c", config_},
  };
  for (const auto& c : cases) {
    Ran r = run(dir_.path(), c, "a password\n");
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c) << r.out << r.err;
    // Exit status 1 is also what a plain refusal gives, so the message is needed to show that the
    // command stopped at the certificates.
    EXPECT_TRUE(contains(r.err, "Failed to prepare certificates")) << r.err;
  }
  for (const char* made : {"certificate.pem", "private.pem", "private.pwd", "CAs"})
    EXPECT_FALSE(std::filesystem::exists(secret_ + "/" + made)) << made;
  EXPECT_EQ(ReadFile(secret_ + "/api.enc"), before);
  // The socket is non-blocking, so with no connection queued accept fails at once instead of
  // hanging the test.
  EXPECT_LT(::accept(server, nullptr, nullptr), 0) << "the storage server was contacted";
  ::close(server);
}

}  // namespace
}  // namespace jorv::service
