// The chunker cuts every byte written. Figures, on one core over 64 MiB of
// random data with tier T1: our chunker fed in one call, in 1 MiB and in
// 4 KiB calls, beside the anchor, the plain serial loop of the same
// algorithm (one byte at a time, one multiply chain, skip to the minimum).
// Both give the same cuts; the benchmark checks that before timing.
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "mount-agent/rabin/rabin.h"
#include "mount-agent/rabin/rabin_testing.h"

namespace {

namespace rabin = jorv::mountagent::rabin;

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(64 << 20);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < v.size(); i += 8) {
      uint64_t x = rng();
      std::memcpy(v.data() + i, &x, 8);
    }
    return v;
  }();
  return data;
}

rabin::FingerPrintCtlDesc NewT1() {
  rabin::FingerPrintCtlDesc st = rabin::NewRabinCtlDescWithMinTier(0);
  st.ResetCtlWithMask(128 << 20);
  return st;
}

std::vector<size_t> Plain() {
  rabin::FingerPrintCtlDesc st = NewT1();
  return rabin::testing::PlainCuts(Data(), st.minChunkSize(), st.maxChunkSize(), st.fpMask());
}

std::vector<size_t> Ours(size_t callSize) {
  rabin::FingerPrintCtlDesc st = NewT1();
  return rabin::testing::FeedCuts(st, Data(), [&] { return callSize; });
}

void BM_PlainSerialLoop(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(Plain());
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(Data().size()));
}
BENCHMARK(BM_PlainSerialLoop)->Unit(benchmark::kMillisecond);

void BM_RabinLocateFP(benchmark::State& st) {
  const size_t callSize = st.range(0) ? static_cast<size_t>(st.range(0)) : Data().size();
  if (Ours(callSize) != Plain()) {
    st.SkipWithError("cuts differ from the plain loop");
    return;
  }
  for (auto _ : st) benchmark::DoNotOptimize(Ours(callSize));
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(Data().size()));
}
// 0: the whole buffer in one call.
BENCHMARK(BM_RabinLocateFP)->Arg(0)->Arg(1 << 20)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
