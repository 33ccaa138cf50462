/*
 * Tests the password check from the request's bytes up to a run as another OS user. The fixture
 * supplies a directory for the socket, a hand-moved clock and the current user's account. Tests
 * that need the service start it there, register users and faults through Send, and then run the
 * client through Ask, which flattens the result for comparison. The client tests build their own
 * Defenders, so failures do not carry over from one test to the next.
 */
#include "control-agent/user/os_cred.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/logs/logtest.h"
#include "common/util/testing_tz.h"
#include "control-agent/user/defender.h"
#include "control-agent/user/local_time_internal.h"
#include "control-agent/user/testing_clock.h"
#include "control-agent/user/testing_password_check.h"

namespace jorv::controlagent::user {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::Account;
using testing::PasswordCheckService;
using testing::TestClock;

// Iterates as unsigned char, because a negative char shifted right would index outside the digits.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(OSCredRequest, GoldenBytes) {
  struct Case {
    const char* what;
    std::string name, pwd;
    std::string nameField, pwdField;  // the 256 bytes expected in each
  };
  // longer has 259 bytes, and its last three must not spill from the name's field into the
  // password's.
  const std::string full(256, 'u'), longer = std::string(256, 'v') + "cut";
  const std::vector<Case> cases = {
      {"short", "alice", "s3cret", "alice" + std::string(251, '\0'), "s3cret" + std::string(250, '\0')},
      {"empty password", "bob", "", "bob" + std::string(253, '\0'), std::string(256, '\0')},
      {"a name of 256 bytes fills its field, no terminator", full, "p", full, "p" + std::string(255, '\0')},
      {"longer ones are cut at 256", longer, longer, longer.substr(0, 256), longer.substr(0, 256)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string req = OSCredValidRequest(c.name, c.pwd);
    ASSERT_EQ(req.size(), 520u);
    // ReqType 1, Length 520 (0x208), little-endian.
    EXPECT_EQ(Hex(req.substr(0, 8)), "0100000008020000");
    EXPECT_EQ(req.substr(8, 256), c.nameField);
    EXPECT_EQ(req.substr(264, 256), c.pwdField);
  }
}

// On success code is 0 and message empty; on an error ok and value are both false. ok with value
// false is the plain refusal of another user's name.
struct Outcome {
  bool ok = false;
  bool value = false;
  int64_t code = 0;
  std::string message;
};

Outcome Ask(Defender& d, const PasswordCheck& pc, const std::string& name, const std::string& pwd) {
  auto r = IsCurrentOSCred(d, pc, name, pwd);
  if (r.ok()) return {true, *r, 0, ""};
  return {false, false, errors::Code(r.error()), r.error().Message()};
}

// gtest builds a new fixture for each test, so clock_ is back at 09:30:00. The socket path repeats
// the layout the client expects under HOME, which lets a test point HOME at the directory.
class OSCredTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto me = testing::CurrentAccount();
    ASSERT_TRUE(me) << "the test process's user has no account";
    me_ = *me;
    ASSERT_FALSE(dir_.path().empty());
    socket_ = dir_.path() + "/" + kQuarnInstanceDir + "/" + kPasswordCheckSocket;
  }

  std::unique_ptr<PasswordCheckService> StartService(std::optional<Account> as = std::nullopt) {
    auto s = std::make_unique<PasswordCheckService>(JORV_PASSWORD_CHECK, socket_, as);
    // EXPECT, since gtest's ASSERT returns void and cannot stand in a function with a result;
    // callers assert ok() themselves.
    EXPECT_TRUE(s->ok()) << "the password-check service did not start at " << socket_;
    return s;
  }

  PasswordCheck Check(milliseconds timeout = seconds(10)) { return PasswordCheck{socket_, timeout}; }

  logs::testing::TempDir dir_;
  std::string socket_;
  Account me_;
  TestClock clock_{util::Time::Date(2026, 7, 1, 9, 30, 0)};
};

// Every reply the service can give, over its real socket.
TEST_F(OSCredTest, Replies) {
  struct Case {
    const char* what;
    std::vector<std::string> faults;
    std::string pwd;
    milliseconds timeout;
    Outcome want;
    size_t failures;  // counted on the user's record
  };
  const std::string right = "right pw";
  // A failure is counted just where a well-formed reply carries a nonzero Result; short,
  // mismatched or absent replies say nothing about the password and leave 0. Sixteen bytes coded
  // 16 pass, since the coded length must match what arrived rather than be 12.
  const std::vector<Case> cases = {
      {"accepted", {}, right, seconds(10), {true, true, 0, ""}, 0},
      {"a wrong password", {}, "wrong", seconds(10),
       {false, false, 1, "invalid username or password, status code 1"}, 1},
      {"Result 3", {"fault result 3"}, right, seconds(10),
       {false, false, 1, "invalid username or password, status code 3"}, 1},
      {"12 bytes coded 16", {"fault length 16"}, right, seconds(10), {false, false, 5, "received 12, coded 16"}, 0},
      {"16 bytes coded 16", {"fault size 16"}, right, seconds(10), {true, true, 0, ""}, 0},
      {"16 bytes coded 12", {"fault size 16", "fault length 12"}, right, seconds(10),
       {false, false, 5, "received 16, coded 12"}, 0},
      {"8 bytes", {"fault size 8"}, right, seconds(10),
       {false, false, 5, "a reply of 8 bytes from the password check is too short"}, 0},
      {"closed without a reply", {"fault close"}, right, seconds(10),
       {false, false, 5, "the password check closed the connection without a reply"}, 0},
      {"a delayed reply is waited for", {"fault delay 300"}, right, seconds(10), {true, true, 0, ""}, 0},
      {"no reply within the limit", {"fault noreply"}, right, milliseconds(300),
       {false, false, 5, "the password check at " + socket_ + " did not answer within 300ms"}, 0},
  };
  auto service = StartService();
  ASSERT_TRUE(service->ok());
  ASSERT_EQ(service->Send("user " + me_.name + " " + right), "ok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the faults of the case before, as one service answers them all.
    ASSERT_EQ(service->Send("fault none"), "ok");
    for (const std::string& f : c.faults) ASSERT_EQ(service->Send(f), "ok");
    // A new defender for each case keeps the expected count at 0 or 1 instead of a running total.
    Defender d(clock_);
    Outcome got = Ask(d, Check(c.timeout), me_.name, c.pwd);
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.value, c.want.value);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.message, c.want.message);
    auto rec = d.Find(me_.name);
    ASSERT_NE(rec, nullptr) << "the user's record is made on first use";
    EXPECT_EQ(rec->Type, SERVICE_ACC);
    EXPECT_EQ(rec->Copy().Fails.size(), c.failures);
  }
}

// One exchange with the service over a plain socket: the reply's bytes.
std::string Exchange(const std::string& path, const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    // Ends the sending side, so the service can see a request of 100 bytes as finished instead of
    // waiting for the other 420.
    shutdown(fd, SHUT_WR);
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

// The stand-in's own rules, which the client tests rely on.
TEST(PasswordCheckService, RequestsAndInput) {
  logs::testing::TempDir dir;
  const std::string path = dir.path() + "/QUVDB1/quvdbauth";
  PasswordCheckService service(JORV_PASSWORD_CHECK, path);
  ASSERT_TRUE(service.ok());
  // 300 bytes, against a request for 256 n and an x: both are cut to the same 256 bytes, so they
  // match.
  const std::string longName(300, 'n');
  ASSERT_EQ(service.Send("user alice two words"), "ok");
  ASSERT_EQ(service.Send("user " + longName + " pw"), "ok");
  EXPECT_EQ(service.Send("fault bogus"), "error unknown fault \"bogus\"");
  EXPECT_EQ(service.Send("fault size 300"), "error fault size needs a number up to 256");
  EXPECT_EQ(service.Send("hello"), "error unknown line \"hello\"");

  std::string wrongType = OSCredValidRequest("alice", "two words");
  wrongType[0] = 2;
  struct Case {
    const char* what;
    std::string request;
    std::string reply;  // hex
  };
  // Expected replies are three little-endian numbers: type 1, length 12 (0c), then the result,
  // here 0 for a match, 1 for a wrong password or unknown user and 2 for a request of another type
  // or size.
  const std::vector<Case> cases = {
      {"valid", OSCredValidRequest("alice", "two words"), "010000000c00000000000000"},
      {"wrong password", OSCredValidRequest("alice", "two"), "010000000c00000001000000"},
      {"unknown user", OSCredValidRequest("bob", "two words"), "010000000c00000001000000"},
      {"names compared as their first 256 bytes", OSCredValidRequest(std::string(256, 'n') + "x", "pw"),
       "010000000c00000000000000"},
      {"not of type 1", wrongType, "010000000c00000002000000"},
      {"short", OSCredValidRequest("alice", "two words").substr(0, 100), "010000000c00000002000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(Exchange(path, c.request)), c.reply);
  }
  EXPECT_EQ(service.Stop(), 0);
  struct stat st{};
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket is removed when the input ends";
}

TEST(OSCredCheck, TheServiceIsGivenTenSeconds) {
  EXPECT_EQ(PasswordCheck{}.timeout, seconds(10));
  EXPECT_EQ(PasswordCheck{}.socketPath, "") << "the place under HOME";
}

// No service is started, so connecting fails. The system's error text ends the message, so the
// comparison stops at the prefix.
TEST_F(OSCredTest, NoServiceIsCode5) {
  Defender d(clock_);
  Outcome got = Ask(d, Check(), me_.name, "pw");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.code, 5);
  EXPECT_EQ(got.message.rfind("connecting to the password check at " + socket_ + ": ", 0), 0u) << got.message;
}

TEST_F(OSCredTest, OtherNamesAreRefusedWithoutErrorOrRecord) {
  auto service = StartService();
  ASSERT_TRUE(service->ok());
  // The service would accept this pair, so a false value shows that the name itself was refused.
  ASSERT_EQ(service->Send("user someone-else pw"), "ok");
  Defender d(clock_);
  for (const std::string& name : std::vector<std::string>{"someone-else", me_.name + "x", ""}) {
    Outcome got = Ask(d, Check(), name, "pw");
    EXPECT_TRUE(got.ok) << got.message;
    EXPECT_FALSE(got.value);
    EXPECT_EQ(d.Find(name), nullptr);
  }
}

// Five refused passwords lock the user for 5 minutes: while locked even the
// right password is refused without asking the service, and not counted.
TEST_F(OSCredTest, LockedAccountIsRefusedBeforeTheService) {
  util::testing::ScopedTZ tz("UTC0");
  auto service = StartService();
  ASSERT_TRUE(service->ok());
  ASSERT_EQ(service->Send("user " + me_.name + " good"), "ok");
  Defender d(clock_);
  for (int i = 0; i < 5; i++) {
    Outcome got = Ask(d, Check(), me_.name, "bad");
    ASSERT_EQ(got.code, 1);
    clock_.Advance(seconds(10));
  }
  // Locked at the fifth, 40 s after the first: till 09:35:40.
  ASSERT_EQ(service->Stop(), 0);
  Outcome locked = Ask(d, Check(), me_.name, "good");
  EXPECT_FALSE(locked.ok);
  EXPECT_EQ(locked.code, 1);
  EXPECT_EQ(locked.message, "account is locked in till 2026-07-01 09:35:40");
  EXPECT_EQ(d.Find(me_.name)->Copy().Fails.size(), 5u);

  // Now 09:35:50, ten seconds past the lock. It ends by the clock alone, with no recomputation.
  clock_.Advance(minutes(5));
  service = StartService();
  ASSERT_TRUE(service->ok());
  ASSERT_EQ(service->Send("user " + me_.name + " good"), "ok");
  Outcome open = Ask(d, Check(), me_.name, "good");
  EXPECT_TRUE(open.ok) << open.message;
  EXPECT_TRUE(open.value);
}

TEST_F(OSCredTest, TheLockMessageShowsTheLocalClock) {
  util::testing::ScopedTZ tz("JST-9");
  Defender d(clock_);
  // The record is made beforehand and FindOrAdd picks it up. The lock is decided before any socket
  // is opened, so no service runs here.
  auto rec = d.Add(me_.name, SERVICE_ACC);
  for (int i = 0; i < 5; i++) rec->AddFailedAttempt(clock_.Now(), "");
  rec->CalculateNextTime();
  Outcome got = Ask(d, Check(), me_.name, "any");
  EXPECT_EQ(got.code, 1);
  // 09:30 UTC plus 5 minutes is 09:35, which JST-9, nine hours ahead, shows as 18:35.
  EXPECT_EQ(got.message, "account is locked in till 2026-07-01 18:35:00");
}

// The default place of the service: the instance directory under $HOME.
TEST_F(OSCredTest, TheServiceUnderHome) {
  const char* old = std::getenv("HOME");
  // The text is copied because setenv may invalidate getenv's pointer; the optional keeps an unset
  // HOME apart from an empty one.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  auto restore = [&] {
    if (saved) setenv("HOME", saved->c_str(), 1);
    else unsetenv("HOME");
  };
  auto service = StartService();
  ASSERT_TRUE(service->ok());
  ASSERT_EQ(service->Send("user " + me_.name + " pw"), "ok");

  Defender d(clock_);
  // The asserts that can leave the test come before HOME is changed, and restore() runs before the
  // expectations, so later tests find HOME as it was.
  setenv("HOME", dir_.path().c_str(), 1);
  Outcome got = Ask(d, PasswordCheck{}, me_.name, "pw");
  unsetenv("HOME");
  Outcome noHome = Ask(d, PasswordCheck{}, me_.name, "pw");
  restore();
  EXPECT_TRUE(got.ok) << got.message;
  EXPECT_TRUE(got.value);
  EXPECT_FALSE(noHome.ok);
  EXPECT_EQ(noHome.code, 5);
  EXPECT_EQ(noHome.message, "the environment variable HOME is not set");
}

// What the instance owner's agent sees: the service runs as the test user
// (scripts/test-user) with its socket 0600, and IsCurrentOSCred runs as that
// user too, with its home under HOME. As root the test forks and becomes
// the user; as that user it runs directly.
TEST_F(OSCredTest, AsTheTestUser) {
  const char* envName = std::getenv("JORV_TEST_USER");
  ASSERT_TRUE(envName && *envName)
      << "JORV_TEST_USER is not set: run the tests through scripts/test, or eval \"$(scripts/test-user)\" first";
  auto user = testing::LookUpAccount(envName);
  ASSERT_TRUE(user) << "the test user " << envName << " has no account";
  // With uid 0 the name root would be the agent's own user, and the third check below expects it
  // to be refused as another's.
  ASSERT_NE(user->uid, 0u);
  const bool asRoot = getuid() == 0;
  ASSERT_TRUE(asRoot || getuid() == user->uid) << "run this test as root or as the test user " << user->name;

  // A home of the test user's own inside the test's directory, so runs at
  // once do not share a socket.
  const std::string home = dir_.path() + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  if (asRoot) {
    // Search permission lets the test user pass through root's directory to its home without
    // listing it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
    ASSERT_EQ(chown(home.c_str(), user->uid, user->gid), 0);
  }
  socket_ = home + "/" + kQuarnInstanceDir + "/" + kPasswordCheckSocket;
  // As root the service is given the account to run as; otherwise this process is that user
  // already.
  auto service = StartService(asRoot ? std::optional<Account>(*user) : std::nullopt);
  ASSERT_TRUE(service->ok());
  ASSERT_EQ(service->Send("user " + user->name + " owner pw"), "ok");
  // A password the service would accept for root, so the refusal below must come from the name
  // comparison.
  ASSERT_EQ(service->Send("user root root pw"), "ok");

  struct stat st{};
  ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, user->uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // One line a check: "<ok> <value> <code> <message>".
  auto checks = [&]() {
    std::string out;
    Defender d(clock_);
    PasswordCheck pc;  // the place under HOME
    for (const auto& [name, pwd] : std::vector<std::pair<std::string, std::string>>{
             {user->name, "owner pw"}, {user->name, "not it"}, {"root", "root pw"}}) {
      Outcome o = Ask(d, pc, name, pwd);
      out += std::to_string(o.ok) + " " + std::to_string(o.value) + " " + std::to_string(o.code) + " " + o.message +
             "\n";
    }
    return out;
  };
  std::string got;
  if (asRoot) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The change of user and of HOME stays in the child, so the parent keeps its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      // _exit skips destructors and gtest's own exit steps, which belong to the parent: the child
      // holds copies of service and dir_. Status 2 means the user change failed, 3 a short write.
      if (!testing::BecomeAccount(*user)) _exit(2);
      setenv("HOME", home.c_str(), 1);
      std::string out = checks();
      ssize_t n = write(fds[1], out.data(), out.size());
      _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
    }
    // The parent's own write end must go, or the read loop would never see the end of the pipe.
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the check as " << user->name << " failed";
  } else {
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    setenv("HOME", home.c_str(), 1);
    got = checks();
    setenv("HOME", saved.c_str(), 1);
  }
  // Accepted; refused by the service; then root, a false value with no error. An empty message
  // leaves the space at the line's end.
  EXPECT_EQ(got,
            "1 1 0 \n"
            "0 0 1 invalid username or password, status code 1\n"
            "1 0 0 \n");
}

}  // namespace
}  // namespace jorv::controlagent::user
