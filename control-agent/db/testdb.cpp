/*
 * Connects tests to the MariaDB server named by environment variables and removes what they leave
 * there. SetUp checks the variables and the operating-system user, opens an administrative handle,
 * puts the login password into the process-wide secret store and sends the log to a file in a
 * temporary directory; the helpers work on that state. NewSchema records each database name it
 * derives, and TearDown drops the recorded ones through the same handle.
 */
#include "control-agent/db/testdb.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "common/logs/trace.h"
#include "control-agent/db/start_internal.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::db::testing {

void DbTest::SetUp() {
  const char* host = std::getenv("JORV_TEST_DB_HOST");
  const char* port = std::getenv("JORV_TEST_DB_PORT");
  const char* user = std::getenv("JORV_TEST_DB_USER");
  const char* pw = std::getenv("JORV_TEST_DB_PASSWORD");
  const char* osUser = std::getenv("JORV_TEST_DB_OS_USER");
  const char* osPw = std::getenv("JORV_TEST_DB_OS_PASSWORD");
  if (!host || !port || !user || !pw || !osUser || !osPw)
    FAIL() << "JORV_TEST_DB_HOST, _PORT, _USER, _PASSWORD, _OS_USER and _OS_PASSWORD must be set "
              "(eval \"$(scripts/mariadb env)\")";
  host_ = host;
  port_ = std::atoi(port);
  osUser_ = osUser;
  osPassword_ = osPw;
  Result<std::string> me = OSUserName();
  ASSERT_TRUE(me.ok()) << me.error().Message();
  ASSERT_EQ(*me, osUser_) << "the database account is made for another user: restart scripts/mariadb as " << *me;

  ::jorv::db::MysqlDSNConfig admin;
  admin.Config.address = host_ + ":" + port;
  admin.Config.user = user;
  admin.SetPasswd(pw);
  admin_ = std::make_unique<::jorv::db::MysqlHandle>(admin);

  auto store = sec::AgentCommonConfig::New();
  ASSERT_FALSE(store->Add("dbpw", osPassword_, sec::ExtendedType));
  store->Globalize();

  logFile_ = logs::testing::SetupFileLogger(logDir_.path());
  logs::TraceFlags.TraceEnable("api,detail1", true);
  logs::TraceStatus = true;
}

void DbTest::TearDown() {
  // SetUp can stop before the handle exists; nothing has been recorded for dropping then, and Sql
  // would dereference null.
  if (!admin_) return;
  for (const std::string& d : databases_) Sql(fmt::format("DROP DATABASE IF EXISTS `{}`", d));
}

std::string DbTest::NewSchema(const std::string& tag) {
  // The process id keeps test processes that share a server apart: tag "down" in process 4242
  // gives "t4242_down".
  std::string s = fmt::format("t{}_{}", ::getpid(), tag);
  // What is recorded is the database name derived from the schema, while the caller gets the
  // schema itself back.
  databases_.push_back(*DatabaseName(s));
  Sql(fmt::format("DROP DATABASE IF EXISTS `{}`", databases_.back()));
  return s;
}

DBHandleReq DbTest::Req(const std::string& accountSchema) const {
  DBSettings s;
  s.DBHost = host_;
  s.DBPort = port_;
  DBHandleReq r = DBHandleReq::From(s, accountSchema);
  r.Start.PingInterval = std::chrono::milliseconds(20);
  return r;
}

Result<std::shared_ptr<DBHandle>> DbTest::Open(const std::string& accountSchema) const {
  return NewDBHanlde(Req(accountSchema));
}

std::string DbTest::Sql(const std::string& sql) {
  Result<std::vector<::jorv::db::SqlRow>> rows = admin_->Query(sql, {});
  if (!rows.ok()) {
    ADD_FAILURE() << sql << ": " << rows.error().Message();
    return "";
  }
  // No row, an empty row and a NULL first column all read as "", so a caller cannot tell them
  // apart.
  if (rows->empty() || rows->front().empty() || !rows->front()[0]) return "";
  return *rows->front()[0];
}

int64_t DbTest::Count(const std::string& database, const std::string& table, const std::string& where) {
  // An empty answer from Sql counts as 0. The where text goes into the statement as it stands.
  return std::atoll(
      Sql(fmt::format("select count(*) from `{}`.{}{}{}", database, table, where.empty() ? "" : " where ", where))
          .c_str());
}

std::vector<std::string> DbTest::LogLines() const {
  // Flushes the logger first, so lines logged just before the call are in the file when it is
  // read.
  logs::DefaultLogger().Sync();
  return logs::testing::Lines(logs::testing::ReadFile(logFile_));
}

::testing::AssertionResult DbTest::Logged(const std::string& text) const {
  std::vector<std::string> lines = LogLines();
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return ::testing::AssertionSuccess() << "logged: " << l;
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return ::testing::AssertionFailure() << "not logged: " << text << "\nthe log:\n" << all;
}

Time NowUTC() { return ::jorv::db::Now(); }

}  // namespace jorv::controlagent::db::testing
