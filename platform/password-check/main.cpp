// password-check: the storage server instance's local password-check
// service, served on a unix socket for tests and the demo: see README.md.
//
// It answers each 520-byte request with a 12-byte reply whose Result is 0
// when the user and password match one given on standard input. Standard
// input also sets faults (a wrong Length, a forced Result, a delay, no
// reply), so a test can drive the client through every way out. Passwords
// are compared in constant time and never printed.
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

namespace {

constexpr const char* kProgram = "password-check";
constexpr uint32_t kValidatePassword = 1;
constexpr size_t kFieldSize = 256;
constexpr size_t kRequestSize = 8 + 2 * kFieldSize;  // 520
constexpr size_t kReplySize = 12;

// Result values of this service; only 0 (valid) has a meaning to clients.
constexpr uint32_t kValid = 0;
constexpr uint32_t kRefused = 1;    // unknown user or wrong password: not told apart
constexpr uint32_t kMalformed = 2;  // not a whole request of type 1 and Length 520

using Field = std::array<unsigned char, kFieldSize>;

// The field as the client fills it: the bytes cut at 256, zero-filled.
Field toField(const std::string& s) {
  Field f{};
  std::memcpy(f.data(), s.data(), std::min(s.size(), kFieldSize));
  return f;
}

struct Faults {
  std::optional<uint32_t> length;  // the Length written instead of the bytes sent
  std::optional<uint32_t> result;  // the Result written whatever the check says
  size_t size = kReplySize;        // bytes sent (zero-padded past 12)
  int delayMs = 0;                 // wait before the reply
  bool noReply = false;            // read the request, then hold the connection
  bool closeOnly = false;          // read the request, then close without a reply
};

class State {
 public:
  void SetUser(const std::string& name, const std::string& password) {
    std::lock_guard l(mu_);
    users_[toField(name)] = toField(password);
  }
  void SetFaults(const Faults& f) {
    std::lock_guard l(mu_);
    faults_ = f;
  }
  Faults GetFaults() {
    std::lock_guard l(mu_);
    return faults_;
  }
  // Looks the user up and compares the password in constant time; an
  // unknown user is compared against a blank so both ways cost the same.
  bool Check(const Field& user, const Field& password) {
    std::lock_guard l(mu_);
    static const Field blank{};
    auto it = users_.find(user);
    const Field& want = it == users_.end() ? blank : it->second;
    bool same = CRYPTO_memcmp(want.data(), password.data(), kFieldSize) == 0;
    return it != users_.end() && same;
  }

 private:
  std::mutex mu_;
  std::map<Field, Field> users_;
  Faults faults_;
};

std::mutex outMu;  // serialises the lines written to standard output

void say(const std::string& line) {
  std::lock_guard l(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void logLine(const std::string& line) {
  std::lock_guard l(outMu);
  std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
}

uint32_t getU32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void putU32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reads up to n bytes, stopping early only at the end of the stream.
size_t readFull(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

void serve(int fd, State& state) {
  unsigned char req[kRequestSize] = {};
  size_t got = readFull(fd, req, kRequestSize);
  uint32_t result = kMalformed;
  std::string user;
  if (got == kRequestSize && getU32(req) == kValidatePassword && getU32(req + 4) == kRequestSize) {
    Field name, password;
    std::memcpy(name.data(), req + 8, kFieldSize);
    std::memcpy(password.data(), req + 8 + kFieldSize, kFieldSize);
    result = state.Check(name, password) ? kValid : kRefused;
    user.assign(reinterpret_cast<const char*>(name.data()), strnlen(reinterpret_cast<const char*>(name.data()), kFieldSize));
    OPENSSL_cleanse(password.data(), password.size());
  }
  OPENSSL_cleanse(req, sizeof req);

  Faults f = state.GetFaults();
  logLine("request of " + std::to_string(got) + " bytes, user \"" + user + "\", result " + std::to_string(result));
  if (f.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
  if (f.noReply) {
    // Held until the client gives up and closes.
    unsigned char sink[256];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
  } else if (!f.closeOnly) {
    std::string reply(std::max(f.size, kReplySize), '\0');
    auto* p = reinterpret_cast<unsigned char*>(reply.data());
    putU32(p, kValidatePassword);
    putU32(p + 4, f.length.value_or(static_cast<uint32_t>(f.size)));
    putU32(p + 8, f.result.value_or(result));
    // A size under 12 sends the first bytes of the reply only.
    size_t n = f.size;
    for (size_t off = 0; off < n;) {
      ssize_t w = ::send(fd, reply.data() + off, n - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }
  ::close(fd);
}

// One line of standard input: "user NAME PASSWORD" (the password is the
// rest of the line) or "fault ...". Gives "" when applied, else the reason.
std::string applyLine(const std::string& line, State& state) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "user") {
    std::string name;
    in >> name;
    if (name.empty()) return "a user line needs a name";
    std::string password;
    std::getline(in, password);
    if (!password.empty() && password[0] == ' ') password.erase(0, 1);
    state.SetUser(name, password);
    return "";
  }
  if (verb != "fault") return "unknown line \"" + verb + "\"";
  std::string what;
  in >> what;
  Faults f = state.GetFaults();
  auto number = [&](auto& out) -> bool {
    long long v = -1;
    if (!(in >> v) || v < 0 || v > 0xffffffffLL) return false;
    out = static_cast<std::remove_reference_t<decltype(out)>>(v);
    return true;
  };
  if (what == "none") {
    f = Faults{};
  } else if (what == "length") {
    uint32_t v;
    if (!number(v)) return "fault length needs a number";
    f.length = v;
  } else if (what == "result") {
    uint32_t v;
    if (!number(v)) return "fault result needs a number";
    f.result = v;
  } else if (what == "size") {
    size_t v;
    if (!number(v) || v > 256) return "fault size needs a number up to 256";
    f.size = v;
  } else if (what == "delay") {
    int v;
    if (!number(v)) return "fault delay needs milliseconds";
    f.delayMs = v;
  } else if (what == "noreply") {
    f.noReply = true;
  } else if (what == "close") {
    f.closeOnly = true;
  } else {
    return "unknown fault \"" + what + "\"";
  }
  state.SetFaults(f);
  return "";
}

int listenOn(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    logLine("socket path too long: " + path);
    return -1;
  }
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      logLine("cannot make " + parent.string() + ": " + ec.message());
      return -1;
    }
    ::chmod(parent.c_str(), 0700);
  }
  // A socket left by an earlier run is replaced; any other file is not.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      logLine(path + " exists and is not a socket");
      return -1;
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Made 0600 from the start: no moment in which others may connect.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 128) != 0) {
    logLine("cannot listen on " + path + ": " + std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("The instance's password-check service on a unix socket (users and faults on standard input).",
               kProgram);
  std::string socketPath;
  app.add_option("--socket", socketPath, "The socket to serve, made 0600 for the user running this")->required();
  CLI11_PARSE(app, argc, argv);

  // Signals go to one thread, which removes the socket; writes to a peer
  // that left fail instead of ending the process.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int lfd = listenOn(socketPath);
  if (lfd < 0) return 1;
  auto finish = [&socketPath](int status) {
    ::unlink(socketPath.c_str());
    std::fflush(stdout);
    ::_exit(status);
  };

  State state;
  std::thread([&] {
    int sig = 0;
    sigwait(&stops, &sig);
    finish(0);
  }).detach();
  // The service lives as long as its input: a test that ends, however it
  // ends, leaves no service behind.
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      std::string why = applyLine(line, state);
      say(why.empty() ? "ok" : "error " + why);
    }
    finish(0);
  }).detach();

  say("listening " + socketPath);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      logLine(std::string("accept: ") + std::strerror(errno));
      finish(1);
    }
    // One thread a connection: a held or delayed reply stalls no other.
    std::thread([fd, &state] { serve(fd, state); }).detach();
  }
}
