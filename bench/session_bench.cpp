// Sessions over loopback TLS against the in-process stand-in:
//  - sign-ons per second (NewSession: dial, handshake, identify, negotiate,
//    authenticate, sign on, agent ping; then Close with sign-off), beside the
//    bare TCP connect + TLS handshake that every sign-on pays first;
//  - the VB_PaPing round trip (median and 99th percentile), beside a 16-byte
//    round trip over a plain loopback TCP echo.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "api/session.h"
#include "api/testing_tls.h"
#include "bench/bench_env.h"
#include "platform/storage-server/server.h"
#include "security/sec/tls.h"

namespace {

using namespace jorv;
namespace ss = jorv::platform::storageserver;
using Clock = std::chrono::steady_clock;

// State the benchmarks share through E(): a started server, a TLS context that trusts its
// certificate, and a client aimed at its node port. Members are destroyed in reverse order, so the
// client and context go before the server.
struct Env {
  Env() {
    // OpenSSL writes to its socket without MSG_NOSIGNAL, so a peer that has already closed would
    // otherwise end the process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    server = std::make_unique<ss::StandinServer>(ss::ServerOptions{});
    if (server->Start()) std::abort();
    // Name and password must match those given to NewStrivelClient below, or the sign-ons fail.
    server->state().Write([](ss::State& s) { s.accounts.Put({"NODE1", ss::AccountKind::Node, "node-pw-1"}); });
    auto ctx = api::testing::TrustingTLS(server->identity().trustPem);
    if (!ctx) std::abort();
    tls = *ctx;
    std::string ep = "127.0.0.1:" + std::to_string(server->nodePort());
    client = api::NewStrivelClient("NODE1", "PARTNER", "node-pw-1", ep, false, ep);
  }
  std::unique_ptr<ss::StandinServer> server;
  sec::SSLCtxPtr tls;
  std::shared_ptr<api::StrivelClient> client;
};

Env& E() { return bench::BenchEnv<Env>(); }

// Returns a connected blocking socket that the caller must close. A failed socket() needs no check
// of its own: connect on -1 fails too and aborts.
int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  // With Nagle's algorithm on, a small write could wait for the acknowledgement of the one before
  // it and distort the timing.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// The close is inside the timed loop, so the rate is for whole open-and-close cycles, one at a
// time.
void BM_SignOn(benchmark::State& state) {
  auto& e = E();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto s = api::NewSession(e.client, ctx, api::JorvAgentSessionType, e.tls.get(), api::SimpleAuthentication,
                             false, 0, nullptr);
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
    (*s)->Close(ctx);
  }
  state.counters["sign-ons/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time matters here because the thread mostly waits on the socket, which CPU time would not
// count.
BENCHMARK(BM_SignOn)->UseRealTime()->MinTime(2.0);

// Anchor: TCP connect and TLS handshake alone (the stand-in then sees the
// connection end before any verb).
void BM_TlsHandshakeAnchor(benchmark::State& state) {
  auto& e = E();
  for (auto _ : state) {
    int fd = Dial(e.server->nodePort());
    SSL* ssl = SSL_new(e.tls.get());
    // SSL_set_fd leaves the descriptor with the caller, so each path below closes it after
    // SSL_free.
    SSL_set_fd(ssl, fd);
    sec::SetPeerHost(ssl, "127.0.0.1");
    if (SSL_connect(ssl) != 1) {
      state.SkipWithError("handshake failed");
      SSL_free(ssl);
      ::close(fd);
      break;
    }
    // One call sends close_notify and does not wait for the peer's reply.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }
  state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TlsHandshakeAnchor)->UseRealTime()->MinTime(2.0);

// Sorts the caller's samples in place. No samples, as when the first ping fails, means no
// counters.
void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  // Integer arithmetic: 200 samples give index 198, the second largest; a single sample gives
  // index 0.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_PaPingRoundTrip(benchmark::State& state) {
  auto& e = E();
  const Context ctx = Context::Background();
  // One session serves the whole run, so the sign-on stays outside the samples.
  auto s = api::NewSession(e.client, ctx, api::JorvAgentSessionType, e.tls.get(), api::SimpleAuthentication, false,
                           0, nullptr);
  if (!s) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (Error err = (*s)->PaPing(ctx, 1)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    // The clock is read before push_back runs, so a reallocation of the vector does not enter the
    // sample.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  (*s)->Close(ctx);
  Percentiles(state, us);
}
BENCHMARK(BM_PaPingRoundTrip)->UseRealTime()->MinTime(2.0);

// Anchor: 16 bytes there and back over loopback TCP, no TLS, an echo thread.
void BM_TcpEchoAnchor(benchmark::State& state) {
  auto [lfd, port] = api::testing::ListenLoopback(1);
  std::thread echo([lfd = lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[16];
    for (;;) {
      // TCP may deliver the 16 bytes in pieces; MSG_WAITALL holds the echo until all have come. A
      // closed peer gives 0 and ends the loop.
      ssize_t n = ::recv(c, buf, sizeof buf, MSG_WAITALL);
      if (n <= 0 || ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(c);
  });
  // The socket is already listening, so the connect succeeds even if the echo thread has not
  // reached accept yet.
  int fd = Dial(port);
  char buf[16] = {};
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = Clock::now();
    ::send(fd, buf, sizeof buf, MSG_NOSIGNAL);
    ::recv(fd, buf, sizeof buf, MSG_WAITALL);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  // The close of fd above ends the thread's recv; joining before it would hang. The listening
  // socket is closed last because the thread accepts on it.
  echo.join();
  ::close(lfd);
  Percentiles(state, us);
}
BENCHMARK(BM_TcpEchoAnchor)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) { return jorv::bench::RunBenchmarks<Env>(argc, argv); }
