// DBHandle: a pod's handle on its MariaDB database.
//
// Each handle names its own database: "jorv" for the common pod, "jorv_" +
// the account's schema name for an account pod (DatabaseName), so that no
// account loads, sweeps or reuses another's rows or ids. Host, port, user
// and password are the process-wide settings (common/db/dsn.h) that
// NewDBHanlde builds.
//
// Opening reaches MariaDB (starting it when it is local and down), makes
// the database when missing, creates the tables and indexes, opens the pool
// (1000 open, 100 idle), prepares the statements and starts the table
// optimizer. A failure after which the agent must not go on comes back as a
// FatalError (fatal.h) under code 3: the caller ends the process with
// ExitIfFatal. Database errors of the operations carry code 3.
//
// Statements run on a pool connection, or inside a transaction when one is
// given (nullptr: none). Rows are read through a callback that returns false
// to stop early.
//
// Thread safety: the handle is shared by every thread of its pod; a Txn is
// used by one thread at a time. The handle must outlive its transactions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/db/dsn.h"
#include "common/db/mysql.h"
#include "common/db/pool.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "control-agent/db/schema.h"

namespace jorv::db {
class TableOptimizer;
}

namespace jorv::controlagent::db {

using ::jorv::db::Args;
using ::jorv::db::Cursor;
using ::jorv::db::DbStats;
using ::jorv::db::Time;
using ::jorv::db::Value;
using DBDriver = std::string;
inline constexpr const char* kMysqlDriver = "mysql";

// The database settings of the pod's configuration, with their defaults.
struct DBSettings {
  std::string DBDriver = kMysqlDriver;
  std::string DBHost = "localhost";
  int64_t DBPort = 3306;
  std::string DBDataDir = "/home/jorv/mariadb/data";
  std::string DBBinPath;
  std::string DBAlias, DBSchema, DBSchemaKuvo, DBInstance;
};

// How MariaDB is reached and started (tests shorten the interval and point
// the service start at a program of their own).
struct DBStartSettings {
  std::chrono::milliseconds PingInterval{5000};  // between failed attempts
  int Attempts = 5;                              // per phase
  std::vector<std::string> ServiceStart{"sudo", "-n", "systemctl", "start", "jorv-db"};
};

struct DBHandleReq {
  DBDriver Driver;
  std::string DBHost;
  int64_t DBPort = 0;
  std::string BinPath;   // directory of the MariaDB programs, may be empty
  std::string DataPath;  // MariaDB data directory, may be empty
  std::string DBAlias, DBSchema, DBSchemaKuvo, DBInstance;
  // The account's schema name; empty for the common pod.
  std::string AccountSchema;
  DBStartSettings Start;

  static DBHandleReq From(const DBSettings& s, std::string accountSchema);
};

// "jorv", or "jorv_" + accountSchema; refused unless a plain identifier
// (letters, digits, "_") of at most 64 characters.
Result<std::string> DatabaseName(std::string_view accountSchema);

struct QuarnSchema {
  std::string Driver, Instance, Alias, Schema;
};

// Optimizer settings of NewDBHanlde.
inline constexpr bool DefaultTableRebuildEnabled = true;
inline constexpr int64_t DefaultTableRebuildInterval = 2;  // minutes
inline constexpr uint64_t DefaultTableRebuildThreshold = 1024;
inline constexpr double DefaultTableRebuildRatio = 0.1;

inline constexpr int kMaxOpenConns = 1000;
inline constexpr int kMaxIdleConns = 100;

class DBHandle;

// One transaction: holds its connection until Commit or Rollback; dropped
// while open, it rolls back.
class Txn {
 public:
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn();

  Error Commit();
  Error Rollback();
  bool Done() const { return done_; }

 private:
  friend class DBHandle;
  explicit Txn(::jorv::db::PooledConn c) : conn_(std::move(c)) {}
  Error end(bool commit);

  ::jorv::db::PooledConn conn_;
  bool done_ = false;
};
using TxnPtr = std::shared_ptr<Txn>;

// The transaction a context carries under "txn", or nullptr.
TxnPtr TxnOf(const Context& ctx);

class DBHandle {
 public:
  // One row of a result; return false to stop reading.
  using RowFunc = std::function<bool(const Cursor&)>;

  DBHandle(const DBHandle&) = delete;
  DBHandle& operator=(const DBHandle&) = delete;
  // Stops the optimizer; the transactions must be gone.
  ~DBHandle();

  const DBDriver Driver;
  const std::string DBAlias;  // the database name
  const std::string Schema;   // the database name, put before every table
  const std::string Instance;
  const std::string DBSchemaKuvo;

  // A transaction on ctx's wait for a connection (code 3 on failure).
  Result<TxnPtr> Begin(const Context& ctx);
  // The request's transaction: the one ctx carries, else a new one with a
  // derived context that carries it (its beginner commits or rolls it back).
  // Without a context a new transaction and no context.
  struct TxnAndContext {
    TxnPtr txn;
    std::optional<Context> ctx;
  };
  Result<TxnAndContext> GetTxn(const Context* ctx);

  // A statement text with bound arguments: the affected rows, or the rows.
  Result<uint64_t> Exec(Txn* txn, std::string_view sql, const Args& args = {});
  Error Query(Txn* txn, std::string_view sql, const Args& args, const RowFunc& row);
  // The first row; a NoRowsError (IsNoRowErr) when there is none.
  Error QueryRow(Txn* txn, std::string_view sql, const Args& args, const std::function<void(const Cursor&)>& fill);
  // Prepared statement `index` of PreparedStmts; refused on a handle opened
  // without statements.
  Result<uint64_t> ExecStmt(Txn* txn, int index, const Args& args);
  Error QueryStmt(Txn* txn, int index, const Args& args, const RowFunc& row);
  bool HasOpenStmts() const { return !OpenStmts.empty(); }

  Error Ping(const Context& ctx);
  DbStats Stats();

  Error RemoveStaleRecords(Txn* txn, Time cutoff);
  Error DeleteCATables(Txn* txn);
  Error DeleteMountAgentTables();
  Error DestroyDBSchema(const QuarnSchema& s);
  Error DestroyTablespaces(const QuarnSchema& s);

 private:
  friend Result<std::shared_ptr<DBHandle>> NewMysqlHandleFor(const std::string&, const std::string&,
                                                              const std::string&, const DBStartSettings&, bool,
                                                              bool, uint64_t, double, int64_t);
  DBHandle(std::unique_ptr<::jorv::db::ConnPool> pool, std::string database);
  Error prepareStmts();
  // Runs fn on txn's connection or a pool connection.
  Error onConn(Txn* txn, const std::function<Error(::jorv::db::Conn&)>& fn);
  Result<std::string_view> stmtText(int index) const;

  std::unique_ptr<::jorv::db::ConnPool> pool_;
  // The statement texts with the database name in place, by index; empty
  // when opened without statements. Each connection prepares one on first use.
  std::vector<std::string> OpenStmts;
  std::unique_ptr<::jorv::db::TableOptimizer> optimizer_;
  std::jthread optimizerThread_;  // last: stopped before the optimizer goes
};

// Opens a handle with the "mysql" driver (else code 3 "Unrecoginzied
// database driver %s"): the password from the secret store, the agent's
// operating-system user as the database user, BuildDSNConfig, then
// NewMysqlHandle with statements and the package's optimizer settings.
Result<std::shared_ptr<DBHandle>> NewDBHanlde(const DBHandleReq& req);

// Opens a handle on the process settings' database "jorv" (the proxy's way).
Result<std::shared_ptr<DBHandle>> NewMysqlHandle(const std::string& dbBinPath, const std::string& dbDataDir,
                                                 bool prepareStmt, bool autoMonitor, uint64_t tableRebuildThreshold,
                                                 double tableRebuildRatio, int64_t tableRebuildInterval);
// The same on a named database with the given start settings.
Result<std::shared_ptr<DBHandle>> NewMysqlHandleFor(const std::string& database, const std::string& dbBinPath,
                                                    const std::string& dbDataDir, const DBStartSettings& start,
                                                    bool prepareStmt, bool autoMonitor,
                                                    uint64_t tableRebuildThreshold, double tableRebuildRatio,
                                                    int64_t tableRebuildInterval);

// True when err is, or wraps, the no-rows result of a single-row read.
bool IsNoRowErr(const Error& err);

}  // namespace jorv::controlagent::db
