// Mount metadata store: chunk-cache lookups in batches of ten against single
// lookups, and inode-map inserts at 1, 8 and 64 threads; each beside the
// same SQL issued by a plain Connector/C loop on one connection per thread
// (the anchor). Needs the MariaDB server of scripts/mariadb
// (JORV_TEST_DB_HOST/PORT/USER/PASSWORD); uses a database of its own.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "bench/bench_db.h"
#include "common/db/mysql.h"
#include "mount-agent/db/open.h"
#include "mount-agent/db/schema.h"

namespace {

using namespace jorv;
using namespace jorv::db;
using namespace jorv::mountagent::db;

// Look-ups take their index modulo this, so each asks for a digest that Setup has inserted and the
// figures measure hits.
constexpr int kChunks = 10000;

struct Env {
  std::string host, user, pw, db;
  unsigned port = 0;
};
Env gEnv;
// Set by Setup before a benchmark runs and released in Teardown after the last; the benchmark
// threads share it without a lock of this program's own.
std::unique_ptr<DbHandle> gStore;
// Both insert benchmarks draw from this one counter at every thread count, so no run repeats an id
// whose row an earlier run left in the table.
std::atomic<uint64_t> gNextInode{1};

// An empty db selects no default database, which Setup needs before the database exists and
// Teardown needs to drop it. The store and the plain loops both connect through here, so they run
// with the same session settings. On success the caller has the handle to close or pass on.
Result<MYSQL*> Connect(const std::string& db) {
  MYSQL* my = mysql_init(nullptr);
  mysql_optionsv(my, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(my, MYSQL_INIT_COMMAND,
                 "SET time_zone='+00:00', autocommit=1, tx_isolation='READ-COMMITTED'");
  if (!mysql_real_connect(my, gEnv.host.c_str(), gEnv.user.c_str(), gEnv.pw.c_str(),
                          db.empty() ? nullptr : db.c_str(), gEnv.port, nullptr, 0)) {
    // The error is read from the handle, so it must be taken before mysql_close frees it.
    Error e = ConnError(my);
    mysql_close(my);
    return e;
  }
  return my;
}

// Exits with status 1, so callers use a result after the check without a failure branch of their
// own.
void Die(const std::string& what) {
  std::fprintf(stderr, "mountdb_bench: %s\n", what.c_str());
  std::exit(1);
}

// The index fills the leading bytes in the machine's byte order and the last byte is fixed, so
// different indexes give different digests: on a little-endian machine 258 starts 02 01 00 00 and
// ends 5a.
Digest DigestOf(int i) {
  Digest d{};
  std::memcpy(d.data(), &i, sizeof i);
  d[19] = 0x5a;
  return d;
}

void Setup() {
  const ::jorv::bench::BenchDB server = ::jorv::bench::BenchDBFromEnv("mountdb_bench");
  // Connect reads gEnv, so this comes before the first connection. The process id in the name
  // keeps simultaneous runs on one host apart.
  gEnv = {server.host, server.user, server.password, fmt::format("jorv_bench_{}", ::getpid()), server.port};
  Result<MYSQL*> admin = Connect("");
  if (!admin.ok()) Die(admin.error().Message());
  std::string create = fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", gEnv.db);
  if (mysql_query(admin.value(), create.c_str())) Die(mysql_error(admin.value()));
  mysql_close(admin.value());
  auto store = NewDbHandle([] { return Connect(gEnv.db); }, gEnv.db, false);
  if (!store.ok()) Die(store.error().Message());
  gStore = std::move(store.value());
  ChunkCacheInsertBatch b;
  for (int i = 0; i < kChunks; i += ChunkCacheInsertBatchCount) {
    for (int k = 0; k < ChunkCacheInsertBatchCount; ++k) {
      // Index 250 becomes ChunkID 251 with CntrID 2: ids start at 1 and a hundred chunks share a
      // CntrID. Digest and size must match what the look-ups ask for.
      ChunkCacheInsertItem& it = b.Items[k];
      it.ChunkID = i + k + 1;
      it.Hash = DigestOf(i + k);
      it.ChunkSize = 4096;
      it.CntrID = (i + k) / 100;
      it.Insdate = Now();
    }
    if (Error e = gStore->InsertChunkCacheBatch(StmtToken(), b)) Die(e.Message());
  }
}

void Teardown() {
  // The store goes before the database it works on is dropped.
  gStore.reset();
  Result<MYSQL*> admin = Connect("");
  if (!admin.ok()) return;
  std::string drop = fmt::format("DROP DATABASE IF EXISTS `{}`", gEnv.db);
  mysql_query(admin.value(), drop.c_str());
  mysql_close(admin.value());
}

// A plain Connector/C loop: one connection per thread, statements prepared
// once on it.
struct Plain {
  std::unique_ptr<Conn> conn;
  explicit Plain() {
    Result<MYSQL*> my = Connect(gEnv.db);
    if (!my.ok()) Die(my.error().Message());
    conn = std::make_unique<Conn>(my.value());
  }
  // Takes the text from the store's own statement table, so both sides issue the same SQL. Callers
  // fetch the statement before the timed loop, which keeps preparing out of the figure.
  MYSQL_STMT* Stmt(int id) {
    Result<MYSQL_STMT*> st = conn->Stmt(id, StmtText(id));
    if (!st.ok()) Die(st.error().Message());
    return st.value();
  }
};

// Reads the result to its end and returns the row count, 0 when nothing matches.
int64_t Lookup(MYSQL_STMT* st, const Args& args) {
  Result<std::unique_ptr<Cursor>> c = Cursor::Open(st, args);
  if (!c.ok()) Die(c.error().Message());
  int64_t n = 0;
  while (c.value()->Next()) ++n;
  return n;
}

// ---- chunk-cache lookups: ten chunks per iteration ----

void BM_ChunkLookupSingle_Store(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    // The index carries over between iterations and wraps: after 9999 comes 10000 % 10000 = 0.
    for (int k = 0; k < ChunkCacheQueryBatchCount; ++k, ++i) {
      Result<ChunkCacheHit> h = gStore->QueryChunkCache(TxnToken(), DigestOf(i % kChunks), 4096);
      benchmark::DoNotOptimize(h);
    }
  }
  // Items are chunks, not iterations, so single and batch rates compare directly.
  state.SetItemsProcessed(state.iterations() * ChunkCacheQueryBatchCount);
}

void BM_ChunkLookupBatch_Store(benchmark::State& state) {
  int i = 0;
  ChunkCacheQueryBatch b;
  for (auto _ : state) {
    // Rewrites the whole item, which also clears what the previous query left in it.
    for (auto& it : b.Items) it = {DigestOf(i++ % kChunks), 4096, 0, false};
    if (Error e = gStore->QueryChunkCacheBatch(TxnToken(), b)) Die(e.Message());
  }
  state.SetItemsProcessed(state.iterations() * ChunkCacheQueryBatchCount);
}

void BM_ChunkLookupSingle_PlainC(benchmark::State& state) {
  Plain p;
  MYSQL_STMT* st = p.Stmt(QueryCacheChunkSqlStmt);
  int i = 0;
  for (auto _ : state) {
    for (int k = 0; k < ChunkCacheQueryBatchCount; ++k, ++i) {
      Digest d = DigestOf(i % kChunks);
      benchmark::DoNotOptimize(Lookup(st, {d, 4096}));
    }
  }
  state.SetItemsProcessed(state.iterations() * ChunkCacheQueryBatchCount);
}

void BM_ChunkLookupBatch_PlainC(benchmark::State& state) {
  Plain p;
  MYSQL_STMT* st = p.Stmt(QueryChunkCacheBatchSql);
  int i = 0;
  std::array<Digest, ChunkCacheQueryBatchCount> ds;
  for (auto _ : state) {
    Args a;
    for (auto& d : ds) {
      d = DigestOf(i++ % kChunks);
      // Size goes before digest here, the reverse of the single look-up; arguments bind by
      // position.
      a.emplace_back(4096);
      a.emplace_back(d);
    }
    benchmark::DoNotOptimize(Lookup(st, a));
  }
  state.SetItemsProcessed(state.iterations() * ChunkCacheQueryBatchCount);
}

// ---- inode-map inserts: look-up and insert in a transaction of their own ----

void BM_InodeMapInsert_Store(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t id = gNextInode.fetch_add(1);
    // Object ids are the inode id plus 2^40, so id 5 maps to 1099511627781 and each insert brings
    // a new pair.
    if (Error e = gStore->InsertInodeMapping(TxnToken(), id, 7, id + (1ull << 40), 1)) Die(e.Message());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InodeMapInsert_PlainC(benchmark::State& state) {
  Plain p;
  MYSQL_STMT* sel = p.Stmt(TxnInodeMapQueryObjid);
  MYSQL_STMT* ins = p.Stmt(TxnInodeMapInsert);
  for (auto _ : state) {
    uint64_t id = gNextInode.fetch_add(1);
    uint64_t obj = id + (1ull << 40);
    // The connection runs with autocommit on; without this the look-up and the insert would each
    // commit alone.
    if (Error e = p.conn->Query("START TRANSACTION")) Die(e.Message());
    benchmark::DoNotOptimize(Lookup(sel, {obj, 7}));
    Result<uint64_t> r = ExecStmt(ins, {id, 7, obj, 1, obj});
    if (!r.ok()) Die(r.error().Message());
    if (mysql_commit(p.conn->raw())) Die(mysql_error(p.conn->raw()));
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall time is used because a thread mostly waits for the server, which its processor time would
// not show.
BENCHMARK(BM_ChunkLookupSingle_Store)->UseRealTime();
BENCHMARK(BM_ChunkLookupSingle_PlainC)->UseRealTime();
BENCHMARK(BM_ChunkLookupBatch_Store)->UseRealTime();
BENCHMARK(BM_ChunkLookupBatch_PlainC)->UseRealTime();
BENCHMARK(BM_InodeMapInsert_Store)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_InodeMapInsert_PlainC)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Bad arguments end the run here, before Setup creates a database.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Teardown();
  return 0;
}
