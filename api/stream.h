// The byte stream a session's verbs travel on.
//
// The verb reader and writers (verb_io.h) need only this: read some bytes,
// write all bytes, close. FdStream serves a plain socket (tests use a socket
// pair); SslStream serves an established TLS connection.
//
// Thread safety: a stream is used by one thread at a time, except Close,
// which may be called from another thread to break a blocked read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors/errors.h"

typedef struct ssl_st SSL;

namespace jorv::api {

// The peer ended the stream (io.EOF).
class EndOfStream final : public errors::ErrorBase {
 public:
  std::string Message() const override { return "EOF"; }
};

// The stream ended inside an item that had begun (io.ErrUnexpectedEOF). Its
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
  virtual Error Close() = 0;
};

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
  // Shuts the descriptor down (waking a blocked reader) and closes it if owned.
  Error Close() override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool own_;
  bool closed_ = false;
  bool socket_;  // send() with MSG_NOSIGNAL, else write()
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
  // Sends close_notify and closes the socket when owned.
  Error Close() override;
  SSL* ssl() const { return ssl_; }

 private:
  Error SslError(const char* op, int ret);
  SSL* ssl_;
  bool ownFd_;
  bool closed_ = false;
};

}  // namespace jorv::api
