/*
 * Accepts TCP connections with blocking calls and runs a handler for each on its own thread. Bind
 * must succeed before Start; after that the accept loop records each socket's descriptor and
 * starts a Worker, whose serve runs the handler and closes the socket. Finished workers are joined
 * at the next accept or by Stop. The mutex guards the worker list and the descriptor set, which
 * Stop uses to wake blocked handlers.
 */
#include "platform/storage-server/listener.h"

#include <sys/socket.h>

#include "common/logs/logs.h"

namespace jorv::platform::storageserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Listener::Listener(std::string name, Handler handler)
    : name_(std::move(name)), handler_(std::move(handler)), acceptor_(io_) {}

Listener::~Listener() { Stop(); }

Error Listener::Bind(const std::string& address, uint16_t port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return errors::Errorf("{} listener: bad address {}: {}", name_, address, ec.message());
  tcp::endpoint ep(addr, port);
  acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the last succeeded, so ec keeps the first failure for the message.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return errors::Errorf("{} listener: binding {}:{}: {}", name_, address, port, ec.message());
  }
  // Read back from the socket, since port 0 lets the system choose.
  port_ = acceptor_.local_endpoint().port();
  return {};
}

void Listener::Start() {
  acceptThread_ = std::jthread([this] { acceptLoop(); });
}

void Listener::acceptLoop() {
  while (!stopping_) {
    tcp::socket sock(io_);
    boost::system::error_code ec;
    acceptor_.accept(sock, ec);
    // Tested before ec, because Stop wakes accept by shutting the socket down, and that error is
    // expected.
    if (stopping_) break;
    if (ec) {
      if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) break;
      logs::LogWarning("accept failed", {logs::String("listener", name_), logs::String("cause", ec.message())});
      // The pause keeps a lasting error, such as running out of descriptors, from spinning the
      // loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    std::lock_guard g(mu_);
    reapLocked();
    auto w = std::make_unique<Worker>();
    Worker* wp = w.get();
    // Must precede the move below, which takes the descriptor out of sock.
    liveFds_.insert(sock.native_handle());
    wp->thread = std::jthread([this, s = std::move(sock), wp]() mutable { serve(std::move(s), wp); });
    workers_.push_back(std::move(w));
  }
}

void Listener::serve(tcp::socket sock, Worker* w) {
  handler_(sock);
  {
    // Deregister before the socket closes, so Stop() never shuts down a
    // descriptor number that the system has given to someone else.
    std::lock_guard g(mu_);
    liveFds_.erase(sock.native_handle());
  }
  boost::system::error_code ec;
  sock.close(ec);
  // Set last, after mu_ is released: reapLocked joins while holding mu_, so a done worker must not
  // need the lock again.
  w->done = true;
}

void Listener::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t Listener::OpenSockets() const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& w : workers_) n += w->done ? 0 : 1;
  return n;
}

void Listener::Stop() {
  // Only the first call does the work. It must not come from a handler, whose thread would have to
  // join itself.
  if (stopping_.exchange(true)) return;
  if (acceptor_.is_open()) ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // Joined before the workers are taken, so no new one can be added afterwards.
  if (acceptThread_.joinable()) acceptThread_.join();
  boost::system::error_code ec;
  acceptor_.close(ec);
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard g(mu_);
    for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without mu_, which serve needs in order to deregister its socket; holding it here would
  // deadlock.
  for (auto& w : workers) w->thread.join();
}

}  // namespace jorv::platform::storageserver
