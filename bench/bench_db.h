// The MariaDB server of scripts/mariadb for the benchmarks that need one,
// named by JORV_TEST_DB_HOST/PORT/USER/PASSWORD (eval "$(scripts/mariadb env)"),
// and what else every benchmark's set-up needs: ending the run with a
// message and a scratch directory of its own.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/db/dsn.h"

namespace jorv::bench {

// Ends the benchmark: a set-up that fails leaves no figure worth printing.
[[noreturn]] inline void Die(std::string_view prog, std::string_view what) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(prog.size()), prog.data(), static_cast<int>(what.size()),
               what.data());
  std::exit(1);
}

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

// A database of the benchmark's own, <prefix>_<pid>, dropped when it goes.
class BenchDatabase {
 public:
  BenchDatabase(const char* prog, const std::string& prefix)
      : name(fmt::format("{}_{}", prefix, ::getpid())), dsn(BenchDBFromEnv(prog).CreateDatabase(name)) {}
  ~BenchDatabase() { BenchDB::DropDatabase(dsn); }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  std::string name;
  ::jorv::db::MysqlDSNConfig dsn;
};

// A new directory under /tmp, removed with all it holds when it goes.
class BenchTempDir {
 public:
  BenchTempDir(const char* prog, const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) Die(prog, "no temporary directory");
    path = tmpl;
  }
  ~BenchTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) std::fprintf(stderr, "%s left behind\n", path.c_str());
  }
  BenchTempDir(const BenchTempDir&) = delete;
  BenchTempDir& operator=(const BenchTempDir&) = delete;

  std::string path;
};

}  // namespace jorv::bench
