// HashMap2 hits per second (TimeoutGet of cached entries, the look-up most
// callers use) at 1 and 8 threads, beside a std::unordered_map of the same
// entries under one mutex doing the same work per hit (find, copy the value,
// count a reference, store the access time, give the reference back).
// Goal: twice the mutex-guarded map's rate at 8 threads. With 1000 entries
// everything stays in each core's cache; with 100000 each hit mostly waits
// on memory.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "hashmap/hashmap2.h"

namespace {

using namespace jorv;
using hashmap::Clock;
using hashmap::HashMap2;


struct Rec {
  int64_t id;
};
using RecPtr = std::shared_ptr<const Rec>;
using Map = HashMap2<int64_t, RecPtr>;

// Both maps are filled in one shuffled order, as records come in on demand:
// filled in key order, a node map lays its nodes out in the order it walks
// its buckets, which no cache in use sees.
template <int64_t kEntries>
const std::vector<int64_t>& FillOrder() {
  static const std::vector<int64_t> order = [] {
    std::vector<int64_t> keys(kEntries);
    std::iota(keys.begin(), keys.end(), 0);
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(42));
    return keys;
  }();
  return order;
}

template <int64_t kEntries>
Map& Cache() {
  static std::unique_ptr<Map> m = [] {
    auto read = [](const int64_t& id) -> Result<std::optional<Map::Record>> {
      return std::optional<Map::Record>(Map::Record{id, std::make_shared<Rec>(Rec{id}), nullptr});
    };
    auto expire = [](Map&, const int64_t&) { return false; };
    auto made = Map::NewHashMap2(2 * kEntries, "bench", std::chrono::minutes(10), read, nullptr, expire);
    for (int64_t i : FillOrder<kEntries>()) made->Insert(i, std::make_shared<Rec>(Rec{i}));
    return made;
  }();
  return *m;
}

struct Entry {
  RecPtr value;
  int32_t refcount = 0;
  Clock::time_point last;
};
template <int64_t kEntries>
struct Anchor {
  static inline std::mutex mu;
  static std::unordered_map<int64_t, Entry>& Map() {
  static std::unordered_map<int64_t, Entry> m = [] {
    std::unordered_map<int64_t, Entry> made;
    for (int64_t i : FillOrder<kEntries>()) made[i] = Entry{std::make_shared<Rec>(Rec{i}), 0, Clock::now()};
    return made;
  }();
  return m;
  }
};

// Each thread walks the keys from its own start with a stride prime to the
// number of entries, so threads meet on no one key for long.
template <int64_t kEntries, class Hit>
void Run(benchmark::State& state, Hit hit) {
  int64_t k = state.thread_index() * (kEntries / 8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hit(k));
    k = (k + 7919) % kEntries;  // 7919 is prime to both sizes
  }
  state.SetItemsProcessed(state.iterations());
}

template <int64_t kEntries>
void BM_HashMap2Hit(benchmark::State& state) {
  Map& m = Cache<kEntries>();
  Run<kEntries>(state, [&](int64_t k) {
    auto r = m.TimeoutGet(k);
    return r.ok() && r->has_value() ? (**r)->id : -1;
  });
}
BENCHMARK_TEMPLATE(BM_HashMap2Hit, 1000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_HashMap2Hit, 100000)->Threads(1)->Threads(8)->UseRealTime();

template <int64_t kEntries>
void BM_MutexMapHit(benchmark::State& state) {
  auto& m = Anchor<kEntries>::Map();
  Run<kEntries>(state, [&](int64_t k) {
    RecPtr v;
    {
      std::lock_guard g(Anchor<kEntries>::mu);
      auto it = m.find(k);
      if (it == m.end()) return int64_t{-1};
      v = it->second.value;
      ++it->second.refcount;
      it->second.last = Clock::now();
      --it->second.refcount;
    }
    return v->id;
  });
}
BENCHMARK_TEMPLATE(BM_MutexMapHit, 1000)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_MutexMapHit, 100000)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
