// SHA-1 of extents: 64 MiB of random data in base pages, cut by a
// fingerprinter into extents that view the pages' 4 KiB data pages. Figures:
// a hasher's digest of every extent from its views (one SHA-1 state, reset
// after each extent), at 1 to 8 threads, and the extents through the 50 real
// hashers and their queue. Anchor: EVP SHA-1 of the same chunks from one
// contiguous copy of the data, at the same thread counts. The digests are
// checked against the anchor's before timing. bytes_per_second is summed
// over the threads.
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/dedup/fingerprinter.h"

namespace {

using namespace jorv::mountagent::jorv;

constexpr int kPageSize = 1 << 20;
constexpr size_t kDataSize = 64 << 20;
constexpr int kMaxThreads = 8;

struct Extents {
  Extents() {
    auto p = newPagePool(&fs.pages, (kDataSize / kPageSize) * (kPageSize / 4096), 32768, 4096, kPageSize, 4096, false);
    if (!p.ok()) std::abort();
    fs.pages.pagePool = std::move(*p);
    fs.Options = std::make_unique<JorvOptions>();
    fs.dedup.startChunkHashers();
    data.resize(kDataSize);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < data.size(); i += 8) {
      uint64_t x = rng();
      std::memcpy(data.data() + i, &x, 8);
    }
    auto fp = fs.dedup.NewFingerprinter(134217728, nullptr, 0, 0, 0);
    for (size_t off = 0; off < kDataSize; off += kPageSize) {
      ioPage* page = fs.pages.pagePool->GetPage(nullptr, 1, static_cast<int64_t>(off / kPageSize), true);
      page->WriteAt(0, std::as_bytes(std::span(data).subspan(off, kPageSize)));
      page->MaxOffsetWritten = kPageSize;
      pages.push_back(page);
      if (ReadToFp(*page, *fp, 0, kPageSize)) std::abort();
    }
    exts = *fp->GetIncrementalExtentList();
    for (auto& e : exts) {
      int v;
      e->hashRespChan.Pop(v);
    }
    // Each thread digests extents of its own over the same views.
    for (int t = 0; t < kMaxThreads; ++t) {
      perThread.emplace_back();
      for (const auto& e : exts) {
        auto c = std::make_shared<Extent>();
        c->dataList = e->dataList;
        c->ChunkSize = e->ChunkSize;
        c->Offset = e->Offset;
        perThread.back().push_back(std::move(c));
      }
    }
  }
  ~Extents() {
    for (ioPage* p : pages) p->RefCountDec();
  }
  Filesystem fs;
  std::vector<uint8_t> data;
  std::vector<ioPage*> pages;
  ExtentCollection exts;
  std::vector<ExtentCollection> perThread;
};

Extents& E() {
  static Extents e;
  return e;
}

sha1Digest Evp(const Extent& e) {
  // Fetched once, as a hasher does, so that no lookup is timed.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  sha1Digest d{};
  EVP_Digest(E().data.data() + e.Offset, static_cast<size_t>(e.ChunkSize), d.data(), nullptr, sha1, nullptr);
  return d;
}

void Bytes(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kDataSize)); }

void BM_ExtentSHA1(benchmark::State& state) {
  ExtentCollection& mine = E().perThread[static_cast<size_t>(state.thread_index())];
  chunkDigester digester;
  for (auto& e : mine) {
    digester.Digest(*e);
    if (e->Hash != Evp(*e)) state.SkipWithError("a digest differs from EVP's");
  }
  for (auto _ : state) {
    for (auto& e : mine) digester.Digest(*e);
    benchmark::ClobberMemory();
  }
  Bytes(state);
}
BENCHMARK(BM_ExtentSHA1)->ThreadRange(1, kMaxThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

// The extents of every thread count's share through the hasher queue, all
// replies awaited.
void BM_HashRequestChan(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int t = 0; t < n; ++t)
      for (auto& e : E().perThread[static_cast<size_t>(t)]) E().fs.dedup.HashRequestChan->Push(e);
    for (int t = 0; t < n; ++t)
      for (auto& e : E().perThread[static_cast<size_t>(t)]) {
        int v;
        e->hashRespChan.Pop(v);
      }
  }
  for (auto& e : E().perThread[0])
    if (e->Hash != Evp(*e)) state.SkipWithError("a digest differs from EVP's");
  state.SetBytesProcessed(state.iterations() * n * static_cast<int64_t>(kDataSize));
}
BENCHMARK(BM_HashRequestChan)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Anchor: the same chunks from one contiguous buffer.
void BM_EvpSHA1Anchor(benchmark::State& state) {
  const ExtentCollection& exts = E().exts;
  for (auto _ : state) {
    for (const auto& e : exts) benchmark::DoNotOptimize(Evp(*e));
    benchmark::ClobberMemory();
  }
  Bytes(state);
}
BENCHMARK(BM_EvpSHA1Anchor)->ThreadRange(1, kMaxThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
