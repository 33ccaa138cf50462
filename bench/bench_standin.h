// An in-process kuvo-standin for the benchmarks, with node NODE1 and a
// session pool of that node over TLS whose limits never end a long run.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/session_pool.h"
#include "api/testing_pool.h"
#include "api/testing_tls.h"
#include "platform/storage-server/server.h"

namespace jorv::bench {

struct BenchStandin {
  std::unique_ptr<::jorv::platform::storageserver::StandinServer> server;
  std::shared_ptr<api::StrivelClient> client;
  std::unique_ptr<api::SessionPool> pool;  // `sessions` sessions, target pool destPool
};

// Ends the program with a message naming prog when the stand-in cannot start.
inline BenchStandin StartBenchStandin(const char* prog, int32_t destPool, int64_t sessions) {
  namespace ss = ::jorv::platform::storageserver;
  using namespace std::chrono_literals;
  auto die = [prog](const char* what) {
    std::fprintf(stderr, "%s: %s\n", prog, what);
    std::exit(1);
  };
  BenchStandin b;
  b.server = std::make_unique<ss::StandinServer>(ss::ServerOptions{});
  if (b.server->Start()) die("stand-in did not start");
  b.server->state().Write([](ss::State& s) { s.accounts.Put({"NODE1", ss::AccountKind::Node, "node-pw-1"}); });
  auto tls = api::testing::TrustingTLS(b.server->identity().trustPem);
  if (!tls) die("no TLS configuration");
  const std::string ep = "127.0.0.1:" + std::to_string(b.server->nodePort());
  b.client = api::NewStrivelClient("NODE1", "PARTNER", "node-pw-1", ep, false, ep);
  api::PoolConfiguration c = api::testing::AgentPoolConfiguration(*tls, destPool, sessions);
  c.Timeout = 600s;
  c.MaxWait = 60s;
  c.MaxTime = 24h;
  c.MaxRequests = 1 << 30;
  b.pool = std::make_unique<api::SessionPool>(b.client, c);
  return b;
}

}  // namespace jorv::bench
