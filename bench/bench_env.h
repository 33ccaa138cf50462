// Benchmark support: a database of the benchmark's own on the MariaDB
// server of scripts/mariadb (JORV_TEST_DB_HOST/PORT/USER/PASSWORD), dropped
// at the end, and the in-process stand-in with node NODE1 and a session pool
// on it over loopback TLS. A missing variable or a failed start ends the
// process with a message.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "api/session_pool.h"
#include "api/testing_pool.h"
#include "api/testing_tls.h"
#include "common/db/dsn.h"
#include "platform/storage-server/server.h"
#include "security/sec/tls.h"

namespace jorv::bench {

[[noreturn]] inline void Die(const char* who, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", who, what.c_str());
  std::exit(1);
}

class BenchDatabase {
 public:
  // Creates the database <prefix>_<pid>.
  BenchDatabase(const char* who, const std::string& prefix) {
    const char* host = std::getenv("JORV_TEST_DB_HOST");
    const char* port = std::getenv("JORV_TEST_DB_PORT");
    const char* user = std::getenv("JORV_TEST_DB_USER");
    const char* pw = std::getenv("JORV_TEST_DB_PASSWORD");
    if (!host || !port || !user || !pw) Die(who, "JORV_TEST_DB_HOST/PORT/USER/PASSWORD must be set");
    ::jorv::db::BuildDSNConfig(host, std::atoi(port), user, pw);
    auto cfg = ::jorv::db::GlobalDSNConfig();
    if (!cfg.ok()) Die(who, cfg.error().Message());
    name = fmt::format("{}_{}", prefix, ::getpid());
    cfg->Config.database = "";
    {
      auto admin = cfg->Connect();
      if (!admin.ok()) Die(who, admin.error().Message());
      const std::string q = "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4";
      if (mysql_query(admin->get(), q.c_str())) Die(who, mysql_error(admin->get()));
    }
    dsn = *cfg;
    dsn.Config.database = name;
  }
  ~BenchDatabase() {
    if (auto admin = dsn.Connect(); admin.ok()) {
      const std::string q = "DROP DATABASE IF EXISTS `" + name + "`";
      mysql_query(admin->get(), q.c_str());
    }
  }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  std::string name;
  ::jorv::db::MysqlDSNConfig dsn;
};

class BenchStandin {
 public:
  // sessions: the pool's size; poolID: the storage pool of the sessions.
  BenchStandin(const char* who, int32_t poolID, int sessions) {
    namespace ss = ::jorv::platform::storageserver;
    server = std::make_unique<ss::StandinServer>(ss::ServerOptions{});
    if (Error e = server->Start()) Die(who, e.Message());
    server->state().Write([](ss::State& s) { s.accounts.Put({"NODE1", ss::AccountKind::Node, "node-pw-1"}); });
    auto tls = api::testing::TrustingTLS(server->identity().trustPem);
    if (!tls.ok()) Die(who, tls.error().Message());
    clientTls = *tls;
    api::PoolConfiguration c = api::testing::AgentPoolConfiguration(clientTls, poolID, sessions);
    c.MaxWait = std::chrono::seconds(30);
    const std::string ep = "127.0.0.1:" + std::to_string(server->nodePort());
    sessPool = std::make_unique<api::SessionPool>(
        api::NewStrivelClient("NODE1", "PARTNER", "node-pw-1", ep, false, ep), c);
  }
  // The session pool goes first: its sessions talk to the server.
  ~BenchStandin() {
    sessPool.reset();
    server->Stop();
  }
  BenchStandin(const BenchStandin&) = delete;
  BenchStandin& operator=(const BenchStandin&) = delete;

  std::unique_ptr<::jorv::platform::storageserver::StandinServer> server;
  sec::SSLCtxPtr clientTls;
  std::unique_ptr<api::SessionPool> sessPool;
};

}  // namespace jorv::bench
