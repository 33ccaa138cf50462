// Test helper: plays the kernel's side of a connection over a SOCK_SEQPACKET
// socket pair, which keeps one message per read and write like the device.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "fuse/wire_test_util.h"

namespace jorv::fuse::testutil {

class FakeKernel {
 public:
  FakeKernel() {
    signal(SIGPIPE, SIG_IGN);  // replies to a closed peer must fail, not kill
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    int sz = 4 << 20;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  }
  ~FakeKernel() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (devTaken_ || fds_[1] < 0) return;
    close(fds_[1]);
  }
  FakeKernel(const FakeKernel&) = delete;
  FakeKernel& operator=(const FakeKernel&) = delete;

  // The descriptor the connection reads; the connection takes ownership.
  int TakeDev() {
    devTaken_ = true;
    return fds_[1];
  }
  void Send(const std::vector<uint8_t>& m) {
    ASSERT_EQ(write(fds_[0], m.data(), m.size()), static_cast<ssize_t>(m.size()));
  }
  // The next reply, or nullopt after timeoutMs without one.
  std::optional<std::vector<uint8_t>> Recv(int timeoutMs = 5000) {
    pollfd p{fds_[0], POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    std::vector<uint8_t> b(2 << 20);
    ssize_t n = read(fds_[0], b.data(), b.size());
    if (n <= 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }
  // Ends the connection's input, as an unmount does.
  void Hangup() {
    close(fds_[0]);
    fds_[0] = -1;
  }
  // Replies the connection writes from now on fail with EPIPE.
  void StopReading() { shutdown(fds_[0], SHUT_RD); }

  static std::vector<uint8_t> Init(uint32_t major, uint32_t minor, uint32_t flags = 0) {
    return Request(26 /* FUSE_INIT */, 1, 0,
                   Bytes().u32(major).u32(minor).u32(131072).u32(flags).zeros(48));
  }

 private:
  int fds_[2] = {-1, -1};
  bool devTaken_ = false;
};

inline int32_t ReplyError(const std::vector<uint8_t>& r) {
  int32_t e;
  std::memcpy(&e, r.data() + 4, 4);
  return e;
}
inline uint64_t ReplyUnique(const std::vector<uint8_t>& r) {
  uint64_t u;
  std::memcpy(&u, r.data() + 8, 8);
  return u;
}

}  // namespace jorv::fuse::testutil
