// File data through the mount, each figure beside tmpfs in the same run:
//  - 2 GiB written sequentially in 1 MiB writes and fsynced at the end, and
//    the same with an fsync after every 1 MiB and every 64 MiB (what the
//    durability of an acknowledged write costs), beside a plain file on the
//    container pool's disk too, whose fsync is the disk's own price;
//  - read back in 1 MiB reads, warm (the agent's local copies; the kernel's
//    page cache dropped first) and, for the mount, after a remount over
//    fresh tables once every megablock is on the stand-in, so that every
//    byte comes from the server; the write reports how long the uploads
//    went on after its fsync;
//  - random 4 KiB overwrites of a 256 MiB file, an fsync every 256.
// The whole file system of the mount agent over the in-process stand-in
// (loopback TLS) and the MariaDB server of scripts/mariadb. Every byte read
// is compared with what was written. Needs root (FUSE and tmpfs mounts) and
// about 8 GiB of memory (tmpfs, the page pools, the stand-in's store).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/filespace_ops.h"
#include "bench/bench_db.h"
#include "bench/bench_standin.h"
#include "bench/jorvfs_bench_env.h"
#include "common/logs/logs.h"
#include "fuse/mount.h"
#include "mount-agent/jorv/newfs.h"
#include "platform/storage-server/server.h"

namespace {

using namespace jorv;
namespace ss = ::jorv::platform::storageserver;
namespace mj = ::jorv::mountagent::jorv;
using namespace std::chrono_literals;

constexpr const char* kProg = "data_bench";
constexpr int32_t kPool = 1;
constexpr uint64_t kBlock = 1 << 20;         // one sequential write or read
// The sequential file: 2 GiB, or JORV_DATA_BENCH_MB MiB.
const uint64_t kSeqSize = [] {
  const char* mb = std::getenv("JORV_DATA_BENCH_MB");
  return mb ? std::strtoull(mb, nullptr, 10) << 20 : 2ull << 30;
}();
constexpr uint64_t kPage = 4096;             // one random overwrite
constexpr uint64_t kRandSize = 256ull << 20;  // the overwritten file
constexpr int kOverwrites = 2048;  // each may read its 1 MiB page back first
constexpr int kSyncEvery = 256;

// A failure ends the program at once, from any thread: the mounts are
// detached first so that nothing is left behind or waits on them.
std::string gJorvDir, gTmpfsDir, gBase;
::jorv::db::MysqlDSNConfig gDsn;
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kProg, what.c_str());
  if (!gJorvDir.empty()) umount2(gJorvDir.c_str(), MNT_DETACH);
  if (!gTmpfsDir.empty()) umount2(gTmpfsDir.c_str(), MNT_DETACH);
  if (!gBase.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(gBase + "/cntrpool", ec);
    std::filesystem::remove_all(gBase + "/disk", ec);
  }
  if (!gDsn.Config.database.empty()) ::jorv::bench::BenchDB::DropDatabase(gDsn);
  std::fflush(nullptr);
  _exit(1);
}

// Block i of the sequential file: random bytes with the block's number in
// every 4 KiB, so that no chunk repeats (no dedup) and nothing compresses.
class Blocks {
 public:
  Blocks() : base_(kBlock) {
    std::mt19937_64 g(11);
    for (size_t i = 0; i < base_.size(); i += 8) {
      const uint64_t v = g();
      std::memcpy(base_.data() + i, &v, 8);
    }
  }
  void Fill(uint64_t i, char* out) const {
    std::memcpy(out, base_.data(), kBlock);
    for (uint64_t k = 0; k < kBlock; k += kPage) {
      const uint64_t tag = (i << 20) | k;
      std::memcpy(out + k, &tag, 8);
    }
  }

 private:
  std::vector<char> base_;
};

// The stand-in is the base so that it stops only after the file system goes.
struct Env : ::jorv::bench::BenchStandin {
  Env() : BenchStandin((std::signal(SIGPIPE, SIG_IGN), ::jorv::bench::StartBenchStandin(kProg, kPool, 60))) {
    if (geteuid() != 0) Die("needs root (FUSE and tmpfs mounts)");
    // Warnings and errors of the file system on standard error: a failed
    // figure says why.
    logs::SetupGlobalLogger(base.path + "/logs", kProg, 100, 0, 0, "func", logs::LevelsFrom(logs::Level::Warn), {},
                            logs::LevelsFrom(logs::Level::Warn), logs::LevelsFrom(logs::Level::Fatal));
    server->state().Write(
        [](ss::State& st) { st.policy.pools[kPool] = ss::PoolStatsConfig{0, 100ull << 30, 0, 100ull << 30, 0, 0}; });
    jorvDir = base.path + "/jorv";
    tmpfsDir = base.path + "/tmpfs";
    cntrDir = base.path + "/cntrpool";
    diskDir = base.path + "/disk";
    for (const std::string& d : {jorvDir, tmpfsDir, cntrDir, diskDir})
      if (mkdir(d.c_str(), 0700)) Die("mkdir " + d);
    gBase = base.path;
    gDsn = db.dsn;
    if (mount("tmpfs", tmpfsDir.c_str(), "tmpfs", 0, "size=2400m") != 0) Die("mount tmpfs");
    tmpfsMounted = true;
    gTmpfsDir = tmpfsDir;
    auto a = db.dsn.Connect();
    if (!a.ok()) Die(a.error().Message());
    admin = a.value().release();
    auto s = pool->Session(ctx);
    if (!s) Die(s.error().Message());
    auto f = api::NewFilespace(**s, ctx, "/benchvol", std::string(api::JorvFSType), "");
    if (!f) Die(f.error().Message());
    filesp = *f;
    pool->Recycle(ctx, *s);
    Start();
  }
  ~Env() {
    Stop();
    if (tmpfsMounted) umount2(tmpfsDir.c_str(), 0);
    if (admin) mysql_close(admin);
  }

  // A file system over fresh tables, the volume made and mounted.
  void Start() {
    jfs = ::jorv::bench::NewWholeBenchFS(kProg, *this, db, cntrDir, 1 << 30, 512 << 20, kPool);
    auto s = pool->Session(ctx);
    if (!s) Die(s.error().Message());
    auto v = jfs.fs->ns.CreateVolume(**s, filesp.ID, "");
    if (!v) Die(v.error().Message());
    pool->Recycle(ctx, *s);
    fuse::MountConfig mc;
    mc.FSName = "kuvofs";
    mc.DisableWritebackCaching = true;  // as jorvmnt mounts by default
    auto m = fuse::Mount(jorvDir, *jfs.server, mc);
    if (!m.ok()) Die(m.error().Message());
    mounted = std::move(*m);
    gJorvDir = jorvDir;
  }
  void Stop() {
    if (mounted) {
      if (umount2(jorvDir.c_str(), 0) != 0) Die(fmt::format("unmount: {}", strerror(errno)));
      auto [c, cancel] = Context::WithTimeout(Context::Background(), 60s);
      (void)mounted->Join(c);
      mounted.reset();
      gJorvDir.clear();
    }
    jfs = {};
  }
  uint64_t Count(const std::string& q) {
    if (mysql_query(admin, q.c_str()) != 0) Die(q + ": " + mysql_error(admin));
    MYSQL_RES* r = mysql_store_result(admin);
    uint64_t n = 0;
    if (MYSQL_ROW row = r ? mysql_fetch_row(r) : nullptr) n = std::stoull(row[0]);
    if (r) mysql_free_result(r);
    return n;
  }
  // Seconds until every queued megablock is on the stand-in.
  double WaitUploaded() {
    const auto from = std::chrono::steady_clock::now();
    const std::string cache = fmt::format("SELECT COUNT(*) FROM `{}`.uploadcache", db.name);
    const std::string recon = fmt::format("SELECT COUNT(*) FROM `{}`.reconorder WHERE pending=1", db.name);
    while (Count(cache) != 0 || Count(recon) != 0) {
      if (std::chrono::steady_clock::now() - from > 600s) Die("the uploads did not drain in 600 s");
      std::this_thread::sleep_for(50ms);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  }
  // where: 0 tmpfs, 1 the mount, 2 the container pool's disk.
  std::string Path(int where, const char* name) const {
    if (where == 2) return diskDir + "/" + name;
    return where == 0 ? tmpfsDir + "/" + name : jorvDir + "/benchvol/" + name;
  }

  const Context ctx = Context::Background();
  ::jorv::bench::BenchDatabase db{kProg, "jb_data"};
  ::jorv::bench::BenchTempDir base{kProg, "jb_data_"};
  std::string jorvDir, tmpfsDir, cntrDir, diskDir;
  bool tmpfsMounted = false;
  MYSQL* admin = nullptr;
  api::Filespace filesp;
  mj::JorvFS jfs;
  std::unique_ptr<fuse::MountedFileSystem> mounted;
  Blocks blocks;
};

Env& E() { return ::jorv::bench::BenchEnv<Env>(); }

// Where got first differs from want, and what its 4 KiB pages hold there:
// the tag of a written page names the block and offset it was written at.
std::string Diff(const std::vector<char>& got, const std::vector<char>& want) {
  size_t at = 0;
  while (at < got.size() && got[at] == want[at]) ++at;
  std::string out = fmt::format("first difference at +{}", at);
  for (size_t k = at / kPage * kPage, shown = 0; k < got.size() && shown < 4; k += kPage, ++shown) {
    uint64_t tag = 0;
    std::memcpy(&tag, got.data() + k, 8);
    const bool zero = std::all_of(got.begin() + k, got.begin() + k + kPage, [](char c) { return c == 0; });
    out += fmt::format("; page +{} holds {}", k, zero ? "zeros" : fmt::format("block {} +{}", tag >> 20, tag & 0xfffff));
  }
  return out;
}

int OpenOrDie(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) Die(fmt::format("open {}: {}", path, strerror(errno)));
  return fd;
}
void PwriteOrDie(int fd, const char* p, size_t n, uint64_t off) {
  if (pwrite(fd, p, n, static_cast<off_t>(off)) != static_cast<ssize_t>(n))
    Die(fmt::format("write at {}: {}", off, strerror(errno)));
}
void FsyncOrDie(int fd) {
  if (fsync(fd) != 0) Die(fmt::format("fsync: {}", strerror(errno)));
}
void CloseOrDie(int fd) {
  if (close(fd) != 0) Die(fmt::format("close: {}", strerror(errno)));
}
const char* Where(int where) { return where == 0 ? "tmpfs" : where == 1 ? "jorv" : "disk"; }

// Args: 0 tmpfs, 1 the mount, 2 the container pool's disk; an fsync after
// every that many MiB (0: only at the end).
void BM_SeqWrite(benchmark::State& state) {
  const int where = static_cast<int>(state.range(0));
  const uint64_t syncEvery = static_cast<uint64_t>(state.range(1));
  state.SetLabel(syncEvery ? fmt::format("{}, fsync every {} MiB", Where(where), syncEvery) : Where(where));
  E();  // made before the clock runs: the first figure timed the whole setup
  std::vector<char> buf(kBlock);
  for (auto _ : state) {
    const int fd = OpenOrDie(E().Path(where, "seq"), O_CREAT | O_TRUNC | O_WRONLY);
    for (uint64_t i = 0; i < kSeqSize / kBlock; ++i) {
      state.PauseTiming();  // making the bytes is not the file system's cost
      E().blocks.Fill(i, buf.data());
      state.ResumeTiming();
      PwriteOrDie(fd, buf.data(), kBlock, i * kBlock);
      if (syncEvery && (i + 1) % syncEvery == 0) FsyncOrDie(fd);
    }
    FsyncOrDie(fd);
    CloseOrDie(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSeqSize));
  if (where == 1) state.counters["uploaded s later"] = E().WaitUploaded();
}

// Arg: 0 tmpfs, 1 the mount warm, 2 the mount after the remount.
void BM_SeqRead(benchmark::State& state) {
  const int where = static_cast<int>(state.range(0));
  const char* labels[] = {"tmpfs", "jorv warm", "jorv after remount"};
  state.SetLabel(labels[where]);
  if (where == 2) {
    E().WaitUploaded();
    E().Stop();
    E().Start();
  }
  std::vector<char> got(kBlock), want(kBlock);
  for (auto _ : state) {
    const int fd = OpenOrDie(E().Path(where == 0 ? 0 : 1, "seq"), O_RDONLY);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    for (uint64_t i = 0; i < kSeqSize / kBlock; ++i) {
      const ssize_t n = pread(fd, got.data(), kBlock, static_cast<off_t>(i * kBlock));
      state.PauseTiming();
      E().blocks.Fill(i, want.data());
      if (n != static_cast<ssize_t>(kBlock) || std::memcmp(got.data(), want.data(), kBlock) != 0)
        Die(fmt::format("{}: block {} reads wrong ({} bytes): {}", labels[where], i, n, Diff(got, want)));
      state.ResumeTiming();
    }
    CloseOrDie(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSeqSize));
}

// Arg: 0 tmpfs, 1 the mount. The file is written and fsynced first,
// untimed; the overwritten pages are read back at the end.
void BM_RandomOverwrite(benchmark::State& state) {
  const int where = static_cast<int>(state.range(0));
  state.SetLabel(Where(where));
  const std::string path = E().Path(where, "rand");
  std::vector<char> buf(kBlock);
  {
    const int fd = OpenOrDie(path, O_CREAT | O_TRUNC | O_WRONLY);
    for (uint64_t i = 0; i < kRandSize / kBlock; ++i) {
      E().blocks.Fill(i + (1 << 20), buf.data());
      PwriteOrDie(fd, buf.data(), kBlock, i * kBlock);
    }
    FsyncOrDie(fd);
    CloseOrDie(fd);
  }
  std::mt19937_64 g(5);
  std::vector<uint64_t> pages(kOverwrites);
  for (uint64_t& p : pages) p = g() % (kRandSize / kPage);
  std::vector<uint64_t> last(kRandSize / kPage, ~0ull);  // page -> the overwrite that wrote it last
  char page[kPage];
  for (auto _ : state) {
    const int fd = OpenOrDie(path, O_WRONLY);
    for (int i = 0; i < kOverwrites; ++i) {
      std::memset(page, 'a' + i % 26, kPage);
      std::memcpy(page, &i, sizeof i);
      PwriteOrDie(fd, page, kPage, pages[i] * kPage);
      last[pages[i]] = static_cast<uint64_t>(i);
      if ((i + 1) % kSyncEvery == 0) FsyncOrDie(fd);
    }
    FsyncOrDie(fd);
    CloseOrDie(fd);
  }
  const int fd = OpenOrDie(path, O_RDONLY);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  for (uint64_t p = 0; p < last.size(); ++p) {
    if (last[p] == ~0ull) continue;
    const int i = static_cast<int>(last[p]);
    if (pread(fd, page, kPage, static_cast<off_t>(p * kPage)) != static_cast<ssize_t>(kPage))
      Die(fmt::format("{}: page {} does not read", Where(where), p));
    int tag = -1;
    std::memcpy(&tag, page, sizeof tag);
    if (tag != i || page[kPage - 1] != 'a' + i % 26) Die(fmt::format("{}: page {} reads wrong", Where(where), p));
  }
  CloseOrDie(fd);
  state.counters["overwrites/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kOverwrites), benchmark::Counter::kIsRate);
}

void Once(benchmark::internal::Benchmark* b) { b->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond); }

}  // namespace

int main(int argc, char** argv) {
  Once(benchmark::RegisterBenchmark("BM_SeqWrite", BM_SeqWrite)
           ->Args({0, 0})->Args({2, 0})->Args({1, 0})->Args({0, 1})->Args({2, 1})->Args({1, 1})
           ->Args({0, 64})->Args({2, 64})->Args({1, 64}));
  Once(benchmark::RegisterBenchmark("BM_SeqRead", BM_SeqRead)->Arg(0)->Arg(1)->Arg(2));
  Once(benchmark::RegisterBenchmark("BM_RandomOverwrite", BM_RandomOverwrite)->Arg(0)->Arg(1));
  return ::jorv::bench::RunBenchmarks<Env>(argc, argv);
}
