// The MariaDB server of scripts/mariadb for the benchmarks that need one,
// named by JORV_TEST_DB_HOST/PORT/USER/PASSWORD (eval "$(scripts/mariadb env)").
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/db/dsn.h"

namespace jorv::bench {

struct BenchDB {
  std::string host, user, password;
  unsigned port = 0;

  // The process's connection settings for this server (BuildDSNConfig),
  // no database chosen.
  ::jorv::db::MysqlDSNConfig DSN() const {
    ::jorv::db::BuildDSNConfig(host, static_cast<int>(port), user, password);
    auto cfg = ::jorv::db::GlobalDSNConfig();
    if (!cfg.ok()) fail(cfg.error().Message());
    cfg->Config.database = "";
    return *cfg;
  }

  // A new database `name` (any old one of that name dropped first); the
  // settings naming it.
  ::jorv::db::MysqlDSNConfig CreateDatabase(const std::string& name) const {
    ::jorv::db::MysqlDSNConfig cfg = DSN();
    auto admin = cfg.Connect();
    if (!admin.ok()) fail(admin.error().Message());
    for (const std::string& q : {"DROP DATABASE IF EXISTS `" + name + "`",
                                 "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4"})
      if (mysql_query(admin->get(), q.c_str())) fail(mysql_error(admin->get()));
    cfg.Config.database = name;
    return cfg;
  }
  // Drops the database that dsn names; a failure is only reported.
  static void DropDatabase(const ::jorv::db::MysqlDSNConfig& dsn) {
    ::jorv::db::MysqlDSNConfig server = dsn;
    server.Config.database = "";
    auto admin = server.Connect();
    const std::string q = "DROP DATABASE IF EXISTS `" + dsn.Config.database + "`";
    if (!admin.ok() || mysql_query(admin->get(), q.c_str()))
      std::fprintf(stderr, "database %s left behind\n", dsn.Config.database.c_str());
  }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
  }
};

// The server of the environment; a missing variable ends the program with
// a message naming prog.
inline BenchDB BenchDBFromEnv(const char* prog) {
  const char* host = std::getenv("JORV_TEST_DB_HOST");
  const char* port = std::getenv("JORV_TEST_DB_PORT");
  const char* user = std::getenv("JORV_TEST_DB_USER");
  const char* pw = std::getenv("JORV_TEST_DB_PASSWORD");
  if (!host || !port || !user || !pw) {
    std::fprintf(stderr, "%s: set JORV_TEST_DB_HOST/PORT/USER/PASSWORD (eval \"$(scripts/mariadb env)\")\n", prog);
    std::exit(1);
  }
  return {host, user, pw, static_cast<unsigned>(std::atoi(port))};
}

}  // namespace jorv::bench
