// The byte stream a session's verbs travel on.
//
// The verb reader and writers (verb_io.h) need only this: read some bytes,
// write all bytes, close. FdStream serves a plain socket (tests use a socket
// pair); SslStream serves an established TLS connection.
//
// Thread safety: a stream is used by one thread at a time (its owner),
// except Close, which any thread may call. When no ReadSome or WriteAll is
// under way, Close ends the stream: the TLS close_notify, the socket shut
// down and closed when owned; later calls fail. While one is under way
// (another thread closing), Close only shuts the socket down, which wakes
// that call (it fails, and so do later ones); the owner's own Close or the
// destructor then releases the descriptor, so its number is never reused
// under a call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/errors/errors.h"

typedef struct ssl_st SSL;

namespace jorv::api {

// The peer ended the stream.
class EndOfStream final : public errors::ErrorBase {
 public:
  std::string Message() const override { return "EOF"; }
};

// The stream ended inside an item that had begun. Its
// cause is EndOfStream, so it counts as the end of the stream wherever that
// is asked; only callers that care (the pool's retry rule) tell it apart.
class UnexpectedEndOfStream final : public errors::ErrorBase {
 public:
  UnexpectedEndOfStream() : eof_(Error::Make<EndOfStream>()) {}
  std::string Message() const override { return "unexpected EOF"; }
  const Error* Cause() const override { return &eof_; }

 private:
  Error eof_;
};

// A system call failed with errno `Code` (EPIPE for a broken pipe).
class SysError final : public errors::ErrorBase {
 public:
  SysError(std::string op, int code) : Op(std::move(op)), Code(code) {}
  std::string Message() const override;
  std::string Op;  // "read", "write", ...; "" for the bare code
  int Code;
};
// The bare errno value as an error ("broken pipe" for EPIPE).
Error Errno(int code);
// Whether err is a SysError with the code.
bool IsErrno(const Error& err, int code);

struct IoResult {
  size_t n = 0;  // bytes transferred
  Error err;     // why fewer than asked were transferred
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads between 1 and n bytes (n > 0); at the end of the stream gives 0
  // bytes and EndOfStream.
  virtual IoResult ReadSome(uint8_t* buf, size_t n) = 0;
  // Writes all n bytes, or stops at the first error.
  virtual IoResult WriteAll(const uint8_t* buf, size_t n) = 0;
  // Ends the stream; a second call does nothing. See the thread safety note
  // above for calls from another thread.
  virtual Error Close() = 0;
};

namespace internal {

// The close rule of the streams (above). The owner's calls run under `io`.
class CloseGate {
 public:
  std::mutex io;
  // Under io: the stream was ended by Close.
  bool ended() const { return ended_; }
  // Another thread's Close was called during a call under io.
  bool woken() const { return woken_.load(); }
  // Under io, before a call that may block: fd is the socket it uses. A
  // wake that came first (the call held io but had not named its socket)
  // shuts fd down here, so the call fails instead of blocking for good.
  void Use(int fd);
  // Close while a call holds io: shuts the socket the call named (if any,
  // and not yet closed) down.
  void Wake();
  // Close under io: shuts fd down and closes it when own.
  Error End(int fd, bool own);

 private:
  // Serialises Use, Wake and End: a wake either finds the call's socket or
  // is seen by Use, and its shutdown never meets a closed (reused) number.
  std::mutex fdMu_;
  int fd_ = -1;             // under fdMu_: the socket named by Use
  bool fdClosed_ = false;   // under fdMu_
  bool ended_ = false;      // under io
  std::atomic<bool> woken_{false};
};

}  // namespace internal

// Reads exactly n bytes, or fewer with the error that stopped it; the end
// of the stream after some but not all bytes is UnexpectedEndOfStream.
IoResult ReadFull(ByteStream& s, uint8_t* buf, size_t n);

// A stream over a file descriptor (socket, pipe). Owns the descriptor when
// own is true. Writes use MSG_NOSIGNAL on sockets: a closed peer gives EPIPE,
// not a signal.
class FdStream final : public ByteStream {
 public:
  FdStream(int fd, bool own);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  IoResult ReadSome(uint8_t* buf, size_t n) override;
  IoResult WriteAll(const uint8_t* buf, size_t n) override;
  // Nothing wakes a call blocked on a descriptor that is not a socket: only
  // its owner may close such a stream.
  Error Close() override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool own_;
  bool socket_;  // send() with MSG_NOSIGNAL, else write()
  internal::CloseGate gate_;
};

// A stream over an established TLS connection. Takes ownership of ssl (and
// of the socket it was set up on, when ownFd is true). OpenSSL writes with
// write(2): the program must ignore SIGPIPE so that a vanished peer gives
// EPIPE instead of ending the process.
class SslStream final : public ByteStream {
 public:
  SslStream(SSL* ssl, bool ownFd);
  ~SslStream() override;
  SslStream(const SslStream&) = delete;
  SslStream& operator=(const SslStream&) = delete;

  IoResult ReadSome(uint8_t* buf, size_t n) override;
  IoResult WriteAll(const uint8_t* buf, size_t n) override;
  // The close_notify is sent only by a Close that ends the stream and did not
  // wake a call first: OpenSSL's connection objects are not safe for
  // concurrent use, so the SSL is touched only under the gate's lock.
  Error Close() override;
  SSL* ssl() const { return ssl_; }

 private:
  Error SslError(const char* op, int ret);
  // Under the gate's lock, before a call: the socket, named to the gate (the
  // caller may set it up after construction).
  int Fd();

  SSL* ssl_;
  bool ownFd_;
  internal::CloseGate gate_;
};

}  // namespace jorv::api
