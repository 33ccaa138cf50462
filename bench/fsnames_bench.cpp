// Names through the mount: creates, stats and unlinks per second at 1 and 16
// threads (each thread in a directory of its own, since the kernel
// serialises the creates of one directory), and the time of one rename in
// directories of 10, 1,000 and 10,000 entries, on the mount agent's file
// system over the in-process stand-in and the MariaDB server of
// scripts/mariadb (JORV_TEST_DB_HOST/PORT/USER/PASSWORD), with event
// logging off and on, beside tmpfs (the anchor: the kernel's own cost of
// the same calls). Needs root (mounts on /dev/fuse and a tmpfs).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/filespace_ops.h"
#include "bench/jorvfs_bench_env.h"
#include "fuse/mount.h"

namespace {

using namespace jorv;
using namespace std::chrono_literals;

constexpr int kMaxThreads = 16;
constexpr int kPerThread = 300;  // names each thread makes, looks at or removes
constexpr int kRenameDirs[] = {10, 1000, 10000};  // entries of the rename directories

[[noreturn]] void Die(const std::string& what) { bench::Die("fsnames_bench", what); }

// Mounted under a temporary directory beside a tmpfs.
struct Env : bench::JorvFSEnv {
  Env() : JorvFSEnv("fsnames", 40) {
    if (geteuid() != 0) Die("needs root (FUSE and tmpfs mounts)");
    char tmpl[] = "/tmp/fsnames-bench-XXXXXX";
    if (!mkdtemp(tmpl)) Die("mkdtemp");
    base = tmpl;
    jorvDir = base + "/jorv";
    tmpfsDir = base + "/tmpfs";
    if (mkdir(jorvDir.c_str(), 0755) || mkdir(tmpfsDir.c_str(), 0755)) Die("mkdir");
    if (mount("tmpfs", tmpfsDir.c_str(), "tmpfs", 0, "size=64m") != 0) Die("mount tmpfs");
    tmpfsMounted = true;

    Volume(0, 0);  // "bench1"
    // "bench2" to "bench4": the rename directories, seeded on the server.
    for (int n : kRenameDirs) renameVolume[n] = jorvDir + Volume(n, 0).first.Name;
    fuse::MountConfig mc;
    mc.FSName = "kuvofs";
    auto m = fuse::Mount(jorvDir, *jfs.server, mc);
    if (!m.ok()) Die(m.error().Message());
    mounted = std::move(*m);
    for (int t = 0; t < kMaxThreads; ++t)
      for (const std::string& top : {jorvDir + "/bench1", tmpfsDir})
        if (mkdir(fmt::format("{}/t{}", top, t).c_str(), 0755) && errno != EEXIST) Die("mkdir " + top);
  }
  ~Env() {
    if (mounted) {
      umount2(jorvDir.c_str(), 0);
      auto [c, cancel] = Context::WithTimeout(Context::Background(), 30s);
      (void)mounted->Join(c);
      mounted.reset();
    }
    if (tmpfsMounted) umount2(tmpfsDir.c_str(), 0);
    rmdir(jorvDir.c_str());
    rmdir(tmpfsDir.c_str());
    rmdir(base.c_str());
  }

  std::string base, jorvDir, tmpfsDir;
  std::map<int, std::string> renameVolume;  // entries -> the volume holding as many files
  bool tmpfsMounted = false;
  std::unique_ptr<fuse::MountedFileSystem> mounted;
};

Env& E() { return ::jorv::bench::BenchEnv<Env>(); }

// Arg: 0 tmpfs, 1 the mount, 2 the mount with event logging on.
std::string ThreadDir(const benchmark::State& state) {
  const std::string top = state.range(0) == 0 ? E().tmpfsDir : E().jorvDir + "/bench1";
  return fmt::format("{}/t{}", top, state.thread_index());
}

void Setup(const benchmark::State& state) {
  E().jfs.fs->Options->EventLoggingEnabled.store(state.range(0) == 2);
}

void Label(benchmark::State& state) {
  const char* names[] = {"tmpfs", "jorv", "jorv+events"};
  state.SetLabel(names[state.range(0)]);
}

void Create(const std::string& path) {
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  if (fd < 0) Die(fmt::format("create {}: {}", path, strerror(errno)));
  close(fd);
}

void BM_Create(benchmark::State& state) {
  Label(state);
  const std::string dir = ThreadDir(state);
  static std::atomic<uint64_t> seq{0};  // names stay new across runs
  for (auto _ : state) Create(fmt::format("{}/c{}", dir, seq.fetch_add(1)));
  state.counters["creates/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Stat(benchmark::State& state) {
  Label(state);
  const std::string path = fmt::format("{}/s{}", ThreadDir(state), state.range(0));
  if (access(path.c_str(), F_OK) != 0) Create(path);
  struct stat st;
  for (auto _ : state)
    if (stat(path.c_str(), &st) != 0) Die("stat " + path);
  state.counters["stats/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Unlink(benchmark::State& state) {
  Label(state);
  const std::string dir = ThreadDir(state);
  static std::atomic<int> round{0};
  const int r = round.fetch_add(1);
  for (int i = 0; i < kPerThread; ++i) Create(fmt::format("{}/u{}-{}", dir, r, i));
  int i = 0;
  for (auto _ : state) {
    const std::string p = fmt::format("{}/u{}-{}", dir, r, i++);
    if (unlink(p.c_str()) != 0) Die(fmt::format("unlink {}: {}", p, strerror(errno)));
  }
  state.counters["unlinks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Args: 0 tmpfs or 1 the mount; the entries of the directory. Each
// iteration renames one of its files away and back (two renames); the
// directory is listed once before.
void BM_Rename(benchmark::State& state) {
  const int n = static_cast<int>(state.range(1));
  std::string dir;
  if (state.range(0) == 0) {
    dir = fmt::format("{}/r{}", E().tmpfsDir, n);
    if (mkdir(dir.c_str(), 0755) == 0)
      for (int i = 0; i < n; ++i) Create(fmt::format("{}/file{:05}", dir, i));
  } else {
    dir = E().renameVolume[n];
  }
  state.SetLabel(fmt::format("{} {} entries", state.range(0) == 0 ? "tmpfs" : "jorv", n));
  struct stat st;
  const std::string from = dir + "/file00001", to = dir + "/renamed";
  if (stat(from.c_str(), &st) != 0) Die("stat " + from + ": " + strerror(errno));
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (rename(from.c_str(), to.c_str()) != 0) Die(fmt::format("rename {}: {}", from, strerror(errno)));
    if (rename(to.c_str(), from.c_str()) != 0) Die(fmt::format("rename {}: {}", to, strerror(errno)));
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  state.counters["ms/rename"] = took.count() / static_cast<double>(2 * state.iterations());
}

void Register(benchmark::internal::Benchmark* b, int iterations) {
  b->Setup(Setup)->Arg(0)->Arg(1)->Arg(2)->Threads(1)->Threads(16)->Iterations(iterations)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  Register(benchmark::RegisterBenchmark("BM_Create", BM_Create), kPerThread);
  Register(benchmark::RegisterBenchmark("BM_Stat", BM_Stat), 20 * kPerThread);
  Register(benchmark::RegisterBenchmark("BM_Unlink", BM_Unlink), kPerThread);
  auto* r = benchmark::RegisterBenchmark("BM_Rename", BM_Rename)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);
  for (int kind : {0, 1})
    for (int n : kRenameDirs) r->Args({kind, n});
  return ::jorv::bench::RunBenchmarks<Env>(argc, argv);
}
