// The connection pool over the test server: idle bounds and idle timeout.
#include "common/db/pool.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/db/testing_db.h"

namespace jorv::db {
namespace {

// Four connections are lent at once and returned together when held goes out of scope. With an
// idle limit of 2, two stay and two are closed.
TEST(ConnPool, IdleConnectionsClose) {
  testing::TestDB db;
  ASSERT_TRUE(testing::FromEnv(&db));
  BuildDSNConfig(db.host, db.port, db.user, db.password);
  ConnPool pool(OpenerFor(*GlobalSNConfig()), 4, 2, std::chrono::milliseconds(200));
  {
    std::vector<PooledConn> held;
    for (int i = 0; i < 4; ++i) {
      auto c = pool.Get(Context::Background());
      ASSERT_TRUE(c.ok());
      held.push_back(std::move(c.value()));
    }
    EXPECT_EQ(pool.Stats().InUse, 4);
  }
  DbStats s = pool.Stats();
  EXPECT_EQ(s.Idle, 2);
  EXPECT_EQ(s.MaxIdleClosed, 2);
  // Four times the idle timeout, so the cleaner, which wakes every 100 ms here, has had several
  // turns to close the remaining two.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  s = pool.Stats();
  EXPECT_EQ(s.Idle, 0);
  EXPECT_EQ(s.OpenConnections, 0);
  EXPECT_EQ(s.MaxIdleTimeClosed, 2);
}

}  // namespace
}  // namespace jorv::db
