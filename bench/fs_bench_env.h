// The mount agent's file system as the benchmarks build it: an in-process
// kuvo-standin with the node NODE1 over TLS, a session pool of 40 agent
// sessions, a database of its own on the MariaDB server of scripts/mariadb
// (JORV_TEST_DB_HOST/PORT/USER/PASSWORD) and NewJorvFS over both, with the
// system's cache budgets. Everything goes again, the database dropped, when
// the record goes. Any failure ends the program with a line naming it.
#pragma once

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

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

struct FsBenchEnv {
  // prog names the program in failure lines and the database.
  explicit FsBenchEnv(std::string prog) : prog_(std::move(prog)) {
    using namespace std::chrono_literals;
    namespace ss = ::jorv::platform::storageserver;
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

    server = std::make_unique<ss::StandinServer>(ss::ServerOptions{});
    if (server->Start()) Fail("stand-in did not start");
    server->state().Write([](ss::State& s) { s.accounts.Put({"NODE1", ss::AccountKind::Node, "node-pw-1"}); });
    auto tls = api::testing::TrustingTLS(server->identity().trustPem);
    if (!tls) Fail("no TLS configuration");
    const std::string ep = "127.0.0.1:" + std::to_string(server->nodePort());
    client = api::NewStrivelClient("NODE1", "PARTNER", "node-pw-1", ep, false, ep);
    api::PoolConfiguration c = api::testing::AgentPoolConfiguration(*tls, 1, 40);
    c.Timeout = 600s;
    c.MaxWait = 60s;
    c.MaxTime = 24h;
    c.MaxRequests = 1 << 30;
    pool = std::make_unique<api::SessionPool>(client, c);

    auto store = mountagent::db::NewDbHandle(mountagent::db::OpenerFor(settings), dbName, true);
    if (!store.ok()) Fail(store.error().Message());
    mountagent::jorv::JorvFSConfig cfg;
    cfg.SessPool = pool.get();
    cfg.client = client;
    cfg.dbHandle = std::move(*store);
    cfg.Options = std::make_unique<mountagent::jorv::JorvOptions>();
    cfg.Options->DataPageSize = 4096;
    cfg.Options->BasePageSize = 1 << 20;
    cfg.Options->ClonePageSize = 1 << 16;
    auto r = mountagent::jorv::NewJorvFS(std::move(cfg));
    if (!r.ok()) Fail(r.error().Message());
    jfs = std::move(*r);
  }
  ~FsBenchEnv() {
    jfs = {};
    pool->Shutdown();
    server->Stop();
    Sql(fmt::format("DROP DATABASE IF EXISTS `{}`", dbName));
    mysql_close(admin);
  }
  FsBenchEnv(const FsBenchEnv&) = delete;
  FsBenchEnv& operator=(const FsBenchEnv&) = delete;

  [[noreturn]] void Fail(const std::string& what) const { Die(prog_, what); }
  // The second column of the first row (the first when it has one only);
  // empty without a result.
  std::string Sql(const std::string& q) {
    if (mysql_real_query(admin, q.data(), q.size())) Fail(q + ": " + mysql_error(admin));
    std::string out;
    if (MYSQL_RES* r = mysql_store_result(admin)) {
      if (MYSQL_ROW row = mysql_fetch_row(r))
        out = mysql_num_fields(r) > 1 && row[1] ? row[1] : (row[0] ? row[0] : "");
      mysql_free_result(r);
    }
    return out;
  }

  const Context ctx = Context::Background();
  ::jorv::db::MysqlDSNConfig settings;
  std::string dbName;
  MYSQL* admin = nullptr;
  std::unique_ptr<::jorv::platform::storageserver::StandinServer> server;
  std::shared_ptr<api::StrivelClient> client;
  std::unique_ptr<api::SessionPool> pool;
  mountagent::jorv::JorvFS jfs;

 private:
  std::string prog_;
};

}  // namespace jorv::bench
