// A directory's entries at 100, 10,000 and 100,000 names: a look-up by name
// (LOOKUP, a create's name check, an unlink), one by inode (a create's
// entry into its parent) and an unlink's erase followed by a create's
// append. The anchor is the walk of the list that each look-up used to be.
// Goal: the look-ups flat across the sizes (the walk grows a
// thousandfold); the erase moves the entries behind it, a constant each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "mount-agent/jorv/namespace/dirent_list.h"

namespace {

using jorv::mountagent::jorv::DirentList;
using Dirent = DirentList::Dirent;

std::string NameOf(int64_t i) { return "w" + std::to_string(1000000 + i); }

DirentList Filled(int64_t n) {
  DirentList l;
  l.push_back({1, 1, ".", 4});
  l.push_back({2, 1, "..", 4});
  for (int64_t i = 0; i < n; ++i) l.push_back({static_cast<uint64_t>(i) + 3, static_cast<uint64_t>(i) + 100, NameOf(i), 8});
  return l;
}

void BM_FindName(benchmark::State& st) {
  const DirentList l = Filled(st.range(0));
  int64_t i = 0;
  for (auto _ : st) {
    // Every other name is absent, as a create's check finds it.
    const std::string name = NameOf((i++ * 7919) % (2 * st.range(0)));
    benchmark::DoNotOptimize(l.findName(name));
  }
}

void BM_FindInode(benchmark::State& st) {
  const DirentList l = Filled(st.range(0));
  int64_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(l.findInode(static_cast<uint64_t>((i++ * 7919) % st.range(0)) + 100));
}

void BM_EraseAndAppend(benchmark::State& st) {
  DirentList l = Filled(st.range(0));
  uint64_t next = static_cast<uint64_t>(st.range(0)) + 3;
  int64_t i = 0;
  for (auto _ : st) {
    const std::optional<size_t> at = l.positionOfName(NameOf((i * 7919) % st.range(0)));
    if (!at) {
      st.SkipWithError("a name went missing");
      break;
    }
    Dirent d = l[*at];
    l.eraseAt(*at);
    d.Offset = next++;
    l.push_back(std::move(d));
    ++i;
  }
}

// The anchor: the walk a look-up by name made.
void BM_AnchorWalkName(benchmark::State& st) {
  const DirentList l = Filled(st.range(0));
  int64_t i = 0;
  for (auto _ : st) {
    const std::string name = NameOf((i++ * 7919) % (2 * st.range(0)));
    benchmark::DoNotOptimize(std::find_if(l.begin(), l.end(), [&](const Dirent& d) { return d.Name == name; }));
  }
}

#define SIZES ->Arg(100)->Arg(10000)->Arg(100000)
BENCHMARK(BM_FindName) SIZES;
BENCHMARK(BM_FindInode) SIZES;
BENCHMARK(BM_EraseAndAppend) SIZES;
BENCHMARK(BM_AnchorWalkName) SIZES;

}  // namespace

BENCHMARK_MAIN();
