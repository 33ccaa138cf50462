// Test support of the partner tests: the partners table as an earlier
// version made it, before the host-name column.
#pragma once

#include <string>

#include <fmt/format.h>

namespace jorv::controlagent::pod::testing {

inline std::string EarlierPartnersTableSql(const std::string& database) {
  return fmt::format(
      "CREATE TABLE `{}`.partners (type varchar(32), id bigint NOT NULL, remoteaddr varchar(256), remoteport int, "
      "ctime datetime, utime datetime, starttime datetime, apikey varchar(64), sysinfo varchar(1024), "
      "PRIMARY KEY (id))",
      database);
}

}  // namespace jorv::controlagent::pod::testing
