// The admission cache beside a mutex-guarded LRU of equal entry capacity:
// Get and Set rates at 1 and 8 threads and the hit ratio on a Zipf 0.99
// trace, both with the inode cache's settings; then the resident memory of
// the mount agent's three caches beside their fixed sketch and doorkeeper
// sizes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "costcache/cache.h"

namespace {

using namespace jorv::costcache;

// The inode cache: 100000 counters, budget 4640000, cost 504 (+56).
constexpr int64_t kNumCounters = 100000;
constexpr int64_t kMaxCost = 4640000;
constexpr int64_t kCost = 504;
constexpr size_t kCapacity = kMaxCost / (kCost + itemSize);  // 8285 entries

constexpr uint64_t kKeySpace = 1 << 20;
constexpr size_t kTraceLen = 1 << 22;

struct Rec {
  uint64_t id;
  char body[kCost - 8];
};
using Value = std::shared_ptr<const Rec>;

class MutexLRU {
 public:
  explicit MutexLRU(size_t cap) : cap_(cap) {}

  std::optional<Value> Get(uint64_t k) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(k);
    if (it == map_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void Set(uint64_t k, Value v) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(k);
    if (it != map_.end()) {
      it->second->second = std::move(v);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(k, std::move(v));
    map_.emplace(k, order_.begin());
    if (map_.size() > cap_) {
      map_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::list<std::pair<uint64_t, Value>> order_;
  std::unordered_map<uint64_t, std::list<std::pair<uint64_t, Value>>::iterator> map_;
};

// Keys 1..kKeySpace drawn with probability proportional to 1 / rank^0.99.
std::vector<uint64_t> zipfTrace(size_t n, uint64_t seed) {
  std::vector<double> cdf(kKeySpace);
  double sum = 0;
  for (uint64_t i = 0; i < kKeySpace; ++i) cdf[i] = sum += 1.0 / std::pow(double(i + 1), 0.99);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, sum);
  std::vector<uint64_t> out(n);
  for (auto& k : out) k = uint64_t(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin()) + 1;
  return out;
}

std::unique_ptr<Cache<Value>> newInodeCache(bool metrics) {
  return std::move(NewCache<Value>({.NumCounters = kNumCounters,
                                    .MaxCost = kMaxCost,
                                    .BufferItems = 64,
                                    .Metrics = metrics}))
      .value();
}

struct Shared {
  std::vector<uint64_t> trace;
  Value rec = std::make_shared<Rec>();
  std::unique_ptr<Cache<Value>> cache;
  MutexLRU lru{kCapacity};
};
Shared* gShared;

// Warms both with one replay of the trace: a miss is followed by a Set.
void warm(Shared& s) {
  for (uint64_t k : s.trace) {
    if (!s.cache->Get(k)) s.cache->Set(k, s.rec, kCost);
    if (!s.lru.Get(k)) s.lru.Set(k, s.rec);
  }
  s.cache->Wait();
}

template <class Op>
void run(benchmark::State& state, Op op) {
  const auto& trace = gShared->trace;
  size_t i = size_t(state.thread_index()) * (trace.size() / 8);
  for (auto _ : state) {
    op(trace[i]);
    if (++i == trace.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CacheGet(benchmark::State& st) {
  run(st, [](uint64_t k) { benchmark::DoNotOptimize(gShared->cache->Get(k)); });
}
void BM_LRUGet(benchmark::State& st) {
  run(st, [](uint64_t k) { benchmark::DoNotOptimize(gShared->lru.Get(k)); });
}
void BM_CacheSet(benchmark::State& st) {
  run(st, [](uint64_t k) { benchmark::DoNotOptimize(gShared->cache->Set(k, gShared->rec, kCost)); });
}
void BM_LRUSet(benchmark::State& st) {
  run(st, [](uint64_t k) { gShared->lru.Set(k, gShared->rec); });
}

BENCHMARK(BM_CacheGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LRUGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CacheSet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LRUSet)->Threads(1)->Threads(8)->UseRealTime();

// Replays a fresh trace on fresh instances: Get, and Set after a miss.
void hitRatios() {
  std::vector<uint64_t> trace = zipfTrace(kTraceLen, 7);
  auto cache = newInodeCache(true);
  MutexLRU lru(kCapacity);
  Value rec = std::make_shared<Rec>();
  uint64_t lruHits = 0;
  for (uint64_t k : trace) {
    if (!cache->Get(k)) cache->Set(k, rec, kCost);
    if (lru.Get(k)) ++lruHits;
    else lru.Set(k, rec);
  }
  std::printf("hit ratio, Zipf 0.99 over %llu keys, %zu accesses, %zu entries:\n",
              (unsigned long long)kKeySpace, trace.size(), kCapacity);
  std::printf("  admission cache %.4f   (sets dropped %llu, gets dropped %llu of %llu)\n",
              cache->Metrics().Ratio(), (unsigned long long)cache->Metrics().SetsDropped(),
              (unsigned long long)cache->Metrics().GetsDropped(),
              (unsigned long long)(cache->Metrics().GetsDropped() + cache->Metrics().GetsKept()));
  std::printf("  mutex LRU       %.4f\n", double(lruHits) / double(trace.size()));
}

long rssKiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Fills a cache of one setting to its budget with keys key(1..n), reads
// every key twice, and reports the resident memory it added.
template <class V, class Key>
std::unique_ptr<Cache<V>> memoryOf(const char* keys, int64_t numCounters, int64_t maxCost, int64_t cost, V value,
                                   Key key) {
  long before = rssKiB();
  auto c = std::move(NewCache<V>({.NumCounters = numCounters, .MaxCost = maxCost, .BufferItems = 64, .Metrics = true}))
               .value();
  long made = rssKiB();
  uint64_t n = uint64_t(maxCost / (cost + itemSize));
  for (uint64_t i = 1; i <= n; ++i) {
    c->Set(key(i), value, cost);
    if (i % 8192 == 0) c->Wait();
  }
  c->Wait();
  // Reads in strides of one access batch, again after a pause when the
  // policy dropped the batch, so that every key's reads are counted.
  for (int pass = 0; pass < 2; ++pass)
    for (uint64_t i = 1; i <= n; i += 64) {
      for (;;) {
        uint64_t dropped = c->Metrics().GetsDropped();
        for (uint64_t j = i; j < i + 64 && j <= n; ++j) benchmark::DoNotOptimize(c->Get(key(j)));
        if (c->Metrics().GetsDropped() == dropped) break;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the policy thread drains its batches
  long full = rssKiB();
  std::printf("    %-16s %8llu entries  after NewCache %7.2f MiB  full %8.2f MiB  (%.0f B per entry)\n", keys,
              (unsigned long long)c->Metrics().KeysAdded(), double(made - before) / 1024,
              double(full - before) / 1024, double(full - made) * 1024 / double(n));
  return c;
}

struct InodeMapEntry {
  uint64_t ObjID, FsInodeID, ParentInodeID;
};

// Inode ids are issued in order; scattered keys touch every page of the
// sketch and the doorkeeper, the most the fixed part can take.
template <class V>
void memoryOfSetting(const char* name, int64_t numCounters, int64_t maxCost, int64_t cost, double fixedMiB, V value,
                     std::vector<std::shared_ptr<void>>& keep) {
  std::printf("  %s: sketch + doorkeeper %.3f MiB (allocated when made, resident as touched)\n", name, fixedMiB);
  keep.push_back(memoryOf("ids 1..n", numCounters, maxCost, cost, value, [](uint64_t i) { return i; }));
  keep.push_back(memoryOf("scattered keys", numCounters, maxCost, cost, value,
                          [](uint64_t i) { return i * 0x9e3779b97f4a7c15ULL; }));
}

// Every cache stays alive until the end, so that no freed memory is reused.
void residentMemory(std::vector<std::shared_ptr<void>>& keep) {
  std::printf("resident memory per cache (metrics on); per entry: growth from NewCache to full, over the entries,\n"
              "including the sketch and doorkeeper pages they touched:\n");
  memoryOfSetting<Value>("inode cache", 100000, 4640000, 504, 0.25 + 0.125, std::make_shared<Rec>(), keep);
  memoryOfSetting<uint64_t>("journal inode cache", 10000000, 8000000, 8, 32 + 16, 1, keep);
  memoryOfSetting<InodeMapEntry>("inode map cache", 43690660, 104857600, 24, 128 + 64, InodeMapEntry{1, 2, 3}, keep);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    std::vector<std::shared_ptr<void>> keep;
    residentMemory(keep);
  }
  hitRatios();
  Shared shared;
  shared.trace = zipfTrace(kTraceLen, 1);
  shared.cache = newInodeCache(false);
  warm(shared);
  gShared = &shared;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
