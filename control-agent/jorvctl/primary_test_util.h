// Tests' arrangement for `jorvctl primary` as a real process: kuvo-standin
// as a child process (every session on one port, either certificate mode)
// with the agent's administrator, a MariaDB server of the test's own with
// an account for the test user, the agent's store written by
// api-store-writer, and jorvctl run as the unprivileged test user
// (JORV_TEST_USER, made by scripts/test-user) with its output in files.
// Needs root, to run the agent as that user.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logs/logtest.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/standin_process.h"
#include "platform/storage-server/tls_identity.h"
#include "security/sec/cert.h"
#include "security/sec/ossl.h"

namespace jorv::controlagent::jorvctl::testing {

using logs::testing::ReadFile;
using logs::testing::TempDir;
using namespace std::chrono_literals;

inline constexpr const char* kAdmin = "VARNEL-JORV-ADMIN";
inline constexpr const char* kAdminPw = "Adm1n-pw-of-the-test";
inline constexpr const char* kDbPw = "jorvctl-test-db-pw";

inline bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct TestUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// The unprivileged user of the test run; fails the test when none is named.
inline std::optional<TestUser> testUser() {
  const char* name = std::getenv("JORV_TEST_USER");
  if (!name || !*name) {
    ADD_FAILURE() << "JORV_TEST_USER must name the unprivileged test user (eval \"$(scripts/test-user)\")";
    return std::nullopt;
  }
  passwd* pw = ::getpwnam(name);
  if (!pw) {
    ADD_FAILURE() << "no such user " << name;
    return std::nullopt;
  }
  return TestUser{name, pw->pw_uid, pw->pw_gid, pw->pw_dir};
}

// How the child process runs: as root (no user), or as the user with
// extra supplementary groups.
struct RunAs {
  const TestUser* user = nullptr;
  std::vector<gid_t> extraGroups;
};

// Runs argv in dir (standard input closed, output and error to the files)
// with the identity of `as` and extra environment entries. The pid.
inline pid_t spawn(std::vector<std::string> argv, const std::string& dir, const std::string& outPath,
                   const std::string& errPath, const RunAs& as, const std::vector<std::string>& env = {},
                   const std::string& inPath = "") {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envs = env;
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) ::_exit(127);
    ::close(0);
    if (!inPath.empty() && ::open(inPath.c_str(), O_RDONLY) != 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (as.user) {
      std::vector<gid_t> groups{as.user->gid};
      groups.insert(groups.end(), as.extraGroups.begin(), as.extraGroups.end());
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(as.user->gid) != 0 ||
          ::setuid(as.user->uid) != 0)
        ::_exit(126);
      ::setenv("HOME", as.user->home.c_str(), 1);
      ::setenv("USER", as.user->name.c_str(), 1);
    }
    for (auto& e : envs) ::putenv(e.data());
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// A child process; killed at the end when still running.
class Process {
 public:
  Process() = default;
  Process(pid_t pid, std::string out, std::string err) : out_(std::move(out)), err_(std::move(err)), pid_(pid) {}
  ~Process() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait(30s);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit status once it ended (128 + signal when killed); -1 when it
  // still runs after limit.
  int Wait(std::chrono::seconds limit) {
    if (status_ >= 0 || pid_ <= 0) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool Running() { return Wait(0s) < 0; }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs a program to its end as root; its exit status and both outputs.
struct Ran {
  int status = -1;
  std::string out, err;
};
inline Ran runToEnd(const std::vector<std::string>& argv, const std::string& dir, const RunAs& as = {},
                    const std::vector<std::string>& env = {}, const std::string& input = "") {
  static std::atomic<int> n{0};
  const int i = ++n;
  const std::string out = fmt::format("{}/run{}.out", dir, i), err = fmt::format("{}/run{}.err", dir, i);
  std::string in;
  if (!input.empty()) {
    in = fmt::format("{}/run{}.in", dir, i);
    std::ofstream(in) << input;
  }
  Process p(spawn(argv, dir, out, err, as, env, in), out, err);
  Ran r;
  r.status = p.Wait(120s);
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

// One HTTPS request over a fresh TLS connection to 127.0.0.1:port, the
// server's certificate not checked; with extra header lines ("Name: value"),
// a client certificate and a body when given. The raw reply, or nullopt when the
// handshake or the exchange failed.
inline std::optional<std::string> httpsRequest(uint16_t port, const std::string& method, const std::string& target,
                                               const std::vector<std::string>& headers = {}, X509* cert = nullptr,
                                               EVP_PKEY* key = nullptr, const std::string& body = "") {
  sec::SSLCtxPtr ctx = sec::AdoptSSLCtx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (cert && (SSL_CTX_use_certificate(ctx.get(), cert) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key) != 1))
    return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  std::optional<std::string> reply;
  if (SSL_connect(ssl) == 1) {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
    for (const std::string& h : headers) req += h + "\r\n";
    if (!body.empty()) req += fmt::format("Content-Length: {}\r\n", body.size());
    req += "\r\n" + body;
    if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0) {
      std::string got;
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      if (!got.empty()) reply = got;
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  return reply;
}

inline std::optional<std::string> httpsGet(uint16_t port, const std::string& target, X509* cert = nullptr,
                                           EVP_PKEY* key = nullptr) {
  return httpsRequest(port, "GET", target, {}, cert, key);
}

// A MariaDB server of the test's own (scripts/mariadb, its data copied from
// the build tree's template), with an account for the test user; killed
// with the object, or once the test's process has ended.
class OwnDatabase {
 public:
  OwnDatabase() { ::chmod(dir_.path().c_str(), 0755); }
  ~OwnDatabase() {
    const pid_t pid = static_cast<pid_t>(std::atoi(ReadFile(dir_.path() + "/mysqld.pid").c_str()));
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return;
    eventually([&] { return ::kill(pid, 0) != 0; }, 30s);
  }
  OwnDatabase(const OwnDatabase&) = delete;
  OwnDatabase& operator=(const OwnDatabase&) = delete;

  bool Start(const std::string& osUser) {
    Ran r = runToEnd({"/usr/bin/env", "JORV_DB_DIR=" + dir_.path(), std::string("JORV_DB_TEMPLATE=") + JORV_MARIADB_TEMPLATE,
                      fmt::format("JORV_DB_OWNER_PID={}", ::getpid()), "JORV_TEST_DB_USER=jorvtest",
                      "JORV_TEST_DB_PASSWORD=jorvtest-pw", "JORV_TEST_DB_OS_USER=" + osUser,
                      std::string("JORV_TEST_DB_OS_PASSWORD=") + kDbPw, JORV_MARIADB_SCRIPT, "start"},
                     dir_.path());
    port_ = static_cast<unsigned>(std::atoi(ReadFile(dir_.path() + "/port").c_str()));
    if (r.status != 0 || port_ == 0) {
      ADD_FAILURE() << "the test's MariaDB server did not start: " << r.err;
      return false;
    }
    return true;
  }
  unsigned port() const { return port_; }

  // The first column of the first row of a query through the test account
  // ("" when none or on a failure, which fails the test).
  std::string Query(const std::string& sql) {
    MYSQL* m = mysql_init(nullptr);
    std::string out;
    if (!mysql_real_connect(m, "127.0.0.1", "jorvtest", "jorvtest-pw", nullptr, port_, nullptr, 0) ||
        mysql_query(m, sql.c_str()) != 0) {
      ADD_FAILURE() << "query " << sql << ": " << mysql_error(m);
    } else if (MYSQL_RES* res = mysql_store_result(m)) {
      if (MYSQL_ROW row = mysql_fetch_row(res); row && row[0]) out = row[0];
      mysql_free_result(res);
    }
    mysql_close(m);
    return out;
  }

 private:
  TempDir dir_;
  unsigned port_ = 0;
};

}  // namespace jorv::controlagent::jorvctl::testing
