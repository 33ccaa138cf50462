// A benchmark's environment that ends before the process's statics: made
// on first use, deleted by RunBenchmarks once the benchmarks have run.
#pragma once

#include <benchmark/benchmark.h>

#include <mutex>
#include <utility>

namespace jorv::bench {

// The stand-in's connection threads use the process's statics while it
// stops, so an environment holding one must not be a static itself.
template <class Env>
Env*& BenchEnvSlot() {
  static Env* env = nullptr;
  return env;
}
template <class Env>
Env& BenchEnv() {
  static std::once_flag made;  // a benchmark's threads may be the first to ask
  std::call_once(made, [] { BenchEnvSlot<Env>() = new Env; });
  return *BenchEnvSlot<Env>();
}
// The environments end in the order given: one that uses another comes first.
template <class... Envs>
int RunBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (delete std::exchange(BenchEnvSlot<Envs>(), nullptr), ...);
  return 0;
}

}  // namespace jorv::bench
