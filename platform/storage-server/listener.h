// A TCP listener that serves each accepted connection on a thread of its own.
//
// The handler runs on the connection's thread and uses the socket it is
// given by reference; the listener owns the socket and closes it after the
// handler returns. Stop() ends the accept loop, shuts every live socket down
// (which wakes handlers blocked in reads or writes: they must then return),
// and joins every thread. Included only by the stand-in's own sources.
//
// Thread safety: Bind/Start/Stop are called by the owner; handlers run
// concurrently on their own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/errors/errors.h"

namespace jorv::platform::storageserver {

class Listener {
 public:
  using Handler = std::function<void(boost::asio::ip::tcp::socket&)>;

  // `name` labels log lines ("node", "admin", "control").
  Listener(std::string name, Handler handler);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds address:port (port 0: one the system chooses).
  Error Bind(const std::string& address, uint16_t port);
  uint16_t port() const { return port_; }
  void Start();
  void Stop();  // idempotent
  // Accepted connections whose socket is not closed yet.
  size_t OpenSockets() const;

 private:
  struct Worker {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  void acceptLoop();
  void serve(boost::asio::ip::tcp::socket sock, Worker* w);
  void reapLocked();

  const std::string name_;
  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::jthread acceptThread_;
  mutable std::mutex mu_;
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by mu_
  std::set<int> liveFds_;                       // guarded by mu_
};

}  // namespace jorv::platform::storageserver
