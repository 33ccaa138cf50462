/*
 * Checks the optimizer in three ways: constructor refusals, the access lock with bare threads, and
 * real rebuilds on a MariaDB server. The database tests share a fixture that makes a schema before
 * each test and drops it afterwards; one handle administers it from outside, the other works
 * inside it and is given to the optimizer. Because rebuilds run in another thread, the tests force
 * the order of events with sleeps, polling and an open transaction.
 */
#include "common/db/optimizer.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/db/testing_db.h"

namespace jorv::db {
namespace {

using namespace std::chrono_literals;

// Pins which complaint New gives: an empty table list is reported by its own text, and a null
// handle is reported although the table name is good.
TEST(TableOptimizer, ConstructionFailures) {
  auto handle = std::make_shared<MysqlHandle>(MysqlDSNConfig{});
  EXPECT_EQ(TableOptimizer::New(1s, "jorv", {}, 1, handle, 0.5, nullptr).error().Message(),
            "no tables to check");
  EXPECT_EQ(TableOptimizer::New(1s, "jorv", {"t"}, 1, nullptr, 0.5, nullptr).error().Message(),
            "invalid db handle");
  // Each bad name is tried once as the table and once as the schema, since New must refuse it in
  // either place.
  for (const char* bad : {"t; drop table x", "a`b", "", "t.u", "x'"}) {
    EXPECT_FALSE(TableOptimizer::New(1s, "jorv", {bad}, 1, handle, 0.5, nullptr).ok()) << bad;
    EXPECT_FALSE(TableOptimizer::New(1s, bad, {"t"}, 1, handle, 0.5, nullptr).ok()) << bad;
  }
  EXPECT_TRUE(TableOptimizer::New(1s, "jorv", {"Upload_cache$1"}, 1, handle, 0.5, nullptr).ok());
}

// The main thread keeps a shared hold while a writer and then a second reader queue up, so the
// order in which they get in shows whom the lock prefers.
TEST(TableAccessLock, WaitingWriterHoldsBackNewReaders) {
  TableAccessLock l;
  l.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    l.lock();
    written = true;
    l.unlock();
  });
  // Gives the writer time to start waiting. If the reader came first, it would share the lock at
  // once and find written still false.
  std::this_thread::sleep_for(100ms);
  std::atomic<bool> readAgain{false};
  std::thread reader([&] {
    l.lock_shared();
    readAgain = true;
    EXPECT_TRUE(written.load());  // came after the waiting writer
    l.unlock_shared();
  });
  std::this_thread::sleep_for(100ms);
  // The first shared hold is still in place, so the writer cannot be in; readAgain would already
  // be true if the lock let new readers pass a waiting writer.
  EXPECT_FALSE(written.load());
  EXPECT_FALSE(readAgain.load());
  // Ends the hold that blocks the writer; the writer then runs and lets the reader in. Both
  // threads are joined before l goes out of scope.
  l.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_TRUE(readAgain.load());
}

class OptimizerDB : public ::testing::Test {
 protected:
  // The order matters: admin_ needs no schema of its own and creates it, and only then is handle_
  // built with that schema as its database.
  void SetUp() override {
    ASSERT_TRUE(testing::FromEnv(&db_));
    BuildDSNConfig(db_.host, db_.port, db_.user, db_.password);
    schema_ = testing::UniqueName("opt");
    admin_ = std::make_shared<MysqlHandle>(*GlobalSNConfig());
    // An Error is true when it holds an error, so ASSERT_FALSE means the statement worked. The
    // name depends only on the stem and process id, so both tests of one process use it, and a
    // leftover must go first.
    ASSERT_FALSE(admin_->Exec("drop database if exists " + schema_, {}));
    ASSERT_FALSE(admin_->Exec("create database " + schema_, {}));
    // A copy, so that setting the database leaves the global configuration unchanged.
    MysqlDSNConfig cfg = *GlobalDSNConfig();
    cfg.Config.database = schema_;
    handle_ = std::make_shared<MysqlHandle>(cfg);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, when admin_ may still be
    // null.
    if (admin_) (void)admin_->Exec("drop database if exists " + schema_, {});
  }

  // Runs analyze first so that the figures are fresh. The column text goes straight into the
  // select, so an expression such as unix_timestamp(create_time) works too. A failed query is
  // recorded as a test failure and gives 0.
  uint64_t Stat(const std::string& table, const std::string& column) {
    EXPECT_FALSE(admin_->Exec("analyze table " + schema_ + "." + table, {}));
    auto row = admin_->QueryRow("select " + column +
                                    " from information_schema.tables where table_schema=? and table_name=?",
                                {schema_, table});
    EXPECT_TRUE(row.ok()) << row.error().Message();
    return row.ok() ? ColumnUint64(*row, 0).value() : 0;
  }
  // The pattern is anchored at the start of the statement, so this query, which begins with
  // select, does not find itself. A failed query counts as not running.
  bool AlterRunning() {
    // Only this test's schema: other tests rebuild tables of their own meanwhile.
    auto rows = admin_->Query(
        "select id from information_schema.processlist where info like 'alter online table%' "
        "and instr(info, ?) > 0",
        {schema_});
    return rows.ok() && !rows->empty();
  }

  testing::TestDB db_;
  std::string schema_;
  std::shared_ptr<MysqlHandle> admin_, handle_;
};

// The rebuild of churn is held up by a transaction, a reader is shown to wait for it, and then the
// commit lets both finish.
TEST_F(OptimizerDB, RebuildsTableWithFreeSpaceWhileReadersWait) {
  for (const char* t : {"churn", "steady"})
    ASSERT_FALSE(handle_->Exec(std::string("create table ") + t +
                                   " (id int primary key auto_increment, b varbinary(2000)) engine=innodb",
                               {}));
  // About 20000 x 1500 bytes, or 30 MB. Deleting all but 100 rows leaves far more free space than
  // the 8 MiB threshold, while steady holds only about 10 KB.
  ASSERT_FALSE(handle_->Exec("insert into churn(b) select repeat('x', 1500) from seq_1_to_20000", {}));
  ASSERT_FALSE(handle_->Exec("insert into steady(b) select repeat('y', 100) from seq_1_to_100", {}));
  ASSERT_FALSE(handle_->Exec("delete from churn where id > 100", {}));
  const uint64_t threshold = 8 << 20;
  // Purge frees the deleted rows' space in the background.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (Stat("churn", "data_free") < threshold && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(200ms);
  ASSERT_GE(Stat("churn", "data_free"), threshold);
  // A rebuild gives an InnoDB table a new creation time, so an equal value at the end shows that
  // steady was not rebuilt.
  uint64_t steadyCreated = Stat("steady", "unix_timestamp(create_time)");

  // An open transaction on churn holds its metadata lock, so the rebuild
  // cannot finish until it ends.
  auto blocker = GlobalSNConfig()->Connect();
  ASSERT_TRUE(blocker.ok());
  ASSERT_EQ(mysql_query(blocker->get(), ("use " + schema_).c_str()), 0);
  ASSERT_EQ(mysql_query(blocker->get(), "start transaction"), 0);
  ASSERT_EQ(mysql_query(blocker->get(), "select count(*) from churn"), 0);
  // The result must be fetched before this connection can run another statement, and the commit
  // below is sent on it.
  mysql_free_result(mysql_store_result(blocker->get()));

  auto opt = TableOptimizer::New(100ms, schema_, {"missing", "churn", "steady"}, threshold, handle_, 0.75, nullptr);
  ASSERT_TRUE(opt.ok()) << opt.error().Message();
  TableOptimizer& o = **opt;
  std::jthread runner([&o](std::stop_token st) { o.Run(st); });

  until = std::chrono::steady_clock::now() + 30s;
  while (!AlterRunning() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(AlterRunning()) << "the rebuild did not start";

  // A database operation now waits for the rebuild.
  std::atomic<bool> entered{false};
  std::atomic<bool> rebuiltInside{false};
  // The rebuild's result, not the process list: a finished statement can
  // linger there for a moment after its client has the answer.
  auto reader = std::async(std::launch::async, [&] {
    // Waits here until the optimizer gives up its exclusive hold, so the figures read next must
    // already show the rebuilt table.
    SharedTableAccess access(o);
    entered = true;
    rebuiltInside = Stat("churn", "data_free") < threshold;
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(entered.load());
  // Releases the metadata lock: the rebuild completes, the optimizer unlocks, and the reader gets
  // in.
  ASSERT_EQ(mysql_query(blocker->get(), "commit"), 0);
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(entered.load());
  EXPECT_TRUE(rebuiltInside.load());

  // Stopped and joined first, so that no pass changes the entries or the tables during the checks
  // below.
  runner.request_stop();
  runner.join();

  // The missing table did not end the pass; the space is back; steady was left alone.
  auto churn = o.Entry("churn");
  ASSERT_TRUE(churn);
  // Entry is expected to hold the figures read ahead of the rebuild, still over both limits, while
  // Stat asks the server again and finds the space gone.
  EXPECT_GE(churn->dataFree, threshold);
  EXPECT_GE(churn->tableDFRatio, 0.75);
  EXPECT_LT(Stat("churn", "data_free"), threshold);
  auto steady = o.Entry("steady");
  EXPECT_LT(steady->tableDFRatio, 0.75);
  EXPECT_EQ(Stat("steady", "unix_timestamp(create_time)"), steadyCreated);
  // The missing table still has an entry, with its counters at their initial zero.
  EXPECT_EQ(o.Entry("missing")->dataFree, 0u);
}

TEST_F(OptimizerDB, StatisticsAndBusyPasses) {
  ASSERT_FALSE(handle_->Exec("create table t (id int primary key) engine=innodb", {}));
  tableEntry e;
  e.schema = schema_;
  e.tableName = "t";
  ASSERT_FALSE(e.getStats(*handle_));
  EXPECT_EQ(e.dataFree, 0u);
  // An InnoDB table without rows still occupies its root page, so its data length is not zero.
  EXPECT_GT(e.dataLength, 0u);
  EXPECT_DOUBLE_EQ(e.tableDFRatio, 0.0);

  tableEntry gone;
  gone.schema = schema_;
  gone.tableName = "gone";
  Error err = gone.getStats(*handle_);
  ASSERT_TRUE(err);
  const std::string msg = err.Message();
  // Either the analyze step or the size query may be the one to notice the missing table, so both
  // prefixes are accepted; rfind with position 0 tests only the start.
  EXPECT_TRUE(msg.rfind("error analyzing table " + schema_ + ".gone : ", 0) == 0 ||
              msg.rfind("error getting size stats for table " + schema_ + ".gone : ", 0) == 0)
      << msg;

  // A busy database skips whole passes.
  std::atomic<int> asked{0};
  auto opt = TableOptimizer::New(50ms, schema_, {"t"}, 0, handle_, 0.0, [&](bool probe) {
    EXPECT_TRUE(probe);
    ++asked;
    return true;
  });
  ASSERT_TRUE(opt.ok());
  uint64_t created = Stat("t", "unix_timestamp(create_time)");
  {
    // Leaving this block requests stop and joins the thread, so asked no longer changes when it is
    // checked.
    std::jthread runner([&](std::stop_token st) { (*opt)->Run(st); });
    std::this_thread::sleep_for(400ms);
  }
  // The first question comes after 50 ms, so 400 ms has room for about 8. The upper bound leaves
  // one spare, and the lower one allows for a slow machine.
  EXPECT_GE(asked.load(), 3);
  EXPECT_LE(asked.load(), 9);
  EXPECT_EQ((*opt)->Entry("t")->dataLength, 0u);  // no statistics were read
  EXPECT_EQ(Stat("t", "unix_timestamp(create_time)"), created);
}

}  // namespace
}  // namespace jorv::db
