// Page-pool reads at 1 to 8 threads: each reader copies a whole 1 MiB base
// page (256 data pages of 4096 bytes) out with ReadToBuffer, either its own
// page or one page shared by all readers and taken each time with a checked
// reference, as the read path does with a cached page. Anchor: memcpy of the
// same 1 MiB from one contiguous buffer. bytes_per_second is summed over the
// threads.
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "mount-agent/jorv/filesystem.h"

namespace {

using namespace jorv::mountagent::jorv;

constexpr int kPageSize = 1 << 20;
constexpr int kMaxThreads = 8;

struct Pages {
  Pages() {
    auto p = newPagePool(&fs.pages, 64 * 256, 32768, 4096, kPageSize, 4096, false);
    if (!p.ok()) std::abort();
    pool = std::move(*p);
    std::vector<std::byte> fill(kPageSize);
    for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<std::byte>(i * 31);
    for (int t = 0; t <= kMaxThreads; ++t) {
      own.push_back(pool->GetPage(nullptr, 1, t, true));
      own.back()->WriteAt(0, fill);
    }
  }
  Filesystem fs;
  std::unique_ptr<ioPagePool> pool;
  std::vector<ioPage*> own;  // one per thread; the last is the shared one
};

Pages& P() {
  static Pages p;
  return p;
}

void Bytes(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * kPageSize); }

void BM_PageReadOwnPage(benchmark::State& state) {
  ioPage* page = P().own[static_cast<size_t>(state.thread_index())];
  std::vector<std::byte> out(kPageSize);
  for (auto _ : state) {
    benchmark::DoNotOptimize(page->ReadToBuffer(0, kPageSize, out));
    benchmark::ClobberMemory();
  }
  Bytes(state);
}
BENCHMARK(BM_PageReadOwnPage)->ThreadRange(1, kMaxThreads)->UseRealTime();

void BM_PageReadSharedPage(benchmark::State& state) {
  ioPage* page = P().own[kMaxThreads];
  std::vector<std::byte> out(kPageSize);
  for (auto _ : state) {
    if (!page->RefCountIncrWithCheck(1, kMaxThreads)) state.SkipWithError("page reissued");
    benchmark::DoNotOptimize(page->ReadToBuffer(0, kPageSize, out));
    page->RefCountDec();
    benchmark::ClobberMemory();
  }
  Bytes(state);
}
BENCHMARK(BM_PageReadSharedPage)->ThreadRange(1, kMaxThreads)->UseRealTime();

// Anchor: one contiguous source buffer per thread.
void BM_MemcpyAnchor(benchmark::State& state) {
  std::vector<std::byte> in(kPageSize, std::byte{1}), out(kPageSize);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kPageSize);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  Bytes(state);
}
BENCHMARK(BM_MemcpyAnchor)->ThreadRange(1, kMaxThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
