// The stand-in's cost per call as its store grows, over loopback TLS through
// an agent session: a create's commit of a new name (VB_BackInsNormEnhanced
// and its VB_EndTxn, as the mount agent sends them), the listing of one
// directory of 100 files by parent (VB_PaObjQryParentObjId), a look-up by
// exact name (VB_PaObjQryName), one by object id (VB_PaObjQryObjId), a
// dedup query of 64 stored chunks (VB_PaDedupChunksQry), a file's megablock
// list (VB_MBQueryIdent), a megablock's reference count
// (VB_PaGetObjRefCount), an update's prepare (VB_PaObjUpdPrepare) and a
// group's members (VB_BackQryEnhanced3). The directory and
// its files are stored through the agents' verbs; the store around them is
// filled with other files of other directories in the same file space and
// as many chunks, directly in the state: none, 10,000 and 1,000,000. The
// anchor is the first: the same call on a store that holds only what it
// asks for. Goal: every call flat across the three; the table at the end
// gives each call at 10,000 and at 1,000,000 objects and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "api/dedup_query.h"
#include "api/filespace_ops.h"
#include "api/ingest.h"
#include "api/listing.h"
#include "api/object_meta_ops.h"
#include "api/session.h"
#include "bench/bench_standin.h"
#include "platform/storage-server/megablock_objects.h"
#include "platform/storage-server/server.h"

namespace {

using namespace ::jorv;
namespace ss = ::jorv::platform::storageserver;

constexpr int kFiles = 100;  // in the directory the calls name
constexpr int kChunksAsked = 64;  // a dedup query's most
constexpr uint64_t kGroup = 4;  // members of the last file's group

// Of one size, so that one file's bytes stand for every chunk (see StoreChunks).
std::string ChunkData(uint64_t i) { return fmt::format("chunk {:010}", i); }

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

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
    for (int i = 0; i < kFiles; ++i) {
      lastFile = Store(FileObject(fs, "/dir", "/f" + std::to_string(i), dirId));
      if (i < static_cast<int>(kGroup)) group.push_back(lastFile);
    }
    const auto start = std::chrono::steady_clock::now();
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
    // The last file holds one megablock; the first files of the directory
    // are a group led by it.
    standin.server->state().Write([&](ss::State& st) {
      megablock = Must(ss::PutMegablockObject(st, lastFile, 0, "megablock bytes"));
      for (uint64_t id : group) st.objects.FindObject(id)->groupId = lastFile;
    });
    const double objectsTook = SecondsSince(start);
    StoreChunks(std::max<uint64_t>(others, kChunksAsked));
    std::fprintf(stderr, "standin_calls_bench: %llu objects stored in %.1f s, as many chunks in %.1f s\n",
                 static_cast<unsigned long long>(others), objectsTook, SecondsSince(start) - objectsTook);
    for (int i = 0; i < kChunksAsked; ++i) {
      // Spread over the index: a look-up reaches every part of it.
      const std::string data = ChunkData(static_cast<uint64_t>(i) * (others / kChunksAsked));
      const std::string sha = ss::Sha1(data);
      api::PaChunksQryDesc& q = asked.QueryItems[static_cast<size_t>(i)];
      q.Seq = static_cast<uint32_t>(i);
      q.Size = static_cast<uint32_t>(data.size());
      std::copy(sha.begin(), sha.end(), q.Digest.begin());
    }
    asked.Count = kChunksAsked;
  }
  // The queries read the index alone, never the bytes: one chunk's file in
  // each run of kLinks is linked under the others' names (a million files
  // written and removed one by one would take minutes), by several threads
  // (the files need no lock); then the index takes them in one write.
  void StoreChunks(uint64_t n) {
    constexpr uint64_t kLinks = 60000;  // below ext4's most links to a file
    chunkFiles = standin.server->state().Read([](const ss::State& st) { return st.chunks.Files(); });
    auto pathOf = [&](uint64_t i) {
      const std::string data = ChunkData(i);
      return chunkFiles->PathOf(ss::Sha1(data), static_cast<uint32_t>(data.size()));
    };
    for (uint64_t i = 0; i < n; i += kLinks) {
      const std::string data = ChunkData(i);
      if (Error e = chunkFiles->Put(ss::Sha1(data), data)) Die(e.Message());
    }
    OnChunkFiles(n, [&](uint64_t i, const std::string& path) {
      if (i % kLinks != 0 && ::link(pathOf(i - i % kLinks).c_str(), path.c_str()) != 0)
        Die("linking " + path + ": " + std::strerror(errno));
    });
    chunks = n;
    standin.server->state().Write([&](ss::State& st) {
      for (uint64_t i = 0; i < n; ++i) {
        const std::string data = ChunkData(i);
        if (st.chunks.Put(ss::Sha1(data), data, 1) == 0) Die("a chunk was not stored");
      }
    });
  }
  template <class F>
  void OnChunkFiles(uint64_t n, F&& f) const {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (uint64_t i = t; i < n; i += threads) {
          const std::string data = ChunkData(i);
          f(i, chunkFiles->PathOf(ss::Sha1(data), static_cast<uint32_t>(data.size())));
        }
      });
    for (auto& t : pool) t.join();
  }
  // The stand-in removes its chunk files one by one when it stops; several
  // threads do most of it first.
  ~Env() {
    if (s) s->Close(ctx);
    if (chunkFiles) OnChunkFiles(chunks, [](uint64_t, const std::string& path) { ::unlink(path.c_str()); });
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
  uint64_t megablock = 0;  // the last file's
  std::vector<uint64_t> group;  // its group's members
  uint64_t created = 0;
  api::ChunksQryBatch asked;  // stored chunks
  std::shared_ptr<ss::ChunkFiles> chunkFiles;
  uint64_t chunks = 0;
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

void BM_DedupQuery(benchmark::State& st) {
  Env& e = Of(st);
  for (auto _ : st) {
    api::ChunksQryBatch b = e.asked;
    if (Error err = api::QueryDedupChunkGroup(*e.s, e.ctx, 1, b)) Die(err.Message());
    for (int i = 0; i < kChunksAsked; ++i)
      if (b.ResultItems[static_cast<size_t>(i)].Result != api::DedupChunkQryFound) Die("a stored chunk was not found");
  }
  Count(st, e);
}

void BM_MegablockList(benchmark::State& st) {
  Env& e = Of(st);
  for (auto _ : st) {
    auto [list, err] = api::QueryMbForObj(*e.s, e.ctx, e.fs.ID, 0, 0, e.lastFile);
    if (err) Die(err.Message());
    if (!list || list->Get(0) != e.megablock) Die("the megablock list lost its megablock");
  }
  Count(st, e);
}

void BM_RefCount(benchmark::State& st) {
  Env& e = Of(st);
  for (auto _ : st) {
    auto [n, err] = api::GetObjRefCount(*e.s, e.ctx, e.fs.ID, e.megablock);
    if (err) Die(err.Message());
    if (n != 1) Die("the megablock's reference count is " + std::to_string(n));
  }
  Count(st, e);
}

void BM_UpdatePrepare(benchmark::State& st) {
  Env& e = Of(st);
  for (auto _ : st) {
    auto [id, err] = api::DoPaObjUpdPrepare(*e.s, e.ctx, e.fs.ID, 0, 0, e.lastFile, false, true);
    if (err) Die(err.Message());
    if (id != e.lastFile) Die("the update prepare gave another id");
  }
  Count(st, e);
}

void BM_GroupMembers(benchmark::State& st) {
  Env& e = Of(st);
  for (auto _ : st) {
    auto [list, err] = api::listObjectsByGroupID(*e.s, e.ctx, e.lastFile, "", "", api::ObjTypeFile, e.fs,
                                                 api::ObjStateAnyMatch);
    if (err) Die(err.Message());
    if (list.size() != kGroup) Die("the group listing found " + std::to_string(list.size()));
  }
  Count(st, e);
}

using Call = std::pair<const char*, void (*)(benchmark::State&)>;

// The console's lines, then each call's time at 10,000 and at 1,000,000
// objects side by side with their ratio (with --benchmark_repetitions, the
// median of the runs).
class SideBySide : public benchmark::ConsoleReporter {
 public:
  SideBySide() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.benchmark_name();
      const size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      us_[name.substr(0, slash)][std::stoll(name.substr(slash + 1))].push_back(
          r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMicrosecond) /
          benchmark::GetTimeUnitMultiplier(r.time_unit));
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-18s %12s %12s %12s %10s\n", "call (us)", "empty", "10k", "1M", "1M/10k");
    for (const auto& [call, at] : us_) {
      auto of = [&](int64_t n) {
        if (!at.count(n)) return 0.0;
        std::vector<double> v = at.at(n);
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
      };
      std::printf("%-18s %12.1f %12.1f %12.1f %10.2f\n", call.c_str(), of(0), of(10000), of(1000000),
                  of(10000) > 0 ? of(1000000) / of(10000) : 0.0);
    }
  }

 private:
  std::map<std::string, std::map<int64_t, std::vector<double>>> us_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // By size, so that each store is filled once.
  for (int64_t n : {0, 10000, 1000000})
    for (auto [name, fn] : {Call{"BM_CreateCommit", BM_CreateCommit}, {"BM_ListByParent", BM_ListByParent},
                            {"BM_LookupByName", BM_LookupByName}, {"BM_LookupById", BM_LookupById},
                            {"BM_DedupQuery", BM_DedupQuery}, {"BM_MegablockList", BM_MegablockList},
                            {"BM_RefCount", BM_RefCount}, {"BM_UpdatePrepare", BM_UpdatePrepare},
                            {"BM_GroupMembers", BM_GroupMembers}})
      benchmark::RegisterBenchmark(name, fn)->Arg(n)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  delete std::exchange(env, nullptr);
  return 0;
}
