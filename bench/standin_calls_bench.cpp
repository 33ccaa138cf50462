// The stand-in's cost per call as its store grows, over loopback TLS through
// an agent session: a create's commit of a new name (VB_BackInsNormEnhanced
// and its VB_EndTxn, as the mount agent sends them), the listing of one
// directory of 100 files by parent (VB_PaObjQryParentObjId), a look-up by
// exact name (VB_PaObjQryName) and one by object id (VB_PaObjQryObjId).
// The directory and its files are stored through the agents' verbs; the
// store around them is filled with other files of other directories in the
// same file space, directly in the state: none, 10,000 and 1,000,000. The
// anchor is the first: the same call on a store that holds only what it
// asks for. Goal: every call flat across the three.
#include <benchmark/benchmark.h>

#include <csignal>
#include <memory>
#include <string>
#include <utility>

#include "api/filespace_ops.h"
#include "api/ingest.h"
#include "api/listing.h"
#include "api/session.h"
#include "bench/bench_standin.h"
#include "platform/storage-server/server.h"

namespace {

using namespace ::jorv;
namespace ss = ::jorv::platform::storageserver;

constexpr int kFiles = 100;  // in the directory the calls name

[[noreturn]] void Die(const std::string& what) { bench::Die("standin_calls_bench", what); }

api::Object FileObject(const api::Filespace& fs, std::string hl, std::string ll, uint64_t parent) {
  api::Object o;
  o.Filespace = fs;
  o.ObjectName = {std::move(hl), std::move(ll)};
  o.ObjectType = api::ObjTypeFile;
  o.ParentObjectID = parent;
  o.Size = 4096;
  o.Mode = 0644;
  return o;
}

struct Env {
  explicit Env(uint64_t others) : others(others) {
    s = Must(api::NewSession(standin.client, ctx, api::JorvAgentSessionType, standin.tls.get(),
                             api::SimpleAuthentication, true, 7, nullptr));
    fs = Must(api::NewFilespace(*s, ctx, "/bench", std::string(api::JorvFSType), ""));
    dirId = Store(FileObject(fs, "/", "/dir", 0));
    newDirId = Store(FileObject(fs, "/", "/new", 0));
    for (int i = 0; i < kFiles; ++i) lastFile = Store(FileObject(fs, "/dir", "/f" + std::to_string(i), dirId));
    // The others copy a stored file: the same blob, other names, parents
    // and ids, 100 to a directory.
    standin.server->state().Write([&](ss::State& st) {
      ss::StoredObject proto = *st.objects.FindObject(lastFile);
      for (uint64_t i = 0; i < others; ++i) {
        ss::StoredObject o = proto;
        o.id = st.objects.NextObjectID();
        o.hl = "/o" + std::to_string(i / 100);
        o.ll = "/f" + std::to_string(i);
        o.parentObjId = 1u << 30 | i / 100;
        st.objects.PutObject(std::move(o));
      }
    });
  }
  ~Env() {
    if (s) s->Close(ctx);
  }

  template <class T>
  static T Must(Result<T> r) {
    if (!r.ok()) Die(r.error().Message());
    return std::move(*r);
  }
  uint64_t Store(api::Object o) {
    const uint64_t id = Must(api::SendObjBegin(*s, ctx, o, false, {}, 0));
    o.ObjectID = id;
    if (Error e = api::SendObjEnd(*s, ctx, o, {})) Die(e.Message());
    return id;
  }

  const uint64_t others;
  const Context ctx = Context::Background();
  bench::BenchStandin standin = bench::StartBenchStandin("standin_calls_bench", 7, 1);
  api::SessionPtr s;
  api::Filespace fs;
  uint64_t dirId = 0, newDirId = 0, lastFile = 0;  // creates go to newDirId
  uint64_t created = 0;
};

// One store at a time (a million objects take about a gigabyte); not a
// static: the stand-in's threads use the process's statics while it stops.
Env* env = nullptr;

Env& Of(const benchmark::State& st) {
  const auto others = static_cast<uint64_t>(st.range(0));
  if (!env || env->others != others) {
    delete std::exchange(env, nullptr);
    env = new Env(others);
  }
  return *env;
}

void Count(benchmark::State& st, const Env& e) {
  st.counters["objects"] = static_cast<double>(e.others + kFiles + 2);
}

void BM_CreateCommit(benchmark::State& st) {
  Env& e = Of(st);
  for (auto _ : st) e.Store(FileObject(e.fs, "/new", "/f" + std::to_string(e.created++), e.newDirId));
  Count(st, e);
}

void BM_ListByParent(benchmark::State& st) {
  Env& e = Of(st);
  for (auto _ : st) {
    auto r = api::ListObjectsByParentObjId(*e.s, e.ctx, e.fs, 0, static_cast<int64_t>(e.dirId));
    if (!r.ok()) Die(r.error().Message());
    if (r->size() < kFiles) Die("the listing lost files");
  }
  Count(st, e);
}

void BM_LookupByName(benchmark::State& st) {
  Env& e = Of(st);
  for (auto _ : st) {
    auto r = api::QueryPaObjectsByName(*e.s, e.ctx, e.fs, 0, "/dir", "/f7");
    if (!r.ok()) Die(r.error().Message());
    if (r->size() != 1) Die("the look-up by name found " + std::to_string(r->size()));
  }
  Count(st, e);
}

void BM_LookupById(benchmark::State& st) {
  Env& e = Of(st);
  for (auto _ : st) {
    auto [m, err] = api::QueryObjectById(*e.s, e.ctx, e.fs, e.lastFile, api::ObjStateActive);
    if (err) Die(err.Message());
    if (!m) Die("the look-up by id found nothing");
  }
  Count(st, e);
}


using Call = std::pair<const char*, void (*)(benchmark::State&)>;

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // By size, so that each store is filled once.
  for (int64_t n : {0, 10000, 1000000})
    for (auto [name, fn] : {Call{"BM_CreateCommit", BM_CreateCommit}, {"BM_ListByParent", BM_ListByParent},
                            {"BM_LookupByName", BM_LookupByName}, {"BM_LookupById", BM_LookupById}})
      benchmark::RegisterBenchmark(name, fn)->Arg(n)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete std::exchange(env, nullptr);
  return 0;
}
