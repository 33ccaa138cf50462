// The inode table of the mount agent, against the in-process stand-in and
// the MariaDB server of scripts/mariadb (JORV_TEST_DB_HOST/PORT/USER/
// PASSWORD; a database of its own):
//  - cached inodes through getInodeFromWorkerPool at 1 and 8 threads, beside
//    a bare Get of the inode cache (the anchor: what a hit costs without the
//    reply slot and the worker hand-off);
//  - stat and open-close of files through the file system mounted on
//    /dev/fuse (needs root) at 1 and 16 threads, event logging off and on,
//    beside the same calls on tmpfs (/dev/shm);
//  - a cold listing of a volume of 10000 entries (entries/s, and store
//    statements per entry, read as the server's Questions counter, so a quiet
//    server gives the exact figure), beside QueryPaDirectoryByParentObj alone
//    on one session.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "api/filespace_ops.h"
#include "api/listing.h"
#include "api/session_pool.h"
#include "api/testing_pool.h"
#include "api/testing_tls.h"
#include "mount-agent/db/dbhandle.h"
#include "common/db/dsn.h"
#include "mount-agent/db/open.h"
#include "mount-agent/jorv/newfs.h"
#include "platform/storage-server/server.h"
#include "bench/jorvfs_bench_env.h"

namespace {

using namespace jorv;
namespace ss = ::jorv::platform::storageserver;
namespace mdb = ::jorv::mountagent::db;
namespace mj = ::jorv::mountagent::jorv;
using namespace std::chrono_literals;

constexpr int kEntries = 10000;

[[noreturn]] void Die(const std::string& what) { ::jorv::bench::Die("inodes_bench", what); }

struct Env : ::jorv::bench::JorvFSEnv {
  Env() : JorvFSEnv("inodes", 40) {}
  uint64_t Questions() { return std::stoull(SqlRow("SHOW GLOBAL STATUS LIKE 'Questions'").at(1)); }

  std::pair<api::Filespace, uint64_t> Volume(int n) { return JorvFSEnv::Volume(n, 100); }

  uint64_t hitID = 0;
};

Env& E() { return ::jorv::bench::BenchEnv<Env>(); }

// One cached file, listed once.
uint64_t HitID() {
  static const uint64_t id = [] {
    auto [fs, vol] = E().Volume(1);
    auto [top, err] = E().jfs.fs->getInodeFromWorkerPool(E().ctx, vol, false);
    if (err || !top || top->Children.size() != 3) Die("listing failed");
    E().jfs.fs->ns.inodeCache->Wait();
    return top->Children[2].Inode;
  }();
  return id;
}

void BM_InodeHit(benchmark::State& state) {
  const uint64_t id = HitID();
  auto& fs = *E().jfs.fs;
  for (auto _ : state) {
    auto [info, err] = fs.getInodeFromWorkerPool(E().ctx, id, false);
    benchmark::DoNotOptimize(info);
  }
  state.counters["hits/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InodeHit)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_BareCacheGet(benchmark::State& state) {
  const uint64_t id = HitID();
  auto& cache = *E().jfs.fs->ns.inodeCache;
  for (auto _ : state) benchmark::DoNotOptimize(cache.Get(id));
  state.counters["gets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareCacheGet)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

void BM_ColdListing(benchmark::State& state) {
  auto& e = E();
  uint64_t entries = 0, statements = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [fs, vol] = e.Volume(kEntries);
    const uint64_t before = e.Questions();
    state.ResumeTiming();
    auto [top, err] = e.jfs.fs->getInodeFromWorkerPool(e.ctx, vol, false);
    state.PauseTiming();
    if (err || !top || top->Children.size() != kEntries + 2) Die("cold listing failed: " + err.Message());
    statements += e.Questions() - before - 1;  // less our own question
    entries += kEntries;
    state.ResumeTiming();
  }
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
  state.counters["statements/entry"] = static_cast<double>(statements) / static_cast<double>(entries);
}
BENCHMARK(BM_ColdListing)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_QueryPaDirectoryByParentObj(benchmark::State& state) {
  auto& e = E();
  auto [fs, vol] = e.Volume(kEntries);
  auto s = e.pool->Session(e.ctx);
  if (!s) Die(s.error().Message());
  uint64_t entries = 0;
  for (auto _ : state) {
    auto r = api::QueryPaDirectoryByParentObj(**s, e.ctx, fs, 0, 0);
    if (!r || r->size() != kEntries) Die("listing failed");
    entries += r->size();
  }
  e.pool->Recycle(e.ctx, *s);
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueryPaDirectoryByParentObj)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The file system mounted on a directory of its own, with a volume of
// kMountFiles files; unmounted before the environment goes (its serving
// thread uses the environment's server).
constexpr int kMountFiles = 1000;
struct Mounted {
  Mounted() {
    char tmpl[] = "/tmp/jorv-bench-XXXXXX";
    if (!mkdtemp(tmpl)) Die("no temporary directory");
    dir = tmpl;
    fuse::MountConfig cfg;
    cfg.FSName = "kuvofs";
    auto m = fuse::Mount(dir, *E().jfs.server, cfg);
    if (!m.ok()) Die("mount failed (root and /dev/fuse are needed): " + m.error().Message());
    mounted = std::move(*m);
    auto [fs, vol] = E().Volume(kMountFiles);
    for (int i = 0; i < kMountFiles; ++i) paths.push_back(fmt::format("{}/{}/file{:05}", dir, fs.Name.substr(1), i));
    char shm[] = "/dev/shm/jorv-bench-XXXXXX";
    if (!mkdtemp(shm)) Die("no directory on tmpfs");
    tmpfsDir = shm;
    for (int i = 0; i < kMountFiles; ++i) {
      tmpfsPaths.push_back(fmt::format("{}/file{:05}", tmpfsDir, i));
      const int fd = open(tmpfsPaths.back().c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd < 0) Die("tmpfs file");
      close(fd);
    }
  }
  ~Mounted() {
    umount2(dir.c_str(), MNT_DETACH);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    (void)mounted->Join(ctx);
    mounted.reset();
    std::error_code ec;
    std::filesystem::remove_all(tmpfsDir, ec);
    std::filesystem::remove(dir, ec);
  }
  std::string dir, tmpfsDir;
  std::unique_ptr<fuse::MountedFileSystem> mounted;
  std::vector<std::string> paths, tmpfsPaths;
};

Mounted& Mnt() { return ::jorv::bench::BenchEnv<Mounted>(); }

// range(0): 1 mounted, 0 tmpfs; range(1): event logging on.
void pathBench(benchmark::State& state, const char* counter, bool (*call)(const std::string&)) {
  const auto& paths = state.range(0) ? Mnt().paths : Mnt().tmpfsPaths;
  E().jfs.fs->Options->EventLoggingEnabled = state.range(1) != 0;
  static std::atomic<uint64_t> next{0};
  for (auto _ : state)
    if (!call(paths[next.fetch_add(1) % paths.size()])) state.SkipWithError("call failed");
  state.counters[counter] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Stat(benchmark::State& state) {
  pathBench(state, "stats/s", [](const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  });
}
BENCHMARK(BM_Stat)->ArgNames({"mount", "events"})->Args({1, 0})->Args({1, 1})->Args({0, 0})
    ->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

void BM_OpenClose(benchmark::State& state) {
  pathBench(state, "opens/s", [](const std::string& p) {
    const int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0) return false;
    close(fd);
    return true;
  });
}
BENCHMARK(BM_OpenClose)->ArgNames({"mount", "events"})->Args({1, 0})->Args({1, 1})->Args({0, 0})
    ->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) { return ::jorv::bench::RunBenchmarks<Mounted, Env>(argc, argv); }
