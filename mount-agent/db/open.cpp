/*
 * Opens the store and hands it out as a DbHandle, so callers need not know mysqlHandle. The
 * overloads form a chain: one fetches the process-wide settings, the next turns settings into an
 * opener and a schema name, and the last opens.
 */
#include "mount-agent/db/open.h"

#include "mount-agent/db/mysql_handle_internal.h"

namespace jorv::mountagent::db {

Result<std::unique_ptr<DbHandle>> NewDbHandle(::jorv::db::ConnPool::Opener open, std::string schema, bool resetCache,
                                              StartState* found) {
  Result<std::unique_ptr<mysqlHandle>> h = mysqlHandle::Open(std::move(open), std::move(schema), resetCache, found);
  if (!h.ok()) return h.error();
  // Ownership moves up to the base pointer.
  return std::unique_ptr<DbHandle>(std::move(h.value()));
}

Result<std::unique_ptr<DbHandle>> NewDbHandle(const ::jorv::db::MysqlDSNConfig& cfg, bool resetCache,
                                              StartState* found) {
  return NewDbHandle(::jorv::db::OpenerFor(cfg), cfg.Config.database, resetCache, found);
}

Result<std::unique_ptr<DbHandle>> NewDbHandle(bool resetCache, StartState* found) {
  Result<::jorv::db::MysqlDSNConfig> cfg = ::jorv::db::GlobalDSNConfig();
  if (!cfg.ok()) return cfg.error();
  return NewDbHandle(cfg.value(), resetCache, found);
}

}  // namespace jorv::mountagent::db
