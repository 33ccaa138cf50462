// Reaching, starting and preparing MariaDB before a handle opens; shared by
// handle.cpp and the tests.
#pragma once

#include <string>
#include <vector>

#include "common/db/dsn.h"
#include "common/errors/errors.h"
#include "control-agent/db/handle.h"

namespace jorv::controlagent::db {

// Reaches the database of cfg, starting a local MariaDB when it is down and
// making the database when it is missing. Fatal failures come back as
// FatalError.
Error startMysql(const ::jorv::db::MysqlDSNConfig& cfg, const std::string& dbBinPath,
                 const std::string& dbDataDir, const DBStartSettings& start);
// Runs the service start command and waits for it.
Error startMariaDBService(const std::vector<std::string>& argv);
// Creates the tables and indexes in cfg's database.
Error mysqlInit(const ::jorv::db::MysqlDSNConfig& cfg);

// The name of the operating-system user running the agent.
Result<std::string> OSUserName();

// The program, arguments and environment of the direct start of MariaDB.
struct DirectStart {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};
Result<DirectStart> directStartCommand(const std::string& dbBinPath, const std::string& dbDataDir);

}  // namespace jorv::controlagent::db
