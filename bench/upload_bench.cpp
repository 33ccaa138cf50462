// The journal's batched upload: queued upload-cache and recon-order rows to
// committed server batches (the rows gone, the megablock lists recorded),
// against the in-process stand-in over loopback TLS and the MariaDB server
// of scripts/mariadb (JORV_TEST_DB_HOST/PORT/USER/PASSWORD; a database of
// its own). Two loads: 1 GiB as 8 megablocks of 128 MiB in 256-KiB chunks,
// and 1,000 small files of one 64-KiB chunk each. Figures: MB/s of
// megablock data and megablocks/s; beside them the protocol client's batch
// ingest of the same chunk lists on one session (the anchor: the server
// side alone, without the store, locks and inode records).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "api/batch_ingest.h"
#include "api/filespace_ops.h"
#include "api/object_meta_ops.h"
#include "api/session_pool.h"
#include "api/testing_pool.h"
#include "api/testing_tls.h"
#include "common/db/dsn.h"
#include "common/db/pool.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/db/open.h"
#include "mount-agent/jorv/newfs.h"
#include "mount-agent/jorv/journal/journal.h"
#include "mount-agent/jorv/journal/upload_stream.h"
#include "bench/jorvfs_bench_env.h"
#include "platform/storage-server/server.h"

namespace {

using namespace jorv;
namespace ss = ::jorv::platform::storageserver;
namespace mdb = ::jorv::mountagent::db;
namespace mj = ::jorv::mountagent::jorv;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& what) { ::jorv::bench::Die("upload_bench", what); }

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02X}", p[i]);
  return s;
}

// One load: files, each with one megablock of `chunks` chunks of `chunkSize`.
struct Load {
  int files;
  int chunks;
  uint32_t chunkSize;
  uint64_t MbBytes() const { return uint64_t(chunks) * chunkSize; }
};

struct Env : ::jorv::bench::JorvFSEnv {
  Env() : JorvFSEnv("upload", 80) {
    // The journal as it uploads: hooks bound, the system's limits.
    mj::Filesystem* fs = jfs.fs.get();
    fs->Journal->Stop();
    auto h = mdb::NewDbHandle(::jorv::db::OpenerFor(settings), dbName, false);
    if (!h.ok()) Die(h.error().Message());
    mj::JournalConfig jc;
    jc.hooks = mj::UploadHooks(&fs->mbUploads);
    auto j = mj::NewJournal(fs, std::move(*h), jc);
    if (!j.ok()) Die(j.error().Message());
    fs->Journal = std::move(*j);
  }

  // A volume of the load's files with their inodes loaded, and each file's
  // chunk digests.
  struct Prepared {
    api::Filespace fs;
    std::vector<uint64_t> inodes;
    std::vector<uint64_t> objects;  // the files' main objects, by inode
    std::vector<std::vector<api::Sha1Digest>> digests;
  };
  Prepared Prepare(const Load& load) {
    Prepared p;
    std::map<std::string, uint64_t> objs;
    auto [fs, v] = Volume(load.files, load.MbBytes(), &objs);
    p.fs = fs;
    auto [top, err] = jfs.fs->getInodeFromWorkerPool(ctx, v, false);
    if (err || !top) Die("listing failed");
    std::mt19937_64 g(7);
    for (const auto& d : top->Children) {
      if (d.Name == "." || d.Name == "..") continue;
      p.inodes.push_back(d.Inode);
      p.objects.push_back(objs[d.Name]);
      std::vector<api::Sha1Digest> ds(static_cast<size_t>(load.chunks));
      for (auto& dg : ds)
        for (auto& b : dg) b = static_cast<uint8_t>(g());
      p.digests.push_back(std::move(ds));
    }
    if (p.inodes.size() != static_cast<size_t>(load.files)) Die("files missing from the listing");
    return p;
  }
  // The rows queueing leaves for every file's megablock 0.
  void Queue(const Load& load, const Prepared& p) {
    std::string ro;
    auto flush = [&] {
      if (ro.empty()) return;
      Sql("INSERT INTO reconorder VALUES " + ro);
      ro.clear();
    };
    for (size_t f = 0; f < p.inodes.size(); ++f) {
      for (int c = 0; c < load.chunks; ++c) {
        if (!ro.empty()) ro += ',';
        ro += fmt::format("({},{},0,0,{},{},0,X'{}',0,UTC_TIMESTAMP(),NULL)", p.fs.ID, p.inodes[f],
                          uint64_t(c) * load.chunkSize, load.chunkSize, Hex(p.digests[f][c].data(), 20));
        if (ro.size() > (1 << 20)) flush();
      }
      api::Object o;
      o.ObjectName = {"/", fmt::format("file{:05}", f)};
      o.Filespace = p.fs;
      o.InodeID = p.inodes[f];
      o.Size = load.MbBytes();
      mdb::DbUploadInode row;
      row.FsID = p.fs.ID;
      row.InodeID = p.inodes[f];
      row.HL = "/";
      row.LL = o.ObjectName.LL;
      row.FileSize = o.Size;
      row.ObjInfo = mj::ObjectJSON(o);
      if (Error e = jfs.fs->Journal->dbHandle->UploadCacheInsertInode(mdb::TxnToken(), row)) Die(e.Message());
    }
    flush();
    Sql("UPDATE uploadcache SET retrytime=UTC_TIMESTAMP() - INTERVAL 1 HOUR");
  }

};

Env& E() { return ::jorv::bench::BenchEnv<Env>(); }

const Load kLoads[] = {{8, 512, 256 * 1024}, {1000, 1, 64 * 1024}};

void Rates(benchmark::State& state, const Load& load) {
  const double mbs = static_cast<double>(state.iterations()) * load.files;
  state.counters["MB/s"] = benchmark::Counter(mbs * static_cast<double>(load.MbBytes()) / 1e6, benchmark::Counter::kIsRate);
  state.counters["megablocks/s"] = benchmark::Counter(mbs, benchmark::Counter::kIsRate);
}

void BM_JournalBatchedUpload(benchmark::State& state) {
  auto& e = E();
  const Load& load = kLoads[state.range(0)];
  for (auto _ : state) {
    state.PauseTiming();
    const Env::Prepared p = e.Prepare(load);
    e.Queue(load, p);
    state.ResumeTiming();
    while (std::stoll(e.Sql(fmt::format("SELECT COUNT(*) FROM uploadcache WHERE fsid={}", p.fs.ID))) > 0)
      e.jfs.fs->Journal->batchedUpload({p.fs.ID});
  }
  Rates(state, load);
}
BENCHMARK(BM_JournalBatchedUpload)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Anchor: the same megablocks in batches of the same limits, sent by the
// protocol client on one session.
void BM_ClientBatchIngestAnchor(benchmark::State& state) {
  auto& e = E();
  const Load& load = kLoads[state.range(0)];
  const Env::Prepared p = e.Prepare(load);
  auto s = e.pool->Session(e.ctx);
  if (!s) Die(s.error().Message());
  api::Session& sess = **s;
  const size_t groupLimit = std::min<size_t>(sess.GetTxnGroupLimit(), 1024);
  std::vector<std::vector<api::ReconOrderEntry>> lists(p.inodes.size());
  for (size_t f = 0; f < p.inodes.size(); ++f)
    for (int c = 0; c < load.chunks; ++c) {
      api::ReconOrderEntry en;
      en.Offset = uint64_t(c) * load.chunkSize;
      en.Size = load.chunkSize;
      en.Digest = p.digests[f][c];
      lists[f].push_back(en);
    }
  api::Object mb;
  mb.Filespace = p.fs;
  mb.Size = load.MbBytes();
  for (auto _ : state) {
    for (size_t f = 0; f < p.inodes.size();) {
      auto pc = api::SendObjBatchBegin(sess, e.ctx, mb, {});
      if (!pc) Die(pc.error().Message());
      uint64_t bytes = 0;
      for (size_t n = 0; f < p.inodes.size() && n < groupLimit && bytes < mj::kBatchBytesLimit; ++n, ++f) {
        auto id = api::SendMbForBatch(sess, e.ctx, *pc->standard, mb, 0);
        if (!id) Die(id.error().Message());
        if (Error err = api::SendMbDataStream(sess, e.ctx, *id, lists[f])) Die(err.Message());
        if (Error err = api::UpdateMbForObj(sess, e.ctx, p.fs.ID, 0, p.inodes[f], p.objects[f], 0, *id)) Die(err.Message());
        bytes += mb.Size;
      }
      if (Error err = api::SendObjBatchEnd(sess, e.ctx)) Die(err.Message());
    }
  }
  e.pool->Recycle(e.ctx, *s);
  Rates(state, load);
}
BENCHMARK(BM_ClientBatchIngestAnchor)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return ::jorv::bench::RunBenchmarks<Env>(argc, argv); }
