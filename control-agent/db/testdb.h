// Test support: handles on account databases of the private MariaDB.
//
// The handle logs in as the operating-system user with the account that
// scripts/mariadb makes for it (JORV_TEST_DB_OS_USER, _OS_PASSWORD); the
// fixture checks and drops the databases through the test account
// (JORV_TEST_DB_USER). A missing variable fails the test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/db/handle.h"
#include "common/logs/logtest.h"
#include "control-agent/db/handle.h"

namespace jorv::controlagent::db::testing {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An account schema name of this test, its database dropped at tear-down.
  std::string NewSchema(const std::string& tag);
  // An open request for the schema on the test server, with short waits.
  DBHandleReq Req(const std::string& accountSchema) const;
  Result<std::shared_ptr<DBHandle>> Open(const std::string& accountSchema) const;

  // Runs SQL through the test account; the first column of the first row
  // ("" for none). Fails the test on an error.
  std::string Sql(const std::string& sql);
  int64_t Count(const std::string& database, const std::string& table, const std::string& where = "");
  // The lines logged since SetUp; whether one holds text.
  std::vector<std::string> LogLines() const;
  ::testing::AssertionResult Logged(const std::string& text) const;

  std::string host_, osUser_, osPassword_;
  int port_ = 0;
  std::unique_ptr<::jorv::db::MysqlHandle> admin_;
  std::vector<std::string> databases_;
  logs::testing::TempDir logDir_;
  std::string logFile_;
};

// The helpers of DbTest for a fixture that is not itself a DbTest: held as
// a member, set up and torn down by that fixture.
class Database : public DbTest {
 public:
  void TestBody() override {}
  using DbTest::Count;
  using DbTest::LogLines;
  using DbTest::NewSchema;
  using DbTest::Open;
  using DbTest::SetUp;
  using DbTest::Sql;
  using DbTest::TearDown;
  using DbTest::osPassword_;
};

// Now, as the tables store it.
Time NowUTC();

}  // namespace jorv::controlagent::db::testing
