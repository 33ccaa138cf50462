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
    if (!cfg.ok()) {
      std::fprintf(stderr, "%s\n", cfg.error().Message().c_str());
      std::exit(1);
    }
    cfg->Config.database = "";
    return *cfg;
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
