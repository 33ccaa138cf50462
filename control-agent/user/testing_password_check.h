// Test helpers: the password-check service (platform/password-check) as a
// process of its own, optionally as another user, and the test user of
// scripts/test-user. For tests only.
//
// Start the service before a test starts threads of its own: running it as
// another user forks the test process.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace jorv::controlagent::user::testing {

// An OS account: what a test needs to act as it.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

inline std::optional<Account> LookUpAccount(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return Account{found->pw_name, found->pw_uid, found->pw_gid};
}

inline std::optional<Account> CurrentAccount() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return Account{found->pw_name, found->pw_uid, found->pw_gid};
}

// Becomes `a` for good (groups, group, user); in a forked child only.
inline bool BecomeAccount(const Account& a) {
  return setgroups(1, &a.gid) == 0 && setgid(a.gid) == 0 && setuid(a.uid) == 0;
}

// The running service, fed through its standard input; it ends when the
// object goes (its input closes).
class PasswordCheckService {
 public:
  // Starts `program --socket socketPath`, as `as` when given (the caller
  // is root), and waits until it listens; ok() tells whether it did.
  PasswordCheckService(const std::string& program, const std::string& socketPath,
                       std::optional<Account> as = std::nullopt) {
    // A service that ended makes Send fail instead of ending the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (as && !BecomeAccount(*as)) _exit(126);
      execl(program.c_str(), program.c_str(), "--socket", socketPath.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toService_ = in[1];
    fromService_ = out[0];
    if (pid_ < 0) return;
    listening_ = readLine().rfind("listening ", 0) == 0;
  }
  ~PasswordCheckService() { Stop(); }
  PasswordCheckService(const PasswordCheckService&) = delete;
  PasswordCheckService& operator=(const PasswordCheckService&) = delete;

  bool ok() const { return listening_; }

  // Sends one input line and gives the service's answer ("ok" once
  // applied); "" when the service is gone.
  std::string Send(const std::string& line) {
    std::string l = line + "\n";
    if (toService_ < 0 || write(toService_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    return readLine();
  }

  // Ends the service (its input closes) and waits for it; gives its exit
  // status, or -1.
  int Stop() {
    if (toService_ >= 0) close(toService_);
    toService_ = -1;
    int status = -1;
    if (pid_ > 0) {
      // Generous: the service only removes its socket and exits.
      for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || r < 0) break;
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        pollfd none{};
        poll(&none, 0, 10);
      }
      pid_ = -1;
    }
    if (fromService_ >= 0) close(fromService_);
    fromService_ = -1;
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // One line of the service's output, waited for at most 60 s.
  std::string readLine() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fromService_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fromService_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c;
      ssize_t n = read(fromService_, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  int toService_ = -1;
  int fromService_ = -1;
  bool listening_ = false;
};

}  // namespace jorv::controlagent::user::testing
