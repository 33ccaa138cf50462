// Cost of trace calls while tracing is off, beside an empty loop. A disabled
// LogDebug / Entry must cost about one atomic load.
#include <benchmark/benchmark.h>

#include "api/pctx/ctxlog.h"
#include "common/logs/logs.h"

namespace {

using namespace jorv;

void BM_EmptyLoopAnchor(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_EmptyLoopAnchor);

void BM_AtomicLoadAnchor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(logs::TraceStatus.load(std::memory_order_relaxed));
}
BENCHMARK(BM_AtomicLoadAnchor);

void BM_LogDebugTracingOff(benchmark::State& state) {
  logs::PTracer.TraceBegin(false);
  for (auto _ : state) logs::LogDebug(logs::TrFsRead, "read");
}
BENCHMARK(BM_LogDebugTracingOff);

void BM_EntryTracingOff(benchmark::State& state) {
  logs::PTracer.TraceBegin(false);
  for (auto _ : state) logs::Entry(logs::TrFsRead);
}
BENCHMARK(BM_EntryTracingOff);

// Tracing on but the class off: the read lock and a table look-up.
void BM_LogDebugClassOff(benchmark::State& state) {
  logs::PTracer.TraceEnable("*", false);
  logs::PTracer.TraceBegin(true);
  for (auto _ : state) logs::LogDebug(logs::TrFsRead, "read");
  logs::PTracer.TraceBegin(false);
}
BENCHMARK(BM_LogDebugClassOff);

// The protocol client's gate with its flag off.
void BM_InfoWithContextFlagOff(benchmark::State& state) {
  api::pctx::InstallTraceMgr().TraceBegin(true);
  Context ctx = Context::Background();
  for (auto _ : state) api::pctx::InfoWithContext(ctx, api::pctx::TrAPIWire, "wire", "verb");
}
BENCHMARK(BM_InfoWithContextFlagOff);

}  // namespace

BENCHMARK_MAIN();
