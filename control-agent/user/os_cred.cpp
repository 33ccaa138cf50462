/*
 * Asks a local service over a unix socket whether a password is right, and updates the account's
 * failure record from the answer. A call compares the name with the process's own user, then looks
 * at the lock, and after that builds the fixed-size request and sends it. Connecting, sending and
 * receiving share a single deadline, set anew as a socket time limit before each of these system
 * calls. A nonzero result in a well-formed reply adds a failure; a broken exchange gives an error
 * and leaves the failures as they were.
 */
#include "control-agent/user/os_cred.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/logs/logs.h"
#include "common/util/scramble.h"
#include "control-agent/user/defender.h"
#include "control-agent/user/local_time_internal.h"

namespace jorv::controlagent::user {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t ChpwdValidatePassword = 1;
constexpr size_t kFieldSize = 256;
constexpr size_t kReadSize = 256;

void putU32(char* p, uint32_t v) {
  // Shifting puts the low byte first on any host: 520 is 0x208 and becomes 08 02 00 00.
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>(v >> (8 * i));
}
// Takes unsigned bytes, since a signed one of 0x80 or more would spread its sign over the higher
// bytes.
uint32_t getU32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

Error coded(int64_t code, Error err) { return errors::WithCode(err, code, true); }

// The login name of the user the process runs as.
Result<std::string> currentUser() {
  uid_t uid = ::getuid();
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns its error number instead of setting errno, and reports a missing entry as
  // success with a null result, hence two checks.
  if (rc != 0) return errors::Errorf("looking up the user of id {}: {}", uid, std::strerror(rc));
  if (!found) return errors::Errorf("no user of id {}", uid);
  // pw_name points into buf, so the name is copied out before buf goes.
  return std::string(found->pw_name);
}

// Owns the descriptor and closes it on each way out; a copy would close it twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sets the socket's send or receive limit to what is left until `deadline`;
// false when nothing is left. A zero limit would mean none, so at least 1 ms.
bool limitTo(int fd, int option, Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Steady::now());
  if (left.count() <= 0) return false;
  left = std::max(left, std::chrono::microseconds(1000));
  timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Holds the request, which carries the password, and wipes it on every way out.
struct WipedRequest {
  std::string bytes;
  ~WipedRequest() { util::Wipe(bytes); }
};

}  // namespace

std::string OSCredValidRequest(std::string_view name, std::string_view pwd) {
  // All zeros first, so the copies below need no padding. The fields start at 8 and 8 + 256 = 264.
  std::string req(kOSCredRequestSize, '\0');
  putU32(req.data(), ChpwdValidatePassword);
  putU32(req.data() + 4, static_cast<uint32_t>(kOSCredRequestSize));
  std::memcpy(req.data() + 8, name.data(), std::min(name.size(), kFieldSize));
  std::memcpy(req.data() + 8 + kFieldSize, pwd.data(), std::min(pwd.size(), kFieldSize));
  return req;
}

Result<bool> IsCurrentOSCred(const std::string& name, const std::string& pwd) {
  return IsCurrentOSCred(ProcessDefender(), PasswordCheck{}, name, pwd);
}

Result<bool> IsCurrentOSCred(Defender& defender, const PasswordCheck& check, const std::string& name,
                             const std::string& pwd) {
  auto me = currentUser();
  if (!me.ok()) {
    logs::LogError(me.error());
    return false;
  }
  // Must stay ahead of FindOrAdd, or names tried at random would each add a record that stays in
  // memory.
  if (name != *me) return false;

  std::shared_ptr<LogIn> rec = defender.FindOrAdd(name, SERVICE_ACC);
  // Read once, so the time in the message is the one that was compared.
  util::Time next = rec->NextTime();
  if (next > defender.clock().Now()) {
    return coded(errors::GRC_PERMISSION_DENIED,
                 errors::Errorf("account is locked in till {}", internal::DateTimeLocal(next)));
  }

  std::string path = check.socketPath;
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      return coded(errors::GRC_INTERNAL_ERROR, errors::New("the environment variable HOME is not set"));
    }
    path = fmt::format("{}/{}/{}", home, kQuarnInstanceDir, kPasswordCheckSocket);
  }

  WipedRequest req{OSCredValidRequest(name, pwd)};
  // Fixed once before connecting, so slow steps and retries use up one allowance instead of
  // starting a new one.
  const Steady::time_point deadline = Steady::now() + check.timeout;
  auto timedOut = [&] {
    return coded(errors::GRC_INTERNAL_ERROR,
                 errors::Errorf("the password check at {} did not answer within {}", path, check.timeout));
  };

  sockaddr_un addr{};
  // Equality is refused too: addr is zeroed, so a path shorter than sun_path is followed by at
  // least one zero byte as its terminator.
  if (path.size() >= sizeof addr.sun_path) {
    return coded(errors::GRC_INTERNAL_ERROR, errors::Errorf("the socket path {} is too long", path));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  Socket sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) {
    return coded(errors::GRC_INTERNAL_ERROR, errors::Errorf("making a unix socket: {}", std::strerror(errno)));
  }

  // A service that accepts nothing (a full queue) is waited for only until
  // the deadline, like one that does not reply.
  for (;;) {
    if (!limitTo(sock.fd(), SO_SNDTIMEO, deadline)) return timedOut();
    if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    // An interrupted connect may still complete, and the next try then reports the socket as
    // connected.
    if (errno == EISCONN) break;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return timedOut();
    return coded(errors::GRC_INTERNAL_ERROR,
                 errors::Errorf("connecting to the password check at {}: {}", path, std::strerror(errno)));
  }

  ssize_t written;
  do {
    if (!limitTo(sock.fd(), SO_SNDTIMEO, deadline)) return timedOut();
    // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which by default ends the
    // process.
    written = ::send(sock.fd(), req.bytes.data(), req.bytes.size(), MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return timedOut();
    return coded(errors::GRC_INTERNAL_ERROR,
                 errors::Errorf("writing to the password check: {}", std::strerror(errno)));
  }
  if (static_cast<size_t>(written) < kOSCredRequestSize) {
    return coded(errors::GRC_INTERNAL_ERROR, errors::Errorf("expected {}, actual {}", kOSCredRequestSize, written));
  }

  // Larger than the 12 bytes needed, so a longer reply shows its size: 16 bytes coded 12 are
  // refused below, 16 coded 16 pass.
  unsigned char reply[kReadSize];
  ssize_t got;
  do {
    if (!limitTo(sock.fd(), SO_RCVTIMEO, deadline)) return timedOut();
    got = ::recv(sock.fd(), reply, sizeof reply, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return timedOut();
    return coded(errors::GRC_INTERNAL_ERROR,
                 errors::Errorf("reading from the password check: {}", std::strerror(errno)));
  }
  if (got == 0) {
    return coded(errors::GRC_INTERNAL_ERROR, errors::New("the password check closed the connection without a reply"));
  }
  // Guards the three reads below, which take bytes 0 to 11.
  if (static_cast<size_t>(got) < kOSCredReplySize) {
    return coded(errors::GRC_INTERNAL_ERROR,
                 errors::Errorf("a reply of {} bytes from the password check is too short", got));
  }
  const uint32_t reqType = getU32(reply), length = getU32(reply + 4), result = getU32(reply + 8);
  if (static_cast<uint64_t>(got) != length) {
    logs::LogWarning("response", {logs::JSON("resp", fmt::format(R"({{"ReqType":{},"Length":{},"Result":{}}})",
                                                                   reqType, length, result))});
    return coded(errors::GRC_INTERNAL_ERROR, errors::Errorf("received {}, coded {}", got, length));
  }
  // The failure goes in before the recomputation, which works from the stored list; the fifth
  // within 5 minutes thus locks at once.
  if (result != 0) {
    rec->AddFailedAttempt(defender.clock().Now(), "");
    rec->CalculateNextTime();
    return coded(errors::GRC_PERMISSION_DENIED,
                 errors::Errorf("invalid username or password, status code {}", result));
  }
  return true;
}

}  // namespace jorv::controlagent::user
