/*
 * Runs blocking byte I/O over a plain descriptor or a TLS session and lets another thread break it
 * off. ReadSome and WriteAll hold the gate's io lock for the whole call, so calls on one stream
 * take turns. Close only tries that lock: if it is free, the stream ends; otherwise the socket is
 * shut down so that the blocked call returns. After the end, reads and writes fail with EBADF and
 * a further Close does nothing.
 */
#include "api/stream.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace jorv::api {

std::string SysError::Message() const {
  std::string text = std::strerror(Code);
  // System texts in lower case, as the other side's tools print them.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Op.empty() ? text : Op + ": " + text;
}

Error Errno(int code) { return Error::Make<SysError>("", code); }

bool IsErrno(const Error& err, int code) {
  const auto* e = err.As<SysError>();
  return e && e->Code == code;
}

// An end before the first byte stays EndOfStream, so callers can tell a finished stream from a cut
// one: 3 bytes out of 4 give n = 3 and UnexpectedEndOfStream. With n == 0 nothing is read.
IoResult ReadFull(ByteStream& s, uint8_t* buf, size_t n) {
  IoResult r;
  while (r.n < n) {
    IoResult one = s.ReadSome(buf + r.n, n - r.n);
    r.n += one.n;
    if (one.err) {
      r.err = (r.n > 0 && one.err.Is<EndOfStream>()) ? Error::Make<UnexpectedEndOfStream>() : one.err;
      break;
    }
  }
  return r;
}

namespace internal {

void CloseGate::Use(int fd) {
  std::lock_guard g(fdMu_);
  fd_ = fd;
  // A Wake that came before the descriptor was known takes effect here.
  if (woken_ && fd >= 0 && !fdClosed_) ::shutdown(fd, SHUT_RDWR);
}

// Takes fdMu_ and not io, because the blocked call holds io. It does not close the descriptor,
// whose number could be reused while that call still works with it.
void CloseGate::Wake() {
  std::lock_guard g(fdMu_);
  woken_ = true;
  if (fd_ >= 0 && !fdClosed_) ::shutdown(fd_, SHUT_RDWR);
}

Error CloseGate::End(int fd, bool own) {
  ended_ = true;
  if (fd < 0) return {};
  std::lock_guard g(fdMu_);
  ::shutdown(fd, SHUT_RDWR);
  if (!own) return {};
  // Set before the close and under fdMu_, so a late Wake cannot shut down an unrelated descriptor
  // that has since received the same number.
  fdClosed_ = true;
  if (::close(fd) != 0) return Error::Make<SysError>("close", errno);
  return {};
}

}  // namespace internal

namespace {

// What a call on an ended stream gives.
IoResult Ended(const char* op) { return {0, Error::Make<SysError>(op, EBADF)}; }

}  // namespace

FdStream::FdStream(int fd, bool own) : fd_(fd), own_(own) {
  struct stat st {};
  socket_ = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  gate_.Use(fd);
}

FdStream::~FdStream() {
  if (own_ && !gate_.ended()) ::close(fd_);
}

IoResult FdStream::ReadSome(uint8_t* buf, size_t n) {
  std::lock_guard g(gate_.io);
  if (gate_.ended()) return Ended("read");
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return {static_cast<size_t>(got), {}};
    if (got == 0) return {0, Error::Make<EndOfStream>()};
    if (errno == EINTR) continue;
    return {0, Error::Make<SysError>("read", errno)};
  }
}

IoResult FdStream::WriteAll(const uint8_t* buf, size_t n) {
  std::lock_guard g(gate_.io);
  if (gate_.ended()) return Ended("write");
  IoResult r;
  while (r.n < n) {
    // MSG_NOSIGNAL turns the SIGPIPE of a vanished peer into an EPIPE error. send works only on
    // sockets, hence write for the rest.
    ssize_t put = socket_ ? ::send(fd_, buf + r.n, n - r.n, MSG_NOSIGNAL) : ::write(fd_, buf + r.n, n - r.n);
    if (put < 0) {
      if (errno == EINTR) continue;
      r.err = Error::Make<SysError>("write", errno);
      break;
    }
    r.n += static_cast<size_t>(put);
  }
  return r;
}

Error FdStream::Close() {
  std::unique_lock g(gate_.io, std::try_to_lock);
  if (!g.owns_lock()) {
    gate_.Wake();
    return {};
  }
  if (gate_.ended()) return {};
  return gate_.End(fd_, own_);
}

SslStream::SslStream(SSL* ssl, bool ownFd) : ssl_(ssl), ownFd_(ownFd) {}

SslStream::~SslStream() {
  // The descriptor must be read before SSL_free, which may release the session that holds it.
  int fd = SSL_get_fd(ssl_);
  if (ownFd_ && fd >= 0 && !gate_.ended()) ::close(fd);
  SSL_free(ssl_);
}

int SslStream::Fd() {
  int fd = SSL_get_fd(ssl_);
  gate_.Use(fd);
  return fd;
}

// Must run right after the failed call, on the same thread. Callers clear the error queue and
// errno before the call, or an old error would be taken for this one.
Error SslStream::SslError(const char* op, int ret) {
  int code = SSL_get_error(ssl_, ret);
  if (code == SSL_ERROR_ZERO_RETURN) return Error::Make<EndOfStream>();
  unsigned long e = ERR_peek_last_error();
  if (code == SSL_ERROR_SYSCALL && e == 0) {
    if (errno != 0) return Error::Make<SysError>(op, errno);
    return Error::Make<EndOfStream>();
  }
  // OpenSSL 3 reports a peer that vanished without close_notify this way.
  if (code == SSL_ERROR_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return Error::Make<EndOfStream>();
  }
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return errors::Errorf("tls {}: {}", op, text);
}

IoResult SslStream::ReadSome(uint8_t* buf, size_t n) {
  std::lock_guard g(gate_.io);
  if (gate_.ended()) return Ended("read");
  Fd();
  size_t got = 0;
  ERR_clear_error();
  errno = 0;
  int ret = SSL_read_ex(ssl_, buf, n, &got);
  if (ret == 1) return {got, {}};
  return {0, SslError("read", ret)};
}

IoResult SslStream::WriteAll(const uint8_t* buf, size_t n) {
  std::lock_guard g(gate_.io);
  if (gate_.ended()) return Ended("write");
  Fd();
  IoResult r;
  while (r.n < n) {
    size_t put = 0;
    ERR_clear_error();
    errno = 0;
    int ret = SSL_write_ex(ssl_, buf + r.n, n - r.n, &put);
    if (ret != 1) {
      r.err = SslError("write", ret);
      break;
    }
    r.n += put;
  }
  return r;
}

Error SslStream::Close() {
  std::unique_lock g(gate_.io, std::try_to_lock);
  if (!g.owns_lock()) {
    gate_.Wake();
    return {};
  }
  if (gate_.ended()) return {};
  int fd = Fd();
  // close_notify can go out only while the socket still sends, so this comes before End and is
  // skipped after a Wake.
  if (!gate_.woken()) SSL_shutdown(ssl_);
  return gate_.End(fd, ownFd_);
}

}  // namespace jorv::api
