// Journal: event records per second from 16 threads with 10 writers, and one
// recorded operation's cost beside the same operation with event logging off
// (the anchor); chunk-cache rows per second in 5-row batches beside the same
// rows inserted one by one (the anchor). Needs the MariaDB server of
// scripts/mariadb (JORV_TEST_DB_HOST/PORT/USER/PASSWORD); uses a database of
// its own.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/db/mysql.h"
#include "mount-agent/db/open.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/journal/journal.h"

namespace {

using namespace ::jorv;
namespace mj = ::jorv::mountagent::jorv;
namespace mdb = ::jorv::mountagent::db;

// Measures the cost of writing journal rows to a real database. Setup reads the connection
// settings, creates a database, and builds a Filesystem whose Journal writes to it. The benchmarks
// reach that journal through the global gFs, so they can run only between Setup and Teardown.
// Event records go through Record, while chunk rows go through explicit transactions. Teardown
// destroys the file system and then drops the database.
struct Env {
  std::string host, user, pw, db;
  unsigned port = 0;
};
// Filled in by Setup before the first connection is made, and only read after that.
Env gEnv;
std::unique_ptr<mj::Filesystem> gFs;
// Not reset between runs, so the batched and single-row variants, and repeated runs of either,
// insert different ids.
std::atomic<int64_t> gChunkID{1};
// A multiple of the 5-row batch: 100 rows fill 20 whole batches, so no partial batch needs a flush
// before the commit.
constexpr int kRowsPerTxn = 100;

// Ends the process with status 1, so code after a failed check runs only on success.
void Die(const std::string& what) {
  std::fprintf(stderr, "journal_bench: %s\n", what.c_str());
  std::exit(1);
}

// The caller owns the returned handle. An empty db connects without a default database, which
// creating the benchmark's database requires.
Result<MYSQL*> Connect(const std::string& db) {
  MYSQL* my = mysql_init(nullptr);
  mysql_optionsv(my, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Runs as part of connecting, so each session starts in UTC with autocommit on.
  mysql_optionsv(my, MYSQL_INIT_COMMAND, "SET time_zone='+00:00', autocommit=1, tx_isolation='READ-COMMITTED'");
  if (!mysql_real_connect(my, gEnv.host.c_str(), gEnv.user.c_str(), gEnv.pw.c_str(),
                          db.empty() ? nullptr : db.c_str(), gEnv.port, nullptr, 0)) {
    // The error is taken from the handle, so it must be read before mysql_close frees it.
    Error e = ::jorv::db::ConnError(my);
    mysql_close(my);
    return e;
  }
  return my;
}

void AdminQuery(const std::string& sql) {
  Result<MYSQL*> admin = Connect("");
  if (!admin.ok()) Die(admin.error().Message());
  if (mysql_query(admin.value(), sql.c_str())) Die(mysql_error(admin.value()));
  mysql_close(admin.value());
}

void Setup() {
  const char* h = std::getenv("JORV_TEST_DB_HOST");
  const char* p = std::getenv("JORV_TEST_DB_PORT");
  const char* u = std::getenv("JORV_TEST_DB_USER");
  const char* w = std::getenv("JORV_TEST_DB_PASSWORD");
  if (!h || !p || !u || !w) Die("set JORV_TEST_DB_HOST/PORT/USER/PASSWORD (source the env of scripts/mariadb start)");
  // The process id keeps simultaneous runs on one host apart: process 1234 uses
  // jorv_journal_bench_1234. The CREATE below has no IF NOT EXISTS, so a name already taken ends
  // the program.
  gEnv = {h, u, w, fmt::format("jorv_journal_bench_{}", ::getpid()), static_cast<unsigned>(std::atoi(p))};
  AdminQuery(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", gEnv.db));
  auto store = mdb::NewDbHandle([] { return Connect(gEnv.db); }, gEnv.db, true);
  if (!store.ok()) Die(store.error().Message());
  gFs = std::make_unique<mj::Filesystem>();
  gFs->Options = std::make_unique<mj::JorvOptions>();
  gFs->Options->EventRecordWriterCount = mj::kDefaultEventRecordWriters;
  // The journal gets a plain pointer to the file system that will own it, so Options is filled in
  // before this call.
  Result<std::unique_ptr<mj::Journal>> j = mj::NewJournal(gFs.get(), std::move(*store));
  if (!j.ok()) Die(j.error().Message());
  gFs->Journal = std::move(*j);
}

// The file system goes first, and its journal and store with it, so that they are gone before
// their database is dropped.
void Teardown() {
  gFs.reset();
  AdminQuery(fmt::format("DROP DATABASE IF EXISTS `{}`", gEnv.db));
}

// Only i varies; the payload stays the same, so calls are comparable.
void Record(mj::Journal& j, int64_t i) {
  j.InsertEventRecord("WriteFileEntry", 4242, 3, 30, 40, static_cast<uint64_t>(i), 7,
                      R"({"inode":41,"handle":7,"offset":0,"size":4096})", {});
}

// ---- event records

void BM_EventRecords_16Threads10Writers(benchmark::State& state) {
  // Each thread counts from 0 on its own, so the same values recur across threads.
  int64_t i = 0;
  for (auto _ : state) Record(*gFs->Journal, i++);
  state.SetItemsProcessed(state.iterations());
}

// One operation's recording as the operation frame does it: only while
// event logging is on (arg 1); arg 0 is the anchor.
void BM_RecordedOperation(benchmark::State& state) {
  gFs->Options->EventLoggingEnabled = state.range(0) != 0;
  int64_t i = 0;
  // The flag is read on every pass, so that check is part of both figures. DoNotOptimize keeps the
  // loop from being removed when logging is off.
  for (auto _ : state) {
    if (gFs->Options->EventLoggingEnabled.load()) Record(*gFs->Journal, i);
    benchmark::DoNotOptimize(++i);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "logging on" : "logging off (anchor)");
}

// ---- chunk-cache inserts: kRowsPerTxn rows in one transaction an iteration

mdb::Digest DigestOf(int64_t i) {
  // The id fills the first eight bytes and the rest is the same for every row, so different ids
  // give different digests.
  mdb::Digest d{};
  std::memcpy(d.data(), &i, sizeof i);
  d[19] = 0xa5;
  return d;
}

void BM_ChunkCacheRows(benchmark::State& state) {
  const bool batched = state.range(0) != 0;
  mj::Journal& j = *gFs->Journal;
  const Context bg = Context::Background();
  mdb::ChunkCacheInsertBatch batch;
  for (auto _ : state) {
    // Starting the transaction, preparing the statements and committing are all timed, in both
    // variants alike, and spread over 100 rows.
    Result<mdb::TxnToken> txn = j.StartDbTxnDirect(bg, {mdb::IsolationLevel::ReadCommitted, false});
    if (!txn.ok()) Die(txn.error().Message());
    Result<mdb::ChunkCacheInsertStmts> stmts = j.PrepareChunkCacheInsert(*txn);
    if (!stmts.ok()) Die(stmts.error().Message());
    const mdb::Time now = mdb::Now();
    for (int k = 0; k < kRowsPerTxn; ++k) {
      const int64_t id = gChunkID.fetch_add(1);
      const mdb::Digest d = DigestOf(id);
      if (batched) {
        // id / 100 gives neighbouring rows a shared value: ids 200 to 299 all pass 2.
        auto [retry, err] = j.InsertCacheChunk(stmts->Batch, batch, id, 0, d, 4, 4096, id / 100, 4096, 4096, 1, 7, now);
        if (err) Die(err.Message());
      } else {
        // Emptying the batch before each insert and flushing right after it sends every row in a
        // statement of its own.
        batch.Count = 0;
        auto [retry, err] = j.InsertCacheChunk(mdb::StmtToken(), batch, id, 0, d, 4, 4096, id / 100, 4096, 4096, 1, 7, now);
        if (err) Die(err.Message());
        if (Error e = j.InsertChunkCacheFlush(stmts->Flush, batch)) Die(e.Message());
      }
    }
    if (Error e = j.dbHandle->CommitTxn(*txn)) Die(e.Message());
  }
  // Counts rows, not transactions: 50 iterations report 5000 items.
  state.SetItemsProcessed(state.iterations() * kRowsPerTxn);
  state.SetLabel(batched ? "5-row batches" : "single rows (anchor)");
}

}  // namespace

BENCHMARK(BM_EventRecords_16Threads10Writers)->Threads(16)->UseRealTime();
BENCHMARK(BM_RecordedOperation)->Arg(1)->Arg(0);
// Wall time is used because much of an insert is spent waiting for the server, which CPU time
// would leave out.
BENCHMARK(BM_ChunkCacheRows)->Arg(1)->Arg(0)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Teardown();
  return 0;
}
