// One SELECT through KuvoAdmc (queue, standard server thread, pooled
// session, reply queue, tracer and result check) beside the same command on
// a bare pooled session of the same pool configuration, against the
// in-process stand-in over loopback TLS. Goal: within 10 % of the anchor.
#include <benchmark/benchmark.h>

#include <csignal>

#include "api/admin_command.h"
#include "api/session_pool.h"
#include "api/testing_tls.h"
#include "bench/bench_env.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "platform/storage-server/server.h"

namespace {

using namespace jorv;
namespace ss = jorv::platform::storageserver;
namespace kuvo = jorv::controlagent::kuvo;

constexpr const char* kSelect = "SELECT SERVER_NAME,VERSION,RELEASE,LEVEL,SUBLEVEL FROM STATUS";

struct Env {
  Env() {
    std::signal(SIGPIPE, SIG_IGN);
    ss::ServerOptions o;
    o.onePort = true;
    server = std::make_unique<ss::StandinServer>(o);
    if (server->Start()) std::abort();
    server->state().Write([](ss::State& s) { s.accounts.Put({"ADMIN1", ss::AccountKind::Admin, "admin-pw"}); });
    auto ctx = api::testing::TrustingTLS(server->identity().trustPem);
    if (!ctx) std::abort();
    tls = *ctx;
    auto c = kuvo::NewKuvoAdmc("ADMIN1", "admin-pw", "127.0.0.1", server->nodePort(), "", false, {}, 1, tls);
    if (!c) std::abort();
    admc = c->first;
    const std::string ep = "127.0.0.1:" + std::to_string(server->nodePort());
    pool = std::make_unique<api::SessionPool>(api::NewStrivelClient("ADMIN1", "", "admin-pw", "", true, ep),
                                              kuvo::AdminStandardPool(tls));
  }
  ~Env() {
    admc.reset();
    pool.reset();
    server->Stop();
  }
  std::unique_ptr<ss::StandinServer> server;
  sec::SSLCtxPtr tls;
  std::shared_ptr<kuvo::KuvoAdmc> admc;
  std::unique_ptr<api::SessionPool> pool;
};

Env& E() { return bench::BenchEnv<Env>(); }

void BM_KuvoAdmcSelect(benchmark::State& state) {
  auto& e = E();
  for (auto _ : state) {
    auto [r, err] = e.admc->ExecSync(false, kSelect, true, true);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.Res);
  }
  state.counters["commands/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KuvoAdmcSelect)->UseRealTime()->MinTime(2.0);

// Anchor: the same command (with the marker the client appends) on a
// session borrowed from a pool of the same configuration and handed back.
void BM_BarePooledSelect(benchmark::State& state) {
  auto& e = E();
  const Context ctx = Context::Background();
  const std::string sent = std::string(kSelect) + " $$QUV_NOLOGCMD$$";
  for (auto _ : state) {
    auto s = e.pool->Session(ctx);
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
    auto [res, err] = api::Command(**s, ctx, sent, true, true);
    e.pool->Recycle(ctx, *s);
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(res.ResultCode);
  }
  state.counters["commands/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BarePooledSelect)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) { return jorv::bench::RunBenchmarks<Env>(argc, argv); }
