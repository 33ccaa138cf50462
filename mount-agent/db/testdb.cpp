/*
 * Gives each store test its own database and opens a store on it. SetUp reads the server from the
 * environment, connects admin_, creates the database and only then opens h_ on it; TearDown undoes
 * this in reverse. Sql and Count go through admin_, so tests can prepare and check rows
 * independently of the store's connections.
 */
#include "mount-agent/db/testdb.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "common/db/dsn.h"
#include "common/db/pool.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/db/open.h"

namespace jorv::mountagent::db::testing {

bool ServerFromEnv(Server& out) {
  const char* host = std::getenv("JORV_TEST_DB_HOST");
  const char* port = std::getenv("JORV_TEST_DB_PORT");
  const char* user = std::getenv("JORV_TEST_DB_USER");
  const char* pw = std::getenv("JORV_TEST_DB_PASSWORD");
  if (!host || !port || !user || !pw) {
    ADD_FAILURE() << "JORV_TEST_DB_HOST, JORV_TEST_DB_PORT, JORV_TEST_DB_USER and JORV_TEST_DB_PASSWORD must be set "
                     "(eval \"$(scripts/mariadb env)\")";
    return false;
  }
  out = Server{host, user, pw, static_cast<unsigned>(std::atoi(port))};
  return true;
}

::jorv::db::MysqlDSNConfig Settings(const Server& s, const std::string& db) {
  ::jorv::db::BuildDSNConfig(s.host, static_cast<int>(s.port), s.user, s.password);
  ::jorv::db::MysqlDSNConfig cfg = ::jorv::db::GlobalDSNConfig().value();
  // Changes only this copy; the process-wide settings built above keep no test database name.
  cfg.Config.database = db;
  return cfg;
}

Result<MYSQL*> Connect(const Server& s, const std::string& db) {
  Result<::jorv::db::MysqlConn> c = Settings(s, db).Connect();
  if (!c.ok()) return c.error();
  // Ownership passes to the caller, who must call mysql_close, as TearDown does for admin_.
  return c.value().release();
}

ConnPool::Opener Opener(const Server& s, const std::string& db) { return ::jorv::db::OpenerFor(Settings(s, db)); }

void StoreTest::SetUp() {
  // A fatal failure (not a skip) so the body never runs without a database.
  if (!ServerFromEnv(server_)) FAIL() << "no database";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The process id keeps test processes running side by side apart.
  std::string name = fmt::format("jt_{}_{}_{}", info->test_suite_name(), info->name(), ::getpid());
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  // MariaDB limits a database name to 64 characters.
  dbName_ = name.substr(0, 64);
  Result<MYSQL*> a = Connect(server_, "");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  admin_ = a.value();
  Sql(fmt::format("DROP DATABASE IF EXISTS `{}`", dbName_));
  Sql(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", dbName_));
  ASSERT_EQ(mysql_select_db(admin_, dbName_.c_str()), 0);
  Result<std::unique_ptr<mysqlHandle>> h = mysqlHandle::Open(Opener(server_, dbName_), dbName_, false);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  h_ = std::move(h.value());
}

void StoreTest::TearDown() {
  // The store goes first, so that it no longer uses the database being dropped. admin_ is null
  // when SetUp failed before connecting.
  h_.reset();
  if (admin_) {
    Sql(fmt::format("DROP DATABASE IF EXISTS `{}`", dbName_));
    mysql_close(admin_);
  }
}

std::string StoreTest::Sql(const std::string& sql) {
  if (mysql_real_query(admin_, sql.data(), sql.size())) {
    ADD_FAILURE() << sql << ": " << mysql_error(admin_);
    return "";
  }
  std::string out;
  // Every result is fetched and freed before returning, because the client library refuses a new
  // statement while results are pending. Only the first non-empty value is kept; SQL NULL reads as
  // "".
  do {
    if (MYSQL_RES* r = mysql_store_result(admin_)) {
      if (MYSQL_ROW row = mysql_fetch_row(r); row && out.empty() && row[0]) out = row[0];
      mysql_free_result(r);
    }
  } while (mysql_next_result(admin_) == 0);
  return out;
}

int64_t StoreTest::Count(const std::string& table, const std::string& where) {
  std::string q = fmt::format("select count(*) from {}{}{}", table, where.empty() ? "" : " where ", where);
  // After a failed query Sql has already failed the test, and the "" it returns counts as 0.
  return std::atoll(Sql(q).c_str());
}

Result<std::unique_ptr<mysqlHandle>> StoreTest::Reopen(bool resetCache) {
  return mysqlHandle::Open(Opener(server_, dbName_), dbName_, resetCache);
}

Result<std::unique_ptr<mysqlHandle>> StoreTest::ReopenWithLockWait(int secs) {
  ConnPool::Opener base = Opener(server_, dbName_);
  const std::string set = "SET SESSION innodb_lock_wait_timeout=" + std::to_string(secs);
  // SET SESSION affects one connection only, so the opener is wrapped to apply it to each
  // connection it opens.
  return mysqlHandle::Open(
      [base, set]() -> Result<MYSQL*> {
        Result<MYSQL*> c = base();
        if (c.ok() && mysql_query(*c, set.c_str()) != 0) {
          // The raw handle has no owner yet and would leak on this path.
          mysql_close(*c);
          return errors::New("cannot set the lock wait");
        }
        return c;
      },
      dbName_, false);
}

}  // namespace jorv::mountagent::db::testing
