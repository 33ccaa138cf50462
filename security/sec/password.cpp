/*
 * Generates secrets from chosen character sets and reads passwords from a descriptor. The
 * generators draw characters through RandBelow, and the public forms check the length first. A
 * prompt starts a detached thread that reads one line and hands it over through a one-slot queue,
 * while the caller waits up to the time-out. CredentialPromptFrom reads the user name itself
 * before it starts the password prompt on the same descriptor.
 */
#include "security/sec/password.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include <openssl/rand.h>

#include "common/sync/queue.h"
#include "security/sec/obfuscate.h"
#include "security/sec/ossl.h"
#include "security/sec/sec_errors.h"

namespace jorv::sec {

namespace {

// Uniform in [0, n) from the cryptographic source (rejection sampling).
Result<uint64_t> RandBelow(uint64_t n) {
  // With n of 0 or 1 the answer can only be 0, and the modulo below never sees a zero divisor.
  if (n <= 1) return uint64_t{0};
  // The limit is the largest usable multiple of n. For n = 10 it is 18446744073709551610, so the
  // top six values are drawn again; keeping them would make 0 to 5 slightly likelier than 6 to 9.
  uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1)
      return OpenSSLError("crypto/rand");
    if (v < limit) return v % n;
  }
}

}  // namespace

Error checkPasswordLength(int n) {
  if (n < minSecretLength || n > maxSecretLength || n % secretLenMod != 0)
    return ErrInvalidSecretLength;
  return Error();
}

Result<std::string> generateSecret(int n, std::string_view letters) {
  // RandBelow(0) returns 0, which would index past an empty set, so this check must come first.
  if (letters.empty()) return ErrInvalidLetters;
  std::string out;
  // Reserving keeps the growing secret in one buffer, so no partial copies are left behind by
  // reallocation.
  out.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  for (int i = 0; i < n; ++i) {
    auto idx = RandBelow(letters.size());
    if (!idx.ok()) {
      Wipe(out);
      return idx.error();
    }
    out += letters[*idx];
  }
  return out;
}

Result<std::string> GenerateSecret(int n, std::string_view letters) {
  // The length is judged before the letters: n = 7 with an empty set reports the length error.
  if (Error e = checkPasswordLength(n)) return e;
  return generateSecret(n, letters);
}

Result<std::string> GenerateQuvSafePassword(int n) { return GenerateSecret(n, kSafeSet); }
Result<std::string> GenerateAlphanumericSecret(int n) { return GenerateSecret(n, kAlphanumeric); }
Result<std::string> GenerateCanonicalCloudSecret(int n) { return GenerateSecret(n, kCanonicalSet); }

Result<std::string> GenerateCustomizedQuvPassword(int minlen, int maxlen, int minlower,
                                                  int minupper, int minnum, int minspec,
                                                  int minalpha) {
  if (maxlen < minlen) return ErrInvalidComplexity;
  int length = minlen;
  if (minlen != maxlen) {
    // The added 1 makes maxlen reachable: for 8 and 20 the draw is 0 to 12.
    auto extra = RandBelow(static_cast<uint64_t>(maxlen - minlen) + 1);
    if (!extra.ok()) return extra.error();
    length = minlen + static_cast<int>(*extra);
  }
  if (length % 8 != 0) {
    // Rounds up to a multiple of 8 if maxlen allows, else down. With limits 8 and 20, a length of
    // 9 becomes 16, while 18 would need 24 and falls to 16. With limits 17 and 20, 16 is below the
    // minimum and the call fails.
    int up = (length / 8 + 1) * 8;
    if (up <= maxlen) {
      length = up;
    } else {
      length = length / 8 * 8;
      if (length < minlen) return ErrInvalidSecretLength;
    }
  }
  // Small letters and capitals also count towards minalpha, so the two sums are tested separately
  // instead of being added. Passing both guarantees that rest below is not negative.
  if (minlen < minlower + minupper + minnum + minspec || minlen < minnum + minalpha + minspec)
    return ErrInvalidComplexity;
  if (minlower == 0 && minupper == 0 && minnum == 0 && minspec == 0 && minalpha == 0)
    return GenerateQuvSafePassword(length);
  if (Error e = checkPasswordLength(length)) return e;

  // Letters still missing after the two cases are served. For length 16 and minimums 2, 2, 2, 2
  // with minalpha 6, morealpha is 2 and rest is 16 - 10 = 6.
  int morealpha = minalpha - minupper - minlower;
  int rest = length - minlower - minupper - (morealpha > 0 ? morealpha : 0) - minnum - minspec;
  std::string pwd;
  for (auto [count, set] : {std::pair{minlower, kLowerLetters}, std::pair{minupper, kUpperLetters},
                            std::pair{morealpha, kLetters}, std::pair{minnum, kDigits},
                            std::pair{minspec, kPunctuation}, std::pair{rest, kSafeSet}}) {
    // morealpha is negative when the two cases already exceed minalpha; such a class adds nothing.
    if (count <= 0) continue;
    auto part = generateSecret(count, set);
    if (!part.ok()) {
      Wipe(pwd);
      return part.error();
    }
    pwd += *part;
    Wipe(*part);
  }
  // Fisher-Yates with the cryptographic source.
  for (size_t i = pwd.size(); i > 1; --i) {
    // j may equal i - 1, leaving the character in place; excluding that would make some orders
    // impossible.
    auto j = RandBelow(i);
    if (!j.ok()) {
      Wipe(pwd);
      return j.error();
    }
    std::swap(pwd[i - 1], pwd[*j]);
  }
  return pwd;
}

// ---- prompts ----

void StandardPrint(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  // The prompt has no line break, so without the flush it could sit in the buffer while the reader
  // waits.
  std::fflush(stdout);
}

namespace {

// What the reader thread hands over; pwd may hold a partial line even when err is set.
struct PWDMsg {
  std::string pwd;
  Error err;
};

Error ReadError(int e) { return errors::New(std::string("read /dev/stdin: ") + std::strerror(e)); }
Error EndOfInput() { return errors::New("EOF"); }

// One line, byte by byte: a carriage return is dropped, a line feed ends it,
// end of input after at least one byte ends it too. Past limit bytes (when
// limit is set) the bytes so far come with ErrInvalidSecretLength.
PWDMsg readLine(int fd, size_t limit) {
  PWDMsg msg;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      msg.err = ReadError(errno);
      return msg;
    }
    if (n == 0) {
      if (msg.pwd.empty()) msg.err = EndOfInput();
      return msg;
    }
    // Dropped anywhere in the line, not just before the line feed.
    if (c == '\r') continue;
    if (c == LineBreakByte) return msg;
    msg.pwd += c;
    // Tested after appending, so 512 characters pass and the 513th fails without waiting for a
    // line end.
    if (limit && msg.pwd.size() > limit) {
      msg.err = ErrInvalidSecretLength;
      return msg;
    }
  }
}

// One line without echo from a terminal (the terminal's line editing applies).
PWDMsg readTerminalLine(int fd) {
  termios old{};
  tcgetattr(fd, &old);
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Canonical mode keeps backspace working and ISIG keeps the interrupt key. ICRNL turns the
  // Return key's carriage return into the line feed that readLine needs to finish.
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  tcsetattr(fd, TCSANOW, &quiet);
  PWDMsg msg = readLine(fd, 0);
  // Restored before the message is queued, so a caller that receives the message finds the old
  // settings back.
  tcsetattr(fd, TCSANOW, &old);
  return msg;
}

void readPassword(int fd, const std::shared_ptr<sync::BoundedQueue<PWDMsg>>& q) {
  PWDMsg msg = isatty(fd) ? readTerminalLine(fd) : readLine(fd, maxSecretLength);
  q->TryPush(std::move(msg));  // one slot, one message: never blocks
}

}  // namespace

Result<std::string> SecurePromptFrom(int fd, std::string_view prompt, const Printer& printer,
                                     std::chrono::milliseconds timeout) {
  printer(prompt);
  // Shared ownership keeps the queue alive for a reader that outlasts this call.
  auto q = std::make_shared<sync::BoundedQueue<PWDMsg>>(1);
  // Detached: a reader left behind by a time-out cannot be interrupted; it
  // ends with the next line or the end of input, and its message is dropped.
  std::thread([fd, q] { readPassword(fd, q); }).detach();
  auto msg = q->PopFor(timeout);
  // With echo off the user's Return does not move the cursor, so the line is ended here, after a
  // time-out as well.
  printer("\n");
  if (!msg) return ErrPromptTimeout;
  if (msg->err) {
    Wipe(msg->pwd);
    return msg->err;
  }
  // An empty line is missing input, whereas end of input with nothing read arrives above as "EOF".
  if (msg->pwd.empty()) return ErrMissingCredentials;
  return std::move(msg->pwd);
}

Result<std::string> SecurePrompt(std::string_view prompt, const Printer& printer) {
  return SecurePromptFrom(STDIN_FILENO, prompt, printer, promptTimeout);
}

Result<Credentials> CredentialPromptFrom(int fd, std::string_view userPrompt,
                                         std::string_view passwordPrompt, const Printer& printer,
                                         std::chrono::milliseconds timeout) {
  printer(userPrompt);
  // Byte by byte, so that nothing after the line is taken from the password's
  // reader when the input is a pipe.
  std::string line;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadError(errno);
    // Unlike readLine, end of input fails here even after some bytes: a user name must end with a
    // line feed.
    if (n == 0) return EndOfInput();
    line += c;
    if (c == LineBreakByte) break;
    // Tested after the line feed check, so a line of 4096 bytes including its line feed still
    // passes.
    if (line.size() >= 4096) return errors::New("bufio: buffer full");
  }
  size_t b = line.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return ErrMissingCredentials;
  size_t e = line.find_last_not_of(" \t\r\n\v\f");
  Credentials c;
  // For "  admin \n" b is 2 and e is 6, giving five characters. Blanks inside the name are kept.
  c.user = line.substr(b, e - b + 1);
  // The time-out covers the password alone; reading the user name above waits without limit.
  auto pwd = SecurePromptFrom(fd, passwordPrompt, printer, timeout);
  if (!pwd.ok()) return pwd.error();
  c.password = std::move(pwd.value());
  return c;
}

Result<Credentials> CredentialPrompt(std::string_view userPrompt, std::string_view passwordPrompt,
                                     const Printer& printer) {
  return CredentialPromptFrom(STDIN_FILENO, userPrompt, passwordPrompt, printer, promptTimeout);
}

Result<Credentials> OSPrompt() {
  return CredentialPrompt("Enter OS username Varnel Ombrel Strivel is running under: ",
                          "Enter OS password Varnel Ombrel Strivel is running under: ",
                          StandardPrint);
}
Result<std::string> OSSecurePrompt() {
  return SecurePrompt("Enter OS password Varnel Ombrel Strivel is running under: ", StandardPrint);
}
Result<std::string> AdminSecurePrompt() {
  return SecurePrompt("Enter Varnel Ombrel Strivel Administrator Password: ", StandardPrint);
}

}  // namespace jorv::sec
