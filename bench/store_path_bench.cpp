// The store path of one megablock: 128 MiB of /usr data in a handle's base
// pages, through one closing fingerprint job (feeding, the 50 hashers, the
// in-flight check, the server lookup on the in-process stand-in over
// loopback TLS, the chunk-cache lookup, LZ4 chunk images written into dedup
// containers in a temporary directory, chunk-cache and recon-order rows in
// MariaDB). Each iteration stores new data (a byte of every 16 KiB changed),
// so every chunk is written. Figures: MB/s of megablock data, and MB/s per
// core (bytes over the process's CPU seconds in the timed part). Anchors in
// the same run, one core each, over the same bytes: the Rabin loop fed in
// 4 KiB calls, EVP SHA-1, LZ4_compress_default in 64 KiB blocks and pwrite
// into a file of the same directory. Needs the MariaDB server of
// scripts/mariadb (JORV_TEST_DB_HOST/PORT/USER/PASSWORD); uses a database
// of its own. The upload of containers, beside a plain TLS send, is
// measured by cntrpool_bench.
#include <fcntl.h>
#include <lz4.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "api/session_pool.h"
#include "api/testing_pool.h"
#include "api/testing_tls.h"
#include "bench/bench_db.h"
#include "bench/bench_standin.h"
#include "common/db/dsn.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/db/open.h"
#include "mount-agent/jorv/dedup/fingerprint_range.h"
#include "mount-agent/jorv/dedup/fingerprinter.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/journal/cache_chunk_writes.h"
#include "mount-agent/rabin/rabin_testing.h"
#include "platform/storage-server/server.h"

namespace {

using namespace ::jorv;
namespace mj = ::jorv::mountagent::jorv;
namespace mdb = ::jorv::mountagent::db;
namespace ss = ::jorv::platform::storageserver;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kMb = 128 * kMiB;
constexpr int kPage = 1 << 20;

[[noreturn]] void Die(const std::string& what) { bench::Die("store_path_bench", what); }

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Env {
  Env() {
    std::signal(SIGPIPE, SIG_IGN);
    data = mountagent::rabin::testing::FilesUnder("/usr", kMb);
    if (data.size() != kMb) Die("/usr holds less than 128 MiB");
    auto poolStore = mdb::NewDbHandle(db.dsn, true);
    if (!poolStore.ok()) Die(poolStore.error().Message());
    store = std::move(*poolStore);
    auto journalStore = mdb::NewDbHandle(db.dsn, false);
    if (!journalStore.ok()) Die(journalStore.error().Message());
    fs.Options = std::make_unique<mj::JorvOptions>();
    fs.Options->ContainerUploaderCount = 0;
    fs.LockMgr = mj::NewLockMgr();
    fs.targetPool.targetPoolID = 7;
    fs.targetPool.targetPoolCompression = 1;
    fs.SessPool = standin.pool.get();
    mj::ContainerPoolTuning t;
    t.monitorPeriod = 1h;
    auto p = mj::NewContainerPool(&fs, store.get(), 90, 128 * kMiB, 8388736, 4096, 4096, dir, t);
    if (!p.ok()) Die(p.error().Message());
    fs.CntrPool = std::move(*p);
    auto j = mj::NewJournal(&fs, std::move(*journalStore));
    if (!j.ok()) Die(j.error().Message());
    fs.Journal = std::move(*j);
    if (Error e = fs.dedup.startChunkWriters()) Die(e.Message());
    auto pp =
        mj::newPagePool(&fs.pages, static_cast<int64_t>(kMb / 4096) + 256, 134217728 / 4096, 4096, kPage, 4096, false);
    if (!pp.ok()) Die(pp.error().Message());
    fs.pages.pagePool = std::move(*pp);
    fs.dedup.startChunkHashers();
    auto txns = mj::StartChunkCacheTxnService(&fs);
    if (!txns.ok()) Die(txns.error().Message());
    fs.storePath.ChunkCacheTxns = std::move(*txns);
    if (Error e = fs.storePath.startFingerprintJobs()) Die(e.Message());
  }
  ~Env() {
    fs.storePath.stopStorePathServices();
    fs.Journal.reset();
    fs.CntrPool.reset();
    fs.SessPool = nullptr;
    store.reset();
  }

  std::vector<uint8_t> data;
  bench::BenchDatabase db{"store_path_bench", "jb_storepath"};
  bench::BenchStandin standin = bench::StartBenchStandin("store_path_bench", 7, 16);
  std::unique_ptr<mdb::DbHandle> store;
  mj::Filesystem fs;
  bench::BenchTempDir tmp{"store_path_bench", "jorv-storepath-bench-"};
  const std::string& dir = tmp.path;
};

Env& E() { return bench::BenchEnv<Env>(); }

// A handle of inode `inode` whose base pages hold the megablock, with byte
// 0 of every 16 KiB raised by `twist`.
std::unique_ptr<mj::Handle> FillHandle(Env& e, uint64_t inode, uint8_t twist) {
  auto h = std::make_unique<mj::Handle>();
  h->HandleID = 5000 + inode;
  h->fs = &e.fs;
  h->Inode = std::make_shared<mj::inodeInfo>();
  h->Inode->ID = inode;
  h->Inode->PageSize = kPage;
  h->Inode->Filespace.ID = 1;
  std::vector<uint8_t> page(kPage);
  for (size_t p = 0; p < kMb / kPage; ++p) {
    std::copy_n(e.data.begin() + static_cast<std::ptrdiff_t>(p * kPage), kPage, page.begin());
    for (size_t i = 0; i < page.size(); i += 16384) page[i] = static_cast<uint8_t>(page[i] + twist);
    mj::ioPage* pg = e.fs.pages.pagePool->GetPage(h.get(), inode, static_cast<int64_t>(p), true);
    pg->WriteAt(0, std::as_bytes(std::span<const uint8_t>(page)));
    pg->MaxOffsetWritten = kPage;
    h->pageMap[static_cast<int64_t>(p)] = pg;
    h->PageCount++;
  }
  h->MaxPage = static_cast<uint32_t>(kMb / kPage - 1);
  return h;
}

void BM_StorePathOfAMegablock(benchmark::State& state) {
  auto& e = E();
  uint64_t inode = 10;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++inode;
    auto h = FillHandle(e, inode, static_cast<uint8_t>(inode));
    auto r = std::make_shared<mj::fingerprintRange>();
    r->Fp = e.fs.dedup.NewFingerprinter(kMb, h.get(), 0, 0, 0);
    r->Length = kMb;
    r->Closing = true;
    r->Fp->FpInProgress = true;
    const double c0 = CpuSeconds();
    state.ResumeTiming();
    e.fs.storePath.asyncFingerprintRange(r, "bench");
    r->Fp->WaitFingerprintComplete(*e.fs.LockMgr, "bench");
    state.PauseTiming();
    cpu += CpuSeconds() - c0;
    if (r->Err) Die(r->Err.Message());
    if (h->PageCount.load() != 0) Die("pages left on the handle");
    state.ResumeTiming();
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(kMb);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MBps_per_core"] = cpu > 0 ? bytes / 1e6 / cpu : 0;
}
BENCHMARK(BM_StorePathOfAMegablock)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RabinLoopAnchor(benchmark::State& state) {
  auto& e = E();
  for (auto _ : state) {
    auto st = mountagent::rabin::NewRabinCtlDescWithMinTier(0);
    st.ResetCtlWithMask(kMb);
    auto cuts = mountagent::rabin::testing::FeedCuts(st, e.data, [] { return size_t{4096}; });
    benchmark::DoNotOptimize(cuts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMb));
}
BENCHMARK(BM_RabinLoopAnchor)->Unit(benchmark::kMillisecond);

void BM_EvpSha1Anchor(benchmark::State& state) {
  auto& e = E();
  unsigned char d[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_Digest(e.data.data(), e.data.size(), d, &n, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMb));
}
BENCHMARK(BM_EvpSha1Anchor)->Unit(benchmark::kMillisecond);

void BM_LZ4CompressDefaultAnchor(benchmark::State& state) {
  auto& e = E();
  constexpr int kBlock = 64 * 1024;
  std::vector<char> out(static_cast<size_t>(LZ4_compressBound(kBlock)));
  for (auto _ : state) {
    int64_t total = 0;
    for (size_t off = 0; off < kMb; off += kBlock)
      total += LZ4_compress_default(reinterpret_cast<const char*>(e.data.data() + off), out.data(), kBlock,
                                    static_cast<int>(out.size()));
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMb));
}
BENCHMARK(BM_LZ4CompressDefaultAnchor)->Unit(benchmark::kMillisecond);

void BM_PwriteAnchor(benchmark::State& state) {
  auto& e = E();
  const std::string path = e.dir + "/pwrite.anchor";
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) Die("cannot open the pwrite file");
  for (auto _ : state) {
    for (size_t off = 0; off < kMb; off += 8 * kMiB)
      if (::pwrite(fd, e.data.data() + off, 8 * kMiB, static_cast<off_t>(off)) != static_cast<ssize_t>(8 * kMiB))
        Die("pwrite failed");
  }
  ::close(fd);
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMb));
}
BENCHMARK(BM_PwriteAnchor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::RunBenchmarks<Env>(argc, argv); }
