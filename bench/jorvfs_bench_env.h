// What the benchmarks of the mount agent's file system share: a database of
// their own on the MariaDB server of scripts/mariadb (JORV_TEST_DB_HOST/
// PORT/USER/PASSWORD), the in-process stand-in with node NODE1 over
// loopback TLS, a session pool on it and a file system built by NewNamespaceFS
// over both. The database is dropped when the environment goes.
#pragma once

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/filespace_ops.h"
#include "bench/bench_db.h"
#include "bench/bench_standin.h"
#include "common/db/pool.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/db/open.h"
#include "mount-agent/jorv/newfs.h"

namespace jorv::bench {

// A whole file system (NewJorvFS) on the stand-in of b over a fresh store in
// the database `name`, with page pools of cacheSize and readAheadSize bytes
// and its containers in cntrDir; the program ends, naming prog, on failure.
inline ::jorv::mountagent::jorv::JorvFS NewWholeBenchFS(const char* prog, const BenchStandin& b,
                                                        const BenchDatabase& db, const std::string& cntrDir,
                                                        int64_t cacheSize, int64_t readAheadSize, int32_t poolID) {
  namespace mdb = ::jorv::mountagent::db;
  namespace mj = ::jorv::mountagent::jorv;
  auto store = mdb::NewDbHandle(::jorv::db::OpenerFor(db.dsn), db.name, true);
  if (!store.ok()) Die(prog, store.error().Message());
  mj::JorvFSConfig cfg;
  cfg.SessPool = b.pool.get();
  cfg.client = b.client;
  cfg.dbHandle = std::move(*store);
  cfg.cacheSize = cacheSize;
  cfg.readAheadCacheSize = readAheadSize;
  cfg.poolID = poolID;
  cfg.cntrPoolPath = cntrDir;
  auto r = mj::NewJorvFS(std::move(cfg));
  if (!r.ok()) Die(prog, r.error().Message());
  return std::move(*r);
}

// The stand-in is the base so that it stops only after the file system and
// the database are gone.
struct JorvFSEnv : BenchStandin {
  // prog names the benchmark in messages and in the database's name.
  JorvFSEnv(std::string prog, int64_t maxSessions)
      : BenchStandin((std::signal(SIGPIPE, SIG_IGN), StartBenchStandin(prog.c_str(), 1, maxSessions))),
        prog_(std::move(prog)),
        db_(prog_.c_str(), "jb_" + prog_),
        settings(db_.dsn),
        dbName(db_.name) {
    namespace mdb = ::jorv::mountagent::db;
    namespace mj = ::jorv::mountagent::jorv;
    auto a = settings.Connect();
    if (!a.ok()) Fail(a.error().Message());
    admin = a.value().release();

    auto store = mdb::NewDbHandle(::jorv::db::OpenerFor(settings), dbName, true);
    if (!store.ok()) Fail(store.error().Message());
    mj::JorvFSConfig cfg;
    cfg.SessPool = pool.get();
    cfg.client = client;
    cfg.dbHandle = std::move(*store);
    cfg.Options = std::make_unique<mj::JorvOptions>();
    cfg.Options->DataPageSize = 4096;
    cfg.Options->BasePageSize = 1 << 20;
    cfg.Options->ClonePageSize = 1 << 16;
    auto r = mj::NewNamespaceFS(std::move(cfg));  // the system's cache budgets
    if (!r.ok()) Fail(r.error().Message());
    jfs = std::move(*r);
  }
  ~JorvFSEnv() {
    jfs = {};
    mysql_close(admin);
  }
  JorvFSEnv(const JorvFSEnv&) = delete;
  JorvFSEnv& operator=(const JorvFSEnv&) = delete;

  [[noreturn]] void Fail(const std::string& what) const { Die(prog_, what); }
  // Runs q (in the benchmark's database once it exists); the first row's
  // columns, empty without rows.
  std::vector<std::string> SqlRow(const std::string& q) {
    if (mysql_real_query(admin, q.data(), q.size())) Fail(q.substr(0, 200) + ": " + mysql_error(admin));
    std::vector<std::string> out;
    if (MYSQL_RES* r = mysql_store_result(admin)) {
      if (MYSQL_ROW row = mysql_fetch_row(r))
        for (unsigned i = 0; i < mysql_num_fields(r); ++i) out.push_back(row[i] ? row[i] : "");
      mysql_free_result(r);
    }
    return out;
  }
  std::string Sql(const std::string& q) {
    std::vector<std::string> row = SqlRow(q);
    return row.empty() ? "" : row[0];
  }

  // A new file space of n files "file00000", ... of `size` bytes at its
  // top, mounted as a volume: the file space and the volume's inode; objs,
  // when given, gets each file's object id by name.
  std::pair<api::Filespace, uint64_t> Volume(int n, uint64_t size, std::map<std::string, uint64_t>* objs = nullptr) {
    namespace ss = ::jorv::platform::storageserver;
    auto s = pool->Session(ctx);
    if (!s) Fail(s.error().Message());
    auto fs = api::NewFilespace(**s, ctx, fmt::format("/bench{}", ++volumes), std::string(api::JorvFSType), "");
    if (!fs) Fail(fs.error().Message());
    api::StrivelObjectInfo info;
    info.Size = size;
    info.Mode = 0644;
    const std::string blob = api::objInfoWrapper::ForSize(size, info).encode();
    server->state().Write([&](ss::State& st) {
      for (int i = 0; i < n; ++i) {
        ss::StoredObject o;
        o.id = st.objects.NextObjectID();
        o.node = "NODE1";
        o.fsId = fs->ID;
        o.hl = "/";
        o.ll = fmt::format("file{:05}", i);
        o.objInfo = blob;
        o.size = size;
        o.objType = api::ObjTypeFile;
        if (objs) (*objs)[o.ll] = o.id;
        st.objects.PutObject(o);
      }
    });
    auto v = jfs.fs->ns.CreateVolume(**s, fs->ID, "");
    if (!v) Fail(v.error().Message());
    pool->Recycle(ctx, *s);
    return {*fs, *v};
  }

  const Context ctx = Context::Background();

 private:
  std::string prog_;
  BenchDatabase db_;

 public:
  ::jorv::db::MysqlDSNConfig settings;  // names the benchmark's database
  std::string dbName;
  MYSQL* admin = nullptr;  // on the benchmark's database
  ::jorv::mountagent::jorv::JorvFS jfs;
  int volumes = 0;
};

}  // namespace jorv::bench
