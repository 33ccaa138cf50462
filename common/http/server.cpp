#include "common/http/server.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "common/logs/logs.h"
#include "common/sync/queue.h"

namespace jorv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using Stream = beast::ssl_stream<beast::tcp_stream>;

// How long a connection may take to close after its last reply.
constexpr auto kCloseTimeout = 2s;

void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Threads fed by one bounded queue, started as jobs need them: a job that
// finds no idle thread starts one, up to the maximum. TryRun never blocks.
class WorkerPool {
 public:
  WorkerPool(int threads, size_t capacity, const char* name)
      : max_(static_cast<size_t>(std::max(threads, 1))), name_(name), q_(capacity) {}
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  bool TryRun(std::function<void()> job) {
    std::lock_guard g(mu_);
    if (!q_.TryPush(std::move(job))) return false;
    // queued_ and idle_ both still count a job a worker has just taken, so
    // their difference is the jobs no thread will take.
    ++queued_;
    if (!stopped_ && queued_ > idle_ && workers_.size() < max_) workers_.emplace_back([this] { work(); });
    return true;
  }
  // Lets the queued jobs run and joins the threads.
  void Stop() {
    q_.Close();
    std::vector<std::jthread> ws;
    {
      std::lock_guard g(mu_);
      stopped_ = true;
      ws.swap(workers_);
    }
    for (auto& w : ws) {
      if (!w.joinable()) continue;
      // A handler that shuts its own server down is not waited for here; it
      // ends on its own once it returns (the queue is closed).
      if (w.get_id() == std::this_thread::get_id()) {
        std::lock_guard g(mu_);
        ++detached_;
        detachedFrom_ = this;
        w.detach();
      } else {
        w.join();
      }
    }
  }
  // Waits for a thread Stop did not join to end.
  void WaitDetached() {
    std::unique_lock l(mu_);
    detachedGone_.wait(l, [&] { return detached_ == 0; });
  }

 private:
  void work() {
    NameThread(name_);
    std::function<void()> job;
    for (;;) {
      {
        std::lock_guard g(mu_);
        ++idle_;
      }
      auto st = q_.Pop(job);
      {
        std::lock_guard g(mu_);
        --idle_;
        if (st == sync::QueueStatus::Ok) --queued_;
      }
      if (st != sync::QueueStatus::Ok) break;
      job();
      job = nullptr;
    }
    if (detachedFrom_ != this) return;
    // Stop ran on this thread and left it running; nothing of the pool is
    // touched once the lock is released.
    std::lock_guard g(mu_);
    --detached_;
    detachedGone_.notify_all();
  }

  const size_t max_;
  const char* const name_;
  std::mutex mu_;
  size_t queued_ = 0, idle_ = 0;  // guarded by mu_
  bool stopped_ = false;          // guarded by mu_
  int detached_ = 0;              // guarded by mu_: threads Stop left running
  static thread_local const WorkerPool* detachedFrom_;  // the pool that left this thread running
  std::condition_variable detachedGone_;
  std::vector<std::jthread> workers_;  // guarded by mu_
  sync::BoundedQueue<std::function<void()>> q_;
};

thread_local const WorkerPool* WorkerPool::detachedFrom_ = nullptr;

std::string HostPort(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  std::tm g{};
  gmtime_r(&now, &g);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[g.tm_wday], g.tm_mday,
                     kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

SSL_CTX* RefServerCtx(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  return ctx;
}

class Conn;

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)), ssl(RefServerCtx(opts.tls.get())) {}
  ~Impl() {
    Shutdown(opts.shutdownGrace);
    // A handler that shut the server down may still be on its way out.
    if (lane) lane->WaitDetached();
    if (pool) pool->WaitDetached();
  }

  Error Listen();
  void Run();
  // Accepts on listener i. With the slots all taken, the accepted
  // connection and the listener wait until a connection gives one back.
  void Accept(size_t i);
  void ServeConnection(tcp::socket sock);
  void ReleaseSlot();
  // On the connection's strand.
  void Dispatch(const std::shared_ptr<Conn>& c, Request req);
  void Serve(Request& r, Response& w);
  void Track(const std::shared_ptr<Conn>& c);
  void Forget(Conn* c);
  template <class F>
  void ForEachConn(F f);
  void Shutdown(std::chrono::milliseconds grace);

  const ServerOptions opts;
  const Handler handler;
  const std::pair<Context, sync::CancelFunc> ctx = Context::WithCancel(Context::Background());
  uint16_t port = 0;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable connsGone;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;  // guarded by mu

  struct Parked {
    size_t listener;
    tcp::socket sock;
  };
  std::mutex slotMu;
  size_t slotsUsed = 0;         // guarded by slotMu
  std::vector<Parked> parked;   // guarded by slotMu: accepted, waiting for a slot

  std::mutex shutdownMu;
  bool down = false;  // guarded by shutdownMu

  asio::ssl::context ssl;
  std::unique_ptr<WorkerPool> pool, lane;
  // Declared after what connections use, so that destroying it (which frees
  // the connections its pending operations hold) comes first.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  struct Listener {
    explicit Listener(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand), retry(strand) {}
    asio::strand<asio::io_context::executor_type> strand;  // serialises the accept loop and its close
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::chrono::milliseconds backoff{0};
    std::string address;
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::jthread> ioThreads;
};

namespace {

// One accepted connection. Every member is touched only on its strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& s, tcp::socket sock)
      : s_(s), stream_(std::move(sock), s.ssl), deadline_(stream_.get_executor()) {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(stream_).socket().remote_endpoint(ec);
    if (!ec) remote_ = HostPort(ep);
  }
  ~Conn() {
    s_.Forget(this);
    giveSlotBack();
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  asio::any_io_executor Executor() { return stream_.get_executor(); }

  void Start() {
    s_.Track(shared_from_this());
    if (s_.stopping) return;  // Shutdown may have looked at the connections already
    lowest().expires_after(s_.opts.readTimeout);
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code ec) { self->onHandshake(ec); });
  }

  // Ends the connection at once; pending operations end with an error.
  void Close() {
    if (closed_) return;
    closed_ = true;
    deadline_.cancel();
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
    // A handler may still hold this object; the socket is what counts.
    giveSlotBack();
  }
  void CloseIfIdle() {
    if (!busy_) Close();
  }

  // A request was handed to a handler; cancel ends its context. Arms the
  // request time-out.
  void Await(sync::CancelFunc cancel) {
    waiting_ = true;
    cancelRequest_ = std::move(cancel);
    if (s_.opts.requestTimeout.count() <= 0) return;
    deadline_.expires_after(s_.opts.requestTimeout);
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->onRequestTimeout();
    });
  }

  // From the handler's thread: hands the connection over, unless the
  // time-out answered already or the connection closed.
  std::shared_ptr<TakenConnection> TakeOver();
  // From the taker's threads; each waits for its operation on the strand.
  Result<size_t> TakenRead(char* buf, size_t size);
  Error TakenWrite(std::string_view data);
  void TakenClose() {
    asio::post(Executor(), [self = shared_from_this()] { self->Close(); });
  }

  // The handler's reply; dropped when the time-out answered already.
  void Reply(Response w) {
    if (!waiting_) return;
    endWait();
    if (closed_) return;
    send(std::move(w), !keepAlive_ || s_.stopping, false);
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void giveSlotBack() {
    if (std::exchange(slotHeld_, false)) s_.ReleaseSlot();
  }

  void endWait() {
    waiting_ = false;
    deadline_.cancel();
    if (cancelRequest_) std::exchange(cancelRequest_, nullptr)();
  }

  void onRequestTimeout() {
    if (!waiting_) return;
    endWait();
    if (closed_) return;
    const TimeoutReply& t = s_.opts.timeoutReply;
    Response w;
    if (!t.contentType.empty()) w.Header().Set("Content-Type", t.contentType);
    w.WriteHeader(t.status);
    w.Write(t.body);
    // The handler may still run; the connection cannot carry another request
    // before it ends, so it closes.
    send(std::move(w), true, false);
  }

  void onHandshake(beast::error_code ec) {
    // A refused handshake ends the connection without a word.
    if (ec || closed_) return;
    if (X509* peer = SSL_get0_peer_certificate(stream_.native_handle())) {
      unsigned char* der = nullptr;
      int n = i2d_X509(peer, &der);
      if (n > 0) peerCert_.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
    }
    readRequest();
  }

  void readRequest() {
    if (closed_) return;
    if (s_.stopping) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(s_.opts.headerLimit, UINT32_MAX)));
    parser_->body_limit(s_.opts.bodyLimit);
    lowest().expires_after(s_.opts.readTimeout);
    bhttp::async_read(stream_, buf_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (closed_) return;
    lowest().expires_never();
    if (ec == bhttp::error::header_limit || ec == bhttp::error::body_limit) {
      logs::LogWarning("request too large", {logs::String("RemoteAddr", remote_),
                                              logs::Bool("header", ec == bhttp::error::header_limit)});
      Response w;
      WriteError(w, 413, "request too large");
      busy_ = true;
      send(std::move(w), true, true);
      return;
    }
    // The peer closed, went quiet past the read time-out, or sent no HTTP.
    if (ec) return Close();

    auto& m = parser_->get();
    Request req;
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    req.proto = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.remoteAddr = remote_;
    if (!peerCert_.empty()) req.env[kEnvPeerCertificate] = peerCert_;
    for (auto& f : m) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(m.body());
    keepAlive_ = m.keep_alive();
    parser_.reset();
    busy_ = true;
    s_.Dispatch(shared_from_this(), std::move(req));
  }

  // close: end the connection after the reply; linger: also read and drop
  // what the peer still sends, so that closing does not reset the reply away.
  void send(Response w, bool close, bool linger) {
    res_.emplace();
    res_->version(11);
    res_->result(static_cast<unsigned>(w.Status() ? w.Status() : 200));
    for (auto& [k, v] : w.Header().Items()) res_->insert(beast::string_view(k), v);
    if (res_->find(bhttp::field::date) == res_->end()) res_->set(bhttp::field::date, HTTPDate());
    res_->body() = w.Body();
    res_->keep_alive(!close);
    res_->prepare_payload();
    lowest().expires_after(s_.opts.writeTimeout);
    bhttp::async_write(stream_, *res_,
                       [self = shared_from_this(), close, linger](beast::error_code ec, size_t) {
                         self->onWrite(ec, close, linger);
                       });
  }

  void onWrite(beast::error_code ec, bool close, bool linger) {
    busy_ = false;
    res_.reset();
    if (closed_) return;
    if (ec) return Close();
    if (linger) return lingerClose();
    if (close) {
      lowest().expires_after(std::min<std::chrono::milliseconds>(s_.opts.writeTimeout, kCloseTimeout));
      stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->Close(); });
      return;
    }
    readRequest();
  }

  void lingerClose() {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest().expires_after(kCloseTimeout);
    drain();
  }
  void drain() {
    lowest().async_read_some(asio::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || self->closed_) return self->Close();
      self->drain();
    });
  }

  Server::Impl& s_;
  Stream stream_;
  asio::steady_timer deadline_;  // the running request's time-out
  sync::CancelFunc cancelRequest_;
  bool waiting_ = false;  // a handler runs and nothing answered it yet
  bool slotHeld_ = true;  // of the server's connection slots
  bool takenOver_ = false;
  std::string remote_;
  std::string peerCert_;  // DER of the verified client certificate, "" when none was sent
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::array<char, 4096> drain_{};
  bool keepAlive_ = false;
  bool busy_ = false;  // a request was read and its reply is not written yet
  bool closed_ = false;
};

}  // namespace

namespace {

class TakenConn final : public TakenConnection {
 public:
  explicit TakenConn(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  ~TakenConn() override { c_->TakenClose(); }
  Result<size_t> Read(char* buf, size_t size) override { return c_->TakenRead(buf, size); }
  Error Write(std::string_view data) override { return c_->TakenWrite(data); }
  void Close() override { c_->TakenClose(); }

 private:
  std::shared_ptr<Conn> c_;
};

std::shared_ptr<TakenConnection> Conn::TakeOver() {
  std::promise<bool> taken;
  asio::post(Executor(), [this, self = shared_from_this(), &taken] {
    if (!waiting_ || closed_) return taken.set_value(false);
    waiting_ = false;
    takenOver_ = true;
    deadline_.cancel();
    lowest().expires_never();
    taken.set_value(true);
  });
  if (!taken.get_future().get()) return nullptr;
  return std::make_shared<TakenConn>(shared_from_this());
}

Result<size_t> Conn::TakenRead(char* buf, size_t size) {
  std::promise<std::pair<beast::error_code, size_t>> done;
  asio::post(Executor(), [this, self = shared_from_this(), &done, buf, size] {
    if (closed_) return done.set_value({asio::error::not_connected, 0});
    if (buf_.size() > 0) {
      size_t n = asio::buffer_copy(asio::buffer(buf, size), buf_.data());
      buf_.consume(n);
      return done.set_value({{}, n});
    }
    stream_.async_read_some(asio::buffer(buf, size),
                            [self, &done](beast::error_code ec, size_t n) { done.set_value({ec, n}); });
  });
  auto [ec, n] = done.get_future().get();
  if (ec) return errors::Errorf("read from the connection: {}", ec.message());
  return n;
}

Error Conn::TakenWrite(std::string_view data) {
  std::promise<beast::error_code> done;
  asio::post(Executor(), [this, self = shared_from_this(), &done, data] {
    if (closed_) return done.set_value(asio::error::not_connected);
    asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                      [self, &done](beast::error_code ec, size_t) { done.set_value(ec); });
  });
  if (auto ec = done.get_future().get()) return errors::Errorf("write to the connection: {}", ec.message());
  return {};
}

}  // namespace

Error Server::Impl::Listen() {
  for (const std::string& addr : opts.addresses) {
    beast::error_code ec;
    auto ip = asio::ip::make_address(addr, ec);
    if (ec) return errors::Errorf("listen: {} is not an IP address", addr);
    tcp::endpoint ep(ip, port);
    auto l = std::make_unique<Listener>(io);
    l->address = HostPort(ep);
    l->acceptor.open(ep.protocol(), ec);
    // Only a port the caller named is bound with address reuse: on a port the
    // kernel drew, a second address bound with reuse can share it with another
    // process's socket that is bound but not yet listening.
    if (!ec && opts.port != 0) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && ip.is_v6()) l->acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (ec == boost::system::errc::address_not_available || ec == asio::error::address_family_not_supported) {
      logs::LogWarning("listen address not available on this host, skipped",
                       {logs::String("address", l->address)});
      continue;
    }
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return errors::Errorf("listen tcp {}: {}", l->address, ec.message());
    if (port == 0) port = l->acceptor.local_endpoint().port();
    listeners.push_back(std::move(l));
  }
  if (listeners.empty()) return errors::New("listen: none of the addresses is available");
  return {};
}

void Server::Impl::Run() {
  pool = std::make_unique<WorkerPool>(opts.handlerThreads, opts.handlerQueue, "http-handler");
  lane = std::make_unique<WorkerPool>(opts.priorityThreads, opts.handlerQueue, "http-priority");
  work.emplace(io.get_executor());
  for (size_t i = 0; i < listeners.size(); ++i) asio::post(listeners[i]->strand, [this, i] { Accept(i); });
  for (int i = 0; i < std::max(opts.ioThreads, 1); ++i)
    ioThreads.emplace_back([this] {
      NameThread("http-io");
      io.run();
    });
}

void Server::Impl::Accept(size_t i) {
  Listener& l = *listeners[i];
  l.acceptor.async_accept(asio::make_strand(io), [this, &l, i](beast::error_code ec, tcp::socket sock) {
    if (stopping) return;
    if (ec) {
      l.backoff = l.backoff.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(l.backoff * 2, 1s);
      logs::LogWarning("accept failed, retrying",
                       {logs::String("address", l.address), logs::String("error", ec.message()),
                        logs::Duration("delay", l.backoff)});
      l.retry.expires_after(l.backoff);
      l.retry.async_wait([this, i](beast::error_code e) {
        if (!e && !stopping) Accept(i);
      });
      return;
    }
    l.backoff = 0ms;
    if (opts.maxConnections) {
      std::lock_guard g(slotMu);
      if (slotsUsed >= opts.maxConnections) {
        // No slot: the connection waits, unshaken, and so does this
        // listener; a slot given back serves them.
        parked.push_back({i, std::move(sock)});
        return;
      }
      ++slotsUsed;
    }
    ServeConnection(std::move(sock));
    Accept(i);
  });
}

void Server::Impl::ServeConnection(tcp::socket sock) { std::make_shared<Conn>(*this, std::move(sock))->Start(); }

void Server::Impl::ReleaseSlot() {
  if (!opts.maxConnections) return;
  std::optional<Parked> next;
  {
    std::lock_guard g(slotMu);
    // While stopping, the listeners may be gone; nobody accepts any more.
    if (parked.empty() || stopping) {
      --slotsUsed;
      return;
    }
    // The slot passes straight to the connection that waited longest.
    next.emplace(std::move(parked.front()));
    parked.erase(parked.begin());
  }
  size_t i = next->listener;
  asio::post(listeners[i]->strand, [this, i, sock = std::move(next->sock)]() mutable {
    if (stopping) return;
    ServeConnection(std::move(sock));
    Accept(i);
  });
}

void Server::Impl::Serve(Request& r, Response& w) {
  try {
    handler(r, w);
  } catch (const std::exception& e) {
    logs::LogErrorWithMsg("request handler failed",
                          {logs::String("RequestURI", r.target), logs::String("error", e.what())});
    if (w.Status() == 0) WriteError(w, 500, "internal server error");
  }
}

void Server::Impl::Dispatch(const std::shared_ptr<Conn>& c, Request req) {
  auto [rctx, cancel] = Context::WithCancel(ctx.first);
  req.ctx = std::move(rctx);
  c->Await(std::move(cancel));
  bool priority = opts.priority && opts.priority(req);
  logs::Fields refused = {logs::String("RemoteAddr", req.remoteAddr), logs::String("RequestURI", req.target)};
  auto job = [this, c, req = std::move(req)]() mutable {
    if (ctx.first.Done()) return;  // shut down meanwhile; the connection is closed
    Response w(opts.defaultContentType);
    w.SetTakeOver([c] { return c->TakeOver(); });
    Serve(req, w);
    asio::post(c->Executor(), [c, w = std::move(w)]() mutable { c->Reply(std::move(w)); });
  };
  if ((priority ? lane : pool)->TryRun(std::move(job))) return;
  logs::LogWarning("every request handler is busy, request refused", refused);
  Response w;
  WriteError(w, 503, "server busy");
  c->Reply(std::move(w));
}

void Server::Impl::Track(const std::shared_ptr<Conn>& c) {
  std::lock_guard g(mu);
  conns[c.get()] = c;
}

void Server::Impl::Forget(Conn* c) {
  std::lock_guard g(mu);
  conns.erase(c);
  if (conns.empty()) connsGone.notify_all();
}

template <class F>
void Server::Impl::ForEachConn(F f) {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard g(mu);
    for (auto& [p, w] : conns)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) asio::post(c->Executor(), [c, f] { f(*c); });
}

void Server::Impl::Shutdown(std::chrono::milliseconds grace) {
  std::lock_guard sg(shutdownMu);
  if (down) return;
  down = true;
  if (ioThreads.empty()) return;  // never served
  {
    std::lock_guard g(slotMu);
    stopping = true;
  }
  for (auto& l : listeners)
    asio::post(l->strand, [&l = *l] {
      beast::error_code ec;
      l.acceptor.close(ec);
      l.retry.cancel();
    });
  ForEachConn([](Conn& c) { c.CloseIfIdle(); });
  {
    std::unique_lock l(mu);
    connsGone.wait_for(l, grace, [&] { return conns.empty(); });
  }
  ctx.second();
  ForEachConn([](Conn& c) { c.Close(); });
  // Handlers see their context cancelled; queued requests are dropped.
  lane->Stop();
  pool->Stop();
  {
    std::unique_lock l(mu);
    connsGone.wait_for(l, kCloseTimeout, [&] { return conns.empty(); });
  }
  work.reset();
  io.stop();
  for (auto& t : ioThreads) t.join();
  // The closes posted above may not have run before the stop.
  for (auto& l : listeners) {
    beast::error_code ec;
    l->acceptor.close(ec);
  }
  std::lock_guard g(slotMu);
  parked.clear();
}

Result<std::unique_ptr<Server>> Server::Start(ServerOptions options, Handler handler) {
  if (!options.tls) return errors::New("https server: no TLS configuration");
  if (!handler) return errors::New("https server: no handler");
  // With port 0 the port the first address got may be taken on another.
  for (int attempt = 0;; ++attempt) {
    auto impl = std::make_shared<Impl>(options, handler);
    impl->port = options.port;
    Error err = impl->Listen();
    if (!err) {
      impl->Run();
      return std::unique_ptr<Server>(new Server(std::move(impl)));
    }
    if (options.port != 0 || attempt >= 8 || impl->listeners.empty()) return err;
  }
}

Server::~Server() { Shutdown(); }

uint16_t Server::port() const { return impl_->port; }

void Server::Shutdown() { impl_->Shutdown(impl_->opts.shutdownGrace); }

void Server::Shutdown(std::chrono::milliseconds grace) { impl_->Shutdown(grace); }

}  // namespace jorv::http
