// The stand-in's object store at 10,000 and 1,000,000 objects side by side:
// a create's commit of a new name (as VB_PaObjIns stages it, through a
// transaction on a copy of the state), the listing of one directory by
// parent, a look-up by exact name, a megablock's reference count, and a
// journaled write with a state directory, beside many objects and beside
// many chunks. The anchor is the walk of every object the listing by parent
// used to make, in the same run. Goal: each call's cost the same at both
// sizes (the walk grows a hundredfold).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/storage-server/state.h"
#include "platform/storage-server/transaction.h"

namespace {

namespace ss = jorv::platform::storageserver;

constexpr uint64_t kPerDir = 100;  // files a directory
constexpr uint32_t kFs = 1;

// Directory d is object 1000 + d; its files follow all directories. Part
// `part` of `parts` (the directories with the first).
void Fill(ss::State& s, uint64_t objects, uint64_t part, uint64_t parts) {
  const uint64_t dirs = objects / kPerDir, files = objects - dirs;
  if (part == 0) {
    s.objects.AddFilespace({0, "node1", "/fs", "API:Jorv", "", '/', 0});
    for (uint64_t d = 0; d < dirs; ++d) {
      ss::StoredObject o;
      o.id = 1000 + d;
      o.fsId = kFs;
      o.hl = "/";
      o.ll = "/d" + std::to_string(d);
      s.objects.PutObject(std::move(o));
    }
  }
  for (uint64_t i = files * part / parts; i < files * (part + 1) / parts; ++i) {
    ss::StoredObject o;
    o.id = 1000 + dirs + i;
    o.fsId = kFs;
    o.hl = "/d" + std::to_string(i % dirs);
    o.ll = "/f" + std::to_string(i);
    o.parentObjId = 1000 + i % dirs;
    o.megablocks[0] = 1000 + dirs + (i + 1) % files;
    s.objects.PutObject(std::move(o));
  }
}

struct Store {
  explicit Store(uint64_t n, bool journaled) : objects(n) {
    if (journaled) {
      dir = std::filesystem::temp_directory_path() / ("standin-store-bench-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(n));
      std::filesystem::remove_all(dir);
    }
    store = std::make_unique<ss::StateStore>(dir.string());
    if (store->Open()) std::abort();
    // In memory at once; with a directory in writes of 10,000 objects, one
    // journal line each.
    const uint64_t parts = journaled ? std::max<uint64_t>(1, n / 10000) : 1;
    for (uint64_t part = 0; part < parts; ++part)
      store->Write([&](ss::State& s) { Fill(s, n, part, parts); });
    next = 1000 + n;
  }
  ~Store() {
    store.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  uint64_t objects;
  std::filesystem::path dir;
  std::unique_ptr<ss::StateStore> store;
  uint64_t next;
};

Store& Of(const benchmark::State& st, bool journaled = false) {
  // One store at a time: a million objects take about a gigabyte.
  static std::pair<int64_t, bool> key{-1, false};
  static std::unique_ptr<Store> store;
  if (!store || key != std::pair(st.range(0), journaled)) {
    store.reset();
    key = {st.range(0), journaled};
    store = std::make_unique<Store>(static_cast<uint64_t>(st.range(0)), journaled);
  }
  return *store;
}

ss::StoredObject NewFile(Store& s) {
  ss::StoredObject o;
  o.id = s.next++;
  o.fsId = kFs;
  o.hl = "/d7";
  o.ll = "/new" + std::to_string(o.id);
  o.parentObjId = 1007;
  return o;
}

void BM_CommitNewName(benchmark::State& st) {
  Store& s = Of(st);
  for (auto _ : st) {
    ss::Transaction t(ss::Transaction::Kind::Plain, 0);
    ss::StoredObject o = NewFile(s);
    const std::string hl = o.hl, ll = o.ll;
    t.Stage(ss::MakeChange(
        "insert",
        [hl, ll](const ss::State& x) -> uint16_t { return x.objects.MatchObjects(kFs, hl, ll, 255).empty() ? 0 : 1; },
        [o](ss::State& x) { x.objects.PutObject(o); }));
    if (t.Commit(*s.store) != 0) st.SkipWithError("refused");
  }
  st.counters["objects"] = static_cast<double>(s.objects);
}

void BM_ListByParent(benchmark::State& st) {
  Store& s = Of(st);
  for (auto _ : st)
    benchmark::DoNotOptimize(s.store->Read([](const ss::State& x) { return x.objects.ByParent(kFs, 1003).size(); }));
  st.counters["objects"] = static_cast<double>(s.objects);
}

void BM_LookupByName(benchmark::State& st) {
  Store& s = Of(st);
  for (auto _ : st)
    benchmark::DoNotOptimize(
        s.store->Read([](const ss::State& x) { return x.objects.MatchObjects(kFs, "/d3", "/f203", 255).size(); }));
  st.counters["objects"] = static_cast<double>(s.objects);
}

void BM_MegablockReferences(benchmark::State& st) {
  Store& s = Of(st);
  const uint64_t mb = 1000 + s.objects / kPerDir + 5;
  for (auto _ : st)
    benchmark::DoNotOptimize(s.store->Read([&](const ss::State& x) { return x.objects.MegablockReferences(mb); }));
  st.counters["objects"] = static_cast<double>(s.objects);
}

void BM_JournaledWrite(benchmark::State& st) {
  Store& s = Of(st, true);
  for (auto _ : st) {
    ss::StoredObject o = NewFile(s);
    s.store->Write([&](ss::State& x) { x.objects.PutObject(std::move(o)); });
  }
  st.counters["objects"] = static_cast<double>(s.objects);
}

// A journaled write of one object beside a chunk index of n chunks: the
// index is journaled too, so the write's cost does not follow it.
void BM_JournaledWriteBesideChunks(benchmark::State& st) {
  static std::unique_ptr<Store> store;
  static int64_t chunks = -1;
  if (chunks != st.range(0)) {
    store.reset();
    store = std::make_unique<Store>(0, true);
    chunks = st.range(0);
    for (int64_t part = 0; part < chunks / 1000; ++part)
      store->store->Write([&](ss::State& x) {
        for (int64_t i = part * 1000; i < (part + 1) * 1000; ++i) {
          const std::string data = "chunk " + std::to_string(i);
          x.chunks.Put(ss::Sha1(data), data, 1);
        }
      });
  }
  for (auto _ : st) {
    ss::StoredObject o = NewFile(*store);
    store->store->Write([&](ss::State& x) { x.objects.PutObject(std::move(o)); });
  }
  st.counters["chunks"] = static_cast<double>(chunks);
}

// The anchor: the walk of every object a listing by parent used to make.
void BM_AnchorWalkEveryObject(benchmark::State& st) {
  Store& s = Of(st);
  for (auto _ : st)
    benchmark::DoNotOptimize(s.store->Read([](const ss::State& x) {
      size_t n = 0;
      for (const auto& [id, o] : x.objects.objects()) n += !o.megablock && o.fsId == kFs && o.parentObjId == 1003;
      return n;
    }));
  st.counters["objects"] = static_cast<double>(s.objects);
}

#define SIZES ->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_CommitNewName) SIZES;
BENCHMARK(BM_ListByParent) SIZES;
BENCHMARK(BM_LookupByName) SIZES;
BENCHMARK(BM_MegablockReferences) SIZES;
BENCHMARK(BM_AnchorWalkEveryObject) SIZES;
// The journal at 10,000 and 100,000 objects: folding a million into one
// JSON text at the start and the stop takes gigabytes of memory.
BENCHMARK(BM_JournaledWrite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JournaledWriteBesideChunks)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
