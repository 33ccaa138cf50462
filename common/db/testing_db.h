// The private MariaDB of the tests, from JORV_TEST_DB_* (scripts/mariadb).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/db/dsn.h"

namespace jorv::db::testing {

struct TestDB {
  std::string host, user, password;
  int port = 0;
};

// Fails the test (never skips) when the variables are absent.
inline bool FromEnv(TestDB* db) {
  const char* host = getenv("JORV_TEST_DB_HOST");
  const char* port = getenv("JORV_TEST_DB_PORT");
  const char* user = getenv("JORV_TEST_DB_USER");
  const char* pwd = getenv("JORV_TEST_DB_PASSWORD");
  if (!host || !port || !user || !pwd) {
    ADD_FAILURE() << "JORV_TEST_DB_HOST/PORT/USER/PASSWORD are not set: start the test database "
                     "with scripts/mariadb start (or run scripts/test)";
    return false;
  }
  db->host = host;
  db->port = std::atoi(port);
  db->user = user;
  db->password = pwd;
  return true;
}

// A database name of this test process.
inline std::string UniqueName(const std::string& stem) {
  return "jt_" + stem + "_" + std::to_string(getpid());
}

}  // namespace jorv::db::testing
