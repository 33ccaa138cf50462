// What the benchmarks of the mount agent's file system share: a database of
// their own on the MariaDB server of scripts/mariadb (JORV_TEST_DB_HOST/
// PORT/USER/PASSWORD), the in-process stand-in with node NODE1 over
// loopback TLS, a session pool on it and a file system built by NewNamespaceFS
// over both. The database is dropped when the environment goes.
#pragma once

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/filespace_ops.h"
#include "api/session_pool.h"
#include "api/testing_pool.h"
#include "api/testing_tls.h"
#include "common/db/dsn.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/db/open.h"
#include "mount-agent/jorv/newfs.h"
#include "platform/storage-server/server.h"

namespace jorv::bench {

[[noreturn]] inline void Die(const std::string& prog, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", prog.c_str(), what.c_str());
  std::exit(1);
}

struct JorvFSEnv {
  // prog names the benchmark in messages and in the database's name.
  JorvFSEnv(std::string prog, int64_t maxSessions) : prog_(std::move(prog)) {
    using namespace std::chrono_literals;
    namespace ss = ::jorv::platform::storageserver;
    namespace mdb = ::jorv::mountagent::db;
    namespace mj = ::jorv::mountagent::jorv;
    std::signal(SIGPIPE, SIG_IGN);
    const char* host = std::getenv("JORV_TEST_DB_HOST");
    const char* port = std::getenv("JORV_TEST_DB_PORT");
    const char* user = std::getenv("JORV_TEST_DB_USER");
    const char* pw = std::getenv("JORV_TEST_DB_PASSWORD");
    if (!host || !port || !user || !pw) Fail("JORV_TEST_DB_HOST/PORT/USER/PASSWORD must be set (scripts/mariadb env)");
    dbName = fmt::format("jb_{}_{}", prog_, ::getpid());
    ::jorv::db::BuildDSNConfig(host, std::atoi(port), user, pw);
    settings = ::jorv::db::GlobalDSNConfig().value();
    settings.Config.database = "";
    auto a = settings.Connect();
    if (!a.ok()) Fail(a.error().Message());
    admin = a.value().release();
    settings.Config.database = dbName;
    Sql(fmt::format("DROP DATABASE IF EXISTS `{}`", dbName));
    Sql(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", dbName));
    if (mysql_select_db(admin, dbName.c_str())) Fail(mysql_error(admin));

    server = std::make_unique<ss::StandinServer>(ss::ServerOptions{});
    if (server->Start()) Fail("stand-in did not start");
    server->state().Write([](ss::State& s) { s.accounts.Put({"NODE1", ss::AccountKind::Node, "node-pw-1"}); });
    auto tls = api::testing::TrustingTLS(server->identity().trustPem);
    if (!tls) Fail("no TLS configuration");
    const std::string ep = "127.0.0.1:" + std::to_string(server->nodePort());
    client = api::NewStrivelClient("NODE1", "PARTNER", "node-pw-1", ep, false, ep);
    api::PoolConfiguration c = api::testing::AgentPoolConfiguration(*tls, 1, maxSessions);
    c.Timeout = 600s;
    c.MaxWait = 60s;
    c.MaxTime = 24h;
    c.MaxRequests = 1 << 30;
    pool = std::make_unique<api::SessionPool>(client, c);

    auto store = mdb::NewDbHandle(mdb::OpenerFor(settings), dbName, true);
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
    pool->Shutdown();
    server->Stop();
    Sql(fmt::format("DROP DATABASE IF EXISTS `{}`", dbName));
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
    auto v = jfs.fs->CreateVolume(**s, fs->ID, "");
    if (!v) Fail(v.error().Message());
    pool->Recycle(ctx, *s);
    return {*fs, *v};
  }

  const Context ctx = Context::Background();
  ::jorv::db::MysqlDSNConfig settings;
  std::string dbName;
  MYSQL* admin = nullptr;
  std::unique_ptr<::jorv::platform::storageserver::StandinServer> server;
  std::shared_ptr<api::StrivelClient> client;
  std::unique_ptr<api::SessionPool> pool;
  ::jorv::mountagent::jorv::JorvFS jfs;
  int volumes = 0;

 private:
  std::string prog_;
};

}  // namespace jorv::bench
