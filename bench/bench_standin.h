// An in-process kuvo-standin for the benchmarks, with node NODE1 and a
// session pool of that node over loopback TLS whose limits never end a long
// run.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "api/session_pool.h"
#include "api/testing_pool.h"
#include "api/testing_tls.h"
#include "bench/bench_db.h"
#include "bench/bench_env.h"
#include "platform/storage-server/server.h"
#include "security/sec/tls.h"

namespace jorv::bench {

struct BenchStandin {
  BenchStandin() = default;
  BenchStandin(BenchStandin&&) = default;
  BenchStandin& operator=(BenchStandin&&) = default;
  // The pool's sessions end before the server stops; the pool itself goes
  // after, so that no verb reaches a server whose process is ending.
  ~BenchStandin() {
    if (pool) pool->Shutdown();
    if (server) server->Stop();
  }

  std::unique_ptr<::jorv::platform::storageserver::StandinServer> server;
  sec::SSLCtxPtr tls;  // trusts the server's identity
  std::shared_ptr<api::StrivelClient> client;
  std::unique_ptr<api::SessionPool> pool;  // `sessions` sessions, target pool destPool
};

// Ends the program with a message naming prog when the stand-in cannot start.
inline BenchStandin StartBenchStandin(const char* prog, int32_t destPool, int64_t sessions) {
  namespace ss = ::jorv::platform::storageserver;
  using namespace std::chrono_literals;
  BenchStandin b;
  b.server = std::make_unique<ss::StandinServer>(ss::ServerOptions{});
  if (Error e = b.server->Start()) Die(prog, "stand-in did not start: " + e.Message());
  b.server->state().Write([](ss::State& s) { s.accounts.Put({"NODE1", ss::AccountKind::Node, "node-pw-1"}); });
  auto tls = api::testing::TrustingTLS(b.server->identity().trustPem);
  if (!tls) Die(prog, "no TLS configuration: " + tls.error().Message());
  b.tls = *tls;
  const std::string ep = "127.0.0.1:" + std::to_string(b.server->nodePort());
  b.client = api::NewStrivelClient("NODE1", "PARTNER", "node-pw-1", ep, false, ep);
  api::PoolConfiguration c = api::testing::AgentPoolConfiguration(b.tls, destPool, sessions);
  c.Timeout = 600s;
  c.MaxWait = 60s;
  c.MaxTime = 24h;
  c.MaxRequests = 1 << 30;
  b.pool = std::make_unique<api::SessionPool>(b.client, c);
  return b;
}

}  // namespace jorv::bench
