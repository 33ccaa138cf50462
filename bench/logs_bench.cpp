// Cost of trace calls while tracing is off, beside an empty loop. A disabled
// LogDebug / Entry must cost about one atomic load. An entry line with
// fields (an object, as a retrieval traces it) is measured with the fields
// built before the call and with the fields given as a callable, tracing off
// and on; "on" writes to no output, so it shows what building costs.
#include <benchmark/benchmark.h>

#include "api/objects.h"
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

api::Object SampleObject() {
  api::Object o;
  o.ObjectName = {"/volume/some/directory", "/file-name.dat"};
  o.Filespace.Name = "/volume";
  o.Size = 1 << 20;
  o.Range = {4096, 65536};
  o.User = "root";
  return o;
}

// Tracing on (arg 1) with the session area and entry lines on, or off (0).
void SetTracing(bool on) {
  auto& mgr = api::pctx::InstallTraceMgr();
  mgr.TraceEnable("*", false);
  if (on) mgr.TraceEnable("entry,session", true);
  mgr.TraceBegin(on);
}

void BM_EntryWithFieldsBuiltFirst(benchmark::State& state) {
  SetTracing(state.range(0) != 0);
  const api::Object o = SampleObject();
  Context ctx = Context::Background();
  for (auto _ : state) api::pctx::entry(ctx, api::pctx::TrAPISess, {logs::String("object", api::Print(&o))});
  SetTracing(false);
}
BENCHMARK(BM_EntryWithFieldsBuiltFirst)->Arg(0)->Arg(1);

void BM_EntryWithLazyFields(benchmark::State& state) {
  SetTracing(state.range(0) != 0);
  const api::Object o = SampleObject();
  Context ctx = Context::Background();
  for (auto _ : state)
    api::pctx::entry(ctx, api::pctx::TrAPISess, [&] { return logs::Fields{logs::String("object", api::Print(&o))}; });
  SetTracing(false);
}
BENCHMARK(BM_EntryWithLazyFields)->Arg(0)->Arg(1);

void BM_LogDebugWithLazyFields(benchmark::State& state) {
  logs::PTracer.TraceEnable("*", false);
  if (state.range(0)) logs::PTracer.TraceEnable("fsread", true);
  logs::PTracer.TraceBegin(state.range(0) != 0);
  for (auto _ : state) logs::LogDebug(logs::TrFsRead, "read", [] { return logs::Fields{logs::Uint("n", 1)}; });
  logs::PTracer.TraceBegin(false);
}
BENCHMARK(BM_LogDebugWithLazyFields)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
