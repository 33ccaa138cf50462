// Requests per second through the primary's whole HTTPS chain (request
// time-out, access log into the common pod with the live-log relay running,
// recovery, router; the request is a 404) at 1, 64 and 1000 kept-alive
// connections, beside the bare common/http server answering the same 404
// (the anchor). Both use one P-384 certificate and the TLS 1.2 suite
// ECDHE-ECDSA-AES128-GCM-SHA256; the client runs in this process on its own
// I/O threads. Handshakes are made before the clock starts.
//
//   jorv_bench_http_chain [seconds per figure, default 3]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/http/server.h"
#include "control-agent/api/live_log.h"
#include "control-agent/api/router.h"
#include "control-agent/api/server.h"
#include "control-agent/pod/core/pod.h"
#include "security/sec/tls.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace jorv;

// Times a GET that draws a 404 against two HTTPS servers, first the bare one and then the full
// chain, at each connection count. One self-signed identity feeds a separate TLS context per
// server. For each figure a fresh Load opens its connections from threads in this process, then
// lets every connection write a request, read the reply and repeat. The replies share one atomic
// count, and a stop flag ends the loops. Both servers must be listening before the first Load
// connects.
struct Identity {
  EVP_PKEY* key;
  X509* cert;
};

// The signature covers the fields set before it, so X509_sign has to stay last; issuer and subject
// are the same name because the certificate signs itself. It is valid from one hour ago (-3600 s)
// to one day ahead (86400 s), which leaves room for small clock differences.
Identity SelfSigned() {
  Identity id{EVP_EC_gen("P-384"), X509_new()};
  X509_set_version(id.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(id.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(id.cert), 86400);
  X509_NAME* name = X509_get_subject_name(id.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(id.cert, name);
  X509_set_pubkey(id.cert, id.key);
  X509_sign(id.cert, id.key, EVP_sha384());
  return id;
}

// The context takes its own references to the certificate and key, so one Identity can serve
// several contexts.
std::shared_ptr<SSL_CTX> ServerCtx(const Identity& id) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx.get(), sec::kAgentCipherList);
  SSL_CTX_use_certificate(ctx.get(), id.cert);
  SSL_CTX_use_PrivateKey(ctx.get(), id.key);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, id.cert);
  // Ownership of the store passes to the context here, which is why it is not freed separately.
  SSL_CTX_set_cert_store(ctx.get(), store);
  // SSL_VERIFY_PEER alone asks the client for a certificate but still accepts one that sends none,
  // as Load does.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// Keeps `conns` connections busy, one request in flight on each, and
// counts the replies.
class Load {
 public:
  // The I/O threads start before any connection exists; work_ keeps io_.run() from returning while
  // there is nothing to do. Connects and handshakes then run one after another on the calling
  // thread, so their cost stays out of the timed part. The overloads used throw on failure.
  Load(uint16_t port, size_t conns) : ssl_(asio::ssl::context::tls_client), work_(io_.get_executor()) {
    ssl_.set_options(asio::ssl::context::no_tlsv1_3);
    SSL_CTX_set_max_proto_version(ssl_.native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ssl_.native_handle(), "ECDHE-ECDSA-AES128-GCM-SHA256");
    ssl_.set_verify_mode(asio::ssl::verify_none);
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    for (size_t i = 0; i < conns; ++i) {
      auto c = std::make_unique<Conn>(io_, ssl_);
      beast::get_lowest_layer(c->stream).connect(ep);
      c->stream.handshake(asio::ssl::stream_base::client);
      conns_.push_back(std::move(c));
    }
  }
  // Closing the sockets makes pending reads and writes complete with an error, so their handlers
  // return without starting more work. With work_ released, run() then returns and the joins
  // finish. The posted lambdas refer to elements of conns_, which stay in place until after the
  // joins.
  ~Load() {
    stop_ = true;
    work_.reset();
    for (auto& c : conns_) asio::post(c->stream.get_executor(), [&c] { beast::get_lowest_layer(c->stream).close(); });
    for (auto& t : threads_) t.join();
  }

  // Gives one figure per object: stop_ stays true afterwards, so a second call would start no
  // requests. For example, 30000 replies in 3.0 s give 10000. The measured time is used rather
  // than d because the sleep may overrun.
  double RequestsPerSecond(std::chrono::milliseconds d) {
    count_ = 0;
    for (auto& c : conns_) asio::post(c->stream.get_executor(), [this, c = c.get()] { next(c); });
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(d);
    uint64_t n = count_.load();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop_ = true;
    return n / secs;
  }

 private:
  struct Conn {
    // The strand runs one connection's handlers one at a time, though three threads serve io_. The
    // same request object is sent again each round, so it is built once here.
    Conn(asio::io_context& io, asio::ssl::context& ssl) : stream(asio::make_strand(io), ssl) {
      req.method(bhttp::verb::get);
      req.target("/api/v1beta/nothing");
      req.version(11);
      req.set(bhttp::field::host, "127.0.0.1");
      req.keep_alive(true);
    }
    beast::ssl_stream<beast::tcp_stream> stream;
    bhttp::request<bhttp::empty_body> req;
    bhttp::response<bhttp::string_body> res;
    beast::flat_buffer buf;
  };

  // Write, read and the next write form a chain, so a connection never has two requests in flight.
  // A reply counts only once it is read in full, and any error ends that connection's loop.
  void next(Conn* c) {
    if (stop_) return;
    bhttp::async_write(c->stream, c->req, [this, c](beast::error_code ec, size_t) {
      if (ec) return;
      // async_read builds its parser from res, so the previous reply's contents must be cleared
      // first.
      c->res = {};
      bhttp::async_read(c->stream, c->buf, c->res, [this, c](beast::error_code ec, size_t) {
        if (ec) return;
        ++count_;
        next(c);
      });
    });
  }

  // Declared first and so destroyed last, after the streams and the work guard that use it.
  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::atomic<uint64_t> count_{0};
  std::atomic<bool> stop_{false};
};

// The Load is destroyed before this returns, so one figure's connections are closed before the
// next figure starts.
double Measure(uint16_t port, size_t conns, std::chrono::milliseconds d) {
  Load load(port, conns);
  return load.RequestsPerSecond(d);
}

}  // namespace

int main(int argc, char** argv) {
  // The argument may be a fraction: 0.5 gives 500 ms.
  auto d = std::chrono::milliseconds(static_cast<int>(1000 * (argc > 1 ? std::atof(argv[1]) : 3.0)));
  Identity id = SelfSigned();

  // The anchor: the bare server answering what the router answers.
  http::ServerOptions bare;
  bare.addresses = {"127.0.0.1"};
  bare.tls = ServerCtx(id);
  // Half the hardware threads, held between 2 and 8: 4 threads give 2, 12 give 6, 64 give 8, and
  // an unknown count of 0 gives 2.
  bare.ioThreads = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u));
  // Above the largest load: 1000 connections with one request each can have at most 1000 requests
  // in progress.
  bare.handlerThreads = 1024;
  bare.handlerQueue = 1024;
  auto anchor = http::Server::Start(bare, [](http::Request&, http::Response& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found");
  });
  if (!anchor.ok()) return fmt::print(stderr, "bare server: {}\n", anchor.error().Message()), 1;

  auto pod = controlagent::pod::NewPod("");
  if (!pod.ok()) return 1;
  controlagent::api::ConnectList viewers;
  // No viewer is added to the list, so the relay runs with nobody watching.
  controlagent::api::LiveLogRelay relay((*pod)->LogCh, viewers);
  controlagent::api::PrimaryServerOptions o;
  o.pod = *pod;
  o.tls = ServerCtx(id);
  o.addresses = {"127.0.0.1"};
  // Port 0 lets the system pick a free port; Port() is read only after WaitListening.
  o.port = 0;
  auto chain = controlagent::api::PrepareTLS(o);
  if (!chain.ok()) return fmt::print(stderr, "chain: {}\n", chain.error().Message()), 1;
  // Serving gets its own thread so that main can go on to measure.
  std::thread serving([&] { (void)controlagent::api::ListenAndStartTLSWithThrottler(**chain); });
  (*chain)->WaitListening(60s);

  fmt::print("{:>12} {:>14} {:>14} {:>8}\n", "connections", "bare req/s", "chain req/s", "chain %");
  // Each row takes two runs of d, so the default of 3 s needs about 18 s for the three rows, plus
  // connection set-up. If bare gives 10000 and the chain 8000, the last column shows 80.0%.
  for (size_t conns : {size_t(1), size_t(64), size_t(1000)}) {
    double a = Measure((*anchor)->port(), conns, d);
    double c = Measure((*chain)->Port(), conns, d);
    fmt::print("{:>12} {:>14.0f} {:>14.0f} {:>7.1f}%\n", conns, a, c, 100 * c / a);
  }
  (*chain)->Shutdown(0ms);
  // Shutdown comes before the join so that the serving call can end; the thread refers to chain
  // and must be finished before chain goes out of scope.
  serving.join();
  (*anchor)->Shutdown();
  return 0;
}
