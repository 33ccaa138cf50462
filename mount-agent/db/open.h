// NewDbHandle: opens the mount agent's store.
#pragma once

#include <memory>
#include <string>

#include "common/db/dsn.h"
#include "mount-agent/db/dbhandle.h"

namespace jorv::mountagent::db {

// Opens the store on the process's database settings (BuildDSNConfig must
// have run: else "uninitialized DSN configuration"): creates the tables
// afresh (the reset statements first when resetCache), opens the pool of up
// to 300 connections and prepares the statements. Uploads the previous run
// left queued stay, with the tables they need (schema.h); found, when
// given, says whether there were any. On error nothing is returned.
Result<std::unique_ptr<DbHandle>> NewDbHandle(bool resetCache, StartState* found = nullptr);
// The same on the given settings; the schema is their database.
Result<std::unique_ptr<DbHandle>> NewDbHandle(const ::jorv::db::MysqlDSNConfig& cfg, bool resetCache,
                                              StartState* found = nullptr);

// The same over connections made by `open`, each configured for the
// store's database `schema`.
Result<std::unique_ptr<DbHandle>> NewDbHandle(::jorv::db::ConnPool::Opener open, std::string schema, bool resetCache,
                                              StartState* found = nullptr);

}  // namespace jorv::mountagent::db
