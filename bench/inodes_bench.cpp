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

namespace {

using namespace jorv;
namespace ss = ::jorv::platform::storageserver;
namespace mdb = ::jorv::mountagent::db;
namespace mj = ::jorv::mountagent::jorv;
using namespace std::chrono_literals;

constexpr int kEntries = 10000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "inodes_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Env {
  Env() {
    std::signal(SIGPIPE, SIG_IGN);
    const char* host = std::getenv("JORV_TEST_DB_HOST");
    const char* port = std::getenv("JORV_TEST_DB_PORT");
    const char* user = std::getenv("JORV_TEST_DB_USER");
    const char* pw = std::getenv("JORV_TEST_DB_PASSWORD");
    if (!host || !port || !user || !pw) Die("JORV_TEST_DB_HOST/PORT/USER/PASSWORD must be set (scripts/mariadb env)");
    dbName = fmt::format("jb_inodes_{}", ::getpid());
    ::jorv::db::BuildDSNConfig(host, std::atoi(port), user, pw);
    settings = ::jorv::db::GlobalDSNConfig().value();
    settings.Config.database = "";
    auto a = settings.Connect();
    if (!a.ok()) Die(a.error().Message());
    admin = a.value().release();
    settings.Config.database = dbName;
    Sql(fmt::format("DROP DATABASE IF EXISTS `{}`", dbName));
    Sql(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", dbName));

    server = std::make_unique<ss::StandinServer>(ss::ServerOptions{});
    if (server->Start()) Die("stand-in did not start");
    server->state().Write([](ss::State& s) { s.accounts.Put({"NODE1", ss::AccountKind::Node, "node-pw-1"}); });
    auto tls = api::testing::TrustingTLS(server->identity().trustPem);
    if (!tls) Die("no TLS configuration");
    const std::string ep = "127.0.0.1:" + std::to_string(server->nodePort());
    client = api::NewStrivelClient("NODE1", "PARTNER", "node-pw-1", ep, false, ep);
    api::PoolConfiguration c = api::testing::AgentPoolConfiguration(*tls, 1, 40);
    c.Timeout = 600s;
    c.MaxWait = 60s;
    c.MaxTime = 24h;
    c.MaxRequests = 1 << 30;
    pool = std::make_unique<api::SessionPool>(client, c);

    auto store = mdb::NewDbHandle(mdb::OpenerFor(settings), dbName, true);
    if (!store.ok()) Die(store.error().Message());
    mj::JorvFSConfig cfg;
    cfg.SessPool = pool.get();
    cfg.client = client;
    cfg.dbHandle = std::move(*store);
    cfg.Options = std::make_unique<mj::JorvOptions>();
    cfg.Options->DataPageSize = 4096;
    cfg.Options->BasePageSize = 1 << 20;
    cfg.Options->ClonePageSize = 1 << 16;
    auto r = mj::NewJorvFS(std::move(cfg));  // the system's cache budgets
    if (!r.ok()) Die(r.error().Message());
    jfs = std::move(*r);
  }
  ~Env() {
    jfs = {};
    pool->Shutdown();
    server->Stop();
    Sql(fmt::format("DROP DATABASE IF EXISTS `{}`", dbName));
    mysql_close(admin);
  }
  std::string Sql(const std::string& q) {
    if (mysql_real_query(admin, q.data(), q.size())) Die(q + ": " + mysql_error(admin));
    std::string out;
    if (MYSQL_RES* r = mysql_store_result(admin)) {
      if (MYSQL_ROW row = mysql_fetch_row(r)) out = row[1] ? row[1] : (row[0] ? row[0] : "");
      mysql_free_result(r);
    }
    return out;
  }
  uint64_t Questions() { return std::stoull(Sql("SHOW GLOBAL STATUS LIKE 'Questions'")); }

  // A new file space of n files at its top, mounted as a volume.
  std::pair<api::Filespace, uint64_t> Volume(int n) {
    auto s = pool->Session(ctx);
    if (!s) Die(s.error().Message());
    auto fs = api::NewFilespace(**s, ctx, fmt::format("/bench{}", ++volumes), std::string(api::JorvFSType), "");
    if (!fs) Die(fs.error().Message());
    api::StrivelObjectInfo info;
    info.Size = 100;
    info.Mode = 0644;
    const std::string blob = api::objInfoWrapper::ForSize(100, info).encode();
    server->state().Write([&](ss::State& st) {
      for (int i = 0; i < n; ++i) {
        ss::StoredObject o;
        o.id = st.objects.NextObjectID();
        o.node = "NODE1";
        o.fsId = fs->ID;
        o.hl = "/";
        o.ll = fmt::format("file{:05}", i);
        o.objInfo = blob;
        o.size = 100;
        o.objType = api::ObjTypeFile;
        st.objects.PutObject(o);
      }
    });
    auto v = jfs.fs->CreateVolume(**s, fs->ID, "");
    if (!v) Die(v.error().Message());
    pool->Recycle(ctx, *s);
    return {*fs, *v};
  }

  const Context ctx = Context::Background();
  ::jorv::db::MysqlDSNConfig settings;
  std::string dbName;
  MYSQL* admin = nullptr;
  std::unique_ptr<ss::StandinServer> server;
  std::shared_ptr<api::StrivelClient> client;
  std::unique_ptr<api::SessionPool> pool;
  mj::JorvFS jfs;
  int volumes = 0;
  uint64_t hitID = 0;
};

Env& E() {
  static Env e;
  return e;
}

// One cached file, listed once.
uint64_t HitID() {
  static const uint64_t id = [] {
    auto [fs, vol] = E().Volume(1);
    auto [top, err] = E().jfs.fs->getInodeFromWorkerPool(E().ctx, vol, false);
    if (err || !top || top->Children.size() != 3) Die("listing failed");
    E().jfs.fs->inodeCache->Wait();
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
  auto& cache = *E().jfs.fs->inodeCache;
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
// kMountFiles files; unmounted before the environment goes.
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

Mounted& Mnt() {
  static Mounted m;
  return m;
}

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

BENCHMARK_MAIN();
