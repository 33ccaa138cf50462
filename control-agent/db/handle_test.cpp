/*
 * Checks database handles against a live server: naming and creating an account's database,
 * preparing its statements, removing stale rows, dropping tables, sharing transactions and telling
 * errors apart. Most tests take a name from NewSchema, build a handle with Open, act through it,
 * and read the outcome back with Sql and Count. An Error converts to true when something failed,
 * so ASSERT_FALSE around such a call means that it succeeded, while a Result is checked with ok().
 */
#include "control-agent/db/handle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control-agent/db/fatal.h"
#include "control-agent/db/testdb.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::db {
namespace {

using ::testing::HasSubstr;
using testing::DbTest;
using testing::NowUTC;

using HandleTest = DbTest;

// The prefix jorv_ takes 5 characters, so an account name of 59 gives exactly 64, the longest
// database name MySQL and MariaDB accept; 60 would give 65 and is refused. An empty account name
// means the common database and gets no underscore.
TEST(DatabaseNameTest, CommonAndAccountNames) {
  EXPECT_EQ(*DatabaseName(""), "jorv");
  EXPECT_EQ(*DatabaseName("9A0F33C1D2E4B5A6"), "jorv_9A0F33C1D2E4B5A6");
  EXPECT_EQ(*DatabaseName(std::string(59, 'A')), "jorv_" + std::string(59, 'A'));
  // Names go into statement texts: anything but a plain identifier is refused.
  for (const std::string& bad : std::vector<std::string>{"a-b", "x`; drop database jorv; --", "a.b", "a b", "x$", std::string(60, 'A')}) {
    Result<std::string> r = DatabaseName(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(errors::Code(r.error()), errors::GRC_DB_ERROR);
  }
}

// The driver name has to match exactly: MySQL with capitals fails just like an unknown or empty
// name. The last check confirms on the server that a refused request left no database behind.
TEST_F(HandleTest, OtherDriversAreRefusedAndOpenNothing) {
  std::string schema = NewSchema("drv");
  for (const std::string& driver : std::vector<std::string>{"quarn", "", "MySQL", "mariadb"}) {
    DBHandleReq req = Req(schema);
    req.Driver = driver;
    Result<std::shared_ptr<DBHandle>> h = NewDBHanlde(req);
    ASSERT_FALSE(h.ok()) << driver;
    EXPECT_EQ(h.error().Message(), "Unrecoginzied database driver " + driver);
    EXPECT_EQ(errors::Code(h.error()), errors::GRC_DB_ERROR);
  }
  // An underscore is a wildcard in a like pattern, so it is escaped to match literally. An empty
  // result means that no such database exists.
  EXPECT_EQ(Sql("show databases like 'jorv\\_" + schema + "'"), "");
}

TEST_F(HandleTest, MissingPasswordAsksForTheCommand) {
  sec::AgentCommonConfig::New()->Globalize();
  Result<std::shared_ptr<DBHandle>> h = Open(NewSchema("nopw"));
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(),
            "No configured MariaDB password in secret store. Rerun control agent's service db-genpw and then try "
            "again.");
}

TEST_F(HandleTest, FreshHandleMakesDatabaseTablesIndexesAndStatements) {
  std::string schema = NewSchema("fresh");
  const std::string database = "jorv_" + schema;
  Result<std::shared_ptr<DBHandle>> h = Open(schema);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  DBHandle& db = **h;
  EXPECT_EQ(db.Driver, "mysql");
  EXPECT_EQ(db.Schema, database);
  EXPECT_EQ(db.DBAlias, database);
  EXPECT_EQ(db.Instance, "");
  EXPECT_EQ(db.DBSchemaKuvo, "");
  EXPECT_TRUE(db.HasOpenStmts());

  EXPECT_TRUE(Logged("] Creating DB " + database));
  EXPECT_TRUE(Logged("DB is ready"));
  EXPECT_FALSE(Logged("Starting DB"));
  // The 13 tables are the eleven whose ages the stale-row test checks, plus snapshotmapping and
  // resourcehwm. A table added to the schema changes this number here and in the drop test.
  EXPECT_EQ(Count("information_schema", "tables", "table_schema='" + database + "'"), 13);
  for (std::string_view t : tablesToMonitor)
    EXPECT_EQ(Count("information_schema", "tables", fmt::format("table_schema='{}' and table_name='{}'", database, t)),
              1)
        << t;
  EXPECT_EQ(Count("information_schema", "statistics",
                  "table_schema='" + database + "' and table_name='volumes' and index_name='volididx'"),
            1);
  EXPECT_EQ(Count("information_schema", "statistics",
                  "table_schema='" + database + "' and table_name='snapshots' and index_name='snapshotididx'"),
            1);
  EXPECT_EQ(db.Stats().MaxOpenConnections, 1000);

  // Every statement runs against its table.
  Time now = NowUTC();
  ASSERT_TRUE(db.ExecStmt(nullptr, StmtInsertVolume, {7, 1, 2, 0, 0, 0, "vol", "filesystem", now, now, now}).ok());
  ASSERT_TRUE(db.ExecStmt(nullptr, StmtUpdateVolumeFsid, {44, 7}).ok());
  std::vector<int64_t> ids;
  // Node 2 and file system 44 find the volume only if both the insert and the update above reached
  // its row. The callback collects ids, so a duplicate would show as well.
  ASSERT_FALSE(db.QueryStmt(nullptr, StmtSelectVolumeByFs, {2, 44, 0, 0}, [&](const Cursor& c) {
    ids.push_back(c.Int(0));
    return true;
  }));
  EXPECT_EQ(ids, std::vector<int64_t>{7});
  EXPECT_EQ(*db.ExecStmt(nullptr, StmtDeleteVolume, {7}), 1u);
  // Statement numbers run from 0 to kPreparedStmtCount - 1. The values just outside both ends must
  // come back as errors.
  EXPECT_FALSE(db.ExecStmt(nullptr, -1, {}).ok());
  EXPECT_FALSE(db.ExecStmt(nullptr, kPreparedStmtCount, {}).ok());
}

TEST_F(HandleTest, SecondOpenKeepsRows) {
  std::string schema = NewSchema("again");
  Time now = NowUTC();
  {
    // The block destroys the first handle before the second opening, so the row with id 9 can only
    // survive in the database. The second opening has to accept the existing tables instead of
    // making them anew.
    Result<std::shared_ptr<DBHandle>> h = Open(schema);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    ASSERT_TRUE((*h)->ExecStmt(nullptr, StmtInsertVolume, {9, 1, 2, 3, 0, 0, "v", "filesystem", now, now, now}).ok());
  }
  Result<std::shared_ptr<DBHandle>> h = Open(schema);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_TRUE(Logged("DB is alive"));
  EXPECT_EQ(Count("jorv_" + schema, "volumes", "id=9"), 1);
}

// A database whose tables do not fit the statements is not opened.
TEST_F(HandleTest, BrokenSchemaFailsWithItsText) {
  struct Case {
    const char* name;
    const char* table;  // made before the opening
    const char* text;
    bool fatal;
  };
  // The first table has id but lacks nodeid, so it gets as far as the preparation of the volume
  // insert. The second has sid in place of id, so the opening already ends at the index on
  // snapshots, and that error is fatal.
  const Case cases[] = {
      {"statement", "volumes (id bigint not null primary key, poolid bigint)",
       "Error encounter while preparing statement insert into jorv_{}.volumes (id, poolid, nodeid", false},
      {"index", "snapshots (sid bigint not null primary key)",
       "Failure executing index creation SQL statement", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string schema = NewSchema(c.name);
    Sql("create database jorv_" + schema);
    Sql(fmt::format("create table jorv_{}.{}", schema, c.table));
    Result<std::shared_ptr<DBHandle>> h = Open(schema);
    ASSERT_FALSE(h.ok());
    EXPECT_THAT(h.error().Message(), HasSubstr(fmt::format(fmt::runtime(c.text), schema)));
    EXPECT_EQ(errors::Code(h.error()), errors::GRC_DB_ERROR);
    EXPECT_EQ(AsFatal(h.error()) != nullptr, c.fatal);
    if (c.fatal) {
      const logs::Fields& f = AsFatal(h.error())->Fields();
      ASSERT_EQ(f.size(), 2u);
      EXPECT_EQ(f[0].key, "stmt index");
      EXPECT_EQ(std::get<int64_t>(f[0].value), 1);
    }
  }
}

TEST_F(HandleTest, StaleRowsGoAndKeptRowsStay) {
  std::string schema = NewSchema("stale");
  const std::string d = "jorv_" + schema;
  Result<std::shared_ptr<DBHandle>> h = Open(schema);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  DBHandle& db = **h;
  Time start = NowUTC();
  // The cutoff passed to RemoveStaleRecords is one second before start. Rows with id 1, dated an
  // hour back, fall before it and must go; rows with id 2, dated start, lie one second after it
  // and must stay.
  Time old = start - std::chrono::hours(1);
  // Nothing to remove is no failure.
  EXPECT_FALSE(db.RemoveStaleRecords(nullptr, start - std::chrono::seconds(1)));

  for (auto [id, t] : {std::pair<int64_t, Time>{1, old}, {2, start}}) {
    ASSERT_TRUE(db.ExecStmt(nullptr, StmtInsertVolume, {id, 1, 1, 0, 0, 0, "v", "filesystem", t, t, t}).ok());
    ASSERT_TRUE(db.ExecStmt(nullptr, StmtInsertSnapshot, {id, id, 1, 0, 5, "s", 0, t, t, t}).ok());
    ASSERT_TRUE(db.ExecStmt(nullptr, StmtInsertProxyAttr, {id, "p", "addr", 3338, 1, t, t}).ok());
    ASSERT_TRUE(db.ExecStmt(nullptr, StmtInsertProxyNode, {id, 5, t}).ok());
    ASSERT_TRUE(db.ExecStmt(nullptr, StmtInsertProxyVolume, {id, id, t}).ok());
    ASSERT_TRUE(db.ExecStmt(nullptr, StmtInsertProxyBundle, {id, "1", "linux", "x86_64", t}).ok());
    ASSERT_TRUE(db.ExecStmt(nullptr, StmtInsertPartner, {"target", id, "a", 1, t, t, t, "k", "{}", "h"}).ok());
    ASSERT_TRUE(db.ExecStmt(nullptr, StmtInsertVolumeGroup, {"vg", id, id, "g", 1, 2, "rp", 4, "r", t, t, t}).ok());
    ASSERT_TRUE(db.ExecStmt(nullptr, StmtInsertRelationship, {id, id, id, 9, 0, 1, t, t, t}).ok());
    ASSERT_TRUE(db.ExecStmt(nullptr, StmtInsertSession, {id, id, "ok", t, t, 1, 1, 0, 0, t}).ok());
    ASSERT_TRUE(db.ExecStmt(nullptr, StmtInsertSnapshotMapping, {id, id, id, id, 9, 9, t}).ok());
    ASSERT_TRUE(db.Exec(nullptr, WithSchema("insert into %s.shares (id, volid, type, path, starttime) values "
                                            "(?, ?, 'nfs', '/x', ?)",
                                            db.Schema),
                        {id, id, t})
                    .ok());
  }
  ASSERT_FALSE(db.RemoveStaleRecords(nullptr, start - std::chrono::seconds(1)));
  // A count of 1 alone could mean that the wrong row was kept, so the second count rules out the
  // old one. Ten minutes lies well between the two ages, an hour and a few moments.
  for (const char* t : {"volumes", "snapshots", "shares", "proxyattr", "proxybundle", "proxynode", "proxyvolume",
                        "partners", "volumegroup", "relationships", "sessions"}) {
    EXPECT_EQ(Count(d, t), 1) << t;
    EXPECT_EQ(Count(d, t, "starttime < now() - interval 10 minute"), 0) << t;
  }
  // The mapping of the removed session went with it.
  EXPECT_EQ(Count(d, "snapshotmapping"), 1);
  EXPECT_EQ(Count(d, "snapshotmapping", "sessionid=2"), 1);
  EXPECT_TRUE(Logged("Removing stale records off database"));
}

TEST_F(HandleTest, DropListsRemoveTheirTables) {
  std::string schema = NewSchema("drop");
  const std::string d = "jorv_" + schema;
  Result<std::shared_ptr<DBHandle>> h = Open(schema);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  DBHandle& db = **h;
  // The mount agents' tables live beside ours in the database.
  Sql("create table " + d + ".uploadcache (x int)");
  Sql("create table " + d + ".inodemap (x int)");
  // information_schema.tables lists views too, so the count below covers this one: 13 + 3 objects
  // before the call, 13 after it.
  Sql("create view " + d + ".reconorderunion as select 1 as x");
  ASSERT_FALSE(db.DeleteMountAgentTables());
  EXPECT_EQ(Count("information_schema", "tables", "table_schema='" + d + "'"), 13);

  ASSERT_FALSE(db.DeleteCATables(nullptr));
  EXPECT_EQ(Count("information_schema", "tables", "table_schema='" + d + "'"), 0);
  // Again, on a database without them, inside a transaction.
  Result<DBHandle::TxnAndContext> t = db.GetTxn(nullptr);
  ASSERT_TRUE(t.ok());
  // Dropping tables that are already gone must not count as a failure, and the transaction passed
  // in must still commit afterwards.
  EXPECT_FALSE(db.DeleteCATables(t->txn.get()));
  EXPECT_FALSE(t->txn->Commit());
  EXPECT_FALSE(db.DeleteMountAgentTables());
}

TEST_F(HandleTest, TransactionsTravelWithTheContext) {
  std::string schema = NewSchema("txn");
  const std::string d = "jorv_" + schema;
  Result<std::shared_ptr<DBHandle>> h = Open(schema);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  DBHandle& db = **h;
  Time now = NowUTC();

  Context root = Context::Background();
  Result<DBHandle::TxnAndContext> outer = db.GetTxn(&root);
  ASSERT_TRUE(outer.ok());
  ASSERT_TRUE(outer->ctx.has_value());
  // The transaction travels in the returned context, and the one passed in is left without it. A
  // nested operation therefore joins only when it is given outer's context, as the next call does.
  EXPECT_EQ(TxnOf(*outer->ctx), outer->txn);
  EXPECT_EQ(TxnOf(root), nullptr);
  // A nested operation joins it.
  Result<DBHandle::TxnAndContext> inner = db.GetTxn(&*outer->ctx);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->txn, outer->txn);
  EXPECT_EQ(TxnOf(*inner->ctx), outer->txn);
  EXPECT_EQ(db.Stats().InUse, 1);

  // The insert goes through inner and the commit through outer; that the row then appears shows
  // they are one transaction. Count reads outside it, so it sees 0 until the commit.
  ASSERT_TRUE(db.ExecStmt(inner->txn.get(), StmtInsertVolume, {1, 1, 1, 0, 0, 0, "v", "f", now, now, now}).ok());
  EXPECT_EQ(Count(d, "volumes"), 0);  // not yet committed
  ASSERT_FALSE(outer->txn->Commit());
  EXPECT_EQ(Count(d, "volumes"), 1);
  EXPECT_FALSE(outer->txn->Commit().ok());
  EXPECT_FALSE(db.Exec(outer->txn.get(), "select 1").ok());

  // Without a context; rolled back explicitly, then by being dropped.
  Result<DBHandle::TxnAndContext> bare = db.GetTxn(nullptr);
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->ctx.has_value());
  ASSERT_TRUE(db.ExecStmt(bare->txn.get(), StmtDeleteVolume, {1}).ok());
  ASSERT_FALSE(bare->txn->Rollback());
  {
    // Leaving the block destroys the transaction without a commit, which must undo the delete. If
    // this or the explicit rollback above had no effect, the volume would be missing from the
    // final count.
    Result<DBHandle::TxnAndContext> dropped = db.GetTxn(nullptr);
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE(db.ExecStmt(dropped->txn.get(), StmtDeleteVolume, {1}).ok());
  }
  EXPECT_EQ(Count(d, "volumes"), 1);
}

TEST_F(HandleTest, NoRowsAndStubs) {
  std::string schema = NewSchema("norow");
  Result<std::shared_ptr<DBHandle>> h = Open(schema);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  DBHandle& db = **h;
  // An empty result is an error of its own kind, which IsNoRowErr tells apart from a real failure.
  // It must still be recognised after the error has been wrapped with a text and given another
  // code.
  Error none = db.QueryRow(nullptr, WithSchema("select id from %s.volumes where id=?", db.Schema), {1},
                           [](const Cursor&) {});
  EXPECT_TRUE(IsNoRowErr(none));
  EXPECT_TRUE(IsNoRowErr(errors::WithCode(errors::Wrap(none, "reading"), 3, false)));
  Error bad = db.QueryRow(nullptr, "select nosuchcolumn from dual", {}, [](const Cursor&) {});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(IsNoRowErr(bad));
  EXPECT_EQ(errors::Code(bad), errors::GRC_DB_ERROR);
  EXPECT_FALSE(IsNoRowErr(Error()));

  for (Error e : {db.DestroyDBSchema({"quarn", "i", "a", "s"}), db.DestroyTablespaces({"quarn", "i", "a", "s"})}) {
    EXPECT_EQ(e.Message(), "only quarn driver is supported");
    EXPECT_EQ(errors::Code(e), errors::GRC_INTERNAL_ERROR);
  }
}

// The proxy's way: no statements, no optimizer, the database "jorv" of the
// process settings. Only the opening's refusals are checked here: the
// database "jorv" itself is shared by every test of the server.
TEST_F(HandleTest, HandleWithoutStatementsRefusesThem) {
  std::string schema = NewSchema("nostmt");
  ASSERT_TRUE(Open(schema).ok());  // builds the process settings
  // This handle opens on the database that the short-lived handle above left behind with its
  // tables, which is why the plain count at the end finds volumes.
  Result<std::shared_ptr<DBHandle>> h = NewMysqlHandleFor("jorv_" + schema, "", "", Req(schema).Start, false, false,
                                                          DefaultTableRebuildThreshold, DefaultTableRebuildRatio,
                                                          DefaultTableRebuildInterval);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_FALSE((*h)->HasOpenStmts());
  Result<uint64_t> r = (*h)->ExecStmt(nullptr, StmtUpdateHWM, {1, 1});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(errors::Code(r.error()), errors::GRC_DB_ERROR);
  EXPECT_TRUE((*h)->Exec(nullptr, WithSchema("select count(*) from %s.volumes", (*h)->Schema)).ok());
}

}  // namespace
}  // namespace jorv::controlagent::db
