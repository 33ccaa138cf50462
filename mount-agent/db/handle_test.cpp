// The store handle: schema, transactions, registry, pool bounds, errors.
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mount-agent/db/mysql_handle_internal.h"
#include "mount-agent/db/open.h"
#include "mount-agent/db/testdb.h"

namespace jorv::mountagent::db {
namespace {

using testing::StoreTest;

class HandleTest : public StoreTest {};

TEST_F(HandleTest, SchemaHasTablesAndIndexes) {
  for (std::string_view t : TableNames) {
    EXPECT_EQ(Count("information_schema.tables",
                    fmt::format("table_schema='{}' and table_name='{}' and engine='InnoDB'", dbName_, t)),
              1)
        << t;
  }
  EXPECT_EQ(Count("information_schema.tables", fmt::format("table_schema='{}'", dbName_)), kTableCount);
  for (std::string_view i : IndexNames) {
    EXPECT_EQ(Count("information_schema.statistics",
                    fmt::format("table_schema='{}' and index_name='{}' and seq_in_index=1", dbName_, i)),
              1)
        << i;
  }
  EXPECT_EQ(Count("information_schema.statistics",
                  fmt::format("table_schema='{}' and index_name!='PRIMARY' and seq_in_index=1", dbName_)),
            kIndexCount);
  // `offset` is a plain column name once quoted; names take 4-byte characters.
  EXPECT_EQ(Count("information_schema.columns",
                  fmt::format("table_schema='{}' and column_name='offset'", dbName_)),
            2);
  EXPECT_EQ(Count("information_schema.columns",
                  fmt::format("table_schema='{}' and column_name in ('hl','ll') and character_set_name!='utf8mb4'",
                              dbName_)),
            0);
  for (auto l : {ResetStmts.size(), MonitoredTables.size()}) EXPECT_EQ(l, 12u);
  for (std::string_view t : MonitoredTables) EXPECT_NE(t, "eventrecords");
  for (std::string_view s : ResetStmts) EXPECT_EQ(s.find("eventrecords"), std::string_view::npos);
}

TEST_F(HandleTest, ReopenGivesEmptyTables) {
  for (bool reset : {false, true}) {
    Sql("insert into inodehwm values (0, 99)");
    Sql("insert into eventrecords values ('x',1,now(6),1,1,1,1,1,1,'op','')");
    Sql("insert into inodemap values (5,1,2,3)");
    h_.reset();
    auto h = Reopen(reset);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    h_ = std::move(h.value());
    for (std::string_view t : TableNames) EXPECT_EQ(Count(std::string(t)), 0) << t << " reset=" << reset;
    EXPECT_EQ(Count("information_schema.statistics",
                    fmt::format("table_schema='{}' and index_name!='PRIMARY' and seq_in_index=1", dbName_)),
              kIndexCount);
  }
}

// A queue the previous run left stays, with what its uploads need; the
// rest starts empty, with or without resetCache.
TEST_F(HandleTest, ReopenKeepsQueuedUploads) {
  for (bool reset : {false, true}) {
    Sql("insert into uploadcache values (3, 700, 0, '/d', '/f', 8192, '{}', 3, utc_timestamp(), 0)");
    Sql("insert into uploadcache values (3, 701, 0, '/d', '/g', 8192, '{}', 2, utc_timestamp(), 1)");
    Sql("insert into reconorder values (3, 700, 0, 0, 0, 8192, 11, repeat('a', 20), 1, now(), null)");
    Sql("insert into chunkcache values (11, 1, 1, repeat('a', 20), 1, 8192, 4, 4096, 5000, 0, now())");
    Sql("insert into chunkcache values (12, 1, 1, repeat('b', 20), 1, 8192, 4, 12288, 100, 0, now())");
    // Open at the end of the run (its row still says 4096 and no chunks),
    // closed, and a clone container.
    Sql("insert into containers values (4, 1, 4096, 134217728, '/c/4.dcf', now(), 0, 4096, 0, '9999-12-31', 2, now())");
    Sql("insert into containers values (5, 1, 4096, 134217728, '/c/5.dcf', now(), 3, 65536, 1, '9999-12-31', 2, now())");
    Sql("insert into containers values (6, 2, 4096, 134217728, '/c/6.ncf', now(), 0, 4096, 0, '9999-12-31', 0, now())");
    Sql("insert into inodemap values (700, 650, 9001, 650)");
    Sql("insert into inodehwm values (0, 200) on duplicate key update hwm=200");
    Sql("insert into snapmount values (9, 'x')");
    h_.reset();
    StartState found;
    auto h = mysqlHandle::Open(Opener(server_, dbName_), dbName_, reset, &found);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    h_ = std::move(h.value());
    EXPECT_TRUE(found.keptUploads) << "reset=" << reset;
    EXPECT_EQ(Count("uploadcache"), 2);
    EXPECT_EQ(Count("uploadcache", "retries=0 and retrytime<utc_timestamp() - interval 30 second"), 1)
        << "the sound row is due again at once";
    EXPECT_EQ(Count("uploadcache", "inodeid=701 and damaged=1 and retries=2"), 1) << "a damaged row stays as it was";
    EXPECT_EQ(Count("reconorder"), 1);
    EXPECT_EQ(Count("chunkcache"), 2);
    EXPECT_EQ(Count("containers", "cntrid=4 and state=1 and chunkcount=2 and cntroffset=16384 and retries=0"), 1)
        << "the open container closes where its committed chunks end";
    EXPECT_EQ(Count("containers", "cntrid=5 and state=1 and chunkcount=3 and cntroffset=65536 and retries=0"), 1);
    EXPECT_EQ(Count("containers", "type=2"), 0);
    EXPECT_EQ(Count("inodemap"), 1);
    EXPECT_EQ(Sql("select hwm from inodehwm where wmtype=0"), "702") << "numbers continue past the kept ones";
    EXPECT_EQ(Count("snapmount"), 0);
    for (std::string_view t : TableNames) Sql(fmt::format("delete from {}", t));
  }
  // Nothing queued: everything is made afresh again.
  Sql("insert into containers values (5, 1, 4096, 134217728, '/c/5.dcf', now(), 3, 65536, 2, now(), 0, now())");
  h_.reset();
  StartState found;
  auto h = mysqlHandle::Open(Opener(server_, dbName_), dbName_, false, &found);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  h_ = std::move(h.value());
  EXPECT_FALSE(found.keptUploads);
  EXPECT_EQ(Count("containers"), 0);
}

TEST_F(HandleTest, FirstFailingDropIsStatementZero) {
  h_.reset();
  // A foreign key from a table of someone else's blocks the very first drop.
  Sql("create table fkchild (a int unsigned, b bigint unsigned, c int, "
      "foreign key (a, b, c) references uploadcache (fsid, inodeid, mbseq)) engine=InnoDB");
  auto h = Reopen(false);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message().rfind("Failure executing table creation SQL statement 0 with error ", 0), 0u)
      << h.error().Message();
  auto r = Reopen(true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("Failure executing cache reset SQL statement 0 with error ", 0), 0u)
      << r.error().Message();
  Sql("drop table fkchild");
}

TEST_F(HandleTest, TransactionRegistry) {
  EXPECT_TRUE(h_->GetTxnList().empty());
  Result<TxnToken> t = h_->StartTxn(Context::Background(), {IsolationLevel::ReadCommitted, false});
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto list = h_->GetTxnList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(list[0].Caller.find("handle_test.cpp"), std::string::npos) << list[0].Caller;
  EXPECT_NE(list[0].Caller.find("TestBody"), std::string::npos) << list[0].Caller;
  EXPECT_LE(list[0].StartTime, Now());
  ASSERT_FALSE(h_->InsertInodeMapping(t.value(), 10, 5, 77, 1));
  EXPECT_EQ(Count("inodemap"), 0);  // not committed yet
  ASSERT_FALSE(h_->CommitTxn(t.value()));
  EXPECT_EQ(Count("inodemap"), 1);
  EXPECT_TRUE(h_->GetTxnList().empty());

  // Ended, empty and never-begun tokens are refused and change nothing.
  EXPECT_TRUE(h_->CommitTxn(t.value()).Is<InvalidTxnError>());
  EXPECT_TRUE(h_->AbortTxn(TxnToken()).Is<InvalidTxnError>());
  EXPECT_TRUE(h_->CommitTxn(TxnToken()).Is<InvalidTxnError>());
  EXPECT_TRUE(h_->UploadCacheInsertInode(t.value(), DbUploadInode{}).Is<InvalidTxnError>());
  EXPECT_TRUE(h_->GetTxnList().empty());

  // A begin that cannot run leaves the registry alone.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Result<TxnToken> bad = h_->StartTxn(ctx);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(h_->GetTxnList().empty());

  // Abort rolls back; dropping an open token rolls it back too.
  {
    Result<TxnToken> a = h_->StartTxn(Context::Background());
    ASSERT_TRUE(a.ok());
    ASSERT_FALSE(h_->InsertInodeMapping(a.value(), 11, 5, 78, 1));
    ASSERT_FALSE(h_->AbortTxn(a.value()));
    Result<TxnToken> d = h_->StartTxn(Context::Background());
    ASSERT_TRUE(d.ok());
    ASSERT_FALSE(h_->InsertInodeMapping(d.value(), 12, 5, 79, 1));
    EXPECT_EQ(h_->GetTxnList().size(), 1u);
  }
  EXPECT_TRUE(h_->GetTxnList().empty());
  EXPECT_EQ(Count("inodemap"), 1);
}

// A transaction start that fails after its isolation level was set gives
// its connection up: the next transaction (the pool hands out the most
// recently returned connection) neither fails on what the first left behind
// nor runs at the level set for it.
TEST_F(HandleTest, FailedStartGivesItsConnectionUp) {
  ASSERT_FALSE(h_->InsertInodeMapping(TxnToken(), 20, 5, 80, 1));
  // Whether a transaction's read of the row leaves a shared lock on it (as
  // SERIALIZABLE does, READ COMMITTED does not): a locking read that must not
  // wait tells.
  auto readLocksRow = [&](const TxnToken& t) {
    Result<InodeMapRow> row = h_->GetObjIDForInode(t, 20);
    EXPECT_TRUE(row.ok()) << row.error().Message();
    bool locked = mysql_query(admin_, "SELECT objid FROM inodemap WHERE inodeid = 20 FOR UPDATE NOWAIT") != 0;
    if (MYSQL_RES* r = mysql_store_result(admin_)) mysql_free_result(r);
    return locked;
  };
  {
    Result<TxnToken> s = h_->StartTxn(Context::Background(), {IsolationLevel::Serializable, false});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_TRUE(readLocksRow(s.value())) << "the probe sees no serializable read";
    ASSERT_FALSE(h_->AbortTxn(s.value()));
  }

  // A real failure of START TRANSACTION: the connection is inside an XA
  // transaction by then.
  SetBeginHook([](Conn& c) { EXPECT_FALSE(c.Query("XA START 'jorv-begin-hook'")); });
  Result<TxnToken> failed = h_->StartTxn(Context::Background(), {IsolationLevel::Serializable, false});
  SetBeginHook(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Message().find("XAER_RMFAIL"), std::string::npos) << failed.error().Message();
  EXPECT_TRUE(h_->GetTxnList().empty());

  Result<TxnToken> next = h_->StartTxn(Context::Background());
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_FALSE(readLocksRow(next.value())) << "the next transaction runs serializable";
  ASSERT_FALSE(h_->InsertInodeMapping(next.value(), 21, 5, 81, 1));
  ASSERT_FALSE(h_->CommitTxn(next.value()));
  EXPECT_EQ(Count("inodemap"), 2);
}

// A transaction at the connection's own level (READ COMMITTED, set by the
// connection settings) sends no level of its own; another level still does.
// The begin hook runs between the level and START TRANSACTION, on the
// connection itself: the session's count of SET statements tells.
TEST_F(HandleTest, TransactionAtTheSessionLevelSetsNone) {
  static std::vector<std::pair<unsigned long, int64_t>> seen;  // thread id, SET statements so far
  seen.clear();
  SetBeginHook([](Conn& c) {
    ASSERT_EQ(mysql_query(c.raw(), "SHOW SESSION STATUS LIKE 'Com_set_option'"), 0);
    MYSQL_RES* r = mysql_store_result(c.raw());
    ASSERT_NE(r, nullptr);
    MYSQL_ROW row = mysql_fetch_row(r);
    seen.emplace_back(mysql_thread_id(c.raw()), row && row[1] ? std::stoll(row[1]) : -1);
    mysql_free_result(r);
  });
  struct Case {
    IsolationLevel level;
    int64_t statements;
  };
  for (const Case& c : {Case{IsolationLevel::ReadCommitted, 0}, Case{IsolationLevel::Default, 0},
                        Case{IsolationLevel::RepeatableRead, 1}, Case{IsolationLevel::ReadCommitted, 0}}) {
    for (int i = 0; i < 2; ++i) {
      Result<TxnToken> t = h_->StartTxn(Context::Background(), {c.level, false});
      ASSERT_TRUE(t.ok()) << t.error().Message();
      ASSERT_FALSE(h_->CommitTxn(t.value()));
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, seen[1].first) << "one connection, returned and taken again";
    EXPECT_EQ(seen[1].second - seen[0].second, c.statements) << static_cast<int>(c.level);
    seen.clear();
  }
  SetBeginHook(nullptr);
}

TEST_F(HandleTest, FailedCommitStillLeavesRegistry) {
  Result<TxnToken> t = h_->StartTxn(Context::Background());
  ASSERT_TRUE(t.ok());
  ASSERT_FALSE(h_->SetInodeHwm(InodeWMTypeInodeHWM, 1));  // keeps the pool busy elsewhere
  ASSERT_FALSE(h_->InsertInodeMapping(t.value(), 1, 1, 1, 1));
  // Kill the transaction's connection from outside: the commit fails.
  // Kill every connection of this database but ours; the transaction's is one of them.
  std::string ids = Sql(fmt::format(
      "select group_concat(id) from information_schema.processlist where db='{}' and id != connection_id()",
      dbName_));
  ASSERT_FALSE(ids.empty());
  size_t pos = 0;
  while (pos < ids.size()) {
    size_t comma = ids.find(',', pos);
    if (comma == std::string::npos) comma = ids.size();
    std::string k = "kill " + ids.substr(pos, comma - pos);
    mysql_real_query(admin_, k.data(), k.size());  // one may be gone already
    pos = comma + 1;
  }
  Error e = h_->CommitTxn(t.value());
  EXPECT_TRUE(e);
  EXPECT_TRUE(h_->GetTxnList().empty());
  // The pool recovers with fresh connections.
  EXPECT_FALSE(h_->CheckDBConnection(Context::Background()));
  EXPECT_EQ(h_->GetInodeHwm(InodeWMTypeInodeHWM), 1u);
}

TEST_F(HandleTest, DeadlockAndTimeoutTest) {
  Sql("insert into inodehwm values (0, 1), (1, 1)");
  Result<TxnToken> a = h_->StartTxn(Context::Background());
  Result<TxnToken> b = h_->StartTxn(Context::Background());
  ASSERT_TRUE(a.ok() && b.ok());
  // Each holds one row and asks for the other's.
  ASSERT_FALSE(h_->SnapInodeDel(a.value(), 0));
  auto lockRow = [&](const TxnToken& t, int wm) { return h_->InsertInodeMapping(t, 100 + wm, 0, 0, wm); };
  ASSERT_FALSE(lockRow(a.value(), 1));
  ASSERT_FALSE(lockRow(b.value(), 2));
  Error eb;
  std::thread tb([&] { eb = lockRow(b.value(), 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Error ea = lockRow(a.value(), 2);
  tb.join();
  Error dead = ea ? ea : eb;
  ASSERT_TRUE(dead) << "one side must lose";
  EXPECT_TRUE(h_->ErrIsDeadlockOrTimeout(dead)) << dead.Message();
  EXPECT_EQ(dead.As<MysqlError>()->Number(), 1213u);
  h_->AbortTxn(a.value());
  h_->AbortTxn(b.value());
  EXPECT_FALSE(h_->ErrIsDeadlockOrTimeout(ErrNotFound));
}

TEST_F(HandleTest, RebuildWaitsForNestedShares) {
  using namespace std::chrono_literals;
  auto created = [&] {
    return Sql(fmt::format("select create_time from information_schema.tables where table_schema='{}' and "
                           "table_name='uploadcache'",
                           dbName_));
  };
  std::string before = created();
  std::this_thread::sleep_for(1100ms);  // create_time counts whole seconds
  // No thresholds: every pass rebuilds every watched table.
  ASSERT_FALSE(h_->LaunchTableMonitoringEvery(100ms, 0, 0.0, {}));
  ASSERT_NE(h_->Optimizer(), nullptr);
  EXPECT_TRUE(h_->LaunchTableMonitoring(0, 0, 1, {})) << "installed once";

  h_->RLockTableAccess();
  std::this_thread::sleep_for(1500ms);  // a pass has begun and waits for the write side
  // A nested share on this thread and a share of a thread started meanwhile both go through.
  EXPECT_FALSE(h_->SetInodeHwm(InodeWMTypeInodeHWM, 5));
  auto other = std::async(std::launch::async, [&] { return h_->SetInodeHwm(InodeWMTypeFakeInodeLWM, 6); });
  ASSERT_EQ(other.wait_for(20s), std::future_status::ready) << "a share was refused while a rebuild waited";
  EXPECT_FALSE(other.get());
  Result<IterPtr> it = h_->SnapInodeGetForSnap(1);  // an iterator's share nests too
  ASSERT_TRUE(it.ok());
  EXPECT_EQ(created(), before) << "no rebuild while shares are held";
  it.value()->Close();
  h_->RUnLockTableAccess();

  // Once no share is held the rebuild runs, and operations go on afterwards.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (created() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_NE(created(), before) << "the table was rebuilt";
  EXPECT_EQ(h_->GetInodeHwm(InodeWMTypeInodeHWM), 5u);
  EXPECT_EQ(h_->GetInodeHwm(InodeWMTypeFakeInodeLWM), 6u);
}

TEST(NewDbHandle, NeedsConnectionSettings) {
  if (::jorv::db::GlobalDSNConfig().ok()) GTEST_SKIP() << "settings were built earlier in this process";
  Result<std::unique_ptr<DbHandle>> h = NewDbHandle(false);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(), "uninitialized DSN configuration");
}

TEST_F(HandleTest, NewDbHandleOnSettings) {
  Sql("insert into inodehwm values (0, 7)");
  h_.reset();
  Result<std::unique_ptr<DbHandle>> h = NewDbHandle(testing::Settings(server_, dbName_), true);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(h.value()->GetInodeHwm(InodeWMTypeInodeHWM), 0u);
  ASSERT_FALSE(h.value()->SetInodeHwm(InodeWMTypeInodeHWM, 9));
  EXPECT_EQ(Sql("select hwm from inodehwm"), "9");
  EXPECT_FALSE(h.value()->CheckDBConnection(Context::Background()));
  EXPECT_EQ(h.value()->Stats().MaxOpenConnections, 300);

  auto bad = NewDbHandle(testing::Settings(server_, dbName_ + "_missing"), false);
  EXPECT_FALSE(bad.ok());
}

TEST_F(HandleTest, RegionBegunBeforeOptimizerReleasesNothing) {
  using namespace std::chrono_literals;
  h_->RLockTableAccess();                           // nothing to take yet
  Result<IterPtr> it = h_->SnapInodeGetForSnap(1);  // nor here
  ASSERT_TRUE(it.ok());
  ASSERT_FALSE(h_->LaunchTableMonitoringEvery(std::chrono::hours(1), 0, 0.0, {}));

  // Another thread holds a real share from now on.
  std::promise<void> held, release;
  std::thread holder([&] {
    h_->RLockTableAccess();
    held.set_value();
    release.get_future().wait();
    h_->RUnLockTableAccess();
  });
  held.get_future().wait();
  h_->RUnLockTableAccess();  // ends the early region: must not drop the holder's share
  it.value()->Close();

  std::atomic<bool> rebuilding{false};
  std::thread writer([&] {
    h_->Optimizer()->LockTableAccess();
    rebuilding = true;
    h_->Optimizer()->UnLockTableAccess();
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(rebuilding) << "the write side was granted while a share was held";
  release.set_value();
  holder.join();
  writer.join();
  EXPECT_TRUE(rebuilding);
}

// Shares that follow each other closer than the holder's linger keep the
// read share taken; a rebuild asked meanwhile still gets its turn while they
// go on, and they go on after it.
TEST_F(HandleTest, RebuildGetsInBetweenCloselyFollowingShares) {
  using namespace std::chrono_literals;
  ASSERT_FALSE(h_->LaunchTableMonitoringEvery(std::chrono::hours(1), 0, 0.0, {}));
  std::atomic<bool> rebuilt{false};
  std::atomic<int> after{0};
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  std::vector<std::jthread> stream;
  for (int t = 0; t < 2; ++t)
    stream.emplace_back([&, t] {
      while (std::chrono::steady_clock::now() < giveUp && after < 20) {
        h_->RLockTableAccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + t));
        h_->RUnLockTableAccess();
        if (rebuilt) ++after;
        std::this_thread::sleep_for(2ms);
      }
    });
  std::this_thread::sleep_for(200ms);  // the stream holds the share
  h_->Optimizer()->LockTableAccess();
  const bool inTime = std::chrono::steady_clock::now() < giveUp;
  rebuilt = true;
  h_->Optimizer()->UnLockTableAccess();
  stream.clear();
  EXPECT_TRUE(inTime) << "the rebuild waited until the shares stopped";
  EXPECT_GE(after.load(), 20) << "shares after the rebuild";
}

TEST_F(HandleTest, TableAccessBeforeOptimizerDoesNothing) {
  h_->RLockTableAccess();
  h_->RUnLockTableAccess();
  h_->RUnLockTableAccess();  // unbalanced: still nothing to release
  Result<IterPtr> it = h_->SnapInodeGetForSnap(1);
  ASSERT_TRUE(it.ok());
  EXPECT_FALSE(it.value()->Close());
  EXPECT_TRUE(h_->IsSupportSnapMount());
}

TEST_F(HandleTest, ManyThreadsStayWithinPool) {
  // Connections of this test's database only: other tests share the server.
  std::string countSql = fmt::format(
      "select count(*) from information_schema.processlist where db='{}' and id != connection_id()", dbName_);
  std::atomic<int> maxSeen{0}, failures{0};
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    Result<MYSQL*> w = testing::Connect(server_, "");
    if (!w.ok()) return;
    while (!stop) {
      mysql_query(w.value(), countSql.c_str());
      if (MYSQL_RES* r = mysql_store_result(w.value())) {
        if (MYSQL_ROW row = mysql_fetch_row(r)) maxSeen = std::max(maxSeen.load(), std::atoi(row[0]));
        mysql_free_result(r);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mysql_close(w.value());
  });
  constexpr int kThreads = 400;
  std::vector<std::thread> ts;
  std::atomic<int> ready{0};
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      ready++;
      while (ready < kThreads) std::this_thread::yield();
      for (int round = 0; round < 3; ++round) {
        Result<TxnToken> t = h_->StartTxn(Context::Background());
        if (!t.ok()) {
          failures++;
          continue;
        }
        uint64_t inode = static_cast<uint64_t>(i) * 10 + round;
        if (h_->InsertInodeMapping(t.value(), inode, 1, inode + 1000000, 1)) failures++;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (h_->CommitTxn(t.value())) failures++;
        if (h_->GetObjIDForInode(TxnToken(), inode).value().ObjID != inode + 1000000) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  stop = true;
  watcher.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Count("inodemap"), kThreads * 3);
  EXPECT_TRUE(h_->GetTxnList().empty());
  DbStats s = h_->Stats();
  EXPECT_EQ(s.MaxOpenConnections, 300);
  EXPECT_LE(s.OpenConnections, 300);
  EXPECT_EQ(s.InUse, 0);
  EXPECT_GT(s.WaitCount, 0);
  EXPECT_GT(maxSeen.load(), 100) << "the threads did run side by side";
  // The pool's connections and the test's own admin connection.
  EXPECT_LE(maxSeen.load(), 300 + 1);
}

}  // namespace
}  // namespace jorv::mountagent::db
