// Test support: a private database per test on the shared MariaDB server.
//
// The server is named by JORV_TEST_DB_HOST/PORT/USER/PASSWORD (set by
// scripts/mariadb env); a missing variable fails the test with a message.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/db/dsn.h"
#include "mount-agent/db/mysql_handle_internal.h"

namespace jorv::mountagent::db::testing {

struct Server {
  std::string host, user, password;
  unsigned port = 0;
};
// The server from the environment; fails the current test when unset.
bool ServerFromEnv(Server& out);

// The process's connection settings for this server, naming database `db`
// ("" for none), and one connection opened with them.
::jorv::db::MysqlDSNConfig Settings(const Server& s, const std::string& db);
Result<MYSQL*> Connect(const Server& s, const std::string& db);
ConnPool::Opener Opener(const Server& s, const std::string& db);

// A fresh database named after the running test, dropped at tear-down, and
// a store opened on it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs SQL directly (outside the store) and returns the first column of
  // the first row as text, "" when none; fails the test on an error.
  std::string Sql(const std::string& sql);
  int64_t Count(const std::string& table, const std::string& where = "");
  // Opens another store on the same database.
  Result<std::unique_ptr<mysqlHandle>> Reopen(bool resetCache);
  // Opens another store on the same database whose statements wait secs
  // seconds for a row lock.
  Result<std::unique_ptr<mysqlHandle>> ReopenWithLockWait(int secs);

  Server server_;
  std::string dbName_;
  std::unique_ptr<mysqlHandle> h_;
  MYSQL* admin_ = nullptr;
};

}  // namespace jorv::mountagent::db::testing
