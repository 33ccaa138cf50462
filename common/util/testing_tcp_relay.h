// Tests' TCP relay on loopback: forwards each connection to a target port.
// Closed (as made, when asked), it takes each connection and drops it at
// once, counting it, so a handshake through it fails; Open lets new ones
// through. Cut drops every connection and stops listening until Restore
// listens again on the same port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace jorv::util::testing {

// One listener thread accepts, and each forwarded connection gets two pump threads, one for each
// direction. The listener and Cut share fds_ and pumps_ under mu_. Forwarded sockets stay open
// until Cut, even after their pumps have ended. Call Restore only after Cut: assigning to a
// std::thread that is still joinable terminates the process.
class TcpRelay {
 public:
  explicit TcpRelay(uint16_t target, bool open = true) : target_(target), open_(open) { listenOn(0); }
  ~TcpRelay() { Cut(); }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return port_; }
  void Open() { open_ = true; }
  // Connections dropped while closed.
  int Dropped() const { return dropped_; }

  void Cut() {
    stop_ = true;
    // Joined first, so that no connection can be added once the lists are taken below.
    if (listener_.joinable()) listener_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Shutdown wakes pumps blocked on the socket. The close waits until they are joined, or the
      // descriptor number could be reused while a pump still reads or writes it.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  void Restore() { listenOn(port_); }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  void listenOn(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s, 64);
    // For port 0 the kernel picks a free port; reading it back gives port() its value and Restore
    // the port to listen on again.
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Cleared before the thread starts, or after a Cut the new loop would end at once.
    stop_ = false;
    listener_ = std::thread([this, s] { acceptLoop(s); });
  }
  void acceptLoop(int s) {
    while (!stop_) {
      pollfd p{s, POLLIN, 0};
      // The 50 ms timeout lets the loop notice stop_ when no connection arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (!open_) {
        ::close(c);
        ++dropped_;
        continue;
      }
      int d = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(target_);
      if (::connect(d, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(d);
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      fds_.push_back(c);
      fds_.push_back(d);
      pumps_.emplace_back([c, d] { pump(c, d); });
      pumps_.emplace_back([c, d] { pump(d, c); });
    }
    ::close(s);
  }
  static void pump(int from, int to) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      // End of input or an error leaves the loop. The shutdown of the other socket then ends the
      // opposite pump too.
      if (n <= 0) break;
      // A write may take fewer bytes than asked, so the rest is sent from off.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
        if (w <= 0) {
          ::shutdown(from, SHUT_RDWR);
          return;
        }
        off += w;
      }
    }
    ::shutdown(to, SHUT_RDWR);
  }

  const uint16_t target_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, open_;
  std::atomic<int> dropped_{0};
  std::thread listener_;
  std::mutex mu_;
  // Both sockets of each forwarded connection; guarded by mu_, as is pumps_.
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

}  // namespace jorv::util::testing
