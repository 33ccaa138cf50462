// Reading the server's snapshot table (JORVSNAPSHOTS) into snapshot records:
// what the snapshot files share.
#pragma once

#include <map>
#include <string>

#include <fmt/format.h>

#include "api/admin_command.h"
#include "common/db/mysql.h"
#include "common/errors/errors.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/pools/pool_internal.h"
#include "control-agent/util/server_values.h"

namespace jorv::controlagent::pod::internal {

using SnapshotRow = std::map<std::string, api::CellValue>;

// A time column: zero without text, an error (code 3) off the layout.
inline Result<jorv::util::Time> TimeCol(const SnapshotRow& row, const char* col) {
  auto text = TextCell(row, col);
  if (!text) return jorv::util::Time();
  auto t = ParseServerTime(*text);
  if (!t)
    return errors::WithCode(errors::Errorf("parsing time \"{}\" of {}: not YYYY-MM-DD hh:mm:ss", *text, col),
                            errors::GRC_DB_ERROR, true);
  return *t;
}

// A decimal column; 0 without text or off the layout.
inline int64_t IntCol(const SnapshotRow& row, const char* col) {
  auto text = TextCell(row, col);
  if (!text) return 0;
  auto n = util::ParseDecimal(*text);
  return n.ok() ? *n : 0;
}

// The replication time as the row keeps it: NULL for the zero time.
inline ::jorv::db::Value RTime(const jorv::util::Time& t) {
  return t.IsZero() ? ::jorv::db::Value() : ::jorv::db::Value(ToDBTime(t));
}

}  // namespace jorv::controlagent::pod::internal
