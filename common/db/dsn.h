// Database connection settings of a process, for MariaDB Connector/C.
//
// BuildDSNConfig makes, once during start-up, two sets: the database set
// (database "jorv") and the server set (no database, used before the
// database exists). Both: TCP, collation utf8mb4_general_ci, UTC session time
// zone, 4 MiB packets, and on every new connection autocommit = 1 and
// tx_isolation = 'READ-COMMITTED'. The password is held scrambled and handed
// to the client library only while a connection is opened; it never appears
// in a connection text or a log line.
//
// Thread safety: BuildDSNConfig runs during start-up (later calls replace the
// sets for connections opened afterwards); everything else may run in any
// thread. MysqlDSNConfig is a value type.
//
// The password comes from the caller (the agents take it from their secret
// store or a configured default).
#pragma once

#include <mysql.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "common/util/scramble.h"

namespace jorv::db {

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
// An open connection; closed when released.
using MysqlConn = std::unique_ptr<MYSQL, MysqlCloser>;

// The client settings (the embedded configuration record).
struct ConnectionSettings {
  std::string network = "tcp";
  std::string address;   // host ":" port
  std::string user;
  std::string database;  // "" = none
  std::string collation = "utf8mb4_general_ci";
  std::string timeZone = "+00:00";  // session time zone: time values are UTC
  unsigned long maxAllowedPacket = 4194304;
  bool allowNativePasswords = true;
  // Pools test a connection (mysql_ping) before reusing it.
  bool checkConnLiveness = true;
  // Date and time columns are read as MYSQL_TIME values, not as text.
  bool parseTime = false;
  // Server variables set on every new connection, in order.
  std::vector<std::pair<std::string, std::string>> params;
};

class MysqlDSNConfig {
 public:
  ConnectionSettings Config;

  void SetPasswd(std::string_view pwd) { pwd_ = util::Scrambled::Of(pwd); }
  std::string Passwd() const { return pwd_.Reveal(); }
  // The connection text, without the password:
  // "user@tcp(host:port)/db?collation=...&loc=UTC&maxAllowedPacket=...&autocommit=1&..."
  std::string FormatDSN() const;
  // Opens a connection with these settings.
  Result<MysqlConn> Connect() const;

 private:
  util::Scrambled pwd_;
};

// Name of the agents' database.
inline constexpr const char* kDatabaseName = "jorv";

void BuildDSNConfig(const std::string& host, int port, const std::string& user,
                    const std::string& password);
// The database set and the server set; "uninitialized DSN configuration"
// before BuildDSNConfig.
Result<MysqlDSNConfig> GlobalDSNConfig();
Result<MysqlDSNConfig> GlobalSNConfig();

// The database password used when none was handed over; a setting whose
// built-in value is "vqkx".
std::string DefaultDBPassword();
void SetDefaultDBPassword(std::string pwd);

}  // namespace jorv::db
