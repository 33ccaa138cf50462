/*
 * Checks the connection settings as text and against a live MariaDB server, then the statement
 * handle built on them. The live tests take their server from the environment through FromEnv and
 * read session variables back with Scalar to see what the SET statement achieved. The
 * configuration is process-wide and each build replaces the last, so every test that connects
 * first builds the sets it needs.
 */
#include "common/db/dsn.h"

#include <gtest/gtest.h>

#include "common/db/handle.h"
#include "common/db/testing_db.h"

namespace jorv::db {
namespace {

// Failures come back as text starting with "ERROR", so one string comparison covers both outcomes.
// A NULL value and an empty result both read as "NULL".
std::string Scalar(MYSQL* m, const std::string& q) {
  if (mysql_query(m, q.c_str()) != 0) return std::string("ERROR ") + mysql_error(m);
  MYSQL_RES* r = mysql_store_result(m);
  if (!r) return std::string("ERROR ") + mysql_error(m);
  MYSQL_ROW row = mysql_fetch_row(r);
  std::string v = row && row[0] ? row[0] : "NULL";
  mysql_free_result(r);
  return v;
}

TEST(DSN, UninitializedAndTexts) {
  // Before the first build (this process builds it in later tests only).
  if (!GlobalDSNConfig().ok()) {
    // Guarded because the sets outlive a test: if another test has already built them in this
    // process, the error can no longer be seen.
    EXPECT_EQ(GlobalDSNConfig().error().Message(), "uninitialized DSN configuration");
    EXPECT_EQ(GlobalSNConfig().error().Message(), "uninitialized DSN configuration");
  }
  BuildDSNConfig("db.example", 3306, "strivel", "pw-0123456");
  auto dsn = GlobalDSNConfig();
  auto sn = GlobalSNConfig();
  ASSERT_TRUE(dsn.ok() && sn.ok());
  EXPECT_EQ(dsn->Passwd(), "pw-0123456");
  EXPECT_EQ(sn->Passwd(), "pw-0123456");
  EXPECT_EQ(dsn->FormatDSN(),
            "strivel@tcp(db.example:3306)/jorv?allowNativePasswords=true&checkConnLiveness=true"
            "&collation=utf8mb4_general_ci&loc=UTC&maxAllowedPacket=4194304&parseTime=true"
            "&autocommit=1&tx_isolation='READ-COMMITTED'");
  // The server set differs in two places: nothing follows the slash, and parseTime is absent
  // because FormatDSN writes it only when true.
  EXPECT_EQ(sn->FormatDSN(),
            "strivel@tcp(db.example:3306)/?allowNativePasswords=true&checkConnLiveness=true"
            "&collation=utf8mb4_general_ci&loc=UTC&maxAllowedPacket=4194304"
            "&autocommit=1&tx_isolation='READ-COMMITTED'");
  for (const auto& c : {*dsn, *sn}) EXPECT_EQ(c.FormatDSN().find("pw-0123456"), std::string::npos);
}

TEST(DSN, SessionAsConfiguredOnTheLiveServer) {
  testing::TestDB db;
  ASSERT_TRUE(testing::FromEnv(&db));
  // A later build replaces the earlier one for new connections.
  BuildDSNConfig(db.host, 1, db.user, db.password);
  EXPECT_FALSE(GlobalSNConfig()->Connect().ok());
  BuildDSNConfig(db.host, db.port, db.user, db.password);
  auto sn = GlobalSNConfig();
  ASSERT_TRUE(sn.ok());
  auto conn = sn->Connect();
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  MYSQL* m = conn->get();
  EXPECT_EQ(Scalar(m, "select @@session.autocommit"), "1");
  EXPECT_EQ(Scalar(m, "select @@session.tx_isolation"), "READ-COMMITTED");
  EXPECT_EQ(Scalar(m, "select @@session.collation_connection"), "utf8mb4_general_ci");
  EXPECT_EQ(Scalar(m, "select @@session.character_set_client"), "utf8mb4");
  EXPECT_EQ(Scalar(m, "select @@session.character_set_results"), "utf8mb4");
  EXPECT_EQ(Scalar(m, "select @@session.time_zone"), "+00:00");
  EXPECT_EQ(Scalar(m, "select database()"), "NULL");
  // The client takes packets up to 4 MiB (the server would send 16).
  {
    auto c = sn->Connect();
    ASSERT_TRUE(c.ok());
    // The limit is 4194304 bytes: 3 MiB is 3145728 and fits, while 5 MiB is 5242880 and must fail
    // in the client.
    EXPECT_EQ(Scalar(c->get(), "select repeat('a', 3*1024*1024)").size(), 3u << 20);
    EXPECT_EQ(Scalar(c->get(), "select repeat('a', 5*1024*1024)").substr(0, 5), "ERROR");
  }

  // The database set names its database; connect it to one of this test.
  std::string name = testing::UniqueName("dsn");
  // The new database is created through the server set, since connecting with a database that does
  // not exist is refused.
  auto c2 = sn->Connect();
  ASSERT_TRUE(c2.ok());
  ASSERT_EQ(mysql_query(c2->get(), ("create database if not exists " + name).c_str()), 0);
  auto dsn = GlobalDSNConfig();
  EXPECT_EQ(dsn->Config.database, "jorv");
  // This changes the returned copy alone; the global set still names its own database.
  dsn->Config.database = name;
  auto c3 = dsn->Connect();
  ASSERT_TRUE(c3.ok()) << c3.error().Message();
  EXPECT_EQ(Scalar(c3->get(), "select database()"), name);
  EXPECT_EQ(Scalar(c3->get(), "select @@session.tx_isolation"), "READ-COMMITTED");
  mysql_query(c2->get(), ("drop database " + name).c_str());

  // A wrong password is refused, and the refusal does not carry it.
  BuildDSNConfig(db.host, db.port, db.user, "wrong-password-xyz");
  auto bad = GlobalSNConfig()->Connect();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().find("wrong-password-xyz"), std::string::npos);
}

TEST(DSN, HandleBindsArguments) {
  testing::TestDB db;
  ASSERT_TRUE(testing::FromEnv(&db));
  BuildDSNConfig(db.host, db.port, db.user, db.password);
  MysqlHandle h(*GlobalSNConfig());
  // One argument for each type run() binds. The unsigned one is 2^64 - 1, which would come back as
  // -1 if it were bound as signed.
  auto row = h.QueryRow("select ?, ?, ?, ?, ?", {int64_t{-5}, uint64_t{18446744073709551615ull},
                                                std::string("it's \"quoted\""), SqlArg{}, 1.5});
  ASSERT_TRUE(row.ok()) << row.error().Message();
  EXPECT_EQ((*row)[0], "-5");
  EXPECT_EQ(*ColumnUint64(*row, 1), 18446744073709551615ull);
  EXPECT_EQ((*row)[2], "it's \"quoted\"");
  EXPECT_FALSE((*row)[3].has_value());
  EXPECT_EQ((*row)[4], "1.5");
  // 100000 bytes overflow the 256-byte column buffer in run(), so this covers the second fetch of
  // a truncated column.
  auto big = h.QueryRow("select repeat('x', 100000)", {});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ((*big)[0]->size(), 100000u);
  // No rows and a server refusal must stay distinguishable by error type.
  EXPECT_TRUE(h.QueryRow("select 1 from dual where 1 = 0", {}).error().Is<NoRowsError>());
  EXPECT_TRUE(h.Exec("select * from no_such_db.no_such_table", {}).Is<MysqlError>());
  EXPECT_EQ(h.Query("select 1 union select 2", {})->size(), 2u);
}

TEST(DSN, DefaultPassword) {
  // Has to be read before the setter runs, because the replacement is process-wide and is not
  // undone.
  EXPECT_EQ(DefaultDBPassword(), "vqkx");
  SetDefaultDBPassword("configured");
  EXPECT_EQ(DefaultDBPassword(), "configured");
}

}  // namespace
}  // namespace jorv::db
