// The page fill of the mount agent: sequential 1 MiB reads of a 256 MiB file
// (two megablock objects on the in-process stand-in, over TLS) through
// retrieveAndCacheObjectPagesFromPool
//  - with every page in the read-ahead cache (the cache path), and
//  - from the stand-in, one range request per read (the server path);
// beside, in the same run, memcpy of the same bytes and plain
// RetrieveByObjID of the same 1 MiB ranges on one session (the anchors).
// The file system is the whole one of NewJorvFS; the store is the MariaDB
// server of scripts/mariadb (a database of its own).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "api/filespace_ops.h"
#include "api/objects.h"
#include "api/retrieve.h"
#include "api/session_pool.h"
#include "api/testing_pool.h"
#include "api/testing_tls.h"
#include "bench/bench_db.h"
#include "bench/bench_standin.h"
#include "bench/jorvfs_bench_env.h"
#include "common/db/dsn.h"
#include "mount-agent/jorv/newfs.h"
#include "platform/storage-server/megablock_objects.h"
#include "platform/storage-server/server.h"

namespace {

using namespace jorv;
namespace ss = ::jorv::platform::storageserver;
namespace mj = ::jorv::mountagent::jorv;
using namespace std::chrono_literals;

constexpr uint64_t kPage = 1 << 20;   // a volume file's page, and one read
constexpr uint64_t kMb = 134217728;   // the megablock
constexpr uint64_t kFile = 2 * kMb;   // two megablock objects
constexpr int64_t kPagesPerRound = 32;  // cache rounds: well inside the cache's eviction age

[[noreturn]] void Die(const std::string& what) { ::jorv::bench::Die("pagefill_bench", what); }

// The stand-in is the base so that it stops only after the file system goes.
struct Env : ::jorv::bench::BenchStandin {
  Env() : BenchStandin(::jorv::bench::StartBenchStandin("pagefill_bench", 1, 40)) {
    std::signal(SIGPIPE, SIG_IGN);
    jfs = ::jorv::bench::NewWholeBenchFS("pagefill_bench", *this, db, cntrDir.path, 512 << 20, 256 << 20, 1);
    fs().pages.readAheadMaxAmount = [](mj::Handle&) { return uint64_t{0}; };  // each read alone
    MakeFile();
  }
  ~Env() {
    h.reset();
    info.reset();
    jfs = {};
  }
  mj::Filesystem& fs() { return *jfs.fs; }

  // The file: its object, its two megablock objects and a handle on it.
  void MakeFile() {
    data.resize(kFile);
    std::mt19937_64 g(7);
    for (size_t i = 0; i < data.size(); i += 8) {
      const uint64_t v = g();
      std::memcpy(data.data() + i, &v, 8);
    }
    auto s = pool->Session(ctx);
    if (!s) Die(s.error().Message());
    auto f = api::NewFilespace(**s, ctx, "/benchvol", std::string(api::JorvFSType), "");
    if (!f) Die(f.error().Message());
    filesp = *f;
    pool->Recycle(ctx, *s);
    api::StrivelObjectInfo oi;
    oi.Size = kFile;
    oi.Mode = 0644;
    const std::string blob = api::objInfoWrapper::ForSize(kFile, oi).encode();
    server->state().Write([&](ss::State& st) {
      ss::StoredObject o;
      o.id = st.objects.NextObjectID();
      o.node = "NODE1";
      o.fsId = filesp.ID;
      o.hl = "/";
      o.ll = "big";
      o.objInfo = blob;
      o.size = kFile;
      o.objType = api::ObjTypeFile;
      st.objects.PutObject(o);
      objID = o.id;
      for (int32_t seq = 0; seq < 2; ++seq) {
        auto id = ss::PutMegablockObject(st, objID, seq, std::string_view(data).substr(seq * kMb, kMb));
        if (!id.ok()) Die(id.error().Message());
        mbIDs[seq] = *id;
      }
    });
    info = std::make_shared<mj::inodeInfo>();
    info->ID = 1000;
    info->PageSize = kPage;
    info->Filespace = filesp;
    info->ObjID = objID;
    info->Attributes.Size = kFile;
    h = std::make_shared<mj::Handle>();
    h->HandleID = 10000;
    h->Inode = info;
    h->fs = &fs();
    h->ObjSize = kFile;
    h->currentReadAheadSignal.TryPush(std::monostate{});
  }

  // One read through the page fill, copied out as the read operation does.
  void Read(uint64_t offset, std::vector<std::byte>& out) {
    Result<mj::pageMap> r = fs().pages.retrieveAndCacheObjectPagesFromPool(ctx, h, offset, kPage);
    if (!r.ok()) Die(r.error().Message());
    for (auto& [n, p] : *r) {
      p->ReadToBuffer(0, p->MaxOffsetWritten, std::span(out).first(static_cast<size_t>(p->MaxOffsetWritten)));
      p->RefCountDec();
    }
  }
  size_t PartialRetrievals() {
    size_t n = 0;
    for (const auto& e : server->verbLog().Since(0))
      if (e.verb == api::VB_ObjRtrvPartial) ++n;
    return n;
  }

  const Context ctx = Context::Background();
  ::jorv::bench::BenchDatabase db{"pagefill_bench", "jb_pagefill"};
  ::jorv::bench::BenchTempDir cntrDir{"pagefill_bench", "jb_pagefill_"};
  mj::JorvFS jfs;
  api::Filespace filesp;
  std::string data;
  uint64_t objID = 0;
  uint64_t mbIDs[2] = {};
  std::shared_ptr<mj::inodeInfo> info;
  std::shared_ptr<mj::Handle> h;
};

Env& E() { return ::jorv::bench::BenchEnv<Env>(); }

void Bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPage));
}

void BM_FillFromReadAheadCache(benchmark::State& state) {
  auto& e = E();
  std::vector<std::byte> out(kPage);
  const size_t before = e.PartialRetrievals();
  int64_t page = 0, roundEnd = 0;
  mj::prefillTarget t{.h = e.h.get(), .inodeID = e.info->ID};
  for (auto _ : state) {
    if (page == roundEnd) {
      state.PauseTiming();
      if (page == static_cast<int64_t>(kFile / kPage)) page = 0;
      roundEnd = page + kPagesPerRound;
      for (int64_t n = page; n < roundEnd; ++n) {
        e.fs().pages.raCache->DeletePage(n, mj::getInodePageKey(e.info->ID, n, 0), true);
        e.fs().pages.createPrefilledPage(e.ctx, t,
                                   std::as_bytes(std::span(e.data.data() + n * kPage, kPage)),
                                   static_cast<int64_t>(kPage), n, true);
      }
      // Insertions are applied by the cache's own threads.
      for (int64_t n = page; n < roundEnd; ++n)
        while (!e.fs().pages.raCache->GetPage(n, mj::getInodePageKey(e.info->ID, n, 0))) std::this_thread::yield();
      state.ResumeTiming();
    }
    e.Read(static_cast<uint64_t>(page++) * kPage, out);
  }
  state.counters["server reads"] = static_cast<double>(e.PartialRetrievals() - before);
  Bytes(state);
}
BENCHMARK(BM_FillFromReadAheadCache)->UseRealTime()->MinTime(2.0);

void BM_FillFromStandin(benchmark::State& state) {
  auto& e = E();
  std::vector<std::byte> out(kPage);
  for (int64_t n = 0; n < static_cast<int64_t>(kFile / kPage); ++n)
    e.fs().pages.raCache->DeletePage(n, mj::getInodePageKey(e.info->ID, n, 0), true);
  const size_t before = e.PartialRetrievals();
  uint64_t at = 0;
  for (auto _ : state) {
    e.Read(at, out);
    at = (at + kPage) % kFile;
  }
  state.counters["server reads/read"] =
      static_cast<double>(e.PartialRetrievals() - before) / static_cast<double>(state.iterations());
  Bytes(state);
}
BENCHMARK(BM_FillFromStandin)->UseRealTime()->MinTime(2.0);

void BM_Memcpy(benchmark::State& state) {
  auto& e = E();
  std::vector<std::byte> out(kPage);
  uint64_t at = 0;
  for (auto _ : state) {
    std::memcpy(out.data(), e.data.data() + at, kPage);
    benchmark::DoNotOptimize(out.data());
    at = (at + kPage) % kFile;
  }
  Bytes(state);
}
BENCHMARK(BM_Memcpy)->UseRealTime()->MinTime(2.0);

void BM_RetrieveByObjID(benchmark::State& state) {
  auto& e = E();
  auto s = e.pool->Session(e.ctx);
  if (!s) Die(s.error().Message());
  std::vector<std::byte> out;
  out.reserve(kPage);
  uint64_t at = 0;
  for (auto _ : state) {
    const uint64_t seq = at / kMb;
    api::Object obj;
    obj.ObjectName = {"/jorv", std::to_string(e.info->ID)};
    obj.Filespace = e.filesp;
    obj.Range.Offset = at - seq * kMb;
    obj.Range.Length = kPage;
    obj.User = "NODE1";
    obj.Size = kMb;
    obj.ObjectID = e.mbIDs[seq];
    out.clear();
    Error err = api::RetrieveByObjID(**s, e.ctx, obj, e.mbIDs[seq], true, [&out](api::ByteView b) -> Error {
      const auto* p = reinterpret_cast<const std::byte*>(b.data());
      out.insert(out.end(), p, p + b.size());
      return {};
    });
    if (err || out.size() != kPage) Die("retrieval failed: " + err.Message());
    at = (at + kPage) % kFile;
  }
  e.pool->Recycle(e.ctx, *s);
  Bytes(state);
}
BENCHMARK(BM_RetrieveByObjID)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) { return ::jorv::bench::RunBenchmarks<Env>(argc, argv); }
