// Test fixture: the primary's server (testing_primary.h) beside the private
// MariaDB, the database password in the primary's store, where account pods
// opened by a test read it. For tests only.
#pragma once

#include "control-agent/api/testing_primary.h"
#include "control-agent/db/testdb.h"

namespace jorv::controlagent::api::testing {

class DbPrimaryFixture : public PrimaryFixture {
 protected:
  // Check HasFatalFailure after.
  void SetUp() override {
    db_.SetUp();
    if (HasFatalFailure()) return;
    PrimaryFixture::SetUp();
    ASSERT_FALSE(store_->Add("dbpw", db_.osPassword_, sec::ExtendedType));
  }
  // The server first: its requests may still use the databases.
  void TearDown() override {
    PrimaryFixture::TearDown();
    db_.TearDown();
  }

  db::testing::Database db_;
};

}  // namespace jorv::controlagent::api::testing
