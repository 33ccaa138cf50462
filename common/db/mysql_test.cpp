// The tests of server error numbers.
#include "common/db/mysql.h"

#include <gtest/gtest.h>

#include "common/db/handle.h"

namespace jorv::db {
namespace {

// Each case pairs an error with the expected answer of the retry test. The wrapped 1213 must be
// refused even though its code is retryable, because only the outermost error is examined. The
// empty Error shows that success can be passed in too.
TEST(MysqlErrors, DeadlockTimeoutAndNoRows) {
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {Error::Make<MysqlError>(1205, "HY000", "Lock wait timeout exceeded"), true},
      {Error::Make<MysqlError>(1213, "40001", "Deadlock found"), true},
      {errors::Wrap(Error::Make<MysqlError>(1213, "40001", "Deadlock found"), "wrapped"), false},
      {Error::Make<MysqlError>(1062, "23000", "Duplicate entry"), false},
      {Error::Make<NoRowsError>(), false},
      {Error(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrIsDeadlockOrTimeout(c.err), c.want) << c.err.Message();
  EXPECT_TRUE(ErrIsNoRows(Error::Make<MysqlError>(1329, "02000", "No data")));
  EXPECT_FALSE(ErrIsNoRows(Error::Make<MysqlError>(1213, "40001", "Deadlock found")));
}

}  // namespace
}  // namespace jorv::db
