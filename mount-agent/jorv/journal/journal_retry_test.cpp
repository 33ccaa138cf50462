// The journal's retries on deadlocks, against errors 1213 that the test
// MariaDB itself raises: the upload cache is swapped for a view whose
// condition fails a counted number of statements.
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/ns_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;

class RetryTest : public NamespaceTest {
 protected:
  // From now on each statement that reads the upload cache fails with a
  // deadlock while the counter set by Deadlocks is above 0. The counter's
  // table is MyISAM, so the failed statement does not undo its decrement.
  void InjectDeadlocks() {
    Sql("CREATE TABLE jt_deadlocks (n INT NOT NULL) ENGINE=MyISAM");
    Sql("INSERT INTO jt_deadlocks VALUES (0)");
    Sql("CREATE FUNCTION jt_deadlock() RETURNS INT NOT DETERMINISTIC MODIFIES SQL DATA BEGIN "
        "IF (SELECT n FROM jt_deadlocks) > 0 THEN UPDATE jt_deadlocks SET n = n - 1; "
        "SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, "
        "MESSAGE_TEXT = 'Deadlock found when trying to get lock; try restarting transaction'; "
        "END IF; RETURN 0; END");
    Sql("RENAME TABLE uploadcache TO uploadcache_rows");
    Sql("CREATE VIEW uploadcache AS SELECT * FROM uploadcache_rows WHERE jt_deadlock() = 0");
  }
  void Deadlocks(int n) { Sql(fmt::format("UPDATE jt_deadlocks SET n = {}", n)); }
  int Left() { return std::stoi(Sql("SELECT n FROM jt_deadlocks")); }
};

TEST_F(RetryTest, FiveDeadlocksInARowEndInTheDeadlock) {
  QueueUpload(3, 41, 0);
  QueueUpload(3, 42, 1);
  InjectDeadlocks();
  struct Case {
    int deadlocks;
    bool fails;
    int left;  // counted deadlocks no try reached
  };
  const Case cases[] = {{0, false, 0}, {4, false, 0}, {5, true, 0}, {7, true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deadlocks);
    Deadlocks(c.deadlocks);
    auto [ids, err] = fs_->Journal->UploadCacheQueryInodeIDListByFs(3);
    EXPECT_EQ(Left(), c.left) << "one statement a try, five tries at most";
    if (c.fails) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(db::ErrIsDeadlockOrTimeout(err)) << err.Message();
      EXPECT_EQ(err.As<db::MysqlError>()->Number(), 1213u);
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(ids, (std::set<uint64_t>{41, 42}));
    }
  }
}

}  // namespace
}  // namespace jorv::mountagent::jorv
