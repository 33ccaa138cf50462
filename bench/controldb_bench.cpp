// Control agent database: NextId at step 16 beside a plain atomic counter
// (goal: within 3x) and at step 1 beside step 16 (a database write per id);
// opening 11 handles, as a primary with ten accounts does at its start,
// beside 11 bare client connects (goal: under 5 s). Needs the MariaDB server
// of scripts/mariadb and its account for the user running this
// (JORV_TEST_DB_HOST/PORT, JORV_TEST_DB_OS_USER/PASSWORD); uses databases
// of its own, dropped at the end.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_db.h"
#include "control-agent/db/handle.h"
#include "control-agent/db/resource_hwm.h"
#include "security/sec/secret_store.h"

namespace {

using namespace jorv;
using namespace jorv::controlagent::db;

constexpr const char* kProg = "controldb_bench";
constexpr int kPods = 11;

std::string gHost, gPassword;
int gPort = 0;

class BenchPod final : public HWMOwner {
 public:
  int64_t IDIncStep() const override { return step; }
  std::shared_ptr<DBHandle> DbHandle() const override { return db; }
  std::string PodUserName() const override { return "bench"; }
  int64_t step = 16;
  std::shared_ptr<DBHandle> db;
};

std::string Schema(int i) { return fmt::format("b{}_{}", ::getpid(), i); }

DBHandleReq Req(int i) {
  DBSettings s;
  s.DBHost = gHost;
  s.DBPort = gPort;
  return DBHandleReq::From(s, Schema(i));
}

std::shared_ptr<DBHandle> OpenOrDie(int i) {
  auto h = NewDBHanlde(Req(i));
  if (!h.ok()) bench::Die(kProg, h.error().Message());
  return *h;
}

void Setup() {
  const char* host = std::getenv("JORV_TEST_DB_HOST");
  const char* port = std::getenv("JORV_TEST_DB_PORT");
  const char* pw = std::getenv("JORV_TEST_DB_OS_PASSWORD");
  if (!host || !port || !pw)
    bench::Die(kProg, "set JORV_TEST_DB_HOST/PORT/OS_PASSWORD (eval \"$(scripts/mariadb env)\")");
  gHost = host;
  gPort = std::atoi(port);
  gPassword = pw;
  auto store = sec::AgentCommonConfig::New();
  if (store->Add("dbpw", gPassword, sec::ExtendedType)) bench::Die(kProg, "no secret store");
  store->Globalize();
}

void Teardown() {
  auto h = OpenOrDie(0);
  for (int i = 0; i < kPods; ++i)
    if (!h->Exec(nullptr, "DROP DATABASE IF EXISTS " + *DatabaseName(Schema(i))).ok())
      std::fprintf(stderr, "database %s left behind\n", DatabaseName(Schema(i))->c_str());
}

void BM_NextId(benchmark::State& state) {
  static BenchPod pod;
  static std::unique_ptr<ResourceHWM> hwm;
  if (state.thread_index() == 0) {
    pod.step = state.range(0);
    if (!pod.db) pod.db = OpenOrDie(0);
    hwm = std::make_unique<ResourceHWM>(pod);
    if (Error e = hwm->InitHWM()) bench::Die(kProg, e.Message());
  }
  for (auto _ : state) benchmark::DoNotOptimize(hwm->NextId(KindVolume));
  state.SetItemsProcessed(state.iterations());
}

void BM_AtomicCounter(benchmark::State& state) {
  static std::atomic<int64_t> counter{1};
  for (auto _ : state) benchmark::DoNotOptimize(counter.fetch_add(1));
  state.SetItemsProcessed(state.iterations());
}

// Each iteration opens the 11 handles of a start; the first finds no
// databases, the later ones find them made.
void BM_Open11Handles(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::shared_ptr<DBHandle>> hs;
    for (int i = 0; i < kPods; ++i) hs.push_back(OpenOrDie(i));
  }
  state.SetItemsProcessed(state.iterations() * kPods);
}

void BM_Open11BareConnects(benchmark::State& state) {
  ::jorv::db::MysqlDSNConfig cfg = ::jorv::db::GlobalDSNConfig().value();  // built by the handles
  for (auto _ : state) {
    for (int i = 0; i < kPods; ++i) {
      cfg.Config.database = *DatabaseName(Schema(i));
      auto c = cfg.Connect();
      if (!c.ok()) bench::Die(kProg, c.error().Message());
    }
  }
  state.SetItemsProcessed(state.iterations() * kPods);
}

BENCHMARK(BM_AtomicCounter);
BENCHMARK(BM_NextId)->Arg(16)->Arg(1);
BENCHMARK(BM_AtomicCounter)->Threads(8);
BENCHMARK(BM_NextId)->Arg(16)->Threads(8);
BENCHMARK(BM_Open11Handles)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Open11BareConnects)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Setup();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Teardown();
  return 0;
}
